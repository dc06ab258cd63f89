/*
 * Loads a core profile YAML file, checks it the way the core would, and keeps only the fields the
 * fake needs in a CoreProfile. loadProfile reads the file up to a size cap and parses it with
 * yaml-cpp. readProfile then works in a fixed order: ports and controller, scalar settings,
 * proxies, proxy groups, DNS, rules and sub-rules, and last the geo data files. Any failed check
 * throws the internal Invalid with its message, which loadProfile returns as the unexpected value,
 * and YAML parse errors are reported by line. The order matters because of shared state: the name
 * set filled by proxies and groups is what rules may target, and the GeoNeeds flags set by DNS and
 * rules are checked only after all of them have run.
 */
#include "profile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fake_core {

namespace {

// 64 << 20 bytes is a 64 MiB cap on the profile file.
constexpr size_t kMaxProfileBytes = 64u << 20;

// Targets every profile may name without declaring them; proxies and groups may not take these
// names.
const std::set<std::string> kBuiltinProxies{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

// Maps a lowercased type keyword to the name stored in ProxyNode::type; a type missing from this
// map rejects the profile.
const std::map<std::string, std::string> kProxyTypes{
    {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},      {"vless", "Vless"},
    {"trojan", "Trojan"},  {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},
    {"wireguard", "WireGuard"}, {"http", "Http"},   {"socks5", "Socks5"},    {"snell", "Snell"},
    {"ssh", "Ssh"},        {"direct", "Direct"},    {"anytls", "AnyTLS"},    {"mieru", "Mieru"}};

const std::map<std::string, std::string> kGroupTypes{
    {"select", "Selector"}, {"url-test", "URLTest"}, {"fallback", "Fallback"},
    {"load-balance", "LoadBalance"}, {"relay", "Relay"}};

// Held in upper case; types are upper-cased before lookup, so "domain-suffix" is accepted.
const std::set<std::string> kRuleTypes{
    "DOMAIN",      "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "DOMAIN-WILDCARD", "GEOSITE",
    "GEOIP",       "SRC-GEOIP",     "IP-ASN",         "SRC-IP-ASN",   "IP-CIDR",         "IP-CIDR6",
    "SRC-IP-CIDR", "IP-SUFFIX",     "SRC-IP-SUFFIX",  "SRC-PORT",     "DST-PORT",        "IN-PORT",
    "IN-TYPE",     "IN-USER",       "IN-NAME",        "PROCESS-NAME", "PROCESS-PATH",    "PROCESS-NAME-REGEX",
    "PROCESS-PATH-REGEX", "UID",    "NETWORK",        "DSCP",         "RULE-SET",        "AND",
    "OR",          "NOT",           "SUB-RULE",       "MATCH"};

const std::set<std::string> kModes{"rule", "global", "direct"};
const std::set<std::string> kLogLevels{"silent", "error", "warning", "info", "debug"};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// Strips spaces, tabs, CR and LF from both ends, so "  a b \r" gives "a b"; all-blank text gives
// "".
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Thrown by every check and caught only in loadProfile, so a deeply nested helper can abort the
// whole read with one message.
struct Invalid {
  std::string reason;
};

// Profile text reads go through these; each throws Invalid with the key named.
std::string scalarText(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) throw Invalid{key + ": expected a scalar value"};
  return node.Scalar();
}

// An absent or null key gives the fallback. Otherwise the value must be one of the boolean
// spellings yaml-cpp accepts, and a sequence or a word such as "maybe" throws.
bool boolValue(const YAML::Node& map, const std::string& key, bool fallback) {
  YAML::Node node = map[key];
  if (!node || node.IsNull()) return fallback;
  try {
    return node.as<bool>();
  } catch (const YAML::Exception&) {
    throw Invalid{key + ": '" + (node.IsScalar() ? node.Scalar() : std::string("?")) + "' is not a boolean"};
  }
}

// A port key: absent gives nullopt; present must be a decimal number from 0 to 65535.
std::optional<int> portValue(const YAML::Node& root, const std::string& key) {
  YAML::Node node = root[key];
  if (!node || node.IsNull()) return std::nullopt;
  std::string text = scalarText(node, key);
  // The five-digit length check runs before stoi so a long digit string cannot overflow it.
  // "99999" passes the length check but fails the range check, "00080" reads as 80, and signs or
  // spaces are rejected.
  bool digits = !text.empty() && text.size() <= 5 &&
                std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits || std::stoi(text) > 65535) throw Invalid{"invalid " + key + ": '" + text + "'"};
  return std::stoi(text);
}

