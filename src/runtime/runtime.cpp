// The runtime record, the core executable check and the geo file copies.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.h"
#include "firewall/manager.h"

namespace sr {
namespace {

// Adapts FirewallManager to the RuntimeFirewall interface; each call goes straight to the manager.
class SystemFirewall final : public RuntimeFirewall {
 public:
  // manager_ receives the member copy, not the argument. layout_ is declared before manager_, so
  // it is built first and destroyed after the manager.
  explicit SystemFirewall(const Layout& layout) : layout_(layout), manager_(layout_) {}
  Result<void> apply(bool blockQUIC) override { return manager_.apply(blockQUIC); }
  Result<void> remove() override { return manager_.remove(); }
  bool rulesActive() override { return manager_.rulesActive(); }

 private:
  const Layout layout_;  // the manager keeps a reference to it
  FirewallManager manager_;
};

// Closes a descriptor on every way out unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership, so the caller can close the descriptor itself and check the result without
  // a second close.
  int release() { return std::exchange(fd, -1); }
};

// Copies the whole of `from` into `to`; errno on failure.
int copyAll(int from, int to) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
}

}  // namespace

std::shared_ptr<RuntimeFirewall> systemRuntimeFirewall(const Layout& layout) {
  return std::make_shared<SystemFirewall>(layout);
}

