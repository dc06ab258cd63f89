// Rules of the controller client that need no controller: the heuristics that
// pick GLOBAL's exit node, and the URL, escaping and header rules.

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "runtime/runtime.h"

namespace sr {
namespace {

// Builds a proxy group as the controller's JSON lists it: its type, the current member under "now"
// and the members under "all".
Json group(const std::string& type, const std::string& now, std::vector<std::string> all) {
  return Json{{"type", type}, {"now", now}, {"all", all}};
}
// A plain node carries only a type, with no "now" or "all", so the helpers under test treat it as
// a leaf.
Json node() { return Json{{"type", "Shadowsocks"}}; }

TEST(GlobalSelectorRules, GroupEntryAndBuiltInNames) {
  // Only the first input counts as a group: one with an empty "now" and "all" does not, and
  // neither does a node, a bare string, or an "all" that is a string instead of a list.
  EXPECT_TRUE(isProxyGroupEntry(group("Selector", "a", {"a"})));
  EXPECT_FALSE(isProxyGroupEntry(group("Selector", "", {})));
  EXPECT_FALSE(isProxyGroupEntry(node()));
  EXPECT_FALSE(isProxyGroupEntry(Json("text")));
  EXPECT_FALSE(isProxyGroupEntry(Json{{"all", "a"}}));

  // Built-in names, matched after trimming and regardless of case, come back empty, as does a
  // blank name. Any other name comes back trimmed, and a name that only starts with a built-in,
  // such as Direct-HK, is kept.
  struct Case {
    const char* name;
    const char* usable;
  } cases[] = {{"DIRECT", ""}, {" direct ", ""}, {"Reject", ""}, {"GLOBAL", ""}, {"pass", ""},
               {"MATCH", ""},  {"compatible", ""}, {"  ", ""},   {" 香港 01 ", "香港 01"}, {"Direct-HK", "Direct-HK"}};
  for (const auto& c : cases) EXPECT_EQ(usableGlobalNode(c.name), c.usable) << c.name;
}

TEST(GlobalSelectorRules, InfoNodeNames) {
  // Provider notice entries are recognised even with surrounding spaces, while the names in the
  // next loop only contain such a word inside a longer name and stay real nodes.
  for (const char* info : {"剩余流量：10 GB", " 距离下次重置剩余：3 天", "套餐到期：2026-01-01", "到期时间 2026",
                           "流量重置日", "客服 QQ", "工单系统", "官网", " 公告 "}) {
    EXPECT_TRUE(isInfoNodeName(info)) << info;
  }
  for (const char* real : {"香港 01", "官网节点", "最新公告 HK", "Japan"}) EXPECT_FALSE(isInfoNodeName(real)) << real;
}

TEST(GlobalSelectorRules, PrimarySelectorChoice) {
  struct Case {
    const char* what;
    Json proxies;
    const char* expected;
  };
  // A selector whose name holds a proxy keyword wins. Otherwise the lowest name in byte order
  // wins. GLOBAL, other group types and selectors with no current member are never chosen, and a
  // lower-case "selector" type still counts.
  std::vector<Case> cases = {
      {"name proxy beats an unrelated name sorting first",
       {{"Alpha", group("Selector", "n1", {"n1"})}, {"Proxy", group("Selector", "n1", {"n1"})}, {"n1", node()}},
       "Proxy"},
      {"two unrelated names: first in byte order",
       {{"Zeta", group("Selector", "n1", {"n1"})}, {"Beta", group("Selector", "n1", {"n1"})}, {"n1", node()}},
       "Beta"},
      {"names containing 代理模式 or 主策略",
       {{"A", group("Selector", "n1", {"n1"})}, {"🚀 主策略组", group("Selector", "n1", {"n1"})}},
       "🚀 主策略组"},
      {"exact keyword after trimming and lower-casing",
       {{"A", group("Selector", "n1", {"n1"})}, {" Proxy Mode ", group("Selector", "n1", {"n1"})}},
       " Proxy Mode "},
      {"GLOBAL, non-selectors and plain nodes are skipped",
       {{"GLOBAL", group("Selector", "A", {"A"})},
        {"Auto", group("URLTest", "n1", {"n1"})},
        {"Empty", group("Selector", "", {})},
        {"n1", node()},
        {"Z", group("selector", "n1", {"n1"})}},
       "Z"},
      {"no selector at all", {{"n1", node()}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findPrimarySelectorName(c.proxies), c.expected) << c.what;
}

TEST(GlobalSelectorRules, ExitNodeWalk) {
  struct Case {
    const char* what;
    Json proxies;
    const char* exit;       // resolvePrimaryExitNode
    const char* candidate;  // firstUsableGlobalCandidate of GLOBAL
  };
  // The exit is found by following "now" from the primary selector down to a plain node. For
  // example, Proxy leads to Auto, then to jp. The GLOBAL candidate is the first "all" entry that
  // is a plain node, not a notice and not built in, so DIRECT and the group Proxy are skipped and
  // hk is picked.
  std::vector<Case> cases = {
      {"nested groups lead to a plain node",
       {{"GLOBAL", group("Selector", "DIRECT", {"DIRECT", "Proxy", "hk"})},
        {"Proxy", group("Selector", "Auto", {"Auto", "hk"})},
        {"Auto", group("URLTest", "jp", {"jp", "hk"})},
        {"hk", node()},
        {"jp", node()}},
       "jp",
       "hk"},
      {"selector cycle gives nothing; GLOBAL's list is used",
       {{"GLOBAL", group("Selector", "DIRECT", {"A", "B", "sg"})},
        {"A", group("Selector", "B", {"B"})},
        {"B", group("Selector", "A", {"A"})},
        {"sg", node()}},
       "",
       "sg"},
      {"info nodes, DIRECT and groups skipped in GLOBAL's list",
       {{"GLOBAL", group("Selector", "DIRECT", {"剩余流量：5 GB", "官网", "DIRECT", "Sub", "ghost", "us"})},
        {"Sub", group("Fallback", "us", {"us"})},
        {"剩余流量：5 GB", node()},
        {"官网", node()},
        {"us", node()}},
       "",
       "us"},
      {"selector pointing at itself or at a built-in",
       {{"GLOBAL", group("Selector", "DIRECT", {"DIRECT"})}, {"Proxy", group("Selector", "DIRECT", {"DIRECT"})}},
       "",
       ""},
      {"selector with no current member", {{"Proxy", group("Selector", " ", {"x"})}}, "", ""},
  };
  // When no GLOBAL entry exists, as in the last case, the candidate is expected to be empty.
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePrimaryExitNode(c.proxies), c.exit) << c.what;
    EXPECT_EQ(firstUsableGlobalCandidate(get(c.proxies, "GLOBAL"), c.proxies), c.candidate) << c.what;
  }
}

TEST(ControllerURLRules, PathsHeadersAndTimeouts) {
  // Any number of leading slashes on the path collapses into the single slash after the base URL.
  for (const char* path : {"version", "/version", "///version"}) {
    EXPECT_EQ(controllerURL("http://127.0.0.1:19091", path), "http://127.0.0.1:19091/version") << path;
  }
  // A prefix is added unless the token already starts with "Bearer " in exactly that case.
  EXPECT_EQ(bearerToken("abc"), "Bearer abc");
  EXPECT_EQ(bearerToken("Bearer abc"), "Bearer abc");
  EXPECT_EQ(bearerToken("bearer abc"), "Bearer bearer abc");

  struct Case {
    int in, out;
  } timeouts[] = {{0, 5000}, {-5, 5000}, {999, 5000}, {1000, 1000}, {15000, 15000}, {20000, 15000}};
  for (const auto& c : timeouts) EXPECT_EQ(clampDelayTimeout(c.in), c.out) << c.in;
}

TEST(ControllerURLRules, DelayTestURLs) {
  // Rejected inputs are a non-http scheme, a missing host, surrounding spaces, a missing scheme
  // and a space inside the host. Each gives the same fixed message.
  for (const char* bad : {"ftp://example.com/file", "http://", " http://example.com/",
                          "http://example.com/ ", "example.com/generate_204", "http://exa mple.com/"}) {
    auto url = delayTestURL(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().message(), "测速地址无效") << bad;
  }
  // The scheme is lower-cased, while the host's case and the query are kept.
  EXPECT_EQ(delayTestURL("HTTPS://Example.com/204?a=1&b=2").value_or("?"), "https://Example.com/204?a=1&b=2");
  EXPECT_EQ(delayTestURL("  ").value_or("?"), defaultDelayTestURL());
}

TEST(ControllerURLRules, DelayPathKeepsNameAndURLInTheirPlaces) {
  // Every byte of the name is percent-encoded, including '/' and the UTF-8 bytes. The whole test
  // URL is encoded, so its own '&' and '=' cannot split the outer query.
  std::string path = delayTestPath("HK / 01 节点", "http://t.example/a?x=1&y=2", 5000);
  EXPECT_EQ(path,
            "/proxies/HK%20%2F%2001%20%E8%8A%82%E7%82%B9/delay?url=http%3A%2F%2Ft.example%2Fa%3Fx%3D1%26y%3D2"
            "&timeout=5000");
  // The name is one path segment and the whole URL one query value.
  auto parsed = http::Url::parse("http://127.0.0.1:1" + path);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->decodedPath(), "/proxies/HK / 01 节点/delay");
  EXPECT_EQ(parsed->query(), "url=http%3A%2F%2Ft.example%2Fa%3Fx%3D1%26y%3D2&timeout=5000");
}

}  // namespace
}  // namespace sr