int requiredPort(const YAML::Node& root, const std::string& key) {
  std::optional<int> port = portValue(root, key);
  if (!port) throw Invalid{key + " is missing"};
  // Port 0 is allowed for optional ports but not for required ones, so a required port is always 1
  // to 65535.
  if (*port == 0) throw Invalid{"invalid " + key + ": 0"};
  return *port;
}

HostPort addressValue(const std::string& key, const std::string& text) {
  std::optional<HostPort> at = parseHostPort(text);
  // Addresses follow the same rule: text parseHostPort rejects, or any port 0, throws.
  if (!at || at->port == 0) throw Invalid{"invalid " + key + ": '" + text + "'"};
  return *at;
}

// An absent or null node gives an empty list. Each item must be a scalar, and errors name `key`.
std::vector<std::string> stringList(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) throw Invalid{key + ": expected a list"};
  for (const auto& item : node) out.push_back(scalarText(item, key));
  return out;
}

// Geo files the profile needs in the data directory.
struct GeoNeeds {
  // Set by rule types and DNS settings; checkGeoFiles later requires the matching file for each
  // true flag.
  bool geoip = false;    // geoip.metadb, or GeoIP.dat in geodata mode
  bool geosite = false;  // GeoSite.dat
  bool asn = false;      // ASN.mmdb

  void noteRuleType(const std::string& type) {
    if (type == "GEOIP" || type == "SRC-GEOIP") geoip = true;
    if (type == "GEOSITE") geosite = true;
    if (type == "IP-ASN" || type == "SRC-IP-ASN") asn = true;
  }
};

// Index one past the parenthesis that closes the one at `open`; npos when unbalanced.
size_t closingParen(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// The rule types named inside a logic rule's payload: "((DOMAIN,a),(NOT,((GEOIP,CN))))".
std::vector<std::string> innerRuleTypes(const std::string& payload) {
  std::vector<std::string> types;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != '(') continue;
    size_t end = payload.find_first_of(",()", i + 1);
    if (end == std::string::npos || payload[end] != ',') continue;
    types.push_back(upper(trim(payload.substr(i + 1, end - i - 1))));
  }
  return types;
}

// Holds references to sets built in readProfile; only `geo` is written while rules are checked.
struct RuleContext {
  const std::set<std::string>& targets;
  const std::set<std::string>& ruleProviders;
  const std::set<std::string>& subRules;
  GeoNeeds& geo;
};

// The type is the text before the first comma. For "DOMAIN-SUFFIX,example.com,Proxy,no-resolve"
// the payload is example.com, the target is Proxy and later options are ignored. MATCH takes its
// first field as the target, and logic rules take the field after their balanced parenthesised
// body. A SUB-RULE target must name a sub-rules entry; every other target must be a builtin, a
// proxy, a group or GLOBAL.
void checkRule(const std::string& where, const std::string& rule, RuleContext& ctx) {
  size_t comma = rule.find(',');
  std::string type = upper(trim(rule.substr(0, comma)));
  if (!kRuleTypes.contains(type)) throw Invalid{where + " [" + rule + "] error: unsupported rule type " + type};
  std::string rest = comma == std::string::npos ? "" : rule.substr(comma + 1);
  std::string target;
  if (type == "MATCH") {
    target = trim(rest.substr(0, rest.find(',')));
  } else if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") {
    std::string body = trim(rest);
    size_t end = body.empty() || body[0] != '(' ? std::string::npos : closingParen(body, 0);
    // A logic body must start with '(' and close it; "AND,DOMAIN,a,P" or an unbalanced body is a
    // format error.
    if (end == std::string::npos) throw Invalid{where + " [" + rule + "] error: format invalid"};
    for (const auto& inner : innerRuleTypes(body.substr(0, end))) {
      if (!kRuleTypes.contains(inner)) throw Invalid{where + " [" + rule + "] error: unsupported rule type " + inner};
      ctx.geo.noteRuleType(inner);
    }
    std::string after = body.substr(end);
    size_t next = after.find(',');
    // `after` starts at the comma that follows the body, as in ",Proxy". When no further comma
    // exists, find returns npos and the length wraps, so substr takes the rest.
    if (next != std::string::npos) target = trim(after.substr(next + 1, after.find(',', next + 1) - next - 1));
  } else {
    size_t second = rest.find(',');
    // A plain rule with only one field, such as "DOMAIN,x", leaves the target empty and fails the
    // format check below.
    if (second != std::string::npos) {
      std::string payload = trim(rest.substr(0, second));
      target = trim(rest.substr(second + 1, rest.find(',', second + 1) - second - 1));
      if (type == "RULE-SET" && !ctx.ruleProviders.contains(payload)) {
        throw Invalid{where + " [" + rule + "] error: rule set [" + payload + "] not found"};
      }
    }
    // Plain rules record their own type here; logic rules recorded their inner types above.
    ctx.geo.noteRuleType(type);
  }
  if (target.empty()) throw Invalid{where + " [" + rule + "] error: format invalid"};
  if (type == "SUB-RULE") {
    if (!ctx.subRules.contains(target)) throw Invalid{where + " [" + rule + "] error: sub-rule [" + target + "] not found"};
  } else if (!ctx.targets.contains(target)) {
    throw Invalid{where + " [" + rule + "] error: proxy [" + target + "] not found"};
  }
}

