// The core lifecycle with real processes of the stand-in core: launch, status,
// adoption, stop with and without SIGTERM, the reaper, stale pid files,
// migration and preference applies.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/log.h"
#include "runtime_fixture.h"

extern char** environ;

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::eventually;
using test::processLives;
using test::readText;
using test::writeText;

// A process of another program (sleep), a child of the test.
class Bystander {
 public:
  Bystander() {
    std::vector<std::string> args = {"/bin/sleep", "300"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Bystander() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Launches the root's core by hand, as an earlier daemon process would have.
pid_t launchByHand(const Layout& layout, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {layout.coreExecutable, "-d", layout.tempDir, "-f", layout.runtimeProfile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Collected in the background, as init would for an orphan.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return pid;
}

class RuntimeProcessTest : public test::RuntimeFixture {};

TEST_F(RuntimeProcessTest, StatusFollowsTheLifecycle) {
  EXPECT_EQ(status(), (RuntimeStatus{.Message = "尚未加载订阅配置"}));
  auto noProfile = runtime_->startController();
  ASSERT_FALSE(noProfile);
  EXPECT_EQ(noProfile.error().message(), "请先刷新当前账户的订阅配置");

  install();
  EXPECT_EQ(status(), (RuntimeStatus{.ProfileReady = true, .Message = "Mihomo 当前未运行"}));

  // Controller only: the rules are removed before the launch and not installed.
  ASSERT_TRUE(runtime_->startController());
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove"));
  auto pid = ownedPID();
  ASSERT_TRUE(pid);
  EXPECT_EQ(pidFile(), std::to_string(*pid) + "\n");
  RuntimeStatus controllerOnly = status();
  EXPECT_TRUE(controllerOnly.ProcessRunning && controllerOnly.ControllerReady);
  EXPECT_FALSE(controllerOnly.FirewallReady || controllerOnly.Running);
  EXPECT_EQ(controllerOnly.Mode, "rule");
  EXPECT_FALSE(controllerOnly.ControllerVersion.empty());
  EXPECT_EQ(controllerOnly.Message, "Mihomo 已启动，透明代理规则未就绪");

  // start on a running, answering core only installs the rules.
  firewall_->clear();
  ASSERT_TRUE(runtime_->start());
  EXPECT_THAT(firewall_->calls(), ElementsAre("apply quic"));
  EXPECT_EQ(ownedPID(), pid);
  RuntimeStatus connected = status();
  EXPECT_TRUE(connected.Running && connected.FirewallReady && connected.ControllerReady);
  EXPECT_EQ(connected.Message, "");
  EXPECT_EQ(dumpCompact(toJson(connected)).find("message"), std::string::npos);

  // disconnect keeps the core; stop removes the rules, then ends the process.
  ASSERT_TRUE(runtime_->disconnect());
  EXPECT_EQ(status().Message, "Mihomo 已启动，透明代理规则未就绪");
  firewall_->clear();
  ASSERT_TRUE(runtime_->stop());
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove"));
  EXPECT_FALSE(processLives(*pid));
  EXPECT_FALSE(pidFileExists());
  EXPECT_EQ(status().Message, "Mihomo 当前未运行");
  EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; })) << "the reaper collects the process";
}

TEST_F(RuntimeProcessTest, ACoreWhoseControllerHangsShowsAsStarting) {
  install();
  pid_t pid = launchByHand(layout(), {"FAKE_CORE_NO_CONTROLLER=1"});
  ASSERT_TRUE(eventually([&] { return ownedPID() == pid; }));
  RuntimeStatus s = status();
  EXPECT_TRUE(s.ProcessRunning);
  EXPECT_FALSE(s.ControllerReady || s.Running || s.FirewallReady);
  EXPECT_EQ(s.Message, "Mihomo 已启动，控制器未就绪");
  ASSERT_TRUE(runtime_->stop());
  EXPECT_FALSE(processLives(pid));
}

TEST_F(RuntimeProcessTest, ACoreLeftByAnEarlierProcessIsAdopted) {
  install();
  pid_t earlier = launchByHand(layout());
  // No pid file: the /proc scan finds it by its executable.
  ASSERT_TRUE(eventually([&] { return ownedPID() == earlier; }));
  ASSERT_TRUE(eventually([&] { return runtime_->controllerVersion(Context::background().withTimeout(2s)).has_value(); }));
  ASSERT_TRUE(runtime_->startController());
  EXPECT_EQ(ownedPID(), earlier);
  EXPECT_EQ(coreProcesses(), std::vector<pid_t>{earlier});
  EXPECT_EQ(readText(layout().pidFile), std::to_string(earlier) + "\n") << "the adopted core is recorded";
  EXPECT_TRUE(firewall_->calls().empty()) << "an adopted core keeps whatever rules there are";

  // A second runtime on the same root adopts it too.
  auto again = newMihomoRuntime(layout(), Config{}, firewall_);
  ASSERT_TRUE(again->startController());
  EXPECT_EQ(coreProcesses(), std::vector<pid_t>{earlier});
}

TEST_F(RuntimeProcessTest, ACoreIgnoringSIGTERMIsKilled) {
  env_.set("FAKE_CORE_IGNORE_SIGTERM", "1");
  install();
  ASSERT_TRUE(runtime_->startController());
  pid_t pid = *ownedPID();
  ASSERT_TRUE(runtime_->stop());
  EXPECT_THAT(readText(layout().coreLog), HasSubstr("ignoring SIGTERM"));
  EXPECT_TRUE(eventually([&] { return !processLives(pid); }));
  EXPECT_FALSE(pidFileExists());
}

TEST_F(RuntimeProcessTest, PidFilesNamingOtherProcessesAreIgnored) {
  install();
  Bystander bystander;
  for (std::string content : {std::to_string(bystander.pid()) + "\n", std::string("1\n"), std::string("0"),
                              std::string("garbage"), std::string("-5\n")}) {
    writeText(layout().pidFile, content);
    EXPECT_FALSE(ownedPID()) << content;
    EXPECT_EQ(status().Message, "Mihomo 当前未运行") << content;
    ASSERT_TRUE(runtime_->stop()) << content;
    EXPECT_FALSE(pidFileExists()) << content;
  }
  // A launch over a stale pid file starts a core of its own.
  writeText(layout().pidFile, std::to_string(bystander.pid()) + "\n");
  ASSERT_TRUE(runtime_->startController());
  auto pid = ownedPID();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, bystander.pid());
  EXPECT_EQ(pidFile(), std::to_string(*pid) + "\n");
  ASSERT_TRUE(runtime_->stop());
  EXPECT_TRUE(processLives(bystander.pid())) << "a process of another program is never signalled";
}

