// A connected daemon whose core dies, and the secrets of a whole session: what
// the logs never show and which files only the owner may read.
#include "faults_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::Json;

// connect() installs firewall rules, so a test that calls it first checks for root and enters a
// private network namespace.
class FaultsDaemonTest : public test::DaemonFaultsTest {
 protected:
  // Signed in, profile installed and connected through the API.
  void connect() {
    startPanel();
    // The panel starts first so that its base URL can go into the config; auto-apply makes sign-in
    // go on to install the profile.
    writeConfig(panel_->base(), true);
    startDaemon();
    Json login = signIn();
    ASSERT_EQ(login["ok"], true) << login.dump() << daemonLog();
    // Connecting is delayed until the core's controller is ready after the sign-in.
    ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["controller_ready"] == true; })) << daemonLog();
    Json connected = call("POST", "/api/runtime/connect");
    // Both flags must be true, and no other keys may appear in the data.
    ASSERT_EQ(connected["data"], (Json{{"applied", true}, {"started", true}})) << connected.dump() << daemonLog();
  }
};

TEST_F(FaultsDaemonTest, ACrashedCoreIsReportedReapedAndReconnected) {
  if (!haveRoot()) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
  enterPrivateNetwork();
  connect();
  auto cores = test::coresOf(layout());
  // Exactly one core runs, and the pid file holds its pid followed by a newline.
  ASSERT_EQ(cores.size(), 1u);
  pid_t crashed = cores[0];
  ASSERT_EQ(test::readText(layout().pidFile), std::to_string(crashed) + "\n");

  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  // This waits until the killed pid no longer counts as living.
  ASSERT_TRUE(test::eventually([&] { return !test::processLives(crashed); }));
  // The very next report knows.
  Json s = state();
  // state() is called right after the death with no waiting, so the report itself has to notice
  // the dead core.
  EXPECT_EQ(s["runtime"]["process_running"], false) << s.dump();
  EXPECT_EQ(s["runtime"]["running"], false) << s.dump();
  EXPECT_EQ(s["runtime"]["message"], "Mihomo 当前未运行") << s.dump();
  // The reaper forgets the dead process.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(layout().pidFile); })) << daemonLog();

  // Connecting again must start a new core with a different pid, rewrite the pid file and install
  // the nft table again.
  Json again = call("POST", "/api/runtime/connect");
  ASSERT_EQ(again["data"], (Json{{"applied", true}, {"started", true}})) << again.dump() << daemonLog();
  s = state();
  EXPECT_EQ(s["runtime"]["running"], true) << s.dump();
  EXPECT_EQ(s["runtime_active"], true);
  cores = test::coresOf(layout());
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_NE(cores[0], crashed);
  EXPECT_EQ(test::readText(layout().pidFile), std::to_string(cores[0]) + "\n");
  EXPECT_TRUE(rulesInstalled());
}

TEST_F(FaultsDaemonTest, ACoreThatExitsOnItsOwnIsReportedAndBroughtBack) {
  if (!haveRoot()) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
  enterPrivateNetwork();
  startPanel();
  writeConfig(panel_->base(), true);
  // The environment variable makes every fake core exit by itself 6 s after it starts.
  startDaemon({{"FAKE_CORE_EXIT_AFTER", "6"}});
  ASSERT_EQ(signIn()["ok"], true) << daemonLog();
  // Every core ends by itself 6 s after its launch.
  ASSERT_TRUE(waitState([](const Json& s) { return s["profile_ready"] == true; })) << daemonLog();
  // Up to 30 s is allowed for the pid file to go and for no core to remain.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(layout().pidFile) && test::coresOf(layout()).empty(); }, 30s))
      << daemonLog();
  EXPECT_EQ(state()["runtime"]["process_running"], false);
  Json connected = call("POST", "/api/runtime/connect");
  ASSERT_EQ(connected["data"], (Json{{"applied", true}, {"started", true}})) << connected.dump() << daemonLog();
}