// The booleans are always written; version, mode and message appear only when non-empty.
OrderedJson toJson(const RuntimeStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["running"] = s.Running;
  j["profile_ready"] = s.ProfileReady;
  j["needs_restart"] = s.NeedsRestart;
  j["process_running"] = s.ProcessRunning;
  j["firewall_ready"] = s.FirewallReady;
  j["controller_ready"] = s.ControllerReady;
  if (!s.ControllerVersion.empty()) j["controller_version"] = s.ControllerVersion;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

std::string defaultDelayTestURL() {
  // The environment variable wins only when it is set and non-empty.
  if (const char* url = std::getenv(kDelayTestURLEnv); url && *url) return url;
  return "http://www.gstatic.com/generate_204";
}

MihomoRuntime::MihomoRuntime(const Layout& layout, Config config, std::shared_ptr<RuntimeFirewall> firewall,
                             RuntimeTimings timings)
    : layout_(layout), config_(std::move(config)), firewall_(std::move(firewall)), timings_(timings) {}

// Builds the runtime with the system firewall and the default timings.
std::shared_ptr<MihomoRuntime> newMihomoRuntime(const Layout& layout, const Config& config) {
  return newMihomoRuntime(layout, config, systemRuntimeFirewall(layout));
}

std::shared_ptr<MihomoRuntime> newMihomoRuntime(const Layout& layout, const Config& config,
                                                std::shared_ptr<RuntimeFirewall> firewall, RuntimeTimings timings) {
  return std::make_shared<MihomoRuntime>(layout, config, std::move(firewall), timings);
}

// ENOENT gets its own reinstall message; other stat errors carry the cause. Any execute bit
// counts, so mode 0744 passes and 0644 fails.
Result<void> MihomoRuntime::ensureCoreLocked() const {
  struct stat st{};
  if (::stat(layout_.coreExecutable.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return fail("软件内置的 Mihomo 核心缺失，请重新安装软路由客户端");
    return fail("读取内置 Mihomo 核心失败", systemError("stat", layout_.coreExecutable, err));
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return fail("软件内置的 Mihomo 核心不可执行，请重新安装软路由客户端");
  }
  return {};
}

// Copies a bundled file into the working directory unless a copy of the same size is already
// there. A bundled file that cannot be opened, is a directory or is empty makes this fail. A new
// copy is written to a temporary name beside the target, flushed and renamed over it.
Result<void> MihomoRuntime::ensureBundledRuntimeAssetLocked(const std::string& installedPath,
                                                            const std::string& copyPath, std::string_view label,
                                                            std::string_view pattern) const {
  if (auto made = createPrivateDirs(layout_.tempDir); !made) return fail("创建 Mihomo 工作目录失败", made.error());

  FdGuard in{::open(installedPath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    int err = errno;
    if (err == ENOENT) return fail(fmt::format("软件内置的 {} 缺失，请重新安装软路由客户端", label));
    return fail(fmt::format("读取软件内置的 {} 失败", label), systemError("open", installedPath, err));
  }
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) {
    return fail(fmt::format("读取软件内置的 {} 信息失败", label), systemError("stat", installedPath, errno));
  }
  // Refusing an empty bundled file also means a zero-size copy is never taken as current.
  if (S_ISDIR(st.st_mode) || st.st_size == 0) {
    return fail(fmt::format("软件内置的 {} 无效，请重新安装软路由客户端", label));
  }
  // A copy of the same size counts as current; content is not compared.
  struct stat copy{};
  if (::stat(copyPath.c_str(), &copy) == 0 && copy.st_size == st.st_size) return {};

  // The temporary file goes in the target's directory, so the rename stays on one file system.
  std::string dir = copyPath.substr(0, copyPath.rfind('/'));
  std::string prefix(pattern);
  // A pattern ".geoip-*" gives the prefix ".geoip-" and the temporary name "<dir>/.geoip-XXXXXX",
  // whose Xs mkostemp replaces.
  if (prefix.ends_with('*')) prefix.pop_back();
  std::string temp = dir + "/" + prefix + "XXXXXX";
  FdGuard out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return fail(fmt::format("创建 {} 临时文件失败", label), systemError("open", temp, errno));
  // The temporary name is removed on every way out; after the rename it is gone.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } removeTemp{temp};

  // The copies get 0644, unlike the profile's 0600; they hold only bundled data.
  if (::fchmod(out.fd, 0644) != 0) {
    return fail(fmt::format("设置 {} 文件权限失败", label), systemError("chmod", temp, errno));
  }
  if (int err = copyAll(in.fd, out.fd); err != 0) {
    return fail(fmt::format("复制 {} 失败", label), systemError("copy", temp, err));
  }
  if (::fsync(out.fd) != 0) return fail(fmt::format("同步 {} 失败", label), systemError("sync", temp, errno));
  // release() comes first, so the guard does not close the descriptor again, and the close result
  // is checked.
  if (::close(out.release()) != 0) {
    return fail(fmt::format("关闭 {} 临时文件失败", label), systemError("close", temp, errno));
  }
  // Readers of copyPath see either the old file or the whole new one.
  if (::rename(temp.c_str(), copyPath.c_str()) != 0) {
    return fail(fmt::format("安装 {} 失败", label), systemError("rename", copyPath, errno));
  }
  return {};
}

Result<void> MihomoRuntime::ensureGeoIPDatabaseLocked() const {
  return ensureBundledRuntimeAssetLocked(layout_.assetsDir + "/geoip.metadb", layout_.tempDir + "/geoip.metadb",
                                         "地理数据库", ".geoip-*");
}

Result<void> MihomoRuntime::ensureGeoIPDatDatabaseLocked() const {
  return ensureBundledRuntimeAssetLocked(layout_.assetsDir + "/GeoIP.dat", layout_.tempDir + "/GeoIP.dat",
                                         "GeoIP 数据", ".geoip-dat-*");
}

Result<void> MihomoRuntime::ensureGeoSiteDatabaseLocked() const {
  return ensureBundledRuntimeAssetLocked(layout_.assetsDir + "/GeoSite.dat", layout_.tempDir + "/GeoSite.dat",
                                         "GeoSite 数据", ".geosite-*");
}

Result<void> MihomoRuntime::ensureASNDatabaseLocked() const {
  return ensureBundledRuntimeAssetLocked(layout_.assetsDir + "/ASN.mmdb", layout_.tempDir + "/ASN.mmdb",
                                         "ASN 数据", ".asn-*");
}

// Copies made before a failure stay in place; the ones after it are not attempted.
Result<void> MihomoRuntime::ensureGeoFilesLocked() const {
  if (auto r = ensureGeoIPDatabaseLocked(); !r) return r;
  if (auto r = ensureGeoIPDatDatabaseLocked(); !r) return r;
  if (auto r = ensureGeoSiteDatabaseLocked(); !r) return r;
  return ensureASNDatabaseLocked();
}

}  // namespace sr