TEST_F(RuntimeProcessTest, TheReaperRemovesOnlyItsOwnPidFile) {
  // A core that exits on its own: the reaper removes its pid file.
  env_.set("FAKE_CORE_EXIT_AFTER", "1");
  install();
  ASSERT_TRUE(runtime_->startController());
  pid_t first = *ownedPID();
  EXPECT_TRUE(eventually([&] { return !pidFileExists() && ::kill(first, 0) != 0; }));
  EXPECT_EQ(status().Message, "Mihomo 当前未运行");

  // A pid file that a newer launch rewrote is left alone.
  ::unsetenv("FAKE_CORE_EXIT_AFTER");
  ASSERT_TRUE(runtime_->startController());
  pid_t second = *ownedPID();
  writeText(layout().pidFile, "4194000\n");
  ::kill(second, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; })) << "the reaper collects the process";
  EXPECT_EQ(pidFile(), "4194000\n");
}

TEST_F(RuntimeProcessTest, AFailedRuleInstallLeavesNothingRunning) {
  install();
  firewall_->applyError = "nft: no";
  auto started = runtime_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "nft: no");
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove", "apply quic", "remove"));
  EXPECT_FALSE(ownedPID());
  EXPECT_FALSE(pidFileExists());

  // A stop whose rules cannot be removed leaves the core running.
  firewall_->applyError.clear();
  ASSERT_TRUE(runtime_->startController());
  firewall_->removeError = "nft: busy";
  auto stopped = runtime_->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "nft: busy");
  EXPECT_TRUE(ownedPID());
}

TEST_F(RuntimeProcessTest, AnOldProfileIsMigratedAndTheCoreRestarted) {
  install();
  ASSERT_TRUE(runtime_->startController());
  pid_t before = *ownedPID();
  std::string profile = readText(layout().runtimeProfile);
  ASSERT_THAT(profile, HasSubstr("listen: 0.0.0.0:" + std::to_string(layout().ports.dns)));
  // The profile a release before the LAN listener wrote.
  std::string old = profile;
  auto at = old.find("allow-lan: true");
  ASSERT_NE(at, std::string::npos);
  old.replace(at, 15, "allow-lan: false");
  writeText(layout().runtimeProfile, old, std::filesystem::perms(0600));

  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto started = runtime_->startController();
  setLogSink({});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(lines, testing::Contains(HasSubstr("[软路由] 已将旧版 Mihomo 配置升级为局域网透明代理模式")));
  EXPECT_EQ(readText(layout().runtimeProfile), profile);
  auto after = ownedPID();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, before);
  EXPECT_FALSE(processLives(before));
  EXPECT_TRUE(status().ControllerReady);
}

