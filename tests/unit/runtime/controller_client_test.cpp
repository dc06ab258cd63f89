// The controller client against a scripted controller: secret handling, the
// request frame's errors, answer decoding and the global-mode selector sync.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/http_client.h"
#include "base/log.h"
#include "runtime_test_support.h"
#include "support/temp_dir.h"

namespace sr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary root, a Layout made from it whose controller URL points at the
// stub, and a runtime built with the recording firewall.
class ControllerClientTest : public ::testing::Test {
 protected:
  // The HTTP client's global setup runs once for the suite, before any request.
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }
  void SetUp() override {
    layout_ = Layout::make(root_.path());
    layout_.controllerBaseURL = stub_.baseURL();
    runtime_ = newMihomoRuntime(layout_, Config{}, firewall_);
  }
  void writeSecret(const std::string& content) {
    // Makes the secret path relative to the temp root by skipping the root and the slash after it,
    // then writes the file there.
    root_.write(layout_.controllerSecret.substr(root_.path().size() + 1), content);
  }
  // Every request has a ten-second deadline, so a stub that hangs fails the test instead of
  // blocking it.
  Context ctx() const { return Context::background().withTimeout(std::chrono::seconds(10)); }

  test::TempDir root_;
  Layout layout_;
  test::ControllerStub stub_;
  std::shared_ptr<test::RecordingFirewall> firewall_ = std::make_shared<test::RecordingFirewall>();
  std::shared_ptr<MihomoRuntime> runtime_;
};

TEST_F(ControllerClientTest, SecretIsMadeOnceAndKept) {
  std::string secret;
  {
    // controllerSecretLocked is called with the runtime's mutex held; the lock is released at the
    // end of the scope, before the other calls below.
    std::lock_guard lock(runtime_->mutex());
    auto made = runtime_->controllerSecretLocked();
    ASSERT_TRUE(made) << made.error().message();
    secret = *made;
  }
  // A made secret is 64 lower-case hex characters, stored with a trailing LF in a file of mode
  // 0600.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  EXPECT_EQ(root_.read("etc/sorvantix-router/runtime/controller.secret"), secret + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(layout_.controllerSecret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(runtime_->controllerSecret().value_or(""), secret);

  // White space only counts as no secret; any other content is taken as it is.
  writeSecret(" \n\t");
  auto fresh = runtime_->controllerSecret();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_NE(*fresh, secret);
  // Blanks around a hand-written secret are trimmed.
  writeSecret("  hand-made secret \n");
  EXPECT_EQ(runtime_->controllerSecret().value_or(""), "hand-made secret");
}

TEST_F(ControllerClientTest, RequestCarriesSecretAndReachesTheSameURL) {
  stub_.answer("GET", "/version", 200, R"({"version":"v1.19.0"})");
  writeSecret("s3cret\n");
  // Leading slashes are folded, so all three spellings reach /version, each sending the secret as
  // a Bearer token.
  for (const char* path : {"version", "/version", "///version"}) {
    Json answer;
    ASSERT_TRUE(runtime_->controllerRequest(ctx(), "GET", path, nullptr, &answer)) << path;
  }
  // A secret that already starts with Bearer is sent as it is, without a second prefix.
  writeSecret("Bearer already\n");
  ASSERT_TRUE(runtime_->controllerRequest(ctx(), "GET", "/version"));
  auto seen = stub_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].target, "/version");
    EXPECT_EQ(seen[i].authorization, "Bearer s3cret");
  }
  EXPECT_EQ(seen[3].authorization, "Bearer already");
}

TEST_F(ControllerClientTest, RequestFailures) {
  writeSecret("s\n");
  // The 404 body is padded with blanks and holds 1000 bytes, so the message shows it trimmed and
  // cut to 240 characters plus an ellipsis.
  stub_.answer("GET", "/missing", 404, "  " + std::string(1000, 'x') + "  ");
  stub_.answer("GET", "/short", 500, "boom\n");
  stub_.answer("GET", "/empty", 200, "");
  stub_.answer("GET", "/garbage", 200, "{not json");

  auto missing = runtime_->controllerRequest(ctx(), "GET", "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Mihomo 控制器返回 HTTP 404: " + std::string(240, 'x') + "...");
  auto shortBody = runtime_->controllerRequest(ctx(), "GET", "/short");
  ASSERT_FALSE(shortBody);
  EXPECT_EQ(shortBody.error().message(), "Mihomo 控制器返回 HTTP 500: boom");

  // An empty 200 body counts as success and leaves the output JSON untouched, while a non-JSON
  // body below is a parse error.
  Json untouched = {{"kept", true}};
  EXPECT_TRUE(runtime_->controllerRequest(ctx(), "GET", "/empty", nullptr, &untouched));
  EXPECT_EQ(untouched, (Json{{"kept", true}}));

  auto garbage = runtime_->controllerRequest(ctx(), "GET", "/garbage", nullptr, &untouched);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("解析 Mihomo 控制器响应失败: "));

  // Nobody listens: a transport failure.
  Layout closed = layout_;
  // A free loopback port with no listener makes the connection fail.
  closed.controllerBaseURL = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto offline = newMihomoRuntime(closed, Config{}, firewall_)->controllerRequest(ctx(), "GET", "/version");
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().message(), StartsWith("连接 Mihomo 控制器失败: "));
}

