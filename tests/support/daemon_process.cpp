/*
 * Spawns test child processes with a merged environment, stdin from /dev/null and stdout and
 * stderr appended to one log file. The exit status is cached in status_ once waitpid reaps the
 * child; running, waitExit, signal and the destructor consult it, so a reaped pid is never
 * signalled or waited on again. Tests poll the log for a line or poll for the exit. DaemonProcess
 * adds the built daemon's path and its root variable, and waits for the line that announces the
 * management API.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sr::test {

std::string builtProgram(const std::string& relative) {
  const char* dir = std::getenv("SR_BINARY_DIR");
  // SR_BINARY_DIR, when set, overrides the build's default directory.
  return std::string(dir ? dir : SR_DEFAULT_BINARY_DIR) + "/" + relative;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath)
    : argv_(std::move(argv)), env_(std::move(env)), logPath_(std::move(logPath)) {}

ChildProcess::~ChildProcess() {
  // Only a child that was started and not yet reaped is killed and collected here.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool ChildProcess::start() {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries whose names env_ overrides are dropped, so each name reaches the child
    // once, with the caller's value.
    if (!env_.contains(name)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps output from an earlier run of the same object or the same root's log file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask, so signals such as SIGTERM reach it even when the
  // spawning thread blocks them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Clearing the cached status lets a restarted object be polled and signalled again.
  status_.reset();
  return rc == 0;
}

std::string ChildProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal becomes 128 plus the signal number, as shells report it; SIGKILL gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool ChildProcess::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    // The child may have written the line just before exiting, so the log is read once more after
    // the exit.
    if (!running()) return log().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::signal(int sig) const {
  // Once status_ is set, the pid is already reaped and may belong to another process, so no signal
  // is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

DaemonProcess::DaemonProcess(const std::string& root, std::vector<std::string> args,
                             std::map<std::string, std::string> extraEnv)
    : ChildProcess(
          [&] {
            std::vector<std::string> argv{builtProgram("sorvantix-router")};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          [&] {
            // The daemon takes its root from this variable, and its log goes to daemon.log inside
            // that root.
            extraEnv["SORVANTIX_ROUTER_ROOT"] = root;
            return extraEnv;
          }(),
          root + "/daemon.log") {}

bool DaemonProcess::startAndWait(std::chrono::milliseconds timeout) {
  // Start-up counts as done only once the daemon logs that the local management API has started;
  // an early exit fails without waiting out the timeout.
  return start() && waitForLog("本地管理接口已启动", timeout);
}

}  // namespace sr::test
