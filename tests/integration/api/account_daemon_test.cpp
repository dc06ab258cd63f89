// The daemon binary end to end, driven only through its HTTP API: fake_panel
// over HTTPS with a throw-away CA, the stand-in core as the core, and (for the
// connected LAN) the real nft inside a private network namespace.
#include <gmock/gmock.h>
#include <sched.h>

#include <nlohmann/json.hpp>

#include "api/runtime_status.h"
#include "base/process.h"
#include "fake_panel_process.h"
#include "integration/runtime/runtime_fixture.h"
#include "support/api_call.h"
#include "unit/firewall/firewall_test_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Each test gets a fresh fixture and so its own RouterRoot, under which the CA, the fake panel's
// files and the daemon's files all live. The daemon must start after the panel, because its config
// records the panel's base address.
class AccountDaemonTest : public test::FirewallFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  // The CA is made with the openssl program before PATH becomes the test's
  // own bin directory. As root every test runs in a private network namespace
  // with the real nft; otherwise neither nft nor iptables is on PATH, so
  // nothing on the host is touched.
  void SetUp() override {
    ca_ = fake_panel::TestCA::create(router_.path() + "/ca");
    // Setting it in the test process lets the test's own http::Client, as in the traffic check,
    // trust the fake panel too.
    env_.set("SSL_CERT_FILE", ca_.caCert);
    FirewallFixture::SetUp();
    if (::geteuid() == 0) enterPrivateNetwork();
  }
  void TearDown() override {
    // A test that failed before startDaemon leaves daemon_ empty; the exit code is ignored so
    // FirewallFixture::TearDown still runs.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      (void)daemon_->waitExit(15s);
    }
    FirewallFixture::TearDown();
  }

  // Enters a private network namespace with nft and the LAN stubs (root only).
  void enterPrivateNetwork() {
    // unshare changes this test process, so every child started later, the daemon and nft
    // included, shares the new namespace, whose loopback starts down; hence the next line.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << std::strerror(errno);
    ASSERT_TRUE(tool({test::systemTool("ip"), "link", "set", "lo", "up"}).ok());
    linkSystemTool("nft");
    reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
    test::writeFile(layout().bridgeSwitch, "0\n");
  }

  static CommandResult tool(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    return runCommand(c);
  }

  // The panel holds one account, whose subscription route at /sub/u serves test::kSubscription.
  // expiredAt becomes the plan's expired_at: the default 0 gives the valid case below, 1000 the
  // expired one.
  void startPanel(int64_t expiredAt = 0) {
    Json scenario = {
        {"panel_type", "tessra"},
        {"accounts",
         {{{"email", "u@example.com"},
           {"password", "secret-pw"},
           {"token", "tok-u"},
           {"subscribe",
            {{"subscribe_url", "{base}/sub/u"},
             {"plan", {{"name", "Pro"}}},
             {"expired_at", expiredAt},
             {"transfer_enable", 0},
             {"u", 0},
             {"d", 0}}}}}},
        {"routes", {{{"path", "/sub/u"}, {"body", test::kSubscription}}}}};
    panel_ = std::make_unique<fake_panel::FakePanelProcess>(scenario, router_.path() + "/panel", &ca_);
  }

  void startDaemon(bool autoApply, std::map<std::string, std::string> env = {}) {
    // The config is written on every call and names panel_->base(), so panel_ must exist first,
    // either from startPanel or from a direct assignment.
    test::writeText(layout().configFile, Json{{"panel_url", panel_->base()},
                                              {"panel_type", "tessra"},
                                              {"auto_apply_profile", autoApply}}
                                             .dump());
    // Overrides any SSL_CERT_FILE passed in env, so the daemon always trusts the throw-away CA.
    env["SSL_CERT_FILE"] = ca_.caCert;
    daemon_ = std::make_unique<test::DaemonProcess>(router_.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(daemon_->startAndWait());
  }

  // One API call; the parsed envelope ({} when no answer came).
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // lastStatus_ keeps the HTTP status for the tests that check it, since call returns only the
    // body.
    auto answer = test::callApi(layout().ports.management, method, path, body);
    lastStatus_ = answer.status;
    return answer.body;
  }
  // With no answer the envelope is {}, so this yields null and a waitState predicate sees no
  // expected value and keeps polling.
  Json state() { return call("GET", "/api/state")["data"]; }
  bool waitState(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit = 60s) {
    // Each attempt fetches a fresh state; the result is false if done never held within limit.
    return test::eventually([&] { return done(state()); }, limit);
  }
  // Lists the tables of whatever namespace the test is in, which is the private one only as root.
  std::string nftTables() {
    return tool({test::systemTool("nft"), "list", "tables"}).output;
  }
  // Empty before startDaemon, so failure messages can use it at any point.
  std::string daemonLog() { return daemon_ ? daemon_->log() : ""; }

  const Layout& layout() const { return router_.layout(); }

  test::RouterRoot router_;
  fake_panel::TestCA ca_;
  test::ScopedEnv env_;
  std::unique_ptr<fake_panel::FakePanelProcess> panel_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  int lastStatus_ = 0;
};

