// The website checks through the real daemon binary. The four sites are paths
// of one fake_panel process over HTTPS (the site URLs are environment
// overrides); the core, when one runs, is the stand-in core started by a
// runtime of the test, as a previous daemon would have left it, and adopted by
// the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "../runtime/runtime_fixture.h"
#include "core/state.h"
#include "fake_panel_process.h"
#include "support/raw_http.h"
#include "test_ca.h"

namespace sr::test {
namespace {

using fake_panel::FakePanelProcess;
using fake_panel::TestCA;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class ConnectivityDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  void SetUp() override {
    ca_ = TestCA::create(root_.path() + "/ca");
    sites_ = std::make_unique<FakePanelProcess>(
        json{{"routes", json::array({
                            {{"path", "/generate_204"}, {"status", 204}, {"body", ""}},
                            {{"path", "/moved"}, {"status", 301}, {"headers", {{"Location", "{base}/final"}}}},
                            {{"path", "/final"}, {"status", 200}, {"body", "ok"}},
                            {{"path", "/missing"}, {"status", 404}, {"body", "gone"}},
                        })}},
        root_.path() + "/sites", &ca_);
    gone_ = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->waitExit(15s), 0) << daemon_->log();
    }
    if (runtime_) (void)runtime_->stop();
  }

  // A core as an earlier daemon left it: profile installed, controller up.
  void startCore() {
    runtime_ = newMihomoRuntime(layout(), Config{}, std::make_shared<RecordingFirewall>());
    auto installed = runtime_->installProfile(kSubscription, defaultRuntimePreferences());
    ASSERT_TRUE(installed) << installed.error().message();
    auto started = runtime_->startController();
    ASSERT_TRUE(started) << started.error().message();
  }
  // The stored state says whether the LAN goes through the core.
  void startDaemon(bool runtimeActive) {
    auto app = AppState::create(layout());
    ASSERT_TRUE(app->updateState([&](State& s) { s.RuntimeActive = runtimeActive; }));
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    daemon_ = std::make_unique<DaemonProcess>(
        root_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"SSL_CERT_FILE", ca_.caCert},
            {"SORVANTIX_ROUTER_CHECK_URL_GOOGLE", sites_->url("/generate_204")},
            {"SORVANTIX_ROUTER_CHECK_URL_YOUTUBE", sites_->url("/moved")},
            {"SORVANTIX_ROUTER_CHECK_URL_BAIDU", sites_->url("/missing")},
            {"SORVANTIX_ROUTER_CHECK_URL_GITHUB", gone_},
            // Proxies of the environment are never used.
            {"https_proxy", deadProxy}, {"HTTPS_PROXY", deadProxy}, {"http_proxy", deadProxy},
            {"ALL_PROXY", deadProxy}, {"NO_PROXY", ""}});
    ASSERT_TRUE(daemon_->startAndWait()) << daemon_->log();
  }
  json post(const std::string& path, const std::string& body, int wantStatus = 200) {
    auto res = request(layout().ports.management, "POST", path, body, 60s);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, wantStatus) << res->body;
    return json::parse(res->body);
  }
  std::vector<json> siteRequests() const { return sites_->events("request"); }
  std::string siteAddress() const { return "127.0.0.1:" + std::to_string(sites_->port()); }

  [[nodiscard]] const Layout& layout() const { return root_.layout(); }

  RouterRoot root_;
  TestCA ca_;
  std::unique_ptr<FakePanelProcess> sites_;
  std::string gone_;
  std::shared_ptr<MihomoRuntime> runtime_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ConnectivityDaemonTest, NotActiveGoesDirectEvenWithTheCoreRunning) {
  startCore();
  startDaemon(false);

  json all = post("/api/connectivity/test-all", "");
  ASSERT_TRUE(all["ok"]) << all;
  const json& sites = all["data"]["sites"];
  ASSERT_EQ(sites.size(), 4u) << all;
  struct Want {
    const char* id;
    const char* name;
    bool success;
    int status;
    const char* message;
  };
  const Want wants[] = {{"google", "Google", true, 204, ""},
                        {"youtube", "YouTube", true, 200, ""},  // 301, then 200
                        {"baidu", "Baidu", false, 404, "HTTP 404"},
                        {"github", "GitHub", false, 0, "连接失败"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].id);
    const json& r = sites[i];
    EXPECT_EQ(r["id"], wants[i].id);
    EXPECT_EQ(r["name"], wants[i].name);
    EXPECT_EQ(r["success"], wants[i].success);
    EXPECT_EQ(r.value("status_code", 0), wants[i].status);
    EXPECT_EQ(r.value("message", ""), wants[i].message);
    EXPECT_GE(r.value("latency", 0), 1);
  }
  EXPECT_TRUE(daemon_->waitForLog("[软路由] 网站连通性检测 github 失败: ", 5s)) << daemon_->log();

  // Every request reached the site directly, as HEAD with the check's agent.
  auto requests = siteRequests();
  ASSERT_EQ(requests.size(), 4u);  // generate_204, moved, final, missing
  for (const auto& e : requests) {
    EXPECT_EQ(e["method"], "HEAD");
    EXPECT_EQ(e["headers"]["User-Agent"][0], "Tessra Router Connectivity Check");
  }
  EXPECT_THAT(readText(layout().coreLog), Not(HasSubstr(siteAddress())));

  // One site: the identifier is trimmed, display names are not identifiers.
  json one = post("/api/connectivity/test", R"({"id": "  google "})");
  EXPECT_EQ(one["data"]["id"], "google");
  EXPECT_EQ(one["data"]["status_code"], 204);
  EXPECT_FALSE(one["data"].contains("message"));
  EXPECT_EQ(post("/api/connectivity/test", R"({"id": "Google"})", 400)["message"], "未知的连通性检测网站");
  EXPECT_EQ(post("/api/connectivity/test", "", 400)["message"], "请求数据格式无效");
}

TEST_F(ConnectivityDaemonTest, ActiveGoesThroughTheCoresMixedPort) {
  startCore();
  startDaemon(true);

  json one = post("/api/connectivity/test", R"({"id": "youtube"})");
  ASSERT_TRUE(one["ok"]) << one;
  EXPECT_EQ(one["data"]["success"], true);
  EXPECT_EQ(one["data"]["status_code"], 200);
  // The stand-in core's proxy logs each connection it made for a client.
  EXPECT_TRUE(eventually([&] { return readText(layout().coreLog).find(siteAddress()) != std::string::npos; }, 5s))
      << readText(layout().coreLog);
  EXPECT_EQ(siteRequests().size(), 2u);
}

TEST_F(ConnectivityDaemonTest, ActiveWithoutACoreSendsNothing) {
  startDaemon(true);

  json all = post("/api/connectivity/test-all", "");
  ASSERT_TRUE(all["ok"]) << all;
  ASSERT_EQ(all["data"]["sites"].size(), 4u);
  for (const auto& r : all["data"]["sites"]) {
    EXPECT_EQ(r, (json{{"id", r["id"]}, {"name", r["name"]}, {"success", false}, {"message", "Mihomo 当前未运行"}}));
  }
  EXPECT_TRUE(siteRequests().empty());
}

}  // namespace
}  // namespace sr::test
