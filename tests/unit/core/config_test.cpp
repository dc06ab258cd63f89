/*
 * Checks how the configuration record is decoded from JSON text and loaded from its file, how
 * remote configuration sources are merged, and how the panel address, API prefix and panel type
 * are normalised. Each decoding case starts from defaultConfig(). A lambda edits in the expected
 * differences, and both records are compared through their compact JSON dump, so a mismatch prints
 * every field. A decode failure must give back the untouched defaults, together with an error
 * whose message starts with the shared decode-failure prefix.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace sr {
namespace {

// Prefix of every decode error message. The failure test checks it on each case, and where a cause
// is given, the whole message must equal this prefix followed by the cause.
const char* kDecodeFailure = "解析软路由配置失败: ";

// Every field of a record, for comparing and for readable failures.
std::string fields(const Config& c) { return dumpCompact(toJson(c)); }

// Each case decodes its text over the defaults. Null, absent and unknown keys leave the default in
// place, while empty or blank values are replaced for some keys and kept as written for others.
TEST(ConfigTest, DecodingOverDefaultsAndFillIns) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> expect;  // edits the defaults into the expected record
  } cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"unknown keys ignored", R"({"colour":"blue","nested":{"a":[1]}})", [](Config&) {}},
      {"null values keep defaults", R"({"app_name":null,"auto_apply_profile":null,"remote_config_urls":null})",
       [](Config&) {}},
      {"empty prefix kept for sspanel", R"({"panel_type":"sspanel","api_path_prefix":""})",
       [](Config& c) {
         // An empty prefix survives only when the panel type is the sspanel one; under "auto" the
         // default prefix is put back, as a later case shows.
         c.PanelType = "sspanel";
         c.APIPrefix = "";
       }},
      {"sspanel test trims and ignores case", R"({"panel_type":" SSPanel ","api_path_prefix":""})",
       [](Config& c) {
         c.PanelType = " SSPanel ";  // kept as written
         // The sspanel check trims and ignores case, so the empty prefix is kept even though the
         // stored type keeps its blanks and capitals.
         c.APIPrefix = "";
       }},
      {"empty prefix filled for auto", R"({"panel_type":"auto","api_path_prefix":""})", [](Config&) {}},
      {"sspanel without prefix key keeps default", R"({"panel_type":"sspanel"})",
       [](Config& c) { c.PanelType = "sspanel"; }},
      {"blank app name", R"({"app_name":" \t\u3000"})", [](Config&) {}},
      {"blank panel type", R"({"panel_type":"   "})", [](Config&) {}},
      {"mixed-case panel type kept", R"({"panel_type":"V2Board"})", [](Config& c) { c.PanelType = "V2Board"; }},
      {"empty texts filled",
       R"({"subscription_query_suffix":"","subscription_user_agent":"","exclusive_user_agent":""})",
       [](Config&) {}},
      {"blank texts other than name and type kept",
       R"({"subscription_query_suffix":" ","subscription_user_agent":" ","exclusive_user_agent":" ","api_path_prefix":" "})",
       [](Config& c) {
         // Blank but non-empty values of these four keys stay as written; only the app name and
         // panel type treat a blank value as missing.
         c.SubscriptionQuerySuffix = " ";
         c.SubscriptionUserAgent = " ";
         c.ExclusiveUserAgent = " ";
         c.APIPrefix = " ";
       }},
      {"every key",
       R"({"app_name":" 我的路由 ","provider":"acme","panel_type":"v2board","panel_url":"https://p.example/ ",
           "remote_config_urls":["https://r1.example/c.json",null],
           "remote_config_sources":[{"url":"https://r2.example/c.json","encryption_key":"a2V5"},{"url":"u"}],
           "api_path_prefix":"api","subscription_query_suffix":"flag=meta","subscription_user_agent":"UA",
           "exclusive_user_agent":"EUA","use_exclusive_user_agent":true,"prefer_encrypt":true,
           "decrypt_key":" k ","auto_apply_profile":false,"auto_start_runtime":true,"auto_test_after_login":false})",
       [](Config& c) {
         // Decoded text is stored untrimmed, blanks included, and a source with no encryption key
         // gets an empty key.
         c.AppName = " 我的路由 ";
         c.Provider = "acme";
         c.PanelType = "v2board";
         c.PanelURL = "https://p.example/ ";
         // A null inside the URL list becomes an empty entry rather than being dropped, so the
         // list keeps both entries.
         c.RemoteConfigURLs = {"https://r1.example/c.json", ""};
         c.RemoteConfigSources = {{"https://r2.example/c.json", "a2V5"}, {"u", ""}};
         c.APIPrefix = "api";
         c.SubscriptionQuerySuffix = "flag=meta";
         c.SubscriptionUserAgent = "UA";
         c.ExclusiveUserAgent = "EUA";
         c.UseExclusiveUserAgent = true;
         c.PreferEncrypt = true;
         c.DecryptKey = " k ";
         c.AutoApplyProfile = false;
         c.AutoStartRuntime = true;
         c.AutoTestAfterLogin = false;
       }},
  };
  // Each case builds a fresh defaultConfig(), so one case's edits never reach the next.
  for (const auto& c : cases) {
    auto loaded = parseConfig(c.text);
    Config want = defaultConfig();
    c.expect(want);
    EXPECT_FALSE(loaded.error.has_value()) << c.name << ": " << loaded.error->message();
    EXPECT_EQ(fields(loaded.config), fields(want)) << c.name;
  }
}

// Every malformed text, whether bad JSON, a non-object document or a value of the wrong type, must
// give back the plain defaults rather than a half-decoded record.
TEST(ConfigTest, DecodeFailuresDropEverythingDecoded) {
  struct Case {
    const char* name;
    std::string text;
    const char* cause;  // "" when only the prefix is checked
  } cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"blank file", " \n\t", "unexpected end of JSON input"},
      {"truncated", R"({"app_name":"X")", ""},
      {"trailing garbage", R"({"app_name":"X"} x)", ""},
      {"array document", "[]", ""},
      {"string document", R"("config")", ""},
      {"bool as string", R"({"app_name":"X","auto_apply_profile":"yes"})", ""},
      {"string as number", R"({"app_name":"X","provider":5})", ""},
      {"bool as number", R"({"prefer_encrypt":1})", ""},
      {"list as string", R"({"remote_config_urls":"https://r.example"})", ""},
      {"list of numbers", R"({"remote_config_urls":[1]})", ""},
      {"source not an object", R"({"app_name":"X","remote_config_sources":["https://r.example"]})", ""},
      {"source key of wrong type", R"({"remote_config_sources":[{"url":1}]})", ""},
      {"sources as object", R"({"remote_config_sources":{"url":"u"}})", ""},
  };
  for (const auto& c : cases) {
    auto loaded = parseConfig(c.text);
    // The record is compared before the error is asserted, so a partly decoded record is still
    // reported when the error is also missing.
    EXPECT_EQ(fields(loaded.config), fields(defaultConfig())) << c.name;
    ASSERT_TRUE(loaded.error.has_value()) << c.name;
    EXPECT_TRUE(loaded.error->message().starts_with(kDecodeFailure)) << c.name << ": " << loaded.error->message();
    // An empty cause means the tail of the message comes from the JSON parser's wording and is not
    // pinned.
    if (*c.cause) {
      EXPECT_EQ(loaded.error->message(), std::string(kDecodeFailure) + c.cause) << c.name;
    }
  }
}

// A missing file is not an error and yields defaults. A directory standing in the file's place
// must fail with the read-error prefix and must name the path.
TEST(ConfigTest, LoadFromFile) {
  test::TempDir root;
  // Layout::make roots every path under the temporary directory, which is where root.write puts
  // the file below.
  Layout layout = Layout::make(root.path());

  auto missing = loadConfig(layout);
  EXPECT_FALSE(missing.error.has_value()) << "a missing file is normal";
  EXPECT_EQ(fields(missing.config), fields(defaultConfig()));

  root.write("etc/sorvantix-router/config.json", R"({"panel_url":"https://p.example","auto_start_runtime":true})");
  auto present = loadConfig(layout);
  EXPECT_FALSE(present.error.has_value());
  EXPECT_EQ(present.config.PanelURL, "https://p.example");
  EXPECT_TRUE(present.config.AutoStartRuntime);

  // The file written above has to go first, so that a directory can take its exact path.
  std::filesystem::remove(layout.configFile);
  std::filesystem::create_directories(layout.configFile);  // unreadable as a file
  auto unreadable = loadConfig(layout);
  EXPECT_EQ(fields(unreadable.config), fields(defaultConfig()));
  ASSERT_TRUE(unreadable.error.has_value());
  EXPECT_TRUE(unreadable.error->message().starts_with("读取软路由配置失败: ")) << unreadable.error->message();
  EXPECT_NE(unreadable.error->message().find(layout.configFile), std::string::npos) << "names the file";
}

// Entries from the structured source list come first, then the plain URLs. Each URL and key is
// trimmed, and a blank URL is dropped together with its key. A pair is dropped only when both its
// URL and its key repeat an earlier pair.
TEST(ConfigTest, RemoteConfigSourcesMerge) {
  Config cfg;
  cfg.RemoteConfigSources = {{" https://a.example/c.json ", " key1 "},
                             {"   ", "orphan-key"},
                             {"https://a.example/c.json", ""},
                             {"https://b.example/c.json", ""}};
  cfg.RemoteConfigURLs = {"https://b.example/c.json", "", " https://c.example/c.json", "https://c.example/c.json",
                          "https://a.example/c.json"};
  // Traced: " key1 " trims to key1; the blank URL and its orphan key vanish; a.example with an
  // empty key is kept because its key differs; the plain b, c and a entries repeat earlier pairs,
  // and the blank URL is skipped, leaving only one new c entry.
  std::vector<RemoteConfigSource> want = {{"https://a.example/c.json", "key1"},
                                          {"https://a.example/c.json", ""},
                                          {"https://b.example/c.json", ""},
                                          {"https://c.example/c.json", ""}};
  EXPECT_EQ(remoteConfigSources(cfg), want);
  // A default-constructed Config has neither sources nor URLs, so the merge is empty.
  EXPECT_TRUE(remoteConfigSources(Config{}).empty());

  Config plainOnly;
  // Repeats within the plain list collapse to their first occurrence, and order is kept.
  plainOnly.RemoteConfigURLs = {"u1", "u2", "u1"};
  std::vector<RemoteConfigSource> wantPlain = {{"u1", ""}, {"u2", ""}};
  EXPECT_EQ(remoteConfigSources(plainOnly), wantPlain);
}

TEST(ConfigTest, NormalizePanelURL) {
  struct Case {
    const char* in;
    const char* want;   // nullptr when an error is expected
    const char* error;
  } cases[] = {
      {"https://panel.example.com", "https://panel.example.com", nullptr},
      {"https://panel.example.com/", "https://panel.example.com", nullptr},
      {"https://panel.example.com///", "https://panel.example.com", nullptr},
      {"  http://panel.example.com/sub  ", "http://panel.example.com/sub", nullptr},
      {"https://panel.example.com/ ", "https://panel.example.com/", nullptr},  // "/" before a blank stays
      {"", nullptr, "请输入面板地址"},
      {"   ", nullptr, "请输入面板地址"},
      {"///", nullptr, "请输入面板地址"},
      {"HTTPS://panel.example.com", nullptr, "面板地址必须以 http:// 或 https:// 开头"},
      {"panel.example.com", nullptr, "面板地址必须以 http:// 或 https:// 开头"},
      {"ftp://panel.example.com", nullptr, "面板地址必须以 http:// 或 https:// 开头"},
      {"https://panel.example.com\r\nX-Evil: 1", nullptr, "面板地址格式无效"},
      {"https://panel\n.example.com", nullptr, "面板地址格式无效"},
      {"https://panel.example.com\n", "https://panel.example.com", nullptr},  // trimmed away
  };
  for (const auto& c : cases) {
    auto got = normalizePanelURL(c.in);
    // A non-null want marks a success case; otherwise the error message must match exactly.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

// Input is trimmed, and leading and trailing slashes collapse to a single leading slash, which is
// added if missing. Empty or blank input falls back to /api/v1, and input made only of slashes
// becomes "/".
TEST(ConfigTest, NormalizeAPIPrefix) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/api/v1"},       {"  ", "/api/v1"},    {"/api/v1", "/api/v1"}, {"api/v1", "/api/v1"},
      {"//api/v1//", "/api/v1"}, {" /api/v2/ ", "/api/v2"}, {"/", "/"},          {"///", "/"},
      {"/user", "/user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAPIPrefix(c.in), c.want) << "input: " << c.in;
  }
}

// The check trims surrounding whitespace, a line feed included, and ignores case, but an inner
// blank makes it a different type.
TEST(ConfigTest, IsSSPanelPanelType) {
  EXPECT_TRUE(isSSPanelPanelType("sspanel"));
  EXPECT_TRUE(isSSPanelPanelType(" SSPanel\n"));
  EXPECT_FALSE(isSSPanelPanelType("ss panel"));
  EXPECT_FALSE(isSSPanelPanelType("v2board"));
  EXPECT_FALSE(isSSPanelPanelType(""));
}

}  // namespace
}  // namespace sr
