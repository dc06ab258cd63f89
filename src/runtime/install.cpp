// Installation of the runtime profile: rendering, the core's test run, the
// atomic replacement of config.yaml and the raw subscription copy; the file
// services built on them (original rules, log tail, GeoIP repair).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "core/state.h"
#include "panel/subscription.h"
#include "profile/renderer.h"
#include "profile/yaml_lines.h"
#include "runtime/runtime.h"

namespace sr {

// Any failed read, within a cap of twice kSubscriptionLimit bytes, answers false; otherwise
// looksLikeClashConfig judges the whole text.
bool looksLikeClashConfigFile(const std::string& path) {
  auto content = readWholeFile(path, kSubscriptionLimit * 2);
  return content && looksLikeClashConfig(*content);
}

// The normalized preferences are stored before the install runs, so they stay stored even when the
// install fails.
Result<void> MihomoRuntime::installProfile(std::string_view subscription, const RuntimePreferences& preferences) {
  std::lock_guard lock(mu_);
  preferences_ = normalizeRuntimePreferences(preferences);
  return installProfileLocked(subscription, preferences_);
}

// Expects mu_ held. The subscription is rendered, written to a temporary file, tested by the core
// and only then renamed over the runtime profile. The raw copy is saved last, so a failure there
// leaves the new profile in place.
Result<void> MihomoRuntime::installProfileLocked(std::string_view subscription,
                                                 const RuntimePreferences& preferences) {
  if (!looksLikeClashConfig(subscription)) return fail("订阅内容缺少 proxies 或 proxy-providers");
  auto secret = controllerSecretLocked();
  if (!secret) return fail(secret.error());
  // The rendered profile carries the controller secret, which is why the file gets mode 0600
  // below.
  std::string profile = renderRuntimeProfile(subscription, *secret, preferences, layout_.ports);

  if (auto made = createPrivateDirs(layout_.runtimeDir); !made) return fail("创建软路由配置目录失败", made.error());
  // The temporary file sits in the runtime profile's own directory, so the rename below stays
  // within one file system and replaces the profile atomically.
  std::string temp = layout_.runtimeDir + "/.profile-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("创建订阅临时配置失败", systemError("open", temp, errno));
  // The temporary profile is removed on every way out (after the rename the
  // removal finds nothing).
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } removeTemp{temp};

  // errno is read before close, which could overwrite it, so the error names the call that failed.
  auto closeFailed = [&](std::string_view text, std::string_view op) {
    Error cause = systemError(op, temp, errno);
    ::close(fd);
    return fail(text, cause);
  };
  if (::fchmod(fd, 0600) != 0) return closeFailed("设置订阅配置权限失败", "chmod");
  for (size_t off = 0; off < profile.size();) {
    ssize_t n = ::write(fd, profile.data() + off, profile.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeFailed("写入订阅配置失败", "write");
    }
    off += static_cast<size_t>(n);
  }
  // The contents reach the disk before the file takes the profile's name.
  if (::fsync(fd) != 0) return closeFailed("同步订阅配置失败", "sync");
  if (::close(fd) != 0) return fail("关闭订阅配置失败", systemError("close", temp, errno));
  std::string().swap(profile);  // on disk now: not held through the core's test run

  // A profile the core rejects never replaces the installed one; RemoveTemp deletes it on return.
  if (auto valid = validateProfile(temp); !valid) return valid;

