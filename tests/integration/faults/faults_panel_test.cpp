// A broken panel: down, slower than every limit, answering 5xx, garbage or an
// oversized body, or dropping the connection in the middle of the body. Each
// case is a daemon of its own, signed in with an installed profile; sign-in
// and the subscription sync then fail with the panel client's message, and
// the stored account and the installed profile stay as they were. The cases
// run side by side so that the slow one (the 90 s sync deadline) sets the pace.
#include "core/state.h"
#include "faults_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::StartsWith;
using test::Json;

struct PanelFault {
  std::string name;
  Json answer;          // the answer of every panel API path (null: nothing listens)
  int delayMs = 0;      // before every answer
  std::string message;  // sign-in's answer and the sync's last error begin with this
};

// One router root with its panel and daemon.
struct FaultCase {
  PanelFault fault;
  test::RouterRoot root;
  std::unique_ptr<fake_panel::FakePanelProcess> panel;
  std::unique_ptr<test::DaemonProcess> daemon;
  std::string stateBefore, profileBefore, subscriptionBefore;
  Json signIn, afterSync;
};

class PanelFaultsTest : public test::DaemonFaultsTest {
 protected:
  void prepare(FaultCase& c) {
    const Layout& l = c.root.layout();
    std::string url = "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    if (!c.fault.answer.is_null()) {
      Json scenario = test::healthyPanel();
      scenario["delay_ms"] = c.fault.delayMs;
      for (const char* path : {"/api/v1/passport/auth/login", "/api/v1/user/getSubscribe", "/sub/u"}) {
        Json route = c.fault.answer;
        route["path"] = path;
        scenario["routes"].push_back(route);
      }
      c.panel = std::make_unique<fake_panel::FakePanelProcess>(scenario, c.root.path() + "/panel", &ca_);
      url = c.panel->base();
    }
    auto runtime = newMihomoRuntime(l, Config{}, std::make_shared<test::RecordingFirewall>());
    ASSERT_TRUE(runtime->installProfile(test::kSubscription, defaultRuntimePreferences()));
    {
      auto app = AppState::create(l);
      ASSERT_TRUE(app->updateState([&](State& s) {
        s.PanelURL = url;
        s.PanelType = "tessra";
        s.APIPrefix = "/api/v1";
        s.AuthToken = test::kToken;
        s.Email = test::kEmail;
        s.SubscribeURL = url + "/sub/u";
        s.PlanName = "Pro";
        s.ProfileReady = true;
      }));
    }
    test::writeText(l.configFile, Json{{"panel_url", url}, {"panel_type", "tessra"}, {"auto_apply_profile", true}}.dump());
    c.daemon = std::make_unique<test::DaemonProcess>(c.root.path(), std::vector<std::string>{},
                                                     std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_.caCert}});
    ASSERT_TRUE(c.daemon->startAndWait()) << c.daemon->log();
  }
  static Json callOn(const Layout& l, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return test::callApi(l.ports.management, method, path, body, 150s).body;
  }
  static bool restored(const Layout& l) {
    return callOn(l, "GET", "/api/state")["data"]["runtime"]["controller_ready"] == true;
  }
};

TEST_F(PanelFaultsTest, EveryPanelFaultEndsWithItsMessageAndLosesNothing) {
  if (haveRoot()) enterPrivateNetwork();
  const std::string garbage = "<html><body>502 upstream</body></html>";
  std::vector<PanelFault> table = {
      {"down", nullptr, 0, "连接面板失败: "},
      {"slow", Json{{"body", "{}"}}, 100000, "连接面板失败: "},
      {"5xx", Json{{"status", 502}, {"body", "bad gateway"}}, 0, "面板返回 HTTP 502: bad gateway"},
      {"garbage", Json{{"body", garbage}}, 0, "面板响应不是有效 JSON: "},
      {"oversized", Json{{"body", "{\"data\": \""}, {"body_size", 3 << 20}}, 0, "面板响应不是有效 JSON: "},
      {"dropped mid-body", Json{{"body", "{\"data\": {\"token\": \"abcdefgh\"}}"}, {"drop", true}, {"drop_after", 12}}, 0,
       "读取面板响应失败: "},
  };
  std::vector<std::unique_ptr<FaultCase>> cases;
  for (auto& fault : table) {
    cases.push_back(std::make_unique<FaultCase>());
    cases.back()->fault = fault;
    prepare(*cases.back());
    ASSERT_FALSE(HasFatalFailure()) << fault.name;
  }
  // The boot restore brings each core's controller back and writes the state
  // once, unchanged; only then is the "before" taken.
  for (auto& c : cases) {
    const Layout& l = c->root.layout();
    ASSERT_TRUE(test::eventually([&] { return restored(l); }, 60s)) << c->fault.name << c->daemon->log();
    ASSERT_TRUE(c->daemon->waitForLog("本地管理接口已启动", 1s));
    c->stateBefore = test::readText(l.stateFile);
    c->profileBefore = test::readText(l.runtimeProfile);
    c->subscriptionBefore = test::readText(l.subscriptionCopy);
  }

  std::vector<std::thread> runs;
  for (auto& c : cases) {
    runs.emplace_back([&c] {
      const Layout& l = c->root.layout();
      // The sync runs in the background while the sign-in waits for its answer.
      c->afterSync = callOn(l, "POST", "/api/subscription/refresh");
      c->signIn = callOn(l, "POST", "/api/login", {{"email", test::kEmail}, {"password", test::kPassword}});
      // The task's last line: a retry line says "，准备重试" instead.
      (void)test::eventually([&] { return c->daemon->log().find("次）: ") != std::string::npos; }, 150s);
    });
  }
  for (auto& t : runs) t.join();

  for (auto& c : cases) {
    SCOPED_TRACE(c->fault.name);
    const Layout& l = c->root.layout();
    EXPECT_EQ(c->afterSync["data"], (Json{{"syncing", true}})) << c->afterSync.dump();
    EXPECT_EQ(c->signIn["ok"], false) << c->signIn.dump();
    EXPECT_THAT(c->signIn.value("message", ""), StartsWith(c->fault.message));
    Json s = callOn(l, "GET", "/api/state")["data"];
    EXPECT_EQ(s["subscription_syncing"], false) << s.dump() << c->daemon->log();
    EXPECT_THAT(s.value("last_error", ""), StartsWith(c->fault.message)) << c->daemon->log();
    // The account and the profile as they were; only the sync's outcome differs.
    EXPECT_EQ(s["email"], test::kEmail);
    EXPECT_EQ(s["plan_name"], "Pro");
    EXPECT_EQ(s["profile_ready"], true);
    Json stored = Json::parse(test::readText(l.stateFile), nullptr, false);
    Json before = Json::parse(c->stateBefore, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << test::readText(l.stateFile);
    stored.erase("last_error");
    EXPECT_EQ(stored, before);
    EXPECT_EQ(test::readText(l.runtimeProfile), c->profileBefore);
    EXPECT_EQ(test::readText(l.subscriptionCopy), c->subscriptionBefore);
  }
  for (auto& c : cases) {
    c->daemon->signal(SIGTERM);
    EXPECT_TRUE(c->daemon->waitExit(20s)) << c->fault.name;
    for (pid_t pid : test::coresOf(c->root.layout())) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace sr