TEST_F(AccountDaemonTest, SignInConnectUseDisconnectAndSignOut) {
  // The nft table checks below only make sense inside the namespace that SetUp enters as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
  startPanel();
  startDaemon(true);

  // The email carries surrounding spaces; the answer below shows it trimmed.
  Json login = call("POST", "/api/login", {{"email", " u@example.com "}, {"password", "secret-pw"}});
  ASSERT_EQ(login["ok"], true) << login.dump() << daemonLog();
  // The login answers before the subscription download has finished: not ready yet, sync in
  // progress.
  EXPECT_EQ(login["data"], (Json{{"email", "u@example.com"}, {"subscription_ready", false}, {"syncing", true}}));
  // Waits for the sync started by the login to install the profile and for the controller to come
  // up; auto_apply_profile is true here.
  ASSERT_TRUE(waitState([](const Json& s) { return s["profile_ready"] == true && s["runtime"]["controller_ready"] == true; }))
      << state().dump() << daemonLog();
  Json s = state();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["plan_name"], "Pro");
  EXPECT_EQ(s["subscription_syncing"], false);
  EXPECT_EQ(s["runtime_active"], false);

  // Connect: the rules go in.
  Json connect = call("POST", "/api/runtime/connect");
  ASSERT_EQ(connect["data"], (Json{{"applied", true}, {"started", true}})) << connect.dump() << daemonLog();
  s = state();
  EXPECT_EQ(s["runtime_active"], true);
  EXPECT_EQ(s["runtime"]["running"], true);
  // The layout's firewall table exists only while connected; the disconnect and sign-out checks
  // below expect it gone.
  EXPECT_THAT(nftTables(), HasSubstr(layout().tableName));

  // Traffic: zeros right after the connect, then what passed through the core.
  EXPECT_EQ(call("GET", "/api/runtime/traffic")["data"],
            (Json{{"upload_total", 0}, {"download_total", 0}, {"session_total", 0}}));
  // A client sent explicitly through the core's mixed port fetches the subscription from the
  // panel, so the core's counters must grow.
  http::Client viaCore(http::ClientOptions{.proxy = http::ProxyMode::Explicit,
                                           .proxyURL = "http://127.0.0.1:" + std::to_string(layout().ports.mixed)});
  auto fetched = viaCore.send(Context::background().withTimeout(20s), http::Request{.url = panel_->url("/sub/u")});
  ASSERT_TRUE(fetched && fetched->ok()) << (fetched ? std::to_string(fetched->status) : fetched.error().message());
  Json traffic = call("GET", "/api/runtime/traffic")["data"];
  EXPECT_GT(traffic["download_total"].get<int64_t>(), 0) << traffic.dump();
  // session_total is the sum of the two: 300 up and 4000 down give 4300.
  EXPECT_EQ(traffic["session_total"].get<int64_t>(),
            traffic["upload_total"].get<int64_t>() + traffic["download_total"].get<int64_t>());

  // Mode switch.
  EXPECT_EQ(call("POST", "/api/runtime/mode", {{"mode", " GLOBAL "}})["data"], (Json{{"mode", "global"}}));
  EXPECT_EQ(state()["runtime_preferences"]["mode"], "global");

  // Settings: saved at once, applied in the background.
  Json settings = call("POST", "/api/runtime/settings", {{"log_level", "info"}});
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  // Both flags are true at once; needs_restart turning false is taken as the background apply
  // having finished, after which the written profile must hold the new log level.
  EXPECT_EQ(settings["data"]["applying"], true);
  EXPECT_EQ(settings["data"]["needs_restart"], true);
  EXPECT_EQ(settings["data"]["runtime_preferences"]["mode"], "global");
  ASSERT_TRUE(waitState([](const Json& st) { return st["runtime"]["needs_restart"] == false; })) << daemonLog();
  s = state();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(s["runtime_preferences"]["log_level"], "info");
  EXPECT_THAT(test::readText(layout().runtimeProfile), HasSubstr("log-level: info"));

  // Disconnect: the rules go, the core stays and its nodes still work.
  EXPECT_EQ(call("POST", "/api/runtime/disconnect")["data"], (Json{{"stopped", true}}));
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));
  s = state();
  EXPECT_EQ(s["runtime_active"], false);
  // Unlike runtime_active, process_running stays true after disconnect, which is why nodes can
  // still be listed and selected.
  EXPECT_EQ(s["runtime"]["process_running"], true);
  Json nodes = call("GET", "/api/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  EXPECT_TRUE(nodes["data"]["proxies"].contains("JP 02"));
  EXPECT_EQ(call("POST", "/api/nodes/select", {{"group", "节点选择"}, {"name", "JP 02"}})["data"],
            (Json{{"selected", true}}));
  // The session counter is back to 0 after disconnect even though the core keeps running.
  EXPECT_EQ(call("GET", "/api/runtime/traffic")["data"]["session_total"], 0);

  // Sign-out: core stopped, rules gone, panel address kept.
  EXPECT_EQ(call("POST", "/api/logout"), (Json{{"ok", true}}));
  s = state();
  EXPECT_EQ(s["authenticated"], false);
  EXPECT_EQ(s["email"], "");
  // The panel address survives sign-out while the account fields are cleared.
  EXPECT_EQ(s["panel_url"], panel_->base());
  EXPECT_EQ(s["runtime"]["process_running"], false);
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));

  // No secret ever reaches the log.
  std::string secret = test::readText(layout().controllerSecret);
  for (const std::string& hidden : {std::string("secret-pw"), std::string("tok-u")}) {
    EXPECT_THAT(daemonLog(), Not(HasSubstr(hidden)));
  }
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == ' ')) secret.pop_back();
  // An empty secret is skipped, since every log contains the empty string and the check would
  // always fail.
  if (!secret.empty()) {
    EXPECT_THAT(daemonLog(), Not(HasSubstr(secret)));
  }
}