TEST_F(FaultsDaemonTest, NoSecretReachesALogAndPrivateFilesStayPrivate) {
  if (!haveRoot()) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
  enterPrivateNetwork();
  connect();
  EXPECT_EQ(call("POST", "/api/runtime/mode", {{"mode", "global"}})["ok"], true);
  // Debug logging widens what the scan below covers; needs_restart turning false means that the
  // setting has taken effect.
  EXPECT_EQ(call("POST", "/api/runtime/settings", {{"log_level", "debug"}})["ok"], true);
  ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["needs_restart"] == false; })) << daemonLog();
  EXPECT_EQ(call("POST", "/api/subscription/refresh")["ok"], true);
  ASSERT_TRUE(waitState([](const Json& s) { return s["subscription_syncing"] == false; })) << daemonLog();
  EXPECT_EQ(call("GET", "/api/nodes")["ok"], true);
  EXPECT_EQ(call("POST", "/api/nodes/select", {{"group", "节点选择"}, {"name", "JP 02"}})["ok"], true);
  EXPECT_EQ(call("GET", "/api/runtime/traffic")["ok"], true);
  // The core log is kept as the API returned it and scanned with the files after the daemon stops.
  Json coreLog = call("GET", "/api/runtime/log");
  EXPECT_EQ(coreLog["ok"], true);
  // A wrong password on the way: the panel's refusal is logged, never the password.
  EXPECT_EQ(call("POST", "/api/login", {{"email", test::kEmail}, {"password", "wrong-Pw7731"}})["ok"], false);

  // The files, checked while everything is in place: owner-only files; the
  // directories the daemon makes for itself are owner-only too (/etc/P and
  // /var/run belong to the installer and the system).
  for (const std::string& path : {layout().stateFile, layout().controllerSecret, layout().pidFile, layout().bridgeSaved,
                                  layout().runtimeProfile, layout().subscriptionCopy}) {
    // SCOPED_TRACE names the file in any failure inside this loop.
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    // modeOf keeps the setuid, setgid and sticky bits, so any special bit also fails this check.
    EXPECT_EQ(test::modeOf(path), 0600u);
  }
  EXPECT_EQ(test::modeOf(layout().runtimeDir), 0700u);
  EXPECT_EQ(test::modeOf(layout().tempDir), 0700u);

  std::string secret = test::readText(layout().controllerSecret);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == ' ')) secret.pop_back();
  // At least 16 characters, so a match in the logs would not come by chance.
  ASSERT_GE(secret.size(), 16u);
  EXPECT_EQ(call("POST", "/api/logout")["ok"], true);
  // The daemon is stopped before the scan so that its shutdown lines are included.
  stopDaemon();

  // The scan covers every daemon's log, the core's log file and the core log returned by the API.
  std::string logs = allDaemonLogs() + test::readText(layout().coreLog) +
                     coreLog["data"].dump();
  // The start line must be present, which shows that the logs were really read and not empty.
  ASSERT_THAT(logs, HasSubstr("本地管理接口已启动"));
  // The checked values are the right password, the wrong one, the panel token and the controller
  // secret.
  for (const std::string& hidden : {test::kPassword, std::string("wrong-Pw7731"), test::kToken, secret}) {
    EXPECT_THAT(logs, Not(HasSubstr(hidden))) << "a log shows " << hidden;
  }
}

// An SSPanel account: the session cookies are the credential and never logged.
TEST_F(FaultsDaemonTest, SessionCookiesNeverReachTheLog) {
  // The cookie values are distinctive strings, so a plain substring search finds them in any log
  // line.
  Json scenario = {{"panel_type", "sspanel"},
                   {"accounts",
                    {{{"email", test::kEmail},
                      {"password", test::kPassword},
                      {"login_cookies", {"uid=Cq7781; Path=/", "key=Kk90ab55; HttpOnly"}},
                      {"session", {"uid=Cq7781", "key=Kk90ab55"}},
                      {"refresh_cookies", {"extra=Rf3312; Path=/"}},
                      {"info", {{"user", {{"class", 1}, {"transfer_enable", 100}}}, {"ssrSubToken", "LINK"}}}}}},
                   {"routes", {{{"path", "/link/LINK"}, {"body", test::kSubscription}}}}};
  startPanel(scenario);
  // Auto-apply is off, so no profile is applied and no core starts; this test therefore runs
  // without root or a private network.
  test::writeText(layout().configFile,
                  Json{{"panel_url", panel_->base()}, {"panel_type", "sspanel"}, {"auto_apply_profile", false}}.dump());
  startDaemon();
  ASSERT_EQ(signIn()["ok"], true) << daemonLog();
  // The sync started by sign-in is allowed to finish before the explicit refresh, so both fetches
  // happen during the session.
  ASSERT_TRUE(waitState([](const Json& s) { return s["subscription_syncing"] == false; })) << daemonLog();
  EXPECT_EQ(call("POST", "/api/subscription/refresh")["ok"], true);
  ASSERT_TRUE(waitState([](const Json& s) { return s["subscription_syncing"] == false; })) << daemonLog();
  // The state file is checked to be owner-only.
  EXPECT_EQ(test::modeOf(layout().stateFile), 0600u);
  stopDaemon();
  std::string log = allDaemonLogs();
  ASSERT_THAT(log, HasSubstr("本地管理接口已启动"));
  // The password and every cookie value, from sign-in and from refresh, must be absent from all
  // daemon logs.
  for (const std::string& hidden : {test::kPassword, std::string("Cq7781"), std::string("Kk90ab55"), std::string("Rf3312")}) {
    EXPECT_THAT(log, Not(HasSubstr(hidden))) << "the log shows " << hidden;
  }
}

}  // namespace
}  // namespace sr
