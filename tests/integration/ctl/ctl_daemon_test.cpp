// The command-line client against the real daemon: the daemon runs under a
// temporary root with fake_core installed as its core, fake_panel (HTTPS, a
// test CA) is its panel, and the client finds the daemon through the same
// ports file (SORVANTIX_ROUTER_ROOT).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "../../unit/geodata/geo_test_server.h"
#include "../runtime/runtime_fixture.h"
#include "base/process.h"
#include "fake_panel_process.h"
#include "test_ca.h"

namespace sr::test {
namespace {

using fake_panel::FakePanelProcess;
using fake_panel::TestCA;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct CtlRun {
  int status;
  std::string output;  // standard output and error together
};

class CtlDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  void SetUp() override {
    ca_ = TestCA::create(root_.path() + "/ca");
    panel_ = std::make_unique<FakePanelProcess>(
        json{{"panel_type", "tessra"},
             {"accounts", {{{"email", "u@example.com"},
                            {"password", "right pw"},
                            {"token", "tok-1"},
                            {"subscribe", {{"subscribe_url", "{base}/sub/u"},
                                           {"plan", {{"name", "Pro"}}},
                                           {"expired_at", 4102444800},
                                           {"transfer_enable", int64_t{100} << 30},
                                           {"u", 1 << 20},
                                           {"d", 50 << 20}}}}}},
             {"routes", {{{"path", "/sub/u"}, {"body", kSubscription}}}}},
        root_.path() + "/panel", &ca_);
    writeText(layout().configFile, json{{"panel_url", panel_->base()}, {"panel_type", "tessra"}}.dump());
    env_.set(kRootEnv, root_.path());
  }
  void TearDown() override {
    if (daemon_ && daemon_->running()) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->waitExit(15s), 0) << daemon_->log();
    }
  }
  void startDaemon() {
    daemon_ = std::make_unique<DaemonProcess>(root_.path(), std::vector<std::string>{},
                                              std::map<std::string, std::string>{
                                                  {"SSL_CERT_FILE", ca_.caCert},
                                                  {"SORVANTIX_ROUTER_GEO_BASE_URL", geo_.baseURL() + "/"}});
    ASSERT_TRUE(daemon_->startAndWait()) << daemon_->log();
  }
  // Runs the client with `input` on its standard input (not a terminal).
  CtlRun ctl(std::vector<std::string> args, const std::string& input = "") {
    Command command;
    command.argv = {builtProgram("src/ctl/sorvantix-routerctl")};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.input = input;
    command.timeout = 90s;
    auto r = runCommand(command, Context::background());
    EXPECT_TRUE(r.startError.empty()) << r.startError;
    return {r.exitCode, r.output};
  }
  [[nodiscard]] const Layout& layout() const { return root_.layout(); }

  RouterRoot root_;
  GeoReleaseServer geo_;
  ScopedEnv env_;
  TestCA ca_;
  std::unique_ptr<FakePanelProcess> panel_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(CtlDaemonTest, SignInStateAndRuntimeThroughTheClient) {
  startDaemon();

  // Nobody signed in: the daemon's message, status 1.
  CtlRun nodes = ctl({"nodes"});
  EXPECT_EQ(nodes.status, 1);
  EXPECT_EQ(nodes.output, "请先登录\n");
  CtlRun connect = ctl({"connect"});
  EXPECT_EQ(connect.status, 1);
  EXPECT_EQ(connect.output, "请先刷新当前账户的订阅配置\n");

  // A wrong password: the panel's refusal, nothing stored.
  CtlRun wrong = ctl({"login", "u@example.com"}, "wrong pw\n");
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_THAT(ctl({"state"}).output, HasSubstr("账户：未登录"));

  // The password on standard input; --wait follows the subscription fetch to
  // the installed profile (the configuration starts the core for its controller).
  CtlRun login = ctl({"login", "u@example.com", "--wait"}, "right pw\n");
  ASSERT_EQ(login.status, 0) << login.output << daemon_->log();
  EXPECT_THAT(login.output, HasSubstr("已登录 u@example.com"));
  EXPECT_THAT(login.output, HasSubstr("订阅已同步，配置已就绪"));
  auto loginRequests = panel_->events("request");
  ASSERT_FALSE(loginRequests.empty());
  EXPECT_THAT(loginRequests.back()["body"].get<std::string>(), Not(HasSubstr("right pw")))
      << "only the sign-in request carries the password";
  EXPECT_THAT(daemon_->log(), Not(HasSubstr("right pw")));

  CtlRun state = ctl({"state"});
  EXPECT_EQ(state.status, 0);
  EXPECT_THAT(state.output, HasSubstr("账户：u@example.com（已登录）"));
  EXPECT_THAT(state.output, HasSubstr("套餐：Pro"));
  EXPECT_THAT(state.output, HasSubstr("流量：已用 51.0 MiB / 共 100.0 GiB"));
  EXPECT_THAT(state.output, HasSubstr("订阅：配置已就绪"));

  CtlRun raw = ctl({"--json", "state"});
  auto envelope = json::parse(raw.output);
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["data"]["email"], "u@example.com");
  EXPECT_EQ(envelope["data"].size(), 19u);

  // The core for its controller only (connect needs the firewall; its own
  // test runs in a private network namespace): nodes, selection, mode.
  CtlRun apply = ctl({"apply"});
  ASSERT_EQ(apply.status, 0) << apply.output << daemon_->log();
  CtlRun groups = ctl({"nodes", "节点选择"});
  EXPECT_EQ(groups.status, 0) << groups.output;
  EXPECT_THAT(groups.output, HasSubstr("节点选择 [Selector]"));
  EXPECT_THAT(groups.output, HasSubstr("JP 02"));
  EXPECT_EQ(ctl({"select-node", "节点选择", "JP 02"}).status, 0);
  EXPECT_THAT(ctl({"nodes", "节点选择"}).output, HasSubstr("* JP 02"));
  CtlRun mode = ctl({"mode", "global"});
  EXPECT_EQ(mode.status, 0) << mode.output;
  EXPECT_EQ(mode.output, "代理模式：global\n");
  EXPECT_EQ(ctl({"mode", "sideways"}).output, "代理模式无效\n");
  EXPECT_THAT(ctl({"traffic"}).output, HasSubstr("本次连接合计：0 B"));

  // Settings: one change, everything else kept (the mode too).
  CtlRun set = ctl({"settings", "set", "ipv6=true", "custom_rules.added_rules+=DOMAIN-SUFFIX,example.org,DIRECT"});
  EXPECT_EQ(set.status, 0) << set.output;
  auto prefs = json::parse(ctl({"--json", "state"}).output)["data"]["runtime_preferences"];
  EXPECT_EQ(prefs["ipv6"], true);
  EXPECT_EQ(prefs["mode"], "global");
  EXPECT_EQ(prefs["block_quic"], true);
  EXPECT_EQ(prefs["custom_rules"]["added_rules"], json({"DOMAIN-SUFFIX,example.org,DIRECT"}));
  CtlRun invalid = ctl({"settings", "set", "dns_nameservers=a b"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.output, "DNS 服务器地址格式无效\n");

  CtlRun logout = ctl({"logout"});
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(ctl({"nodes"}).status, 1);

  // The daemon gone: status 3 with the address tried.
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->waitExit(15s), 0);
  CtlRun gone = ctl({"state"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_THAT(gone.output, HasSubstr("无法连接软路由管理接口（127.0.0.1:" + std::to_string(layout().ports.management)));
}

// A geo update followed to its end. Standard output is a pipe here, so the
// progress comes as plain lines (the terminal bar has its unit test).
TEST_F(CtlDaemonTest, GeoUpdateProgressAndOutcome) {
  writeText(layout().stateFile, R"({"brand":"sorvantix","panel_url":"https://panel.example","panel_type":"tessra",)"
                                R"("auth_token":"token-1","email":"u@example.com"})");
  geo_.answer("geoip.dat", GeoAnswer{.body = std::string(200000, 'g'), .chunked = true});
  startDaemon();

  CtlRun ok = ctl({"geo-update", "geoip"});
  EXPECT_EQ(ok.status, 0) << ok.output << daemon_->log();
  EXPECT_THAT(ok.output, HasSubstr("  0%  排队\n"));
  EXPECT_THAT(ok.output, HasSubstr("GEO 数据更新成功\n"));
  EXPECT_TRUE(ok.output.ends_with("100%  完成\nGEO 数据更新成功\n")) << ok.output;
  EXPECT_EQ(ok.output.find('\r'), std::string::npos);
  EXPECT_EQ(readText(layout().assetsDir + "/GeoIP.dat"), std::string(200000, 'g'));

  // No answer for GeoSite: the job's error, status 1.
  CtlRun failed = ctl({"geo-update", "geosite"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output, HasSubstr("下载 GeoSite 失败: HTTP 404\n"));
  EXPECT_THAT(failed.output, Not(HasSubstr("成功")));

  CtlRun badKind = ctl({"geo-update", "weather"});
  EXPECT_EQ(badKind.status, 1);
  EXPECT_EQ(badKind.output, "GEO 数据类型无效\n");

  EXPECT_EQ(ctl({"geoip-repair"}).output, "GeoIP 数据库已修复\n");
}

}  // namespace
}  // namespace sr::test