  if (::rename(temp.c_str(), layout_.runtimeProfile.c_str()) != 0) {
    return fail("替换订阅配置失败", systemError("rename", layout_.runtimeProfile, errno));
  }
  if (int dfd = ::open(layout_.runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // the rename survives a power cut
    ::close(dfd);
  }

  // The copy is the subscription trimmed, with one line feed: a downloaded
  // subscription has that form already and is written as it stands.
  std::string_view trimmed = trimSpace(subscription);
  std::string raw;
  // raw stays empty, and the subscription is written unchanged, only when it has no leading space
  // and exactly one trailing character, a line feed. "a: 1\n" is kept, while "a: 1\n\n" or " a:
  // 1\n" become "a: 1\n". An empty input fails the size test before back() is reached.
  if (trimmed.data() != subscription.data() || subscription.size() != trimmed.size() + 1 ||
      subscription.back() != '\n') {
    raw.reserve(trimmed.size() + 1);
    raw.append(trimmed);
    raw += '\n';
  }
  if (auto saved = writePrivateFile(layout_, layout_.subscriptionCopy, raw.empty() ? subscription : raw); !saved) {
    return fail("保存原始订阅配置失败", saved.error());
  }
  return {};
}

// Called with mu_ held, from installProfileLocked. Cheap checks run first: the file's shape, the
// core executable, the working directory and its geo file copies. Only then is the core run in
// test mode (-t) with the same -d directory a launch uses.
Result<void> MihomoRuntime::validateProfile(const std::string& path) const {
  if (!looksLikeClashConfigFile(path)) return fail("配置不是有效的 Clash YAML");
  if (auto core = ensureCoreLocked(); !core) return core;
  if (auto made = createPrivateDirs(layout_.tempDir); !made) return fail("创建 Mihomo 工作目录失败", made.error());
  if (auto geo = ensureGeoFilesLocked(); !geo) return geo;

  Command cmd{{layout_.coreExecutable, "-t", "-d", layout_.tempDir, "-f", path}, std::nullopt,
              timings_.validationLimit, 1 << 20};
  // The exit token lets stopForExit cut a running test short; a failure seen while exiting is
  // reported as the exit, not as the core's output.
  CommandResult result = runCommand(cmd, Context::background().withStop(exitToken()));
  if (result.ok()) return {};
  if (exiting()) return fail("软路由正在退出");
  std::string_view output = trimSpace(result.output);
  // The core's trimmed output explains the failure; when it printed nothing, the run error is used
  // instead.
  std::string reason = output.empty() ? result.runError() : std::string(output);
  return fail(fmt::format("Mihomo 配置校验失败: {}", compactMessage(reason)));
}

// Only stores: unlike applyPreferences, it renders no profile and does not restart the core.
void MihomoRuntime::storePreferences(const RuntimePreferences& preferences) {
  std::lock_guard lock(mu_);
  preferences_ = normalizeRuntimePreferences(preferences);
}

RuntimePreferences MihomoRuntime::preferences() const {
  std::lock_guard lock(mu_);
  return preferences_;
}

// The saved raw copy is preferred when it reads and looks like a config. Otherwise the installed
// profile is read and its runtime keys are stripped. A missing profile asks for a subscription
// refresh.
Result<std::string> MihomoRuntime::subscriptionSourceLocked() const {
  if (auto raw = readWholeFile(layout_.subscriptionCopy, kSubscriptionLimit + 1); raw && looksLikeClashConfig(*raw)) {
    return std::move(*raw);
  }
  auto installed = readWholeFile(layout_.runtimeProfile, kSubscriptionLimit * 2);
  if (!installed) {
    if (installed.error().missing) return fail("请先刷新当前账户的订阅配置");
    return fail("读取订阅配置失败", installed.error().cause);
  }
  std::string source = stripRuntimeKeys(*installed, false);
  if (!looksLikeClashConfig(source)) return fail("原始订阅配置不可用，请刷新订阅后重试");
  return source;
}

Result<std::vector<std::string>> MihomoRuntime::originalRules() const {
  std::lock_guard lock(mu_);
  auto source = subscriptionSourceLocked();
  if (!source) return fail(source.error());
  return extractTopLevelRules(*source);
}

Result<void> MihomoRuntime::repairGeoIPDatabase() const {
  std::lock_guard lock(mu_);
  // The bundled file is not copied when a copy of the same size exists. Removing the working copy
  // first forces a fresh copy even when a damaged file has the right size.
  if (auto removed = removeIfExists(layout_.tempDir + "/geoip.metadb"); !removed) {
    return fail("移除现有地理数据库失败", removed.error());
  }
  return ensureGeoIPDatabaseLocked();
}

// Takes no lock and only reads the log file. A missing log gives an empty tail, not an error.
Result<MihomoRuntime::LogTail> MihomoRuntime::readRuntimeLog() const {
  const std::string& path = layout_.coreLog;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LogTail{};
    return fail("读取 Mihomo 运行日志失败", systemError("open", path, errno));
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail("读取 Mihomo 运行日志信息失败", systemError("stat", path, errno));
  // Only the last kRuntimeLogTail bytes are read. With a 4-byte tail, a 10-byte log is read from
  // offset 6 and marked truncated, while a 3-byte log is read whole.
  bool truncated = st.st_size > static_cast<off_t>(kRuntimeLogTail);
  if (truncated && ::lseek(fd, -static_cast<off_t>(kRuntimeLogTail), SEEK_END) < 0) {
    return fail("定位 Mihomo 运行日志失败", systemError("seek", path, errno));
  }
  LogTail tail;
  tail.truncated = truncated;
  tail.content.resize(kRuntimeLogTail);
  size_t got = 0;
  // Reading stops at end of file, so a log that shrinks after fstat, for example one truncated by
  // a new launch, just gives a shorter tail.
  while (got < kRuntimeLogTail) {
    ssize_t n = ::read(fd, tail.content.data() + got, kRuntimeLogTail - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("读取 Mihomo 运行日志失败", systemError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  tail.content.resize(got);
  return tail;
}

}  // namespace sr
