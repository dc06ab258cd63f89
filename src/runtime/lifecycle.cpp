// The core process: launch, adoption, readiness, mode restore, firewall rules,
// stop and the reaper of each launched process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "core/state.h"
#include "runtime/runtime.h"

// Passed to posix_spawn, so the core inherits the daemon's environment.
extern char** environ;

namespace sr {
namespace {

// A decimal process id greater than 1 (digits only), else nullopt.
std::optional<pid_t> parsePID(std::string_view text) {
  // The text may hold at most ten characters, and the first must be a digit, because from_chars
  // would accept a leading minus sign. Leading zeros pass, so "00042" gives 42. The values 0 and
  // 1, and any value above 0x7fffffff, are refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text[0] < '0' || text[0] > '9') return std::nullopt;
  if (value <= 1 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Any stat failure, not only a missing file, counts as absent.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- Ownership ---------------------------------------------------------------

namespace {

// The file information of the core executable, looked up once per check or scan.
std::optional<struct stat> coreFileInfo(const std::string& coreExecutable) {
  // Without this information, ownsPID decides by the command line alone.
  struct stat st{};
  if (::stat(coreExecutable.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// True when the first NUL-separated element of /proc/<pid>/cmdline is exactly
// `coreExecutable`. Only that element's length plus one byte is read: a longer
// first element or further arguments cannot change the answer.
bool cmdlineStartsWith(const char* procDir, const std::string& coreExecutable) {
  char path[48];
  std::snprintf(path, sizeof path, "%s/cmdline", procDir);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // With coreExecutable "/opt/m" (6 bytes), seven bytes are read. "/opt/m\0" gives a 6-byte first
  // element and matches; "/opt/mx" has no NUL within them, gives 7 bytes and does not match.
  const size_t want = coreExecutable.size() + 1;
  std::string head(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, head.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    // End of file stops the read early. An empty command line gives an empty first element, which
    // does not match.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  std::string_view first(head.data(), ::strnlen(head.data(), head.size()));
  return first == coreExecutable;
}

// The running image is matched first by the device and inode of /proc/<pid>/exe, which holds even
// when the core was started through another path. When that stat fails or differs, the command
// line decides.
bool ownsPID(pid_t pid, const std::optional<struct stat>& core, const std::string& coreExecutable) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/%d", static_cast<int>(pid));
  char exe[48];
  std::snprintf(exe, sizeof exe, "%s/exe", proc);
  struct stat running{};
  if (core && ::stat(exe, &running) == 0 && running.st_dev == core->st_dev && running.st_ino == core->st_ino) {
    return true;
  }
  return cmdlineStartsWith(proc, coreExecutable);
}

}  // namespace

// The core file is looked up afresh on each call, as the stop loop polls this.
bool MihomoRuntime::ownsPIDValue(pid_t pid) const {
  return ownsPID(pid, coreFileInfo(layout_.coreExecutable), layout_.coreExecutable);
}

// The pid file is tried first. Its id counts only if it names the core, so a stale file that names
// a reused id falls through to the /proc scan.
std::optional<pid_t> MihomoRuntime::ownedPIDLocked() const {
  const auto core = coreFileInfo(layout_.coreExecutable);
  if (auto content = readWholeFile(layout_.pidFile, 4096); content) {
    if (auto pid = parsePID(trimSpace(*content)); pid && ownsPID(*pid, core, layout_.coreExecutable)) return pid;
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  // Ascending by name as text, as the directory is listed; only the ids are kept.
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = parsePID(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  // Ids compare as decimal text, so 1000 sorts before 999; the first owned id in that order is
  // returned.
  std::sort(pids.begin(), pids.end(), [](pid_t a, pid_t b) {
    char x[16], y[16];
    auto xe = std::to_chars(x, x + sizeof x, a).ptr, ye = std::to_chars(y, y + sizeof y, b).ptr;
    return std::string_view(x, static_cast<size_t>(xe - x)) < std::string_view(y, static_cast<size_t>(ye - y));
  });
  for (pid_t pid : pids) {
    if (ownsPID(pid, core, layout_.coreExecutable)) return pid;
  }
  return std::nullopt;
}

bool MihomoRuntime::processRunningLocked() const { return ownedPIDLocked().has_value(); }

// ---- Start -------------------------------------------------------------------

Result<void> MihomoRuntime::start() {
  std::lock_guard lock(mu_);
  return startLocked();
}

// Expects mu_ held. The firewall rules go on only after the controller is up; if they fail, both
// the rules and the core are taken down.
Result<void> MihomoRuntime::startLocked() {
  if (auto started = startControllerLocked(); !started) return started;
  bool blockQUIC = normalizeRuntimePreferences(preferences_).BlockQUIC;
  if (auto applied = firewall_->apply(blockQUIC); !applied) {
    stopAfterFailedStartLocked();
    return applied;
  }
  return {};
}

Result<void> MihomoRuntime::startController() {
  std::lock_guard lock(mu_);
  return startControllerLocked();
}

// Expects mu_ held. An owned core whose controller answers within runningCoreWindow is adopted.
// Otherwise that core is stopped. A new core is then launched into a freshly truncated log,
// watched by a detached reaper and given launchWindow to bring its controller up.
Result<void> MihomoRuntime::startControllerLocked() {
  if (exiting_.load()) return fail("软路由正在退出");
  if (struct stat st{}; ::stat(layout_.runtimeProfile.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return fail("请先刷新当前账户的订阅配置");
    return fail("读取订阅配置失败", systemError("stat", layout_.runtimeProfile, err));
  }
  if (auto core = ensureCoreLocked(); !core) return core;

  // Migration may rewrite the profile. A running core still has the old one loaded, so it is
  // stopped and a fresh core is launched below.
  auto migrated = migrateTransparentProfileLocked();
  if (!migrated) return fail(migrated.error());
  if (*migrated && processRunningLocked()) {
    if (auto stopped = stopProcessLocked(); !stopped) return stopped;
  }

  if (auto running = ownedPIDLocked()) {
    if (waitControllerLocked(timings_.runningCoreWindow)) return recordAdoptedPIDLocked(*running);
    if (auto stopped = stopProcessLocked(); !stopped) return stopped;
  }

  // A new core never starts under old rules.
  if (auto removed = firewall_->remove(); !removed) return removed;
  if (auto made = createPrivateDirs(layout_.tempDir); !made) return fail("创建 Mihomo 工作目录失败", made.error());
  if (auto geo = ensureGeoFilesLocked(); !geo) return geo;

  // The descriptor stays open in the daemon and passes to the reaper, which closes it after the
  // core exits.
  int logFd = ::open(layout_.coreLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("创建 Mihomo 运行日志失败", systemError("open", layout_.coreLog, errno));

  auto launched = launchCoreLocked(logFd);
  if (!launched) {
    ::close(logFd);
    return fail("启动软件内置 Mihomo 失败", launched.error());
  }
  pid_t pid = *launched;
  // When the pid file cannot be written, the new core is killed and reaped right here, since no
  // reaper thread exists for it yet.
  if (auto saved = writePrivateFile(layout_, layout_.pidFile, std::to_string(pid) + "\n"); !saved) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(logFd);
    return fail("保存 Mihomo 进程状态失败", saved.error());
  }
  // The thread holds a shared_ptr to this runtime, so the runtime must be owned by one
  // (newMihomoRuntime uses make_shared). The runtime then lives until the core has exited.
  std::thread([self = shared_from_this(), pid, logFd] { self->reapRuntimeProcess(pid, logFd); }).detach();

  auto ready = waitControllerLocked(timings_.launchWindow);
  if (!ready) {
    logf("Mihomo 控制器未在启动窗口内就绪，运行日志: {}", layout_.coreLog);
    stopAfterFailedStartLocked();
    return fail(ready.error());
  }
  // A mode that cannot be restored is only logged; the start still succeeds.
  if (auto restored = applyStoredModeLocked(); !restored) {
    logf("恢复代理模式 {} 失败: {}", normalizeRuntimePreferences(preferences_).Mode, restored.error().message());
  }
  return {};
}

// A core found by the /proc scan (one whose launcher died before it could
// write the pid file) is named in the pid file once adopted, so that status,
// stop and the next start all agree on which process is the core.
Result<void> MihomoRuntime::recordAdoptedPIDLocked(pid_t pid) {
  std::string content = std::to_string(pid) + "\n";
  // An unchanged file is not rewritten; for pid 1234 that file holds the text "1234\n".
  if (auto current = readWholeFile(layout_.pidFile, 4096); current && *current == content) return {};
  if (auto saved = writePrivateFile(layout_, layout_.pidFile, content); !saved) {
    return fail("保存 Mihomo 进程状态失败", saved.error());
  }
  return {};
}

// Standard input comes from /dev/null and both output streams go to the log descriptor.
// posix_spawn returns an error number rather than setting errno, so rc is passed on as the cause.
Result<pid_t> MihomoRuntime::launchCoreLocked(int logFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  // Nothing else of the daemon (its listening socket above all) reaches the core.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The daemon blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE;
  // the core starts with an empty mask and default dispositions. It stays in
  // the daemon's process group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {layout_.coreExecutable, "-d", layout_.tempDir, "-f", layout_.runtimeProfile};
  std::vector<char*> argv;
  // argv points into the strings of args, which live until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, layout_.coreExecutable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(systemError("fork/exec", layout_.coreExecutable, rc));
  return pid;
}

// Waits for the core to exit, retrying on EINTR. It then removes the pid file only if the file
// still names this pid, since a later start may have written another id. The log descriptor is
// closed last.
void MihomoRuntime::reapRuntimeProcess(pid_t pid, int logFd) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    auto content = readWholeFile(layout_.pidFile, 4096);
    if (content && trimSpace(*content) == std::to_string(pid)) (void)removeIfExists(layout_.pidFile);
  }
  ::close(logFd);
}

Result<bool> MihomoRuntime::migrateTransparentProfileLocked() {
  auto profile = readWholeFile(layout_.runtimeProfile, 64u << 20);
  if (!profile) return fail("读取现有 Mihomo 配置失败", profile.error().cause);
  std::string listen = "listen: 0.0.0.0:" + std::to_string(layout_.ports.dns);
  bool listens = false, lanClosed = false;
  std::string text;
  text.reserve(profile->size());
  for (size_t i = 0; i < profile->size(); ++i) {
    if ((*profile)[i] == '\r' && i + 1 < profile->size() && (*profile)[i + 1] == '\n') continue;
    text += (*profile)[i];
  }
  for (auto line : splitString(text, "\n")) {
    line = trimSpace(line);
    if (line.find(listen) != std::string_view::npos) listens = true;
    if (line == "allow-lan: false") lanClosed = true;
  }
  if (listens && !lanClosed) return false;

  auto source = subscriptionSourceLocked();
  if (!source) return fail("读取旧版本订阅配置失败", source.error());
  if (auto installed = installProfileLocked(*source, preferences_); !installed) {
    return fail("升级透明代理配置失败", installed.error());
  }
  logf("已将旧版 Mihomo 配置升级为局域网透明代理模式");
  return true;
}

// In global mode the selector is synced first; a failure there is only logged, and the mode is
// still sent. The context ends at exit or after modeRestoreLimit.
Result<void> MihomoRuntime::applyStoredModeLocked() {
  std::string mode = normalizeRuntimePreferences(preferences_).Mode;
  Context ctx = Context::background().withStop(exitToken()).withTimeout(timings_.modeRestoreLimit);
  if (mode == "global") {
    if (auto synced = syncGlobalSelector(ctx); !synced) logf("恢复全局模式出口节点失败: {}", synced.error().message());
  }
  Json body = {{"mode", mode}};
  Json ignored;
  return controllerRequest(ctx, "PATCH", "/configs", &body, &ignored);
}

// ---- Stop --------------------------------------------------------------------

Result<void> MihomoRuntime::stop() {
  std::lock_guard lock(mu_);
  return stopLocked();
}

Result<void> MihomoRuntime::stopForExit() {
  // Before the lock: whatever holds it sees this and gives up.
  exiting_ = true;
  // request_stop reaches the commands and contexts built on exitToken, such as a running profile
  // test.
  exit_.request_stop();
  std::lock_guard lock(mu_);
  return stopLocked();
}

// Only the rules are removed; the core keeps running, which status reports as ProcessRunning
// without Running.
Result<void> MihomoRuntime::disconnect() {
  std::lock_guard lock(mu_);
  return firewall_->remove();
}

Result<void> MihomoRuntime::stopLocked() {
  // Rules are removed before the process; a failure there returns before the core is touched.
  if (auto removed = firewall_->remove(); !removed) return removed;
  return stopProcessLocked();
}

void MihomoRuntime::stopAfterFailedStartLocked() {
  // A failed start never leaves its core running, even when the rules could
  // not be removed.
  if (!stopLocked()) (void)stopProcessLocked();
}

// Without an owned core, only the pid file is cleared. ESRCH means the process is already gone.
// Ownership, not the bare id, is polled every stopPoll for up to stopGrace, so an id reused by
// another program counts as gone. A core still owned after that gets SIGKILL, and the pid file is
// removed right after.
Result<void> MihomoRuntime::stopProcessLocked() {
  auto owned = ownedPIDLocked();
  if (!owned) return removeIfExists(layout_.pidFile);
  pid_t pid = *owned;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    return fail("停止软件内置 Mihomo 失败", systemError("kill", std::to_string(pid), errno));
  }
  auto until = std::chrono::steady_clock::now() + timings_.stopGrace;
  while (std::chrono::steady_clock::now() < until) {
    if (!ownsPIDValue(pid)) return removeIfExists(layout_.pidFile);
    std::this_thread::sleep_for(timings_.stopPoll);
  }
  if (ownsPIDValue(pid) && ::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    return fail("结束软件内置 Mihomo 失败", systemError("kill", std::to_string(pid), errno));
  }
  return removeIfExists(layout_.pidFile);
}

// ---- Preferences and status ----------------------------------------------------

Result<void> MihomoRuntime::applyPreferences(const RuntimePreferences& preferences) {
  std::lock_guard lock(mu_);
  preferences_ = normalizeRuntimePreferences(preferences);
  auto source = subscriptionSourceLocked();
  if (!source) return fail(source.error());
  if (auto installed = installProfileLocked(*source, preferences_); !installed) return installed;
  if (!processRunningLocked()) return {};
  bool rulesWereActive = firewall_->rulesActive();
  if (auto stopped = stopLocked(); !stopped) return stopped;
  return rulesWereActive ? startLocked() : startControllerLocked();
}

// Flags are filled in order, and the method returns at the first stage that is missing. Running is
// set only when the controller answered and the firewall rules are active.
RuntimeStatus MihomoRuntime::status(const Context& ctx) {
  std::lock_guard lock(mu_);
  RuntimeStatus s;
  s.ProfileReady = fileExists(layout_.runtimeProfile);
  s.ProcessRunning = processRunningLocked();
  if (!s.ProcessRunning) {
    s.Message = s.ProfileReady ? "Mihomo 当前未运行" : "尚未加载订阅配置";
    return s;
  }
  auto version = controllerVersion(ctx);
  if (!version) {
    s.Message = "Mihomo 已启动，控制器未就绪";
    return s;
  }
  s.ControllerReady = true;
  s.ControllerVersion = *version;
  if (auto mode = controllerMode(ctx); mode) s.Mode = *mode;
  s.FirewallReady = firewall_->rulesActive();
  s.Running = s.FirewallReady;
  if (!s.FirewallReady) s.Message = "Mihomo 已启动，透明代理规则未就绪";
  return s;
}

}  // namespace sr
