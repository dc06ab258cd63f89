// The daemon killed with SIGKILL at random moments of sign-in, subscription
// sync, connect, settings changes and the boot restore itself. After every
// kill the next daemon must find a whole state file and no second core; at
// every fourth restart the boot restore is awaited and what it left checked:
// the runtime the state records, a pid file naming that core, and no rules
// while the state says the LAN is not connected.
#include <random>

#include "base/json_value.h"
#include "core/state.h"
#include "faults_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Json;

constexpr int kKills = 36;
constexpr int kRestoreCheckEvery = 4;
const std::string kRestoreMarker = "restore pending";

class KillTest : public test::DaemonFaultsTest {
 protected:
  // The state file as it is now; fails the test when it does not parse.
  Json storedState() {
    std::string text = test::readText(layout().stateFile);
    Json parsed = Json::parse(text, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("brand") && parsed.contains("runtime_preferences"))
        << "torn state file:\n" << text;
    return parsed.is_object() ? parsed : Json::object();
  }

  bool tempFilesLeft() {
    for (const auto& dir : {layout().configDir, layout().runtimeDir}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(layout().tempFilePrefix())) return true;
      }
    }
    return false;
  }

  // The pid file names nothing, a process that is gone, or a core of this root.
  void expectPidFileHonest(const std::string& when) {
    std::string text = test::readText(layout().pidFile);
    if (text.empty()) return;
    pid_t pid = std::atoi(text.c_str());
    if (!test::processLives(pid)) return;
    auto cores = test::coresOf(layout());
    EXPECT_NE(std::find(cores.begin(), cores.end(), pid), cores.end())
        << when << ": the pid file names process " << pid << ", which is not a core";
  }

  // One operation sent without waiting for its answer: the daemon dies under it.
  void fire(int round) {
    static const std::vector<std::pair<std::string, Json>> ops = {
        {"/api/login", {{"email", test::kEmail}, {"password", test::kPassword}}},
        {"/api/runtime/connect", nullptr},
        {"/api/runtime/settings", {{"log_level", "info"}}},
        {"/api/subscription/refresh", nullptr},
        {"/api/runtime/connect", nullptr},
        {"/api/runtime/settings", {{"log_level", "warning"}, {"block_quic", true}}},
        {"/api/runtime/disconnect", nullptr},
        {"/api/runtime/mode", {{"mode", "global"}}},
    };
    const auto& [path, body] = ops[round % ops.size()];
    int port = layout().ports.management;
    std::string text = body.is_null() ? "" : body.dump();
    inFlight_.emplace_back([port, path, text] { (void)test::request(port, "POST", path, text, 60s); });
  }
  void joinInFlight() {
    for (auto& t : inFlight_) t.join();
    inFlight_.clear();
  }

  std::vector<std::thread> inFlight_;
};

TEST_F(KillTest, EveryRestartAfterASIGKILLFindsWholeStateAndOneRuntime) {
  if (!haveRoot()) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
  enterPrivateNetwork();
  startPanel();
  writeConfig(panel_->base(), true);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (the kill delays)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 1500);

  // Signed in and connected first, so that every operation has work to do.
  startDaemon();
  ASSERT_EQ(signIn()["ok"], true) << daemonLog();
  ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["controller_ready"] == true; })) << daemonLog();
  ASSERT_EQ(call("POST", "/api/runtime/connect")["ok"], true) << daemonLog();

  int restoresChecked = 0;
  for (int round = 0; round < kKills && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      const bool check = round % kRestoreCheckEvery == 0;
      Json before = storedState();
      if (check && before.value("profile_ready", false)) {
        // The restore clears this mark when its attempt ends, either way.
        auto app = AppState::create(layout());
        ASSERT_TRUE(app->updateState([&](State& s) { s.LastError = kRestoreMarker; }));
        before = storedState();
      }
      startDaemon();
      EXPECT_FALSE(tempFilesLeft()) << "temporary files of a killed write survive the start";
      EXPECT_LE(test::coresOf(layout()).size(), 1u) << daemonLog();
      if (check) {
        if (before.value("profile_ready", false)) {
          ASSERT_TRUE(test::eventually(
              [&] { return test::readText(layout().stateFile).find(kRestoreMarker) == std::string::npos; }, 40s))
              << daemonLog();
        }
        Json after = storedState();
        auto cores = test::coresOf(layout());
        EXPECT_LE(cores.size(), 1u);
        if (before.value("profile_ready", false)) {
          EXPECT_EQ(after["last_error"], Json()) << after.dump() << daemonLog();
          EXPECT_EQ(after["runtime_active"], before["runtime_active"]) << daemonLog();
          ASSERT_EQ(cores.size(), 1u) << "the restore brought no core back\n" << daemonLog();
          EXPECT_EQ(test::readText(layout().pidFile), std::to_string(cores[0]) + "\n");
        }
        expectPidFileHonest("after the restore");
        if (!after.value("runtime_active", false)) {
          EXPECT_FALSE(rulesInstalled()) << "rules while runtime_active is false\n" << nftTables() << daemonLog();
        } else if (before.value("profile_ready", false)) {
          EXPECT_TRUE(rulesInstalled()) << "the restore did not reconnect the LAN\n" << daemonLog();
        }
        ++restoresChecked;
      }
    }
    fire(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->waitExit(10s));
    daemon_.reset();
    joinInFlight();
    (void)storedState();
    EXPECT_LE(test::coresOf(layout()).size(), 1u);
    expectPidFileHonest("after the kill");
  }
  EXPECT_GE(restoresChecked, kKills / kRestoreCheckEvery - 1);

  // A last orderly run: the restore, then SIGTERM leaves nothing behind.
  const bool restoring = storedState().value("profile_ready", false);
  if (restoring) {
    auto app = AppState::create(layout());
    ASSERT_TRUE(app->updateState([&](State& s) { s.LastError = kRestoreMarker; }));
  }
  startDaemon();
  if (restoring) {
    ASSERT_TRUE(test::eventually(
        [&] { return test::readText(layout().stateFile).find(kRestoreMarker) == std::string::npos; }, 40s))
        << daemonLog();
  }
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(20s), 0) << daemonLog();
  std::string lastLog = daemonLog();
  daemon_.reset();
  EXPECT_FALSE(rulesInstalled()) << nftTables();
  EXPECT_TRUE(test::eventually([&] { return test::coresOf(layout()).empty(); })) << lastLog;
  EXPECT_FALSE(fs::exists(layout().pidFile)) << lastLog;
}

}  // namespace
}  // namespace sr
