/*
 * Unit tests for the panel client's pure helpers: panel-type normalisation, API prefix choice,
 * building a client from a Config, endpoint URL joining, authorization and cookie handling,
 * judging the JSON envelope of panel answers, and turning JSON values into strings and integers.
 * Most tests are tables of input and expected output. Where a helper returns a Result, a case
 * compares either the value or the error message with one expected text, so the user-facing
 * messages are pinned down too.
 */
#include "panel/client.h"

#include <gtest/gtest.h>

namespace sr {
namespace {

Config configFor(std::string_view type) {
  Config cfg = defaultConfig();
  cfg.PanelType = std::string(type);
  return cfg;
}

// Returns nullptr when construction fails, after recording a non-fatal test failure that carries
// the error message.
std::unique_ptr<TessraClient> clientFor(std::string_view type, std::string_view url = "https://panel.example.com",
                                        std::string_view prefix = "/api/v1") {
  auto c = newTessraClient(url, prefix, configFor(type));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Input is trimmed and lower-cased before the check. Blank input and "auto" both give the
// missing-type error. An unknown name gives the unsupported-type error with the trimmed name
// quoted: an inner quote gains a backslash, the trailing newline is trimmed away, and the control
// byte 0x01 is written as \x01.
TEST(PanelType, Normalisation) {
  struct Case { std::string_view in; std::string_view out; };
  const Case cases[] = {
      {" TESSRA ", "tessra"},
      {"V2Board", "v2board"},
      {"sspanel", "sspanel"},
      {"", "请在远程配置中设置 panelType，或在本地配置中指定 panel_type"},
      {" Auto ", "请在远程配置中设置 panelType，或在本地配置中指定 panel_type"},
      {"XBoard", "当前软路由版本不支持面板类型 \"xboard\""},
      {"a\"b\n", "当前软路由版本不支持面板类型 \"a\\\"b\""},
      {"x\x01y", "当前软路由版本不支持面板类型 \"x\\x01y\""},
  };
  for (const auto& c : cases) {
    auto r = normalizePanelType(c.in);
    // Uses the value on success and the error message on failure, so one table covers both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error().message(), c.out) << c.in;
  }
}

// For sspanel (matched after trimming and case folding), the prefix is empty whatever was
// configured. An empty prefix falls back to /api/v1, and "api/v2/" gains a leading slash and loses
// the trailing one. A lone "/" is kept unchanged.
TEST(PanelType, EffectiveApiPrefix) {
  EXPECT_EQ(effectiveAPIPrefix("/api/v1", " SSPanel "), "");
  EXPECT_EQ(effectiveAPIPrefix("", "tessra"), "/api/v1");
  EXPECT_EQ(effectiveAPIPrefix("api/v2/", "v2board"), "/api/v2");
  EXPECT_EQ(effectiveAPIPrefix("/", "auto"), "/");
}

// Shows the defaults filled in at construction: trailing slashes stripped from the panel URL, an
// empty prefix turned into /api/v1, a blank subscription User-Agent replaced by the normal one,
// the decrypt key trimmed, and an empty query suffix replaced by clash=1.
TEST(NewTessraClient, FieldsFromConfiguration) {
  Config cfg = configFor("V2Board");
  cfg.SubscriptionUserAgent = "  ";
  cfg.DecryptKey = " key ";
  cfg.SubscriptionQuerySuffix = "";
  auto c = newTessraClient("https://p.example.com///", "", cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->panelType(), "v2board");
  EXPECT_EQ((*c)->panelURL(), "https://p.example.com");
  EXPECT_EQ((*c)->apiPrefix(), "/api/v1");
  EXPECT_EQ((*c)->userAgent(), "Clash Meta");
  EXPECT_EQ((*c)->subscriptionUserAgent(), "Clash Meta");
  EXPECT_EQ((*c)->decryptKey(), "key");
  EXPECT_EQ((*c)->subscriptionQuerySuffix(), "clash=1");

  // Reuses cfg for a second client: sspanel drops the /api/v1 it is given, and an exclusive
  // User-Agent that is switched on but empty falls back to a built-in value.
  cfg.PanelType = "sspanel";
  cfg.UseExclusiveUserAgent = true;
  cfg.ExclusiveUserAgent = "";
  auto s = newTessraClient("https://p.example.com", "/api/v1", cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->apiPrefix(), "");
  EXPECT_EQ((*s)->subscriptionUserAgent(), "TessraMihomo/1.0");

  // The panel type is checked before the address.
  EXPECT_EQ(newTessraClient("ftp://x", "", configFor("auto")).error().message(),
            "请在远程配置中设置 panelType，或在本地配置中指定 panel_type");
  // With a valid type the address check is reached, and the ftp scheme fails it.
  EXPECT_EQ(newTessraClient("ftp://x", "", configFor("tessra")).error().message(),
            "面板地址必须以 http:// 或 https:// 开头");
}

// Slashes are collapsed where URL path, prefix and path meet. A query on the panel URL moves after
// the joined path and its fragment is dropped. A space in the path becomes %20 while an existing
// %20 stays as is, and a "/" prefix adds nothing.
TEST(Endpoint, PathsAndQueries) {
  struct Case { std::string_view type, url, prefix, path, out; };
  const Case cases[] = {
      {"tessra", "https://p.example.com/sub", "/api/v1", "/user/getSubscribe",
       "https://p.example.com/sub/api/v1/user/getSubscribe"},
      {"sspanel", "https://p.example.com/sub", "", "/getuserinfo", "https://p.example.com/sub/getuserinfo"},
      {"v2board", "https://p.example.com", "/api/v1", "/user/getSubscribe",
       "https://p.example.com/api/v1/user/getSubscribe"},
      {"v2board", "https://p.example.com/a//", "//x/y//", "//z", "https://p.example.com/a/x/y/z"},
      {"tessra", "https://p.example.com/s?k=1&t=%2F#frag", "/api/v1", "/guest/comm/config",
       "https://p.example.com/s/api/v1/guest/comm/config?k=1&t=%2F"},
      {"tessra", "http://127.0.0.1:8080", "/", "/x", "http://127.0.0.1:8080/x"},
      {"tessra", "https://p.example.com/a%20b", "/api/v1", "/x y", "https://p.example.com/a%20b/api/v1/x%20y"},
  };
  for (const auto& c : cases) {
    auto client = clientFor(c.type, c.url, c.prefix);
    ASSERT_TRUE(client);
    auto r = client->endpoint(c.path);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(*r, c.out);
  }
  auto bad = clientFor("tessra", "http://:80");
  ASSERT_TRUE(bad);  // passes the address rule, but has no host
  // The missing host only surfaces when endpoint parses the joined URL.
  EXPECT_EQ(bad->endpoint("/x").error().message(), "面板地址无效");
}

// tessra adds "Bearer " unless the token already starts with exactly that (case-sensitive), so
// "bearer abc" gains a second prefix. v2board strips an exact "Bearer " and otherwise passes the
// token through unchanged.
TEST(Credentials, AuthorizationHeaders) {
  struct Case { std::string_view type, token, header; };
  const Case cases[] = {
      {"tessra", "abc", "Bearer abc"},
      {"tessra", "Bearer abc", "Bearer abc"},
      {"tessra", "bearer abc", "Bearer bearer abc"},
      {"v2board", "Bearer abc", "abc"},
      {"v2board", "abc", "abc"},
      {"v2board", "bearer abc", "bearer abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientFor(c.type)->authorizationToken(c.token), c.header) << c.type << " " << c.token;
  }
  // An empty token still produces the bare scheme and its space.
  EXPECT_EQ(bearerToken(""), "Bearer ");
}

// setSessionCookies replaces the stored cookie string, but whitespace-only input is ignored and
// keeps the previous value.
TEST(Credentials, SessionCookiesIgnoreBlanks) {
  auto c = clientFor("sspanel");
  EXPECT_EQ(c->sessionToken(), "");
  c->setSessionCookies("a=1");
  c->setSessionCookies(" \t ");
  EXPECT_EQ(c->sessionToken(), "a=1");
  c->setSessionCookies("b=2");
  EXPECT_EQ(c->sessionToken(), "b=2");
}

// cookiePair keeps the trimmed first ';'-separated segment of a Set-Cookie value. It gives nullopt
// for blank input or when that segment has no '='. An empty value or an empty name is still
// accepted.
TEST(Cookies, Pairs) {
  struct Case { std::string_view in; std::optional<std::string> out; };
  const Case cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"a=1", "a=1"},
      {" a=1 ; Path=/; HttpOnly", "a=1"},
      {"a=", "a="},
      {"flag; a=1", std::nullopt},
      {"=x", "=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookiePair(c.in), c.out) << c.in;
}

// Stored pairs are split on "; " and each Set-Cookie value is reduced by cookiePair, with
// unparsable ones dropped. A name already present keeps its position but takes the newer value,
// and new names are appended. Trace of the first case: "a=1; b=2" plus b=3 and c=4 gives "a=1;
// b=3; c=4".
TEST(Cookies, MergeKeepsFirstPositionAndLastValue) {
  struct Case { std::string_view stored; std::vector<std::string> set; std::string_view out; };
  const Case cases[] = {
      {"a=1; b=2", {"b=3; Path=/", "c=4; HttpOnly"}, "a=1; b=3; c=4"},
      {"", {}, ""},
      {"", {"x=1; Path=/", "garbage", "x=2"}, "x=2"},
      {"a=1;b=2", {}, "a=1"},                 // only "; " separates stored pairs
      {"a=1; a=2", {"b=; Max-Age=0"}, "a=2; b="},  // a deleted cookie keeps the value sent
      {"junk; a=1", {"A=2"}, "a=1; A=2"},     // names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(mergeSetCookies(c.stored, c.set), c.out) << c.stored;
}

// Outside sspanel, a numeric "code" (a digit string or 1.9 counts) other than zero fails with its
// message when that message is non-empty, and a non-numeric code string is ignored. Only a boolean
// success:false fails, using the trimmed message or a generic text. With sspanel set, a "ret" of 0
// (number or string) fails, and session messages are replaced by the re-login text.
TEST(Envelope, Judging) {
  struct Case { std::string_view body; bool sspanel; std::optional<std::string> error; };
  const Case cases[] = {
      {R"({"message":"x","code":0})", false, std::nullopt},
      {R"({"message":"x","code":"2"})", false, "x"},
      {R"({"message":"","code":1})", false, std::nullopt},
      {R"({"message":"x","code":1.9})", false, "x"},
      {R"({"message":"x","code":"abc"})", false, std::nullopt},
      {R"({"success":false})", false, "面板请求失败"},
      {R"({"success":false,"message":" 失败 "})", false, "失败"},
      {R"({"success":"false"})", false, std::nullopt},
      {R"({"ret":0})", false, std::nullopt},
      {R"({"ret":0,"msg":"您未登录"})", true, "登录已过期，请重新登录"},
      {R"({"ret":0,"msg":"余额不足"})", true, "余额不足"},
      {R"({"ret":"0"})", true, "面板请求失败"},
      {R"({"ret":1})", true, std::nullopt},
      {R"({"data":1})", true, std::nullopt},
      {"null", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parsePanelAnswer(c.body);
    ASSERT_TRUE(parsed) << c.body;
    auto r = judgePanelEnvelope(*parsed, c.sspanel);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().message()), c.error) << c.body;
  }
}

// Empty text, arrays, bare strings, truncated objects and numbers all fail with the invalid-JSON
// prefix and keep the parser error as cause, while "null" alone becomes an empty object.
TEST(Envelope, AnswersThatAreNotObjects) {
  for (std::string_view body : {"", "[1]", "\"x\"", "{", "12"}) {
    auto r = parsePanelAnswer(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("面板响应不是有效 JSON: ")) << r.error().message();
    EXPECT_NE(r.error().cause(), nullptr);
  }
  EXPECT_EQ(*parsePanelAnswer("null"), Json::object());
}

// Three session phrasings are recognised, and a plain sign-in failure message is not.
TEST(Envelope, SessionMessages) {
  EXPECT_TRUE(isSSPanelSessionMessage("请登录后操作"));
  EXPECT_TRUE(isSSPanelSessionMessage("未登录"));
  EXPECT_TRUE(isSSPanelSessionMessage("登录已过期"));
  EXPECT_FALSE(isSSPanelSessionMessage("登录失败"));
}

// Integers up to 100000 print in full, while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
// 123456.7 keeps all its digits. Booleans print as true/false, null as empty, and strings are
// returned with their spaces.
TEST(JsonValues, StringValueNumberForms) {
  struct Case { std::string_view json; std::string_view out; };
  const Case cases[] = {
      {"1", "1"},          {"-0.5", "-0.5"},     {"100000", "100000"}, {"1000000", "1e+06"},
      {"0.0001", "0.0001"}, {"0.00001", "1e-05"}, {"1.5e300", "1.5e+300"}, {"123456.7", "123456.7"},
      {"true", "true"},    {"null", ""},          {"\" a \"", " a "},
  };
  for (const auto& c : cases) EXPECT_EQ(stringValue(*parseJson(c.json)), c.out) << c.json;
}

// Numbers are truncated toward zero (12.9 gives 12, -12.9 gives -12). Strings count only when they
// hold an integer, optionally signed and space-padded. Booleans, null and arrays give nullopt.
TEST(JsonValues, NumberValueForms) {
  struct Case { std::string_view json; std::optional<int64_t> out; };
  const Case cases[] = {
      {"12.9", 12}, {"-12.9", -12}, {"\" 42 \"", 42}, {"\"+7\"", 7}, {"\"4.2\"", std::nullopt},
      {"\"\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numberValue(*parseJson(c.json)), c.out) << c.json;
}

}  // namespace
}  // namespace sr