TEST_F(RuntimeProcessTest, ApplyPreferencesInTheThreeCases) {
  install();
  RuntimePreferences debug = defaultRuntimePreferences();
  debug.LogLevel = "debug";

  // No core: only the profile changes.
  ASSERT_TRUE(runtime_->applyPreferences(debug));
  EXPECT_THAT(readText(layout().runtimeProfile), HasSubstr("log-level: debug"));
  EXPECT_FALSE(ownedPID());
  EXPECT_TRUE(firewall_->calls().empty());

  // Core and rules: both again, on the new profile.
  ASSERT_TRUE(runtime_->start());
  pid_t connected = *ownedPID();
  debug.LogLevel = "info";
  ASSERT_TRUE(runtime_->applyPreferences(debug));
  EXPECT_THAT(readText(layout().runtimeProfile), HasSubstr("log-level: info"));
  auto restarted = ownedPID();
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, connected);
  EXPECT_TRUE(status().Running);

  // Core without rules: the core again, no rules.
  ASSERT_TRUE(runtime_->disconnect());
  debug.Mode = "direct";
  ASSERT_TRUE(runtime_->applyPreferences(debug));
  RuntimeStatus s = status();
  EXPECT_TRUE(s.ControllerReady);
  EXPECT_FALSE(s.FirewallReady);
  EXPECT_EQ(s.Mode, "direct") << "the stored mode is pushed after the launch";
}

TEST_F(RuntimeProcessTest, GlobalModeIsRestoredOnARealNode) {
  RuntimePreferences global = defaultRuntimePreferences();
  global.Mode = "global";
  install(global);
  ASSERT_TRUE(runtime_->startController());
  auto proxies = runtime_->proxies(Context::background().withTimeout(4s));
  ASSERT_TRUE(proxies);
  EXPECT_EQ(stringValue(get(get(get(*proxies, "proxies"), "GLOBAL"), "now")), "HK/01 高速");
  EXPECT_EQ(status().Mode, "global");
}

// The launch window is the product's 30 s: this test takes about that long.
TEST_F(RuntimeProcessTest, ACoreWhoseControllerNeverAnswersIsStoppedAfterTheWindow) {
  env_.set("FAKE_CORE_NO_CONTROLLER", "1");
  install();
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto started = runtime_->startController();
  setLogSink({});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), StartsWith("软件内置 Mihomo 控制器未就绪: 连接 Mihomo 控制器失败: "));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("[软路由] Mihomo 控制器未在启动窗口内就绪，运行日志: " + layout().coreLog)));
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove", "remove"));
  EXPECT_FALSE(ownedPID());
  EXPECT_FALSE(pidFileExists());
}

// An exit that begins while a profile test or a launch holds the runtime ends
// them instead of waiting for their limits (ten minutes here), and then cleans
// up after them.
class RuntimeExitTest : public test::RuntimeFixture {
 protected:
  RuntimeTimings timings() const override {
    RuntimeTimings t;
    t.launchWindow = 10min;
    t.validationLimit = 10min;
    return t;
  }
};

TEST_F(RuntimeExitTest, AnExitEndsAProfileTestOrALaunchInFlight) {
  install();
  struct Case {
    std::string name, knob, value;
    std::function<Result<void>(MihomoRuntime&)> work;
  };
  const std::vector<Case> cases = {
      {"profile test", "FAKE_CORE_STALL_VALIDATION", "600",
       [](MihomoRuntime& r) { return r.installProfile(test::kSubscription, defaultRuntimePreferences()); }},
      {"launch", "FAKE_CORE_NO_CONTROLLER", "1", [](MihomoRuntime& r) { return r.start(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set(c.knob, c.value);
    auto runtime = newMihomoRuntime(layout(), Config{}, firewall_, timings());
    std::optional<Result<void>> result;
    std::thread worker([&] { result = c.work(*runtime); });
    EXPECT_TRUE(eventually([&] { return coreProcesses().size() == 1; })) << "the " << c.name << " never began";
    auto stopped = runtime->stopForExit();
    worker.join();
    ::unsetenv(c.knob.c_str());
    EXPECT_TRUE(stopped) << stopped.error().message();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "软路由正在退出");
    EXPECT_TRUE(eventually([&] { return coreProcesses().empty(); }));
    EXPECT_FALSE(pidFileExists());
  }
}

}  // namespace
}  // namespace sr
