#pragma once

// A router root for runtime tests with real core processes: the stand-in core
// copied in as the core executable (a copy, so that its inode belongs to this
// root alone and ownership checks never see another test's core), the four
// installed geo files, a ports file with free ports, and a runtime whose
// firewall is a recording double unless a test brings its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/runtime/runtime_test_support.h"
#include "base/atomic_file.h"
#include "base/http_client.h"
#include "runtime/runtime.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace sr::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A subscription as a panel delivers it: nodes (one with "/" and blanks in its
// name, one info node), a main selector, an automatic group, rules.
inline const std::string kSubscription =
    "\n\nproxies:\n"
    "  - {name: \"HK/01 高速\", type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: p}\n"
    "  - {name: \"JP 02\", type: vmess, server: 192.0.2.2, port: 443, uuid: u, alterId: 0, cipher: auto}\n"
    "  - {name: \"剩余流量：10 GB\", type: trojan, server: 192.0.2.3, port: 443, password: p}\n"
    "proxy-groups:\n"
    "  - name: 节点选择\n"
    "    type: select\n"
    "    proxies: [\"HK/01 高速\", \"JP 02\", 自动选择, DIRECT]\n"
    "  - name: 自动选择\n"
    "    type: url-test\n"
    "    url: http://www.gstatic.com/generate_204\n"
    "    interval: 300\n"
    "    proxies: [\"JP 02\"]\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,节点选择\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,节点选择\n\n";

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// Polls `done` every 20 ms for at most `limit` (a bound against hangs, not a
// timing assertion).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// True while `pid` exists and has not ended (a zombie counts as ended).
inline bool processLives(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every live process on the machine whose program is `runtime`'s core.
inline std::vector<pid_t> coreProcessesOf(const MihomoRuntime& runtime) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (runtime.ownsPIDValue(pid) && processLives(pid)) out.push_back(pid);
  }
  return out;
}

// Environment knobs of the stand-in core, restored when the test ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.insert(name);
  }

 private:
  std::set<std::string> names_;
};

// A router root with its own ports, core copy and geo files.
class RouterRoot {
 public:
  RouterRoot() {
    writeText(dir_.path() + "/etc/sorvantix-router/ports",
              "management " + std::to_string(freeLoopbackPort()) + "\ncontroller " +
                  std::to_string(freeLoopbackPort()) + "\nmixed " + std::to_string(freeLoopbackPort()) +
                  "\nredir " + std::to_string(freeLoopbackPort()) + "\ndns " + std::to_string(freeLoopbackPort()) +
                  "\n");
    layout_ = Layout::make(dir_.path());
    installCore();
    for (const char* name : {"geoip.metadb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
      writeText(layout_.assetsDir + "/" + name, std::string("installed ") + name);
    }
  }
  // Copies the stand-in core over the core executable (a fresh inode).
  void installCore() const {
    fs::create_directories(layout_.assetsDir);
    fs::remove(layout_.coreExecutable);
    fs::copy_file(builtProgram("tests/fakes/fake_core/fake_core"), layout_.coreExecutable);
    fs::permissions(layout_.coreExecutable, fs::perms(0755));
  }
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  [[nodiscard]] const Layout& layout() const { return layout_; }

 private:
  TempDir dir_;
  Layout layout_;
};

class RuntimeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  void SetUp() override { runtime_ = newMihomoRuntime(layout(), Config{}, firewall_, timings()); }
  void TearDown() override {
    if (runtime_) {
      firewall_->removeError.clear();
      (void)runtime_->stop();
      std::lock_guard lock(runtime_->mutex());
      EXPECT_FALSE(runtime_->processRunningLocked()) << "a core outlived its test";
    }
  }
  virtual RuntimeTimings timings() const { return {}; }

  [[nodiscard]] const Layout& layout() const { return root_.layout(); }
  [[nodiscard]] std::string pidFile() const { return readText(layout().pidFile); }
  [[nodiscard]] bool pidFileExists() const { return fs::exists(layout().pidFile); }

  std::optional<pid_t> ownedPID() const {
    std::lock_guard lock(runtime_->mutex());
    return runtime_->ownedPIDLocked();
  }
  std::vector<pid_t> coreProcesses() const { return coreProcessesOf(*runtime_); }
  void install(const RuntimePreferences& prefs = defaultRuntimePreferences()) {
    auto installed = runtime_->installProfile(kSubscription, prefs);
    ASSERT_TRUE(installed) << installed.error().message();
  }
  RuntimeStatus status() { return runtime_->status(Context::background().withTimeout(4s)); }

  RouterRoot root_;
  std::shared_ptr<RecordingFirewall> firewall_ = std::make_shared<RecordingFirewall>();
  std::shared_ptr<MihomoRuntime> runtime_;
  ScopedEnv env_;
};

}  // namespace sr::test