void checkRules(const YAML::Node& list, const std::string& key, RuleContext& ctx) {
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw Invalid{key + ": expected a list"};
  size_t index = 0;
  for (const auto& item : list) {
    std::string where = key + "[" + std::to_string(index++) + "]";
    // The error position is the key plus an index, such as "rules[3]"; blank strings are skipped
    // as well.
    if (item.IsNull()) continue;  // an item left holding only a comment
    std::string rule = trim(scalarText(item, where));
    if (!rule.empty()) checkRule(where, rule, ctx);
  }
}

// Each name must be non-blank, must not be a builtin and must be unique. Accepted names go into
// `names`, which groups then share, so a group may not reuse a proxy's name.
void readProxies(const YAML::Node& root, CoreProfile& profile, std::set<std::string>& names) {
  YAML::Node list = root["proxies"];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw Invalid{"proxies: expected a list"};
  size_t index = 0;
  for (const auto& item : list) {
    std::string where = "proxy " + std::to_string(index++);
    if (!item.IsMap()) throw Invalid{where + ": expected a mapping"};
    if (!item["name"] || trim(scalarText(item["name"], where + " name")).empty()) throw Invalid{where + ": missing name"};
    if (!item["type"]) throw Invalid{where + ": missing type"};
    ProxyNode node{scalarText(item["name"], where + " name"), "", boolValue(item, "udp", false)};
    // The type is lowercased before lookup, so "SS" becomes "Shadowsocks".
    std::string type = lower(scalarText(item["type"], where + " type"));
    auto known = kProxyTypes.find(type);
    if (known == kProxyTypes.end()) throw Invalid{where + ": unsupport proxy type: " + type};
    node.type = known->second;
    if (kBuiltinProxies.contains(node.name) || !names.insert(node.name).second) {
      throw Invalid{"proxy " + node.name + " is the duplicate name"};
    }
    profile.proxies.push_back(std::move(node));
  }
}

