/*
 * Checks renderRuntimeProfile, which builds the runtime profile in one pass, against two
 * references. The first is composeProfile, which builds the same text from separate header, DNS,
 * subscription and DNS-patch steps; the second is a set of golden fixture files. Every call goes
 * through render(), which fails on any byte difference from the composed text, and
 * expectUsableProfile then parses the result with yaml-cpp to check what the core needs. Small
 * corner documents, a generated multi-megabyte subscription and direct tests of
 * ensureRuntimeDNSProfile, renderRulesBlock and writeDNSList cover the rest.
 */
#include "profile/renderer.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "profile/yaml_lines.h"
#include "unit/profile/generate_subscription.h"

namespace sr {
namespace {

// Reads a fixture from SR_PROFILE_GOLDEN_DIR in binary mode so CR LF inputs keep their bytes; a
// missing file records a failure and the test goes on.
std::string readGolden(const std::string& name) {
  std::string path = std::string(SR_PROFILE_GOLDEN_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The profile exactly as its definition composes it: header, override DNS block,
// subscription body, then the DNS patch over the whole text. renderRuntimeProfile
// produces it in one streaming pass and must agree byte for byte.
std::string composeProfile(std::string_view subscription, std::string_view secret, const RuntimePreferences& prefs,
                           const Ports& ports) {
  // Preferences are normalised once, so every step below sees the same trimmed and deduplicated
  // values.
  RuntimePreferences p = normalizeRuntimePreferences(prefs);
  std::string text;
  writeProfileHeader(text, secret, p, ports);
  // The override DNS block is written only when DNSOverride is set; otherwise only the final patch
  // supplies the DNS settings.
  if (p.DNSOverride) writeDNSPreferences(text, p);
  text += renderSubscriptionWithRules(subscription, p);
  // The DNS patch runs last, over the whole assembled text, and takes the listener port from
  // ports.dns.
  return ensureRuntimeDNSProfile(text, p, ports.dns);
}

std::string render(std::string_view subscription, std::string_view secret, const RuntimePreferences& prefs,
                   const Ports& ports = Ports{}) {
  std::string got = renderRuntimeProfile(subscription, secret, prefs, ports);
  // The rendered text is returned even on a mismatch so the caller's own checks still run; the
  // subscription is printed to show which input failed.
  EXPECT_EQ(got, composeProfile(subscription, secret, prefs, ports)) << "subscription:\n" << subscription;
  return got;
}

// What the core needs from every profile, checked on the parsed YAML: one of each
// top-level key, the DNS listener on the local port, the header's ports and
// controller, and nothing of the subscription's own runtime settings.
void expectUsableProfile(const std::string& profile, std::string_view secret, const Ports& ports) {
  YAML::Node root;
  ASSERT_NO_THROW(root = YAML::Load(profile)) << profile;
  ASSERT_TRUE(root.IsMap()) << profile;
  std::map<std::string, int> seen;
  // Every top-level key is counted, so a key emitted twice by the header and the subscription
  // fails the check below.
  for (const auto& entry : root) ++seen[entry.first.as<std::string>()];
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "key " << key << " appears " << count << " times";
  // These runtime keys must not reach the profile; the header supplies mixed-port and redir-port
  // instead.
  for (auto key : {"port", "socks-port", "tproxy-port", "routing-mark", "tun"}) {
    EXPECT_EQ(seen.count(key), 0u) << key;
  }
  ASSERT_TRUE(root["dns"].IsMap()) << profile;
  // The listener is on all interfaces at the DNS port from ports, whatever listen address the
  // subscription had.
  EXPECT_EQ(root["dns"]["listen"].as<std::string>(), "0.0.0.0:" + std::to_string(ports.dns));
  EXPECT_TRUE(root["dns"]["enable"].as<bool>());
  EXPECT_EQ(root["mixed-port"].as<int>(), ports.mixed);
  EXPECT_EQ(root["redir-port"].as<int>(), ports.redir);
  EXPECT_EQ(root["external-controller"].as<std::string>(), "127.0.0.1:" + std::to_string(ports.controller));
  EXPECT_EQ(root["secret"].as<std::string>(), secret);
  EXPECT_TRUE(root["allow-lan"].as<bool>());
  EXPECT_EQ(root["bind-address"].as<std::string>(), "*");
  EXPECT_TRUE(root["sniffer"].IsMap());
}

// One golden case: the input and expected fixture names, the controller secret, and a hook that
// adjusts the default preferences.
struct GoldenCase {
  std::string name, input, expected, secret;
  std::function<void(RuntimePreferences&)> setup;
};

std::vector<GoldenCase> goldenCases() {
  // Shared by two cases. It includes a repeated rule and one with a leading "- ", which the
  // renderer deduplicates and strips.
  auto added = [](RuntimePreferences& p) {
    p.CustomRules.Enabled = true;
    p.CustomRules.AddedRules = {"DOMAIN,a.example,DIRECT", " - DOMAIN,b.example,Proxy", "DOMAIN,a.example,DIRECT"};
  };
  return {
      {"plain: no dns, no sniffer, runtime keys dropped, quote and backslash in the secret", "plain.in.yaml",
       "plain.out.yaml", "s\"e\\cret", [](RuntimePreferences&) {}},
      {"own dns at two spaces patched in place", "own_dns_two_spaces.in.yaml", "own_dns_two_spaces.out.yaml", "abc",
       [](RuntimePreferences&) {}},
      {"own dns at four spaces, CR LF, missing lines appended", "own_dns_four_spaces_crlf.in.yaml",
       "own_dns_four_spaces_crlf.out.yaml", "abc", [](RuntimePreferences& p) { p.IPv6 = true; }},
      {"dns override with DNSIPv6 true and IPv6 false", "dns_override.in.yaml", "dns_override.out.yaml", "abc",
       [](RuntimePreferences& p) {
         // Padded and mixed-case mode and log level, a repeated nameserver with blanks, and an
         // empty proxy-server list exercise normalisation through the override block.
         p.DNSOverride = true;
         p.DNSIPv6 = true;
         p.Mode = " Global ";
         p.LogLevel = "INFO";
         p.UnifiedDelay = false;
         p.DNSMode = "redir-host";
         p.DNSNameservers = {" 8.8.8.8 ", "8.8.8.8", "tls://1.1.1.1"};
         p.DNSProxyServerNameservers = {};
       }},
      {"custom rules added in front", "rules.in.yaml", "rules_added.out.yaml", "abc", added},
      {"custom rules override", "rules.in.yaml", "rules_override.out.yaml", "abc",
       [](RuntimePreferences& p) {
         p.CustomRules.Enabled = true;
         p.CustomRules.Mode = "override";
         p.CustomRules.AddedRules = {"DOMAIN,ignored.example,DIRECT"};
         // The override list holds the same rule twice, once with a leading dash.
         p.CustomRules.OverrideRules = {"MATCH,Proxy", "- MATCH,Proxy"};
       }},
      {"empty override list keeps the subscription's rules", "rules.in.yaml", "rules_override_empty.out.yaml", "abc",
       [](RuntimePreferences& p) {
         // Override mode with no override rules, so the subscription's own rules have to survive.
         p.CustomRules.Enabled = true;
         p.CustomRules.Mode = "override";
         p.CustomRules.AddedRules = {"DOMAIN,ignored.example,DIRECT"};
       }},
      {"custom rules without a rules block land last", "rules_no_block.in.yaml", "rules_no_block.out.yaml", "abc",
       [](RuntimePreferences& p) {
         p.CustomRules.Enabled = true;
         p.CustomRules.AddedRules = {"DOMAIN,a.example,DIRECT"};
       }},
      {"re-rendering an earlier profile", "rules_added.out.yaml", "rerender.out.yaml", "abc", added},
  };
}

TEST(RenderRuntimeProfile, Goldens) {
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    RuntimePreferences prefs = defaultRuntimePreferences();
    c.setup(prefs);
    // Every golden starts from defaultRuntimePreferences and uses default Ports, so the fixtures
    // hold the default port numbers.
    std::string got = render(readGolden(c.input), c.secret, prefs);
    EXPECT_EQ(got, readGolden(c.expected));
    expectUsableProfile(got, c.secret, Ports{});
  }
}

TEST(RenderRuntimeProfile, GeneratedLargeSubscriptionIsUsableYAML) {
  // 4 << 20 is 4 MiB. With 70% of that spent on proxies, the generator writes well over the 10000
  // proxies checked below.
  const std::string subscription = sr::testing::generateSubscription(4 << 20);
  // Non-default ports show that the header and the DNS listener take their values from Ports.
  const Ports ports{.management = 1, .controller = 29090, .mixed = 27890, .redir = 27891, .dns = 25353};
  for (bool override : {false, true}) {
    RuntimePreferences prefs = defaultRuntimePreferences();
    prefs.DNSOverride = override;
    prefs.CustomRules.Enabled = true;
    prefs.CustomRules.AddedRules = {"DOMAIN,custom.example,DIRECT"};
    std::string got = render(subscription, "k3y", prefs, ports);
    expectUsableProfile(got, "k3y", ports);
    YAML::Node root = YAML::Load(got);
    // In both DNS modes the custom rule leads the list and the subscription's final MATCH stays
    // last.
    EXPECT_EQ(root["rules"][0].as<std::string>(), "DOMAIN,custom.example,DIRECT");
    EXPECT_EQ(root["rules"][root["rules"].size() - 1].as<std::string>(), "MATCH,Proxy");
    EXPECT_GT(root["proxies"].size(), 10000u);
    // The generator's own dns block says ipv6: true, yet the default preferences win on both the
    // override path and the patch path.
    EXPECT_EQ(root["dns"]["ipv6"].as<bool>(), false);
  }
}

// Small documents that reach the corners of the streaming renderer; each must
// agree with the composed definition (checked inside render()).
TEST(RenderRuntimeProfile, AgreesWithComposedDefinitionOnCorners) {
  const std::string_view docs[] = {
      "",
      "\n\n   \n",
      "---\n...\n",
      "mode: x\nport: 1\n",
      "  dns:\n    enable: false\nproxies: []\n",           // indented first line becomes a key line
      "# c\n  listen: 1.2.3.4:53\nsniffer: {}\n",           // lines ahead of the first key
      "dns:\n  enable: false\n  Enable: x\n  ipv6 : y\n\tlisten: z\n",
      "dns:\n\n# c\n- x\n\tenable: false\n  enable: no\n",   // indent from the first indented line
      "dns: {enable: false}\nrules:\n  - A\n",
      "rules:\n  - A\ndns:\n  listen: x\nrules:\n  - B\n",
      "dns:\n  nameserver: []",                              // no final LF
      "proxies: []\r\nrules:\r\n  - A\r\n\r\n  \r\n",
      "sniffer:\n  enable: false\ndns:\n  ipv6: true\n  listen: 1\n  enable: false\n",
      "rules:\n-\n- # c\n-   'x'   \n",
      "x: 1\nRULES:\n  - A\n\"rules\": 2\n",
      "dns:\n  enable: false   \n\n \u00a0\n",                 // trailing white space inside the block
      "rules:\n  - A  \n \n\t\n",
      "  # only an indented comment\n",
      "rules:\n  - A\nx: 1\r\r\n",                               // each CR LF pass removes one CR
      "dns:\n  a: 1\r\r\r\nb: 2\r\r\n",
  };
  for (auto doc : docs) {
    // Six variants per document. Odd variants turn on DNSOverride, variant 2 adds IPv6, variants 2
    // to 5 enable custom rules, and 4 and 5 use override mode, so each document passes through the
    // plain, override, added and override-rule paths.
    for (int variant = 0; variant < 6; ++variant) {
      RuntimePreferences prefs = defaultRuntimePreferences();
      prefs.DNSOverride = variant % 2 == 1;
      prefs.IPv6 = variant == 2;
      prefs.CustomRules.Enabled = variant >= 2;
      prefs.CustomRules.Mode = variant >= 4 ? "override" : "added";
      prefs.CustomRules.AddedRules = {"A", "- - B"};
      prefs.CustomRules.OverrideRules = {"O"};
      render(doc, "s", prefs);
    }
  }
}

TEST(EnsureRuntimeDNSProfile, PatchesOnlyTheBlockIndent) {
  RuntimePreferences prefs = normalizeRuntimePreferences(defaultRuntimePreferences());
  // Only lines at the block's own two-space indent are patched. ipv6 is rewritten in place, the
  // nested enable under fallback-filter is left alone, and the missing enable and listen lines are
  // appended at the end of the block, before b.
  EXPECT_EQ(ensureRuntimeDNSProfile("a: 1\ndns:\n  ipv6: true\n  fallback-filter:\n    enable: false\nb: 2\n", prefs,
                                    53),
            "a: 1\ndns:\n  ipv6: false\n  fallback-filter:\n    enable: false\n  enable: true\n"
            "  listen: 0.0.0.0:53\nb: 2\n");
  // Without a DNS block the default block goes in front of the untouched text.
  EXPECT_EQ(ensureRuntimeDNSProfile("a: 1\r\n", prefs, 53),
            "dns:\n  enable: true\n  ipv6: false\n  listen: 0.0.0.0:53\n  enhanced-mode: fake-ip\n"
            "  fake-ip-range: 198.18.0.1/16\n  nameserver:\n    - \"223.5.5.5\"\na: 1\r\n");
}

TEST(EnsureRuntimeDNSProfile, BlockAtEndWithoutFinalLineBreakKeepsItsLastLine) {
  RuntimePreferences prefs = normalizeRuntimePreferences(defaultRuntimePreferences());
  // The last line has no LF, so it gets one before the appended listen line instead of being
  // merged with it.
  EXPECT_EQ(ensureRuntimeDNSProfile("dns:\n  enable: true\n  ipv6: false", prefs, 53),
            "dns:\n  enable: true\n  ipv6: false\n  listen: 0.0.0.0:53\n");
}

TEST(RenderRulesBlock, AddedKeepsOriginalItemsAsWritten) {
  const std::string_view block = "rules:\r\n  - X\r\n- 'Y' # y\r\n  - # only a comment\r\n  -\r\n  not an item\r\n";
  // With true as the third argument, the custom rules come first, quoted, deduplicated and without
  // their dash. The original items follow as written, CR removed and re-indented to two spaces. An
  // empty dash and a non-item line are dropped, while a dash carrying only a comment stays. With
  // false, only the custom rules remain.
  EXPECT_EQ(renderRulesBlock({"A", "- B", "A"}, block, true),
            "rules:\n  - \"A\"\n  - \"B\"\n  - X\n  - 'Y' # y\n  - # only a comment\n");
  EXPECT_EQ(renderRulesBlock({"A"}, block, false), "rules:\n  - \"A\"\n");
}

TEST(WriteDNSList, EmptyListWritesNothing) {
  std::string out;
  // An empty list leaves out unchanged. A value is written as a quoted, escaped item under the key
  // at two-space indent.
  writeDNSList(out, "nameserver", {});
  EXPECT_EQ(out, "");
  writeDNSList(out, "nameserver", {"a\"b"});
  EXPECT_EQ(out, "  nameserver:\n    - \"a\\\"b\"\n");
}

}  // namespace
}  // namespace sr