TEST_F(AccountDaemonTest, AWrongPasswordLeavesARunningCoreRunning) {
  startPanel();
  startDaemon(true);
  ASSERT_EQ(call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "secret-pw"}})["ok"], true);
  ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["controller_ready"] == true; })) << daemonLog();
  // The state file is captured so the failed login can be shown to leave it byte for byte
  // unchanged.
  std::string before = test::readText(layout().stateFile);

  Json wrong = call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "nope"}});
  // A wrong password is a 400 carrying the panel's message; neither the stored state nor the
  // running controller is touched.
  EXPECT_EQ(lastStatus_, 400);
  EXPECT_THAT(wrong["message"].get<std::string>(), HasSubstr("邮箱或密码错误"));
  EXPECT_EQ(test::readText(layout().stateFile), before);
  EXPECT_EQ(state()["runtime"]["controller_ready"], true);
}

TEST_F(AccountDaemonTest, AnExpiredPlanStopsAfterOneAttempt) {
  // An expiry of 1000 is one the daemon treats as expired, as the state checks below show.
  startPanel(1000);
  startDaemon(true);
  ASSERT_EQ(call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "secret-pw"}})["ok"], true);
  ASSERT_TRUE(waitState([](const Json& s) { return s["last_error"] != ""; })) << daemonLog();
  Json s = state();
  EXPECT_EQ(s["last_error"], "订阅已到期，请续费后重新获取订阅");
  EXPECT_EQ(s["subscription_expired"], true);
  EXPECT_EQ(s["subscription_syncing"], false);
  EXPECT_EQ(s["profile_ready"], false);
  ASSERT_TRUE(daemon_->waitForLog("订阅同步失败（第 1/3 次）: 订阅已到期", 10s)) << daemonLog();
  // Exactly two panel requests, the sign-in and one account request, show the expired plan was not
  // fetched again.
  EXPECT_EQ(panel_->events("request").size(), 2u) << "one sign-in, one account request";
}