// Groups are first all collected so a member may name a group declared later. Then every member is
// checked against builtins and `names` (all proxies and all groups), loops are searched for, and
// the groups are stored.
void readGroups(const YAML::Node& root, CoreProfile& profile, std::set<std::string>& names) {
  YAML::Node list = root["proxy-groups"];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw Invalid{"proxy-groups: expected a list"};
  std::vector<std::pair<ProxyGroup, bool>> groups;  // with "members may come from providers"
  size_t index = 0;
  for (const auto& item : list) {
    std::string where = "proxy group[" + std::to_string(index++) + "]";
    if (!item.IsMap()) throw Invalid{where + ": expected a mapping"};
    if (!item["name"] || trim(scalarText(item["name"], where + " name")).empty()) throw Invalid{where + ": missing name"};
    ProxyGroup group{scalarText(item["name"], where + " name"), "", {}};
    where = "proxy group " + group.name;
    if (!item["type"]) throw Invalid{where + ": missing type"};
    std::string type = lower(scalarText(item["type"], where + " type"));
    auto known = kGroupTypes.find(type);
    if (known == kGroupTypes.end()) throw Invalid{where + ": unsupported group type: " + type};
    group.type = known->second;
    group.members = stringList(item["proxies"], where + " proxies");
    bool includeAll = boolValue(item, "include-all", false) || boolValue(item, "include-all-proxies", false);
    std::vector<std::string> uses = stringList(item["use"], where + " use");
    if (group.members.empty() && uses.empty() && !includeAll) {
      throw Invalid{where + ": 'proxies' and 'use' are both empty"};
    }
    if (includeAll) {
      // include-all adds every proxy read so far, in profile order, that is not already listed;
      // groups are not added this way.
      for (const auto& p : profile.proxies) {
        if (std::find(group.members.begin(), group.members.end(), p.name) == group.members.end()) {
          group.members.push_back(p.name);
        }
      }
    }
    // GLOBAL is reserved for groups because readProfile adds it to the rule targets itself.
    if (kBuiltinProxies.contains(group.name) || group.name == "GLOBAL" || !names.insert(group.name).second) {
      throw Invalid{"proxy group " + group.name + " is the duplicate name"};
    }
    groups.emplace_back(std::move(group), !uses.empty());
  }
  std::map<std::string, const ProxyGroup*> byName;
  // The pointers stay valid because `groups` is not resized after this point.
  for (const auto& [g, fromProviders] : groups) byName[g.name] = &g;
  for (const auto& [g, fromProviders] : groups) {
    for (const auto& m : g.members) {
      if (!kBuiltinProxies.contains(m) && !names.contains(m)) {
        throw Invalid{"proxy group " + g.name + ": '" + m + "' not found"};
      }
    }
  }
  // A group that reaches itself through its members can never pick a node.
  std::map<std::string, int> color;  // 0 unvisited, 1 on the path, 2 done
  // Depth-first search with three colours. If A lists B and B lists A, visiting A marks A as on
  // the path, visiting B finds A still on the path, and the error names A. Members that are not
  // groups are skipped.
  std::function<void(const ProxyGroup&)> visit = [&](const ProxyGroup& g) {
    color[g.name] = 1;
    for (const auto& m : g.members) {
      auto it = byName.find(m);
      if (it == byName.end()) continue;
      if (color[m] == 1) throw Invalid{"loop is detected in ProxyGroup, please check following ProxyGroups: [" + m + "]"};
      if (color[m] == 0) visit(*it->second);
    }
    color[g.name] = 2;
  };
  for (const auto& [g, fromProviders] : groups) {
    if (color[g.name] == 0) visit(g);
  }
  for (auto& [g, fromProviders] : groups) {
    // Provider members are not fetched here; an empty group shows COMPATIBLE, as the core does.
    if (g.members.empty()) g.members.push_back("COMPATIBLE");
    profile.groups.push_back(std::move(g));
  }
}

// dns.listen is validated even when DNS is disabled, but stored only when enable is true. A true
// fallback-filter geoip, a non-empty geosite list, or nameserver-policy keys starting with
// "geosite:" or "geoip:" (any case) mark the geo files as needed.
void readDns(const YAML::Node& root, CoreProfile& profile, GeoNeeds& geo) {
  YAML::Node dns = root["dns"];
  if (!dns || dns.IsNull()) return;
  if (!dns.IsMap()) throw Invalid{"dns: expected a mapping"};
  bool enabled = boolValue(dns, "enable", false);
  if (dns["listen"] && !dns["listen"].IsNull()) {
    HostPort listen = addressValue("dns.listen", scalarText(dns["listen"], "dns.listen"));
    if (enabled) profile.dnsListen = listen;
  }
  YAML::Node filter = dns["fallback-filter"];
  if (filter && filter.IsMap()) {
    if (boolValue(filter, "geoip", false)) geo.geoip = true;
    if (!stringList(filter["geosite"], "dns.fallback-filter.geosite").empty()) geo.geosite = true;
  }
  YAML::Node policy = dns["nameserver-policy"];
  if (policy && policy.IsMap()) {
    for (const auto& entry : policy) {
      std::string key = lower(entry.first.IsScalar() ? entry.first.Scalar() : "");
      if (key.starts_with("geosite:")) geo.geosite = true;
      if (key.starts_with("geoip:")) geo.geoip = true;
    }
  }
}

void checkGeoFiles(const GeoNeeds& needs, bool geodataMode, const std::string& dir) {
  auto require = [&](const std::string& name, const std::string& why) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::path(dir) / name;
    // On error, file_size with an error_code returns the largest uintmax_t value, which is not
    // zero; the trailing ec check rejects that case.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) {
      throw Invalid{"can't find " + name + " in " + dir + " (needed by " + why + ")"};
    }
  };
  // The IP database file depends on geodata-mode: GeoIP.dat when it is on, geoip.metadb otherwise.
  if (needs.geoip) require(geodataMode ? "GeoIP.dat" : "geoip.metadb", "GEOIP");
  if (needs.geosite) require("GeoSite.dat", "GEOSITE");
  if (needs.asn) require("ASN.mmdb", "IP-ASN");
}

