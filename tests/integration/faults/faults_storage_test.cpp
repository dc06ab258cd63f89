// The state directory turns read-only, then the disk fills up: each update
// answers with the write's error, the daemon keeps the change in memory, the
// state file stays whole, and the first update after the fault persists. The
// configuration directory is a small tmpfs that the test mounts inside a
// private mount namespace (root only), so the host's mounts are untouched.
#include <fcntl.h>
#include <sys/mount.h>

#include "core/state.h"
#include "faults_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Json;

class StorageTest : public test::DaemonFaultsTest {
 protected:
  void SetUp() override {
    DaemonFaultsTest::SetUp();
    if (!haveRoot()) GTEST_SKIP() << "needs root: the test mounts a tmpfs inside a private mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "cannot make a private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    enterPrivateNetwork();
    // The files of the configuration directory, moved onto the tmpfs.
    std::string ports = test::readText(layout().portsFile);
    ASSERT_EQ(::mount("tmpfs", layout().configDir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    test::writeText(layout().portsFile, ports);
  }
  void TearDown() override {
    stopDaemon();
    if (mounted_) ::umount2(layout().configDir.c_str(), MNT_DETACH);
    DaemonFaultsTest::TearDown();
  }

  void remount(unsigned long flags) {
    ASSERT_EQ(::mount(nullptr, layout().configDir.c_str(), nullptr, MS_REMOUNT | flags, nullptr), 0)
        << std::strerror(errno);
  }
  // Fills the tmpfs until a write fails with ENOSPC.
  void fillDisk() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  std::string filler() const { return layout().configDir + "/filler"; }

  bool tempFilesLeft() {
    for (const auto& dir : {layout().configDir, layout().runtimeDir}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(layout().tempFilePrefix())) return true;
      }
    }
    return false;
  }

  // Mode switches: the controller takes the mode, then the state update fails or lands.
  Json switchMode(const std::string& mode) { return call("POST", "/api/runtime/mode", {{"mode", mode}}); }

  bool mounted_ = false;
};

TEST_F(StorageTest, UpdatesFailWithTheWriteErrorKeepTheChangeAndPersistWhenTheDiskRecovers) {
  // Signed in with an installed profile; the restore starts the core's controller.
  {
    auto runtime = newMihomoRuntime(layout(), Config{}, std::make_shared<test::RecordingFirewall>());
    ASSERT_TRUE(runtime->installProfile(test::kSubscription, defaultRuntimePreferences()));
    auto app = AppState::create(layout());
    ASSERT_TRUE(app->updateState([](State& s) {
      s.PanelURL = "https://127.0.0.1:9";
      s.PanelType = "tessra";
      s.APIPrefix = "/api/v1";
      s.AuthToken = test::kToken;
      s.Email = test::kEmail;
      s.ProfileReady = true;
    }));
  }
  writeConfig("https://127.0.0.1:9", false);
  startDaemon();
  ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["controller_ready"] == true; })) << daemonLog();
  ASSERT_EQ(switchMode("rule")["ok"], true) << daemonLog();  // the restore's write has landed before this one
  std::string before = test::readText(layout().stateFile);

  struct Fault {
    std::string name;
    std::function<void()> begin, end;
    std::string error;  // the answer's message begins with this
  };
  std::vector<Fault> faults = {
      {"read-only", [&] { remount(MS_RDONLY); }, [&] { remount(0); }, "创建临时状态文件失败: "},
      {"disk full", [&] { fillDisk(); }, [&] { fs::remove(filler()); }, "写入状态文件失败: "},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.begin();
    Json answer = switchMode("global");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_THAT(answer.value("message", ""), StartsWith(fault.error));
    EXPECT_EQ(state()["runtime_preferences"]["mode"], "global") << "memory lost the change";
    EXPECT_EQ(test::readText(layout().stateFile), before);
    EXPECT_FALSE(tempFilesLeft());
    // A second update during the fault fails the same way.
    EXPECT_EQ(call("POST", "/api/runtime/settings", {{"log_level", "debug"}})["ok"], false);
    EXPECT_EQ(state()["runtime_preferences"]["log_level"], "debug");
    fault.end();

    Json recovered = switchMode("direct");
    EXPECT_EQ(recovered["ok"], true) << recovered.dump() << daemonLog();
    Json stored = Json::parse(test::readText(layout().stateFile), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["runtime_preferences"]["mode"], "direct");
    EXPECT_EQ(stored["runtime_preferences"]["log_level"], "debug") << "the change kept in memory is written too";
    // Back to the starting point for the next fault.
    ASSERT_EQ(call("POST", "/api/runtime/settings", {{"log_level", "info"}})["ok"], true);
    ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["needs_restart"] == false; })) << daemonLog();
    ASSERT_EQ(switchMode("rule")["ok"], true);
    before = test::readText(layout().stateFile);
  }
}

}  // namespace
}  // namespace sr