TEST_F(ControllerClientTest, VersionModeAndTraffic) {
  writeSecret("s\n");
  // The answer is the trimmed version field. Without it, the answer is the meta or premium value
  // as text, and with none of them a fixed label.
  struct VersionCase {
    const char* body;
    const char* version;
  } versions[] = {{R"({"version":" v1.18 ","meta":true})", "v1.18"},
                  {R"({"meta":true})", "true"},
                  {R"({"premium":false})", "false"},
                  {R"({})", "已连接"}};
  auto versionBody = std::make_shared<std::string>();
  // The handler reads a shared body, so one route serves every case in turn.
  stub_.server().Get("/version", [versionBody](const httplib::Request&, httplib::Response& res) {
    res.set_content(*versionBody, "application/json");
  });
  for (const auto& c : versions) {
    *versionBody = c.body;
    EXPECT_EQ(runtime_->controllerVersion(ctx()).value_or("?"), c.version) << c.body;
  }

  stub_.answer("GET", "/configs", 200, R"({"mode":" Rule "})");
  // The mode is trimmed and lower-cased; a value such as script is refused as invalid.
  EXPECT_EQ(runtime_->controllerMode(ctx()).value_or("?"), "rule");
  test::ControllerStub other;
  other.answer("GET", "/configs", 200, R"({"mode":"script"})");
  other.answer("GET", "/connections", 200, R"({"uploadTotal":1200,"downloadTotal":34,"connections":[]})");
  Layout l = layout_;
  l.controllerBaseURL = other.baseURL();
  auto rt = newMihomoRuntime(l, Config{}, firewall_);
  auto bad = rt->controllerMode(ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Mihomo 控制器未返回有效代理模式");
  auto traffic = rt->traffic(ctx());
  ASSERT_TRUE(traffic);
  // session_total is the sum of upload and download: 1200 + 34 = 1234.
  EXPECT_EQ(dumpCompact(*traffic), R"({"upload_total":1200,"download_total":34,"session_total":1234})");
}

TEST_F(ControllerClientTest, DelayTestSelectionAndMode) {
  writeSecret("s\n");
  // The delay route records the request and answers with a non-zero delay only for the exact test
  // URL, so a mis-encoded url parameter shows up as a zero delay.
  stub_.server().Get(R"(/proxies/.+/delay)", [this](const httplib::Request& req, httplib::Response& res) {
    stub_.record(req);
    res.set_content(req.get_param_value("url") == "http://t.example/a?x=1&y=2" ? R"({"delay":42})" : R"({"delay":0})",
                    "application/json");
  });
  stub_.answer("PUT", R"(/proxies/.+)", 204, "");
  stub_.answer("PATCH", "/configs", 204, "");

  // The proxy name is trimmed before it is escaped. The target below shows the 20000 timeout
  // capped at 15000, and the next call shows a timeout of 0 sent as 5000.
  EXPECT_EQ(runtime_->testProxyDelay(ctx(), " HK / 01 ", "http://t.example/a?x=1&y=2", 20000).value_or(-1), 42);
  auto noDelay = runtime_->testProxyDelay(ctx(), "HK", "http://other.example/", 0);
  ASSERT_FALSE(noDelay);
  EXPECT_EQ(noDelay.error().message(), "节点未返回有效延迟");
  // A blank name or a non-HTTP URL is refused before any request. Together with the refused
  // selection and mode below, this is why only four requests are recorded.
  EXPECT_EQ(runtime_->testProxyDelay(ctx(), "  ", "", 0).error().message(), "节点名称不能为空");
  EXPECT_EQ(runtime_->testProxyDelay(ctx(), "HK", "ftp://x/", 0).error().message(), "测速地址无效");

  ASSERT_TRUE(runtime_->selectProxy(ctx(), " 节点 选择/A ", " 香港 01 "));
  EXPECT_EQ(runtime_->selectProxy(ctx(), "g", " ").error().message(), "节点组和节点名称不能为空");
  ASSERT_TRUE(runtime_->setMode(ctx(), " DIRECT "));
  EXPECT_EQ(runtime_->setMode(ctx(), "script").error().message(), "代理模式无效");

  auto seen = stub_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target,
            "/proxies/HK%20%2F%2001/delay?url=http%3A%2F%2Ft.example%2Fa%3Fx%3D1%26y%3D2&timeout=15000");
  EXPECT_THAT(seen[1].target, HasSubstr("&timeout=5000"));
  EXPECT_EQ(seen[2].method, "PUT");
  // The group name is trimmed and sent in the path; the node name is trimmed and sent in a JSON
  // body.
  EXPECT_EQ(seen[2].path, "/proxies/节点 选择/A");
  EXPECT_EQ(seen[2].body, R"({"name":"香港 01"})");
  EXPECT_EQ(seen[2].contentType, "application/json");
  EXPECT_EQ(seen[3].method, "PATCH");
  // The mode is trimmed and lower-cased before the PATCH.
  EXPECT_EQ(seen[3].body, R"({"mode":"direct"})");

  // A failing mode switch says so.
  test::ControllerStub refusing;
  refusing.answer("PATCH", "/configs", 400, "bad mode");
  Layout l = layout_;
  l.controllerBaseURL = refusing.baseURL();
  auto switched = newMihomoRuntime(l, Config{}, firewall_)->setMode(ctx(), "rule");
  ASSERT_FALSE(switched);
  // The controller's error is wrapped with the mode-switch prefix.
  EXPECT_EQ(switched.error().message(), "切换 Mihomo 代理模式失败: Mihomo 控制器返回 HTTP 400: bad mode");
}

