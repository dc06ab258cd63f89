/*
 * Finds the router's LAN interface names and switches the kernel's bridge netfilter on and back
 * off. Device names come from ubus and uci through the injected runner; they are filtered to safe
 * characters, deduplicated and default to br-lan. enableBridgeNetfilter saves the switch's earlier
 * value only when it changes that value, and restoreBridgeNetfilter writes the saved value back
 * and deletes the file. A remove after an apply therefore returns the switch to its earlier state.
 */
#include "firewall/lan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/json_value.h"
#include "base/text.h"

namespace sr {
namespace {

// Caps a tool's output at 1 MiB and a switch or saved-state file at 4096 bytes.
constexpr size_t kToolOutputLimit = 1 << 20;
constexpr size_t kSwitchFileLimit = 4096;

CommandResult runLanTool(const CommandRunner& run, std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = kLanToolTimeout;
  cmd.maxOutput = kToolOutputLimit;
  cmd.discardStderr = true;  // the answer is standard output; warnings must not become device names
  return run(cmd);
}

// A string member as a strict decoder sees it: absent or null gives "",
// a value of another type makes the whole answer unusable.
std::optional<std::string> stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct SwitchWriteFailure {
  const char* op;
  int err;
};

// Writes `text` into an existing kernel switch file; never creates one.
std::optional<SwitchWriteFailure> writeSwitchFile(const std::string& path, std::string_view text) {
  // O_TRUNC without O_CREAT means a missing file fails with ENOENT instead of being created.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return SwitchWriteFailure{"open", errno};
  std::optional<SwitchWriteFailure> failure;
  size_t done = 0;
  // Loops over partial writes and retries on EINTR, keeping the first error.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = SwitchWriteFailure{"write", errno};
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path. A close error is reported only when no earlier step
  // failed.
  if (::close(fd) != 0 && !failure) failure = SwitchWriteFailure{"close", errno};
  return failure;
}

// The trimmed content of a small file; nullopt when it does not exist.
Result<std::optional<std::string>> readTrimmedIfExists(const std::string& path, std::string_view failureText) {
  auto content = readWholeFile(path, kSwitchFileLimit);
  if (!content) {
    // A missing file is a success that holds nullopt; any other read error fails.
    if (content.error().missing) return std::nullopt;
    return fail(failureText, content.error().cause);
  }
  return std::string(trimSpace(*content));
}

}  // namespace

bool isValidDeviceName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::vector<std::string> lanDevicesFromUBus(const CommandRunner& run) {
  CommandResult result = runLanTool(run, {"ubus", "call", "network.interface.lan", "status"});
  if (!result.ok()) return {};
  auto doc = parseJson(result.output);
  if (!doc || !doc->is_object()) return {};
  auto l3Device = stringMember(*doc, "l3_device");
  auto device = stringMember(*doc, "device");
  // A member of the wrong type drops both names. Empty names are kept here and removed later by
  // lanDevices.
  if (!l3Device || !device) return {};
  return {*l3Device, *device};
}

std::vector<std::string> lanDevices(const CommandRunner& run) {
  std::vector<std::string> reported = lanDevicesFromUBus(run);
  for (const char* key : {"network.lan.device", "network.lan.ifname"}) {
    CommandResult result = runLanTool(run, {"uci", "-q", "get", key});
    if (!result.ok()) continue;
    // The output is split into whitespace-separated words, so "eth0 eth1" gives two names.
    for (auto word : splitFields(result.output)) reported.emplace_back(word);
  }
  // The default is added here when no source answered, and again at the end when every reported
  // name was invalid. For example, ubus giving "br-lan","br-lan" and uci giving "br-lan eth0"
  // yields ["br-lan","eth0"].
  if (reported.empty()) reported.emplace_back(kDefaultLanDevice);

  std::vector<std::string> devices;
  for (const auto& entry : reported) {
    std::string name(trimSpace(entry));
    if (!isValidDeviceName(name)) continue;
    if (std::find(devices.begin(), devices.end(), name) != devices.end()) continue;
    devices.push_back(std::move(name));
  }
  if (devices.empty()) devices.emplace_back(kDefaultLanDevice);
  return devices;
}

Result<void> enableBridgeNetfilter(const Layout& layout) {
  auto content = readTrimmedIfExists(layout.bridgeSwitch, "读取桥接防火墙开关失败");
  if (!content) return fail(content.error());
  if (!*content) return {};
  const std::string& current = **content;
  // A switch already at "1" leaves both the switch and any saved-state file untouched.
  if (current == "1") return {};
  if (auto failure = writeSwitchFile(layout.bridgeSwitch, "1\n")) {
    return fail("开启桥接防火墙转发失败", systemError(failure->op, layout.bridgeSwitch, failure->err));
  }
  // An empty switch is saved as "0", since restore accepts only "0" and "1". A switch holding "0"
  // gets "1\n" written and "0\n" saved.
  std::string earlier = (current.empty() ? std::string("0") : current) + "\n";
  auto saved = atomicWriteFile(layout.bridgeSaved, earlier, 0600, layout.tempFilePrefix());
  if (!saved) {
    (void)writeSwitchFile(layout.bridgeSwitch, earlier);
    return fail("保存桥接防火墙原始状态失败", saved.error().cause);
  }
  return {};
}

Result<void> restoreBridgeNetfilter(const Layout& layout) {
  auto content = readTrimmedIfExists(layout.bridgeSaved, "读取桥接防火墙原始状态失败");
  if (!content) return fail(content.error());
  if (!*content) return {};
  const std::string& value = **content;
  if (value != "0" && value != "1") return fail("桥接防火墙原始状态无效: " + value);
  // A switch file that no longer exists is not an error, and the saved-state file is still
  // deleted.
  if (auto failure = writeSwitchFile(layout.bridgeSwitch, value + "\n"); failure && failure->err != ENOENT) {
    return fail("恢复桥接防火墙开关失败", systemError(failure->op, layout.bridgeSwitch, failure->err));
  }
  if (auto removed = removeIfExists(layout.bridgeSaved); !removed) {
    return fail("清理桥接防火墙状态失败", removed.error());
  }
  return {};
}

}  // namespace sr
