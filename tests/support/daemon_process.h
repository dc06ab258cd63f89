#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sr::test {

// Path of a program built in this build tree (SR_BINARY_DIR/relative).
[[nodiscard]] std::string builtProgram(const std::string& relative);

// A real child process of a built program, its standard output and error sent
// to a log file the test can read; killed with SIGKILL if still running at the end.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;

  bool start();
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const;
  // Waits until the log contains `needle`; false on timeout or early exit.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout);
  void signal(int sig) const;
  // Exit status when the process exits within `timeout` (128+signal when killed).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();

 private:
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The daemon under a temporary root: SORVANTIX_ROUTER_ROOT=root, log in root/daemon.log.
class DaemonProcess : public ChildProcess {
 public:
  explicit DaemonProcess(const std::string& root, std::vector<std::string> args = {},
                         std::map<std::string, std::string> extraEnv = {});
  // Starts and waits for the start line.
  bool startAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace sr::test