TEST_F(ControllerClientTest, GlobalModePointsGlobalAtARealNode) {
  writeSecret("s\n");
  struct Case {
    const char* what;
    Json proxies;
    const char* target;  // "" when nothing is sent
  };
  // Builds a /proxies entry for a group with the given type, current choice and members.
  auto group = [](const char* type, const char* now, std::vector<std::string> all) {
    return Json{{"type", type}, {"now", now}, {"all", all}};
  };
  Json plain = {{"type", "Trojan"}};
  // In the first case GLOBAL sits on DIRECT and is moved to hk, the node the Proxy selector
  // currently has. A GLOBAL already on a group, or no GLOBAL entry at all, sends no PUT.
  std::vector<Case> cases = {
      {"GLOBAL on DIRECT follows the primary selector",
       {{"GLOBAL", group("Selector", "DIRECT", {"DIRECT", "Proxy", "hk"})},
        {"Proxy", group("Selector", "hk", {"hk"})},
        {"hk", plain}},
       "hk"},
      {"GLOBAL already on a group is left alone",
       {{"GLOBAL", group("Selector", "Proxy", {"Proxy"})}, {"Proxy", group("Selector", "hk", {"hk"})}, {"hk", plain}},
       ""},
      {"no GLOBAL entry", {{"hk", plain}}, ""},
  };
  for (const auto& c : cases) {
    test::ControllerStub stub;
    stub.answer("GET", "/proxies", 200, dumpCompact(Json{{"proxies", c.proxies}}));
    stub.answer("PUT", "/proxies/GLOBAL", 204, "");
    stub.answer("PATCH", "/configs", 204, "");
    Layout l = layout_;
    l.controllerBaseURL = stub.baseURL();
    // Each case has its own stub, so the recorded requests belong to that case alone.
    ASSERT_TRUE(newMihomoRuntime(l, Config{}, firewall_)->setMode(ctx(), "global")) << c.what;
    auto seen = stub.seen();
    std::vector<std::string> puts;
    for (const auto& r : seen) {
      if (r.method == "PUT") puts.push_back(r.body);
    }
    if (std::string(c.target).empty()) {
      EXPECT_TRUE(puts.empty()) << c.what;
    } else {
      EXPECT_EQ(puts, std::vector<std::string>{dumpCompact(Json{{"name", c.target}})}) << c.what;
    }
    // The mode PATCH is the last request, after any selector change.
    EXPECT_EQ(seen.back().body, R"({"mode":"global"})") << c.what;
  }

  // A proxies list that cannot be read is only logged; the mode still switches.
  std::vector<std::string> lines;
  // The sink captures log lines so the one warning can be checked; it is reset afterwards so later
  // tests log normally.
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  stub_.answer("GET", "/proxies", 500, "down");
  stub_.answer("PATCH", "/configs", 204, "");
  EXPECT_TRUE(runtime_->setMode(ctx(), "global"));
  setLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[软路由] 同步全局模式出口节点失败: Mihomo 控制器返回 HTTP 500: down"));
}

}  // namespace
}  // namespace sr
