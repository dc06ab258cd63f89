#pragma once

// The daemon binary under a temporary router root, driven through its API,
// with fake_panel over HTTPS (a throw-away CA) and the stand-in core. As root
// the test thread enters a private network namespace with the real nft, so
// the rules the daemon installs never reach the host.

#include <gmock/gmock.h>
#include <sched.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fake_panel_process.h"
#include "integration/runtime/runtime_fixture.h"
#include "support/api_call.h"
#include "support/raw_http.h"
#include "unit/firewall/firewall_test_support.h"

namespace sr::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kEmail = "u@example.com";
inline const std::string kPassword = "pw-Zq81-secret";
inline const std::string kToken = "tok-Hx42-panel";

// A healthy tessra panel with one account whose subscription is served at /sub/u.
inline Json healthyPanel() {
  return {{"panel_type", "tessra"},
          {"accounts",
           {{{"email", kEmail},
             {"password", kPassword},
             {"token", kToken},
             {"subscribe",
              {{"subscribe_url", "{base}/sub/u"}, {"plan", {{"name", "Pro"}}}, {"expired_at", 0}, {"transfer_enable", 0}, {"u", 0}, {"d", 0}}}}}},
          {"routes", {{{"path", "/sub/u"}, {"body", kSubscription}}}}};
}

// Every live process whose program is the core executable of `layout`
// (compared by inode: each root has its own copy) running as the core: the
// profile test ("-t"), a short run of its own, is not a core.
inline std::vector<pid_t> coresOf(const Layout& layout) {
  std::vector<pid_t> out;
  struct stat core{};
  if (::stat(layout.coreExecutable.c_str(), &core) != 0) return out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat exe{};
    if (::stat((entry.path() / "exe").c_str(), &exe) != 0) continue;
    pid_t pid = std::stoi(name);
    if (exe.st_dev != core.st_dev || exe.st_ino != core.st_ino || !processLives(pid)) continue;
    std::string cmdline = readText(entry.path() / "cmdline");
    if (cmdline.find(std::string("\0-t\0", 4)) != std::string::npos) continue;
    out.push_back(pid);
  }
  return out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DaemonFaultsTest : public FirewallFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  void SetUp() override {
    ca_ = fake_panel::TestCA::create(router_.path() + "/ca");
    env_.set("SSL_CERT_FILE", ca_.caCert);
    FirewallFixture::SetUp();
  }
  void TearDown() override {
    stopDaemon();
    // Cores left behind by killed daemons (children of this test's daemons).
    for (pid_t pid : coresOf(layout())) ::kill(pid, SIGKILL);
    FirewallFixture::TearDown();
  }

  // Needs root; a test that needs it says so before calling.
  void enterPrivateNetwork() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << std::strerror(errno);
    ASSERT_TRUE(tool({systemTool("ip"), "link", "set", "lo", "up"}).ok());
    linkSystemTool("nft");
    reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
    writeFile(layout().bridgeSwitch, "0\n");
  }
  static bool haveRoot() { return ::geteuid() == 0; }

  static CommandResult tool(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    return runCommand(c);
  }
  std::string nftTables() { return tool({systemTool("nft"), "list", "tables"}).output; }
  bool rulesInstalled() { return nftTables().find(layout().tableName) != std::string::npos; }

  void startPanel(const Json& scenario = healthyPanel()) {
    panel_ = std::make_unique<fake_panel::FakePanelProcess>(scenario, router_.path() + "/panel", &ca_);
  }
  void writeConfig(const std::string& panelURL, bool autoApply, bool autoStart = false) {
    writeText(layout().configFile, Json{{"panel_url", panelURL},
                                        {"panel_type", "tessra"},
                                        {"auto_apply_profile", autoApply},
                                        {"auto_start_runtime", autoStart}}
                                       .dump());
  }
  // Every daemon starts on a fresh log (its start line is awaited there);
  // earlier daemons' lines move to earlierLogs().
  void startDaemon(std::map<std::string, std::string> env = {}) {
    const std::string log = router_.path() + "/daemon.log";
    if (fs::exists(log)) {
      std::ofstream(earlierLogsPath(), std::ios::app | std::ios::binary) << readText(log);
      fs::remove(log);
    }
    env["SSL_CERT_FILE"] = ca_.caCert;
    daemon_ = std::make_unique<DaemonProcess>(router_.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(daemon_->startAndWait()) << daemon_->log();
  }
  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    if (!daemon_->waitExit(20s)) daemon_->signal(SIGKILL);
    (void)daemon_->waitExit(5s);
    daemon_.reset();
  }

  // One API call; the parsed envelope ({} when no answer came).
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
            std::chrono::milliseconds limit = 120s) {
    auto answer = callApi(layout().ports.management, method, path, body, limit);
    lastStatus_ = answer.status;
    return answer.body;
  }
  Json state() { return call("GET", "/api/state")["data"]; }
  bool waitState(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return done(state()); }, limit);
  }
  Json signIn() { return call("POST", "/api/login", {{"email", kEmail}, {"password", kPassword}}); }
  std::string daemonLog() { return daemon_ ? daemon_->log() : ""; }
  std::string earlierLogsPath() const { return router_.path() + "/earlier-daemons.log"; }
  // Everything every daemon of this test wrote.
  std::string allDaemonLogs() const { return readText(earlierLogsPath()) + readText(router_.path() + "/daemon.log"); }

  const Layout& layout() const { return router_.layout(); }

  RouterRoot router_;
  fake_panel::TestCA ca_;
  ScopedEnv env_;
  std::unique_ptr<fake_panel::FakePanelProcess> panel_;
  std::unique_ptr<DaemonProcess> daemon_;
  int lastStatus_ = 0;
};

}  // namespace sr::test