CoreProfile readProfile(const YAML::Node& root, const std::string& dir) {
  if (!root.IsMap()) throw Invalid{"the profile is not a YAML mapping"};
  CoreProfile profile;
  profile.mixedPort = requiredPort(root, "mixed-port");
  profile.redirPort = requiredPort(root, "redir-port");
  // These values are discarded; they are read only so that a malformed port rejects the profile.
  for (const char* key : {"port", "socks-port", "tproxy-port"}) (void)portValue(root, key);
  if (!root["external-controller"] || root["external-controller"].IsNull()) throw Invalid{"external-controller is missing"};
  profile.controller =
      addressValue("external-controller", scalarText(root["external-controller"], "external-controller"));
  if (root["secret"] && !root["secret"].IsNull()) profile.secret = scalarText(root["secret"], "secret");
  if (root["mode"] && !root["mode"].IsNull()) {
    std::string mode = scalarText(root["mode"], "mode");
    profile.mode = lower(mode);
    // The mode is stored lowercased, but the error quotes the spelling as written.
    if (!kModes.contains(profile.mode)) throw Invalid{"invalid mode: " + mode};
  }
  if (root["log-level"] && !root["log-level"].IsNull()) {
    std::string level = scalarText(root["log-level"], "log-level");
    profile.logLevel = lower(level);
    if (!kLogLevels.contains(profile.logLevel)) throw Invalid{"invalid log-level: " + level};
  }
  profile.allowLan = boolValue(root, "allow-lan", false);
  if (root["bind-address"] && !root["bind-address"].IsNull()) {
    profile.bindAddress = scalarText(root["bind-address"], "bind-address");
  }
  // ipv6 defaults to true, unlike the other booleans read here.
  profile.ipv6 = boolValue(root, "ipv6", true);
  bool geodataMode = boolValue(root, "geodata-mode", false);
  YAML::Node profileBlock = root["profile"];
  if (profileBlock && profileBlock.IsMap()) profile.storeSelected = boolValue(profileBlock, "store-selected", false);

  std::set<std::string> names;
  readProxies(root, profile, names);
  readGroups(root, profile, names);

  GeoNeeds geo;
  readDns(root, profile, geo);
  // Rules may target the builtins, every proxy and group name, and GLOBAL.
  std::set<std::string> targets(kBuiltinProxies.begin(), kBuiltinProxies.end());
  targets.insert(names.begin(), names.end());
  targets.insert("GLOBAL");
  std::set<std::string> ruleProviders;
  if (root["rule-providers"] && root["rule-providers"].IsMap()) {
    for (const auto& entry : root["rule-providers"]) ruleProviders.insert(entry.first.Scalar());
  }
  std::set<std::string> subRules;
  YAML::Node subRuleBlock = root["sub-rules"];
  if (subRuleBlock && subRuleBlock.IsMap()) {
    for (const auto& entry : subRuleBlock) subRules.insert(entry.first.Scalar());
  }
  RuleContext ctx{targets, ruleProviders, subRules, geo};
  checkRules(root["rules"], "rules", ctx);
  if (subRuleBlock && subRuleBlock.IsMap()) {
    // Sub-rule lists are checked with the same context, so their SUB-RULE entries may point at
    // other sub-rules.
    for (const auto& entry : subRuleBlock) checkRules(entry.second, "sub-rules " + entry.first.Scalar(), ctx);
  }
  // Runs last so every flag set by DNS, rules and sub-rules is already in `geo`.
  checkGeoFiles(geo, geodataMode, dir);
  return profile;
}

}  // namespace

std::string CoreProfile::listenHost() const {
  // Without allow-lan only loopback is used, whatever bind-address says; with it, "" or "*" means
  // all IPv4 interfaces.
  if (!allowLan) return "127.0.0.1";
  return bindAddress.empty() || bindAddress == "*" ? "0.0.0.0" : bindAddress;
}

std::expected<CoreProfile, std::string> loadProfile(const std::string& path, const std::string& dir) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": no such file or unreadable");
  std::string text;
  char chunk[65536];
  // Reading stops once more than the cap is buffered, so an oversized file is rejected after at
  // most the cap plus one 64 KiB chunk. A short final read still has gcount above zero and is
  // appended; the next read returns nothing and ends the loop.
  while (text.size() <= kMaxProfileBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  if (text.size() > kMaxProfileBytes) return std::unexpected("the profile " + path + " is too large");
  try {
    YAML::Node root = YAML::Load(text);
    return readProfile(root, dir);
  } catch (const Invalid& e) {
    return std::unexpected(e.reason);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, so one is added to match editors.
    return std::unexpected("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
}

}  // namespace fake_core