TEST_F(AccountDaemonTest, TheStateAnswersWhileAProfileTestHoldsTheRuntime) {
  startPanel();
  startDaemon(false, {{"FAKE_CORE_STALL_VALIDATION", "15"}});
  ASSERT_EQ(call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "secret-pw"}})["ok"], true);
  // The profile test of the installation holds the runtime lock for 15 s; the
  // report answers meanwhile with what it knows without it.
  ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["message"] == kRuntimeBusyMessage; }, 30s))
      << daemonLog();
  Json s = state();
  // While the lock is held the state still reports the sign-in and the ongoing sync instead of
  // blocking.
  EXPECT_EQ(s["subscription_syncing"], true);
  EXPECT_EQ(s["authenticated"], true);
  // The 60 s limit leaves room beyond the 15 s stall for the profile to become ready.
  ASSERT_TRUE(waitState([](const Json& st) { return st["profile_ready"] == true; }, 60s)) << daemonLog();
}

TEST_F(AccountDaemonTest, ASignOutDuringTheDownloadIsNeverUndone) {
  Json scenario = {{"panel_type", "tessra"},
                   {"accounts",
                    {{{"email", "u@example.com"},
                      {"password", "secret-pw"},
                      {"token", "tok-u"},
                      {"subscribe", {{"subscribe_url", "{base}/sub/u"}, {"plan", {{"name", "Pro"}}}}}}}},
                   {"routes", {{{"path", "/sub/u"}, {"delay_ms", 3000}, {"body", test::kSubscription}}}}};
  // The panel is built directly instead of through startPanel so the subscription route can delay
  // its answer by 3000 ms, keeping the download in flight during the sign-out.
  panel_ = std::make_unique<fake_panel::FakePanelProcess>(scenario, router_.path() + "/panel", &ca_);
  startDaemon(true);
  ASSERT_EQ(call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "secret-pw"}})["ok"], true);
  // The panel logging the /sub/u request proves the download has started before logout is sent.
  ASSERT_TRUE(panel_->waitForEvent([](const Json& e) { return e["event"] == "request" && e["path"] == "/sub/u"; }));
  ASSERT_EQ(call("POST", "/api/logout")["ok"], true);
  // The state right after sign-out is the reference: once the delayed download ends, the daemon
  // must log the cancellation and leave this file unchanged.
  std::string signedOut = test::readText(layout().stateFile);
  ASSERT_TRUE(daemon_->waitForLog("订阅同步已取消", 30s)) << daemonLog();
  EXPECT_EQ(test::readText(layout().stateFile), signedOut);
  Json s = state();
  EXPECT_EQ(s["authenticated"], false);
  EXPECT_EQ(s["subscription_syncing"], false);
  EXPECT_EQ(s["runtime"]["process_running"], false);
}

}  // namespace
}  // namespace sr
