/*
 * Checks the runtime preferences record: its defaults, how normalizeRuntimePreferences cleans
 * choices and lists, how validateRuntimePreferences bounds the normalised result, and how the
 * record maps to and from JSON. Validation here is applied only to normalised records, so limits
 * count entries after trimming and removal of repeats. Cases are tables of lambdas that edit a
 * fresh default record, and each expected record is built the same way from the defaults.
 */
#include "core/preferences.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sr {
namespace {

using Strings = std::vector<std::string>;

// Both nameserver lists default to the same two HTTPS DNS-query addresses.
TEST(PreferencesTest, DefaultsAndFreshServerLists) {
  RuntimePreferences p = defaultRuntimePreferences();
  EXPECT_EQ(p.Mode, "rule");
  EXPECT_TRUE(p.BlockQUIC);
  EXPECT_FALSE(p.DNSOverride);
  EXPECT_EQ(p.DNSMode, "fake-ip");
  EXPECT_EQ(p.DNSNameservers.size(), 2u);
  EXPECT_EQ(p.DNSProxyServerNameservers, p.DNSNameservers);
  for (const auto& url : p.DNSNameservers) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/dns-query")) << url;
  }
  EXPECT_FALSE(p.IPv6);
  EXPECT_FALSE(p.DNSIPv6);
  EXPECT_TRUE(p.UnifiedDelay);
  EXPECT_TRUE(p.TCPConcurrent);
  EXPECT_EQ(p.LogLevel, "warning");
  EXPECT_FALSE(p.CustomRules.Enabled);
  EXPECT_EQ(p.CustomRules.Mode, "added");
  EXPECT_TRUE(p.CustomRules.AddedRules.empty());
  EXPECT_TRUE(p.CustomRules.OverrideRules.empty());

  // Pushing onto one record's list must leave a newly made default record with two entries, so
  // defaults are not shared between calls.
  p.DNSNameservers.push_back("1.1.1.1");
  EXPECT_EQ(defaultRuntimePreferences().DNSNameservers.size(), 2u) << "editing one record changes no other";
}

// Mode, log level, DNS mode and custom-rule mode are trimmed and lower-cased, and an unknown value
// falls back to the default. Nameserver lists are trimmed, blanks are dropped and repeats removed
// in first-seen order, and an empty result restores the defaults. Boolean switches pass through
// unchanged.
TEST(PreferencesTest, NormaliseChoices) {
  auto flipSwitches = [](RuntimePreferences& p) {
    p.BlockQUIC = false;
    p.DNSOverride = true;
    p.IPv6 = true;
    p.DNSIPv6 = true;
    p.UnifiedDelay = false;
    p.TCPConcurrent = false;
  };
  struct Case {
    const char* name;
    std::function<void(RuntimePreferences&)> edit;
    std::function<void(RuntimePreferences&)> expect;  // applied to the defaults
  } cases[] = {
      {"mode in capitals with blanks", [](auto& p) { p.Mode = "  GLOBAL "; }, [](auto& p) { p.Mode = "global"; }},
      {"mode direct", [](auto& p) { p.Mode = "Direct"; }, [](auto& p) { p.Mode = "direct"; }},
      {"unknown mode", [](auto& p) { p.Mode = "script"; }, [](auto&) {}},
      {"empty mode", [](auto& p) { p.Mode = ""; }, [](auto&) {}},
      {"log level in capitals", [](auto& p) { p.LogLevel = "DEBUG"; }, [](auto& p) { p.LogLevel = "debug"; }},
      {"log level silent", [](auto& p) { p.LogLevel = " silent"; }, [](auto& p) { p.LogLevel = "silent"; }},
      {"unknown log level", [](auto& p) { p.LogLevel = "trace"; }, [](auto&) {}},
      {"dns mode mixed case", [](auto& p) { p.DNSMode = "Fake-IP"; }, [](auto&) {}},
      {"dns mode redir-host", [](auto& p) { p.DNSMode = "REDIR-HOST "; },
       [](auto& p) { p.DNSMode = "redir-host"; }},
      {"dns mode normal", [](auto& p) { p.DNSMode = "normal"; }, [](auto& p) { p.DNSMode = "normal"; }},
      {"empty dns mode", [](auto& p) { p.DNSMode = ""; }, [](auto&) {}},
      {"nameservers trimmed and deduplicated",
       [](auto& p) { p.DNSNameservers = {" 223.5.5.5 ", "223.5.5.5", "", "  "}; },
       [](auto& p) { p.DNSNameservers = {"223.5.5.5"}; }},
      {"nameserver order of first occurrence",
       [](auto& p) { p.DNSProxyServerNameservers = {"b", "a", " b", "c", "a"}; },
       [](auto& p) { p.DNSProxyServerNameservers = {"b", "a", "c"}; }},
      {"empty nameserver list gives defaults", [](auto& p) { p.DNSNameservers.clear(); }, [](auto&) {}},
      {"blank nameserver list gives defaults", [](auto& p) { p.DNSProxyServerNameservers = {" ", "\t"}; },
       [](auto&) {}},
      {"custom mode override in capitals", [](auto& p) { p.CustomRules.Mode = "OVERRIDE"; },
       [](auto& p) { p.CustomRules.Mode = "override"; }},
      {"unknown custom mode", [](auto& p) { p.CustomRules.Mode = "replace"; }, [](auto&) {}},
      {"custom rules enabled stays", [](auto& p) { p.CustomRules.Enabled = true; },
       [](auto& p) { p.CustomRules.Enabled = true; }},
      {"switches untouched", flipSwitches, flipSwitches},
  };
  // in and want start from separate default records, so the expected record differs from the
  // defaults only by what the case sets.
  for (const auto& c : cases) {
    RuntimePreferences in = defaultRuntimePreferences();
    c.edit(in);
    RuntimePreferences want = defaultRuntimePreferences();
    c.expect(want);
    EXPECT_TRUE(normalizeRuntimePreferences(in) == want) << c.name;
  }
}

