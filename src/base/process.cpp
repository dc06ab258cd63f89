/*
 * Runs an outside program with posix_spawn and collects its output. Standard output (and standard
 * error unless discarded) share one pipe, and input goes through another. A single poll loop feeds
 * the input and drains the output, then a second loop waits for the exit. Both loops obey one
 * deadline, the earlier of the command's timeout and the context's deadline, and also honour
 * cancellation. On timeout the whole process group is killed.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.h"

extern char** environ;

namespace sr {
namespace {

// SIGPIPE is ignored process-wide, once, so writing to a child that closed its stdin returns EPIPE
// instead of killing the daemon.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Closes its descriptor on destruction, so every early return releases any pipe ends already
// opened.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// stat follows symlinks; the target must be a regular file that access() reports as executable.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// An empty PATH entry means the current directory. For example, PATH "/usr/bin::/bin" tries
// "/usr/bin/x", "./x", then "/bin/x". When PATH is unset, a fixed list is searched.
std::optional<std::string> findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (auto dir : splitString(dirs, ":")) {
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string CommandResult::runError() const {
  // A start error comes first; a timeout is reported as "signal: killed" whatever status the child
  // ended with.
  if (!startError.empty()) return startError;
  if (timedOut) return "signal: killed";
  if (termSignal != 0) return std::string("signal: ") + ::strsignal(termSignal);
  return "exit status " + std::to_string(exitCode);
}

std::string CommandResult::failureText() const {
  std::string text = compactMessage(output);
  if (text.empty()) text = compactMessage(runError());
  return text;
}

CommandResult runCommand(const Command& cmd, const Context& ctx) {
  ignoreSigpipeOnce();
  CommandResult result;
  if (cmd.argv.empty()) {
    result.startError = "exec: no command";
    return result;
  }
  auto exe = findExecutable(cmd.argv[0]);
  if (!exe) {
    result.startError = "exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH";
    return result;
  }

  int outPipe[2];
  int inPipe[2] = {-1, -1};
  // O_CLOEXEC keeps these pipes out of other children; dup2 in the file actions gives the child
  // its own copies without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = std::string("pipe: ") + ::strerror(errno);
    return result;
  }
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  Fd inRead, inWrite;
  if (cmd.input) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      result.startError = std::string("pipe: ") + ::strerror(errno);
      return result;
    }
    inRead.fd = inPipe[0];
    inWrite.fd = inPipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.input) {
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  if (cmd.discardStderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDERR_FILENO);
  }
  // Every descriptor from 3 up is closed in the child, so only 0, 1 and 2 survive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with an empty signal mask and these five signals at their default action,
  // whatever the daemon set for itself.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-pid) relies on later.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.startError = "fork/exec " + *exe + ": " + ::strerror(rc);
    return result;
  }
  // The parent drops its copy of the child's output end and input end. Without this, read would
  // never see EOF, because the parent itself would still hold a writer.
  outWrite.reset();
  inRead.reset();

  const std::string& input = cmd.input ? *cmd.input : std::string();
  size_t written = 0;
  if (inWrite.fd >= 0) {
    ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
    if (input.empty()) inWrite.reset();
  }
  auto deadline = Context::Clock::now() + cmd.timeout;
  // The earlier limit wins: with an 8 s timeout and a context deadline 3 s away, the run ends at 3
  // s.
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();

  char buf[16384];
  bool outOpen = true;
  while (outOpen || inWrite.fd >= 0) {
    auto now = Context::Clock::now();
    if (now >= deadline || ctx.cancelled()) {
      result.timedOut = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The wait is left+1 ms, capped at 50 ms. The +1 keeps a rounded-down remainder from waking
    // just short of the deadline. For example, 20 ms left waits 21 ms, while 5 s left waits 50 ms.
    int wait = static_cast<int>(std::min<long long>(left + 1, 50));  // wake to notice cancellation
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {outRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0) fds[n++] = {inWrite.fd, POLLOUT, 0};
    int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n && ready > 0; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == outRead.fd) {
        ssize_t got = ::read(outRead.fd, buf, sizeof buf);
        if (got > 0) {
          // Output past maxOutput is still read but dropped, so the child never blocks on a full
          // pipe.
          size_t room = cmd.maxOutput > result.output.size() ? cmd.maxOutput - result.output.size() : 0;
          result.output.append(buf, std::min(room, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          outOpen = false;
        }
      } else {
        // EPIPE from a child that closed its stdin ends the input side, like finishing the input
        // does.
        ssize_t put = ::write(inWrite.fd, input.data() + written, input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
      }
    }
  }
  inWrite.reset();

  // A program may close its output and go on running: the limit holds until it exits.
  int status = 0;
  bool reaped = false;
  // Output may close while the child runs on, so waitpid is polled every millisecond until the
  // same deadline.
  while (!result.timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error such as ECHILD counts as reaped, so the blocking wait below is skipped.
    if (done == pid || (done < 0 && errno != EINTR)) {
      reaped = true;
      break;
    }
    if (Context::Clock::now() >= deadline || ctx.cancelled()) {
      result.timedOut = true;
      break;
    }
    ::usleep(1000);
  }
  // The negative pid sends SIGKILL to the whole group, descendants included.
  if (result.timedOut) ::kill(-pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timed-out run keeps exitCode -1 and termSignal 0.
  if (result.timedOut) return result;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

}  // namespace sr
