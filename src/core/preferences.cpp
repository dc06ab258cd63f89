/*
 * Holds the runtime preferences' defaults, normalisation, validation and JSON mapping. decodeInto
 * overlays a JSON object onto a record field by field; normalizeRuntimePreferences then coerces
 * the mode fields to allowed lowercase values, trims and deduplicates the lists and restores
 * default nameservers when a list ends up empty. validateRuntimePreferences checks count and
 * character limits on the lists, and toJson writes the keys in a fixed order. The custom rule
 * block goes through the same steps nested inside the outer record.
 */
#include "core/preferences.h"

#include <algorithm>

#include "base/text.h"
#include "core/json_decode.h"

namespace sr {
namespace {

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }

// Compares after trimming and lowering and returns that normalised form: " Global " gives
// "global", any value not listed gives the fallback.
std::string oneOf(std::string_view value, std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  std::string v = trimLower(value);
  for (auto a : allowed) {
    if (v == a) return v;
  }
  return std::string(fallback);
}

OrderedJson stringList(const std::vector<std::string>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace

std::vector<std::string> defaultNameservers() {
  return {"https://dns.alidns.com/dns-query", "https://doh.pub/dns-query"};
}

RuntimePreferences defaultRuntimePreferences() {
  RuntimePreferences p;
  // Each list gets its own vector from a separate call.
  p.DNSNameservers = defaultNameservers();
  p.DNSProxyServerNameservers = defaultNameservers();
  return p;
}

// Keeps the first occurrence in its original order; entries are compared exactly after trimming,
// so entries differing only in case both stay.
std::vector<std::string> normalizeNameservers(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string v(trimSpace(entry));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> normalizeRuleValues(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    // Removes CR bytes anywhere in the entry, not only at its end.
    std::string noCR;
    for (char c : entry) {
      if (c != '\r') noCR.push_back(c);
    }
    std::string v(trimSpace(noCR));
    // Strips one list dash followed by a space: "- DOMAIN,a.com,DIRECT" gives
    // "DOMAIN,a.com,DIRECT", while "-DOMAIN" is kept as it is.
    if (v.starts_with("- ")) v = std::string(trimSpace(std::string_view(v).substr(2)));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

CustomRulePreferences normalizeCustomRulePreferences(CustomRulePreferences c) {
  c.Mode = oneOf(c.Mode, {"added", "override"}, "added");
  c.AddedRules = normalizeRuleValues(c.AddedRules);
  c.OverrideRules = normalizeRuleValues(c.OverrideRules);
  return c;
}

RuntimePreferences normalizeRuntimePreferences(RuntimePreferences p) {
  p.Mode = oneOf(p.Mode, {"rule", "global", "direct"}, "rule");
  p.DNSMode = oneOf(p.DNSMode, {"normal", "fake-ip", "redir-host"}, "fake-ip");
  p.DNSNameservers = normalizeNameservers(p.DNSNameservers);
  // A list left empty after normalising gets the defaults back; the same rule applies to the proxy
  // server list.
  if (p.DNSNameservers.empty()) p.DNSNameservers = defaultNameservers();
  p.DNSProxyServerNameservers = normalizeNameservers(p.DNSProxyServerNameservers);
  if (p.DNSProxyServerNameservers.empty()) p.DNSProxyServerNameservers = defaultNameservers();
  p.LogLevel = oneOf(p.LogLevel, {"silent", "error", "warning", "info", "debug"}, "warning");
  p.CustomRules = normalizeCustomRulePreferences(std::move(p.CustomRules));
  return p;
}

// Limits: at most 8 entries per DNS list, each at most 160 bytes with no space, tab, CR or LF; at
// most 1000 rules per rule list, each at most 512 bytes with no CR or LF.
Result<void> validateRuntimePreferences(const RuntimePreferences& p) {
  for (const auto* list : {&p.DNSNameservers, &p.DNSProxyServerNameservers}) {
    if (list->size() > 8) return fail("每组 DNS 服务器最多保留 8 个");
    for (const auto& entry : *list) {
      if (entry.size() > 160 || entry.find_first_of(" \t\r\n") != std::string::npos) {
        return fail("DNS 服务器地址格式无效");
      }
    }
  }
  // Counts are checked before any entry, so an overlong list reports the count message first.
  if (p.CustomRules.AddedRules.size() > 1000 || p.CustomRules.OverrideRules.size() > 1000) {
    return fail("每种自定义规则最多保留 1000 条");
  }
  for (const auto* list : {&p.CustomRules.AddedRules, &p.CustomRules.OverrideRules}) {
    for (const auto& entry : *list) {
      if (entry.size() > 512 || entry.find_first_of("\r\n") != std::string::npos) return fail("自定义规则格式无效");
    }
  }
  return {};
}

OrderedJson toJson(const CustomRulePreferences& c) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = c.Enabled;
  j["mode"] = c.Mode;
  j["added_rules"] = stringList(c.AddedRules);
  j["override_rules"] = stringList(c.OverrideRules);
  return j;
}

OrderedJson toJson(const RuntimePreferences& p) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = p.Mode;
  j["block_quic"] = p.BlockQUIC;
  j["dns_override"] = p.DNSOverride;
  j["dns_mode"] = p.DNSMode;
  j["dns_nameservers"] = stringList(p.DNSNameservers);
  j["dns_proxy_server_nameservers"] = stringList(p.DNSProxyServerNameservers);
  j["ipv6"] = p.IPv6;
  j["dns_ipv6"] = p.DNSIPv6;
  j["unified_delay"] = p.UnifiedDelay;
  j["tcp_concurrent"] = p.TCPConcurrent;
  j["log_level"] = p.LogLevel;
  j["custom_rules"] = toJson(p.CustomRules);
  return j;
}

Result<void> decodeInto(const Json& j, CustomRulePreferences& into) {
  // A null value keeps every field of into.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal into custom_rules");
  FieldDecoder d(j);
  d.field("enabled", into.Enabled).field("mode", into.Mode);
  d.field("added_rules", into.AddedRules).field("override_rules", into.OverrideRules);
  return d.result();
}

Result<void> decodeInto(const Json& j, RuntimePreferences& into) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal into runtime_preferences");
  FieldDecoder d(j);
  d.field("mode", into.Mode).field("block_quic", into.BlockQUIC).field("dns_override", into.DNSOverride);
  d.field("dns_mode", into.DNSMode).field("dns_nameservers", into.DNSNameservers);
  d.field("dns_proxy_server_nameservers", into.DNSProxyServerNameservers);
  d.field("ipv6", into.IPv6).field("dns_ipv6", into.DNSIPv6).field("unified_delay", into.UnifiedDelay);
  d.field("tcp_concurrent", into.TCPConcurrent).field("log_level", into.LogLevel);
  // custom_rules is decoded recursively, and its first error is recorded on the outer decoder.
  if (const Json* custom = d.find("custom_rules")) {
    if (auto r = decodeInto(*custom, into.CustomRules); !r) d.failWith(r.error());
  }
  return d.result();
}

}  // namespace sr