// Each rule is trimmed, has every carriage return removed, and loses one leading '- ' list marker
// with its blanks. Empty rules and rules that repeat after cleaning are dropped. Trimming comes
// before the marker check, so "- " becomes "-" and stays.
TEST(PreferencesTest, NormaliseRuleValues) {
  struct Case {
    const char* name;
    Strings in;
    Strings want;
  } cases[] = {
      {"pasted YAML list item", {"- DOMAIN,example.com,DIRECT"}, {"DOMAIN,example.com,DIRECT"}},
      {"list marker then blanks", {"  -   MATCH,DIRECT  "}, {"MATCH,DIRECT"}},
      {"dash without blank stays", {"-MATCH,DIRECT"}, {"-MATCH,DIRECT"}},
      {"only one marker removed", {"- - MATCH,DIRECT"}, {"- MATCH,DIRECT"}},
      {"carriage returns removed", {"DOMAIN,a\r.com,DIRECT\r"}, {"DOMAIN,a.com,DIRECT"}},
      {"line feed inside kept", {"DOMAIN,a.com\nDIRECT"}, {"DOMAIN,a.com\nDIRECT"}},
      {"empty and repeated dropped", {"A", "", " ", "A", "- A", "B"}, {"A", "B"}},
      {"marker alone is trimmed first and stays", {"- "}, {"-"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRuleValues(c.in), c.want) << c.name;
  }
  // Both rule lists get the same cleaning, the mode is lower-cased, and Enabled is kept.
  CustomRulePreferences custom{true, " Added ", {"- A", "A"}, {"B\r"}};
  CustomRulePreferences want{true, "added", {"A"}, {"B"}};
  EXPECT_TRUE(normalizeCustomRulePreferences(custom) == want);
}

// Builds n distinct strings, stem0 up to stem(n-1), used to hit count limits exactly.
Strings numbered(const std::string& stem, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Each nameserver list allows at most 8 entries and each rule list at most 1000, counted after
// normalisation and whether or not custom rules are enabled. A nameserver may not contain
// whitespace or exceed 160 bytes. A rule may not contain a line feed or exceed 512 bytes, counted
// in bytes rather than characters. Both nameserver lists are checked fully in turn, then the rule
// counts, then the rule text, and the first failure is reported.
TEST(PreferencesTest, Validation) {
  const char* kTooManyServers = "每组 DNS 服务器最多保留 8 个";
  const char* kBadServer = "DNS 服务器地址格式无效";
  const char* kTooManyRules = "每种自定义规则最多保留 1000 条";
  const char* kBadRule = "自定义规则格式无效";
  struct Case {
    const char* name;
    std::function<void(RuntimePreferences&)> edit;  // applied before normalisation
    const char* error;                              // nullptr: valid
  } cases[] = {
      {"defaults", [](auto&) {}, nullptr},
      {"eight servers", [](auto& p) { p.DNSNameservers = numbered("10.0.0.", 8); }, nullptr},
      {"nine distinct servers", [](auto& p) { p.DNSNameservers = numbered("10.0.0.", 9); }, kTooManyServers},
      {"nine proxy servers", [](auto& p) { p.DNSProxyServerNameservers = numbered("10.0.0.", 9); },
       kTooManyServers},
      {"nine with two equal",
       [](auto& p) {
         p.DNSNameservers = numbered("10.0.0.", 8);
         // The ninth entry repeats the first, so normalisation leaves eight and the list passes.
         p.DNSNameservers.push_back("10.0.0.0");
       },
       nullptr},
      {"blank inside a server", [](auto& p) { p.DNSNameservers = {"1.1.1.1 8.8.8.8"}; }, kBadServer},
      {"tab inside a server", [](auto& p) { p.DNSProxyServerNameservers = {"1.1.1.1\t#x"}; }, kBadServer},
      {"line feed inside a server", [](auto& p) { p.DNSNameservers = {"1.1.1.1\nx"}; }, kBadServer},
      {"server of 160 bytes", [](auto& p) { p.DNSNameservers = {"https://" + std::string(152, 'a')}; }, nullptr},
      {"server of 161 bytes", [](auto& p) { p.DNSNameservers = {"https://" + std::string(153, 'a')}; }, kBadServer},
      {"any scheme accepted", [](auto& p) { p.DNSNameservers = {"quic://dns.example", "dhcp://system", "dns.example"}; },
       nullptr},
      {"first list checked whole before the second",
       [](auto& p) {
         p.DNSNameservers = {"bad entry"};
         p.DNSProxyServerNameservers = numbered("s", 9);
       },
       kBadServer},
      {"1000 added rules", [](auto& p) { p.CustomRules.AddedRules = numbered("DOMAIN,r", 1000); }, nullptr},
      {"1001 added rules while disabled", [](auto& p) { p.CustomRules.AddedRules = numbered("DOMAIN,r", 1001); },
       kTooManyRules},
      {"1001 override rules", [](auto& p) { p.CustomRules.OverrideRules = numbered("DOMAIN,r", 1001); },
       kTooManyRules},
      {"1001 entries with repeats count once",
       [](auto& p) {
         p.CustomRules.AddedRules = numbered("DOMAIN,r", 1000);
         // Once the marker is stripped this equals DOMAIN,r0, so 1000 distinct rules remain.
         p.CustomRules.AddedRules.push_back("- DOMAIN,r0");
       },
       nullptr},
      {"rule with line feed", [](auto& p) { p.CustomRules.AddedRules = {"DOMAIN,a.com\nMATCH,DIRECT"}; }, kBadRule},
      {"rule of 512 bytes", [](auto& p) { p.CustomRules.OverrideRules = {std::string(512, 'r')}; }, nullptr},
      {"rule of 513 bytes", [](auto& p) { p.CustomRules.OverrideRules = {std::string(513, 'r')}; }, kBadRule},
      {"rule of 512 bytes of UTF-8", [](auto& p) {
         std::string r;
         for (int i = 0; i < 170; ++i) r += "规";  // 510 bytes
         // r + "ab" is 512 bytes and passes, while r + "abc" is 513 and fails.
         p.CustomRules.AddedRules = {r + "ab", r + "abc"};
       },
       kBadRule},
      {"rule count checked before rule text",
       [](auto& p) {
         p.CustomRules.AddedRules = {"x\ny"};
         p.CustomRules.OverrideRules = numbered("o", 1001);
       },
       kTooManyRules},
  };
  for (const auto& c : cases) {
    RuntimePreferences p = defaultRuntimePreferences();
    c.edit(p);
    // Validation sees the normalised record, as the counting cases need.
    auto result = validateRuntimePreferences(normalizeRuntimePreferences(p));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

// toJson writes all twelve keys in a fixed order, defaults included. decodeInto reads only the
// keys present, so absent keys keep the record's values, null lists become empty, and the nested
// custom_rules object is merged the same way.
TEST(PreferencesTest, JsonFormWritesEveryKeyAndReadsPartialObjects) {
  OrderedJson j = toJson(defaultRuntimePreferences());
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"mode", "block_quic", "dns_override", "dns_mode", "dns_nameservers",
                           "dns_proxy_server_nameservers", "ipv6", "dns_ipv6", "unified_delay", "tcp_concurrent",
                           "log_level", "custom_rules"}));
  EXPECT_EQ(dumpCompact(j["custom_rules"]), R"({"enabled":false,"mode":"added","added_rules":[],"override_rules":[]})");

  RuntimePreferences p = defaultRuntimePreferences();
  auto partial = parseJson(R"({"mode":"global","dns_nameservers":null,"custom_rules":{"added_rules":null,"enabled":true}})");
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE(decodeInto(*partial, p).has_value());
  EXPECT_EQ(p.Mode, "global");
  EXPECT_TRUE(p.DNSNameservers.empty()) << "null reads as an empty list";
  EXPECT_EQ(p.DNSProxyServerNameservers.size(), 2u) << "absent keys keep their value";
  EXPECT_TRUE(p.CustomRules.Enabled);
  EXPECT_TRUE(p.BlockQUIC);

  // A wrong value type anywhere, a non-object custom_rules or a non-object document makes
  // decodeInto fail; each text is still valid JSON, so dereferencing the parse result is sound
  // here.
  for (const char* bad : {R"({"block_quic":"yes"})", R"({"dns_nameservers":"1.1.1.1"})",
                          R"({"custom_rules":[]})", R"({"custom_rules":{"added_rules":[1]}})", "[]"}) {
    RuntimePreferences q = defaultRuntimePreferences();
    EXPECT_FALSE(decodeInto(*parseJson(bad), q).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sr
