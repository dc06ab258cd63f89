// The boot restore against a real application state and real core processes,
// with shortened pauses (the product waits 3 s, then 5 s between attempts).

#include <gmock/gmock.h>

#include "base/log.h"
#include "runtime/boot_restore.h"
#include "runtime_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr BootRestoreTimings kQuick{.firstDelay = 0ms, .attempts = 6, .pause = 50ms};
constexpr const char* kCoreMissing = "软件内置的 Mihomo 核心缺失，请重新安装软路由客户端";

class BootRestoreTest : public test::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    app_ = AppState::create(layout());
  }
  void TearDown() override {
    setLogSink({});
    RuntimeFixture::TearDown();
  }
  void storeState(bool profileReady, bool runtimeActive) {
    RuntimePreferences prefs = defaultRuntimePreferences();
    prefs.Mode = "direct";
    ASSERT_TRUE(app_->updateState([&](State& s) {
      s.ProfileReady = profileReady;
      s.RuntimeActive = runtimeActive;
      s.NeedsRestart = true;
      s.LastError = "earlier";
      s.RuntimePreferences = prefs;
    }));
  }
  // Runs the task, collecting its log lines; `onLine` may act on each.
  std::vector<std::string> restore(const std::function<void()>& onLine = {}) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) {
      lines.emplace_back(line);
      if (onLine) onLine();
    });
    restoreRuntime(*app_, *runtime_, kQuick);
    setLogSink({});
    return lines;
  }

  std::shared_ptr<AppState> app_;
};

TEST_F(BootRestoreTest, NothingWithoutAProfile) {
  install();
  storeState(false, true);
  EXPECT_TRUE(restore().empty());
  EXPECT_FALSE(ownedPID());
  EXPECT_TRUE(firewall_->calls().empty());
  EXPECT_EQ(app_->stateSnapshot().LastError, "earlier");
}

TEST_F(BootRestoreTest, ControllerOnlyWhenTheLANWasNotConnected) {
  install();
  storeState(true, false);
  EXPECT_TRUE(restore().empty());
  EXPECT_TRUE(ownedPID());
  EXPECT_THAT(firewall_->calls(), Each("remove"));
  State s = app_->stateSnapshot();
  EXPECT_FALSE(s.RuntimeActive);
  EXPECT_FALSE(s.NeedsRestart);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(status().Mode, "direct") << "the stored preferences reach the core";
}

// A daemon killed between installing the rules and recording the connection
// leaves a running core with rules behind while the state says "not connected":
// the restore adopts the core and takes the rules away.
TEST_F(BootRestoreTest, RulesOfAnUnrecordedConnectionAreRemoved) {
  install();
  ASSERT_TRUE(runtime_->start());
  pid_t core = *ownedPID();
  ASSERT_TRUE(firewall_->rulesActive());
  storeState(true, false);
  EXPECT_TRUE(restore().empty());
  EXPECT_FALSE(firewall_->rulesActive());
  EXPECT_EQ(ownedPID(), core);
  EXPECT_FALSE(app_->stateSnapshot().RuntimeActive);
}

TEST_F(BootRestoreTest, AFailedFirstAttemptThenSuccessLeavesTheLANConnected) {
  install();
  storeState(true, true);
  fs::remove(layout().coreExecutable);
  // The core comes back while the task pauses after its first failure.
  auto lines = restore([&] {
    if (!fs::exists(layout().coreExecutable)) root_.installCore();
  });
  EXPECT_THAT(lines, ElementsAre(HasSubstr(std::string("[软路由] 开机恢复 Mihomo 失败（第 1/6 次）: ") + kCoreMissing)));
  State s = app_->stateSnapshot();
  EXPECT_TRUE(s.RuntimeActive);
  EXPECT_EQ(s.LastError, "");
  EXPECT_TRUE(status().Running);
}

// The daemon stops for exit while the task pauses after a failure: the task
// must not bring the core or the rules back behind the shutdown's clean-up.
TEST_F(BootRestoreTest, NothingStartsOnceTheDaemonIsExiting) {
  install();
  storeState(true, true);
  fs::remove(layout().coreExecutable);
  auto lines = restore([&] {
    if (runtime_->exiting()) return;
    root_.installCore();
    ASSERT_TRUE(runtime_->stopForExit());
  });
  EXPECT_EQ(lines.size(), 1u) << "no attempt is made or logged after the exit began";
  EXPECT_FALSE(ownedPID());
  EXPECT_FALSE(firewall_->rulesActive());
  EXPECT_THAT(firewall_->calls(), Not(Contains("apply")));
  EXPECT_FALSE(runtime_->start()) << "a request in flight cannot start the core either";
  EXPECT_FALSE(ownedPID());
}

TEST_F(BootRestoreTest, SixFailuresKeepTheLastError) {
  install();
  storeState(true, true);
  fs::remove(layout().coreExecutable);
  auto lines = restore();
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("（第 " + std::to_string(i + 1) + "/6 次）: " + kCoreMissing));
  }
  State s = app_->stateSnapshot();
  EXPECT_FALSE(s.RuntimeActive);
  EXPECT_FALSE(s.NeedsRestart);
  EXPECT_EQ(s.LastError, kCoreMissing);
}

}  // namespace
}  // namespace sr
