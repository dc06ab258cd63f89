/*
 * Starts the fake_panel program as a child process for a test and talks to it through files and a
 * pipe. The constructor writes the scenario and an empty request log under unique names. It then
 * forks and execs the program with its stdout on a pipe and waits up to 20 seconds for a first
 * line "PORT n", which gives the port and the base URL. The event methods re-read the whole log
 * file on every call, and waitForEvent polls them every 20 ms. The destructor sends SIGTERM, waits
 * about five seconds and then kills the child.
 */
#include "fake_panel_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fake_panel {

std::string FakePanelProcess::executable() {
  // Throws when SR_BINARY_DIR is unset, so no test runs against a guessed path.
  const char* bin = std::getenv("SR_BINARY_DIR");
  if (!bin) throw std::runtime_error("SR_BINARY_DIR is not set");
  return std::string(bin) + "/tests/fakes/fake_panel/fake_panel";
}

FakePanelProcess::FakePanelProcess(const nlohmann::json& scenario, const std::string& dir, const TestCA* tls) {
  std::filesystem::create_directories(dir);
  // The pid together with a per-process counter keeps the file names of several panels apart, both
  // within this test process and across processes.
  static int serial = 0;
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  std::string scenarioPath = dir + "/scenario-" + tag + ".json";
  logPath_ = dir + "/requests-" + tag + ".jsonl";
  std::ofstream(scenarioPath) << scenario.dump(2);
  // Creates or truncates the log, so events() finds the file even before the first request.
  std::ofstream(logPath_).flush();

  std::vector<std::string> args{executable(), "--scenario", scenarioPath, "--log", logPath_};
  if (tls) {
    args.insert(args.end(), {"--cert", tls->serverCert, "--key", tls->serverKey});
  }
  int fds[2];
  // O_CLOEXEC on both ends lets exec close the child's inherited pipe descriptors, while the dup2
  // copy on stdout survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child asks for SIGTERM when its parent dies. It then checks that the parent is still the
    // one that forked it, because the parent may have died before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Exit code 127 when exec fails; the parent then reads EOF on the pipe and throws.
    _exit(127);
  }
  // The parent closes its write end, so read returns 0 once the child's copy is gone.
  close(fds[1]);
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline, EOF or the deadline, with poll waiting 100 ms per round.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Any other line, including an empty one after a timeout or EOF, makes the parent kill and reap
  // the child before throwing, so no process is left running.
  if (line.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("fake_panel did not report its port: " + line);
  }
  // stoi reads the digits after "PORT " and stops at the newline.
  port_ = std::stoi(line.substr(5));
  base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

FakePanelProcess::~FakePanelProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 500 rounds of 10 ms give the child about five seconds to exit on SIGTERM before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<nlohmann::json> FakePanelProcess::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions skips lines that are not valid JSON, such as a line the panel is
    // still writing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> FakePanelProcess::events(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    // An event without an "event" field counts as "".
    if (e.value("event", "") == event) out.push_back(std::move(e));
  }
  return out;
}

std::optional<nlohmann::json> FakePanelProcess::waitForEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                                             std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The do-while checks the log at least once, even with a zero limit; each round re-reads the
  // whole file.
  do {
    for (auto& e : events()) {
      if (pred(e)) return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

}  // namespace fake_panel
