// The runtime and the daemon with the real firewall (nft) inside a private
// network namespace per test, so the host's tables are never touched.

#include <gmock/gmock.h>
#include <sched.h>

#include "base/process.h"
#include "core/state.h"
#include "runtime_fixture.h"
#include "unit/firewall/firewall_test_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Each test runs in a network namespace of its own, so the real nft tables it creates and removes
// stay out of the host's view; without root every test is skipped.
class NetnsRuntimeTest : public test::FirewallFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  void SetUp() override {
    FirewallFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the real nft runs inside a private network namespace";
    // Commands spawned after this point, including nft and the daemon, run in the new namespace
    // and see only its empty tables and its interfaces.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << std::strerror(errno);
    std::string ip = test::systemTool("ip");
    ASSERT_FALSE(ip.empty()) << "ip is not installed (scripts/setup.sh installs iproute2)";
    ASSERT_TRUE(runCommand(Command{{ip, "link", "set", "lo", "up"}, std::nullopt, std::chrono::seconds(8), 1 << 20}).ok());
    linkSystemTool("nft");
    linkSystemTool("iptables");
    reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
    // StartInstallsTheRulesAndStopRemovesThem checks that this value is still "0\n" after a full
    // start and stop.
    test::writeFile(router_.layout().bridgeSwitch, "0\n");
    runtime_ = newMihomoRuntime(router_.layout(), Config{}, systemRuntimeFirewall(router_.layout()));
  }
  void TearDown() override {
    // runtime_ is null when SetUp skipped or failed before creating it; stopping here keeps a core
    // or table from outliving the test.
    if (runtime_) (void)runtime_->stop();
    FirewallFixture::TearDown();
  }

  const Layout& layout() const { return router_.layout(); }
  std::string nftTables() {
    // nft prints one "table <family> <name>" line per table, so the tests look for the runtime's
    // table name as a substring.
    CommandResult r = runCommand(Command{{test::systemTool("nft"), "list", "tables"}, std::nullopt, std::chrono::seconds(8), 1 << 20});
    EXPECT_TRUE(r.ok()) << r.failureText();
    return r.output;
  }
  // ownedPIDLocked expects the runtime's mutex to be held, so this helper takes it for the call.
  std::optional<pid_t> ownedPID() const {
    std::lock_guard lock(runtime_->mutex());
    return runtime_->ownedPIDLocked();
  }
  // The installed profile and a state file that says so, as a sign-in leaves them.
  void prepareSignedInRouter(bool runtimeActive) {
    // Installs the profile and writes the matching state, so a daemon started afterwards on this
    // root finds a signed-in router to restore.
    auto installed = runtime_->installProfile(test::kSubscription, defaultRuntimePreferences());
    ASSERT_TRUE(installed) << installed.error().message();
    auto app = AppState::create(layout());
    ASSERT_TRUE(app->updateState([&](State& s) {
      s.ProfileReady = true;
      s.RuntimeActive = runtimeActive;
      s.RuntimePreferences = defaultRuntimePreferences();
    }));
  }
  std::vector<pid_t> coreProcesses() const { return test::coreProcessesOf(*runtime_); }

  test::RouterRoot router_;
  std::shared_ptr<MihomoRuntime> runtime_;
};

TEST_F(NetnsRuntimeTest, StartInstallsTheRulesAndStopRemovesThem) {
  auto installed = runtime_->installProfile(test::kSubscription, defaultRuntimePreferences());
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(runtime_->startController());
  // A controller-only start launches the core but must not create the table.
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));

  auto started = runtime_->start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(nftTables(), HasSubstr(layout().tableName));
  RuntimeStatus s = runtime_->status(Context::background().withTimeout(4s));
  EXPECT_TRUE(s.Running && s.FirewallReady && s.ControllerReady);
  // The pid is kept to prove that disconnect leaves this process alive and stop ends it.
  pid_t pid = *ownedPID();

  ASSERT_TRUE(runtime_->disconnect());
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));
  EXPECT_TRUE(test::processLives(pid));

  // Start on a core that is still running only reinstalls the rules, so stop below ends the same
  // pid.
  ASSERT_TRUE(runtime_->start());
  ASSERT_TRUE(runtime_->stop());
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));
  EXPECT_FALSE(test::processLives(pid));
  EXPECT_EQ(test::readFile(layout().bridgeSwitch), "0\n");
}

TEST_F(NetnsRuntimeTest, TheDaemonRestoresTheLANAndCleansUpOnSIGTERM) {
  prepareSignedInRouter(true);
  test::DaemonProcess daemon(router_.path());
  ASSERT_TRUE(daemon.startAndWait());
  // The boot restore waits 3 s, then starts core and rules.
  ASSERT_TRUE(test::eventually([&] { return nftTables().find(layout().tableName) != std::string::npos; }, 30s))
      << daemon.log();
  // The test's own runtime on the same root reports the core the daemon launched.
  auto pid = ownedPID();
  ASSERT_TRUE(pid);

  daemon.signal(SIGTERM);
  // waitExit reports a death by signal as 128 plus the signal number, so 0 means the daemon
  // handled SIGTERM and exited on its own.
  EXPECT_EQ(daemon.waitExit(15s), 0) << daemon.log();
  EXPECT_THAT(nftTables(), Not(HasSubstr(layout().tableName)));
  EXPECT_FALSE(test::processLives(*pid));
  EXPECT_FALSE(fs::exists(layout().pidFile));
  // The daemon must not log the line it writes when cleaning up its private runtime fails.
  EXPECT_THAT(daemon.log(), Not(HasSubstr("清理私有 Mihomo 运行时失败")));
}

TEST_F(NetnsRuntimeTest, ACoreOutlivingAKilledDaemonIsAdopted) {
  prepareSignedInRouter(false);
  // Each daemon's boot restore clears this marker once its core answers.
  auto markPending = [&] {
    auto app = AppState::create(layout());
    ASSERT_TRUE(app->updateState([](State& s) { s.LastError = "restore pending"; }));
  };
  // Restored means the state file no longer holds the marker that markPending wrote.
  auto restored = [&] { return test::readFile(layout().stateFile).find("restore pending") == std::string::npos; };

  pid_t core = 0;
  {
    markPending();
    test::DaemonProcess first(router_.path());
    ASSERT_TRUE(first.startAndWait());
    ASSERT_TRUE(test::eventually(restored, 30s)) << first.log();
    core = *ownedPID();
    ASSERT_EQ(test::readFile(layout().pidFile), std::to_string(core) + "\n");
    // SIGKILL gives the daemon no chance to stop its core, so the core is left running with the
    // pid file still naming it.
    first.signal(SIGKILL);
    // This only checks that an exit was seen within 10 s; the status for SIGKILL is 137, not 0.
    ASSERT_TRUE(first.waitExit(10s));
  }
  ASSERT_TRUE(test::processLives(core));

  markPending();
  test::DaemonProcess second(router_.path());
  ASSERT_TRUE(second.startAndWait());
  ASSERT_TRUE(test::eventually(restored, 30s)) << second.log();
  // Exactly one core process: the second daemon adopted the survivor instead of launching another.
  EXPECT_EQ(coreProcesses(), std::vector<pid_t>{core});
  EXPECT_EQ(test::readFile(layout().pidFile), std::to_string(core) + "\n");

  second.signal(SIGTERM);
  EXPECT_EQ(second.waitExit(15s), 0) << second.log();
  EXPECT_TRUE(test::eventually([&] { return !test::processLives(core); }));
}

}  // namespace
}  // namespace sr
