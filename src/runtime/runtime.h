#pragma once

// The one owner of the Mihomo proxy core: its process, its installed profile,
// its REST controller and its copies of the geo files. Every operation that
// touches the core runs under the single runtime lock `mu_`; a method whose
// name ends in "Locked" requires its caller to hold that lock and calls only
// other "Locked" methods (the lock is plain, not re-entrant).
//
// Which process is the core is never remembered: it is decided every time from
// the pid file and /proc (the process's executable must be the installed core
// executable), so a core left by an earlier daemon process is adopted and no
// other process is ever signalled.
//
// Lock order: the API's preference-apply lock before `mu_`; the application
// state's lock is never held together with `mu_`.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "core/config.h"
#include "core/layout.h"
#include "core/preferences.h"
#include "panel/client.h"

namespace sr {

// The transparent-proxy rules as the runtime uses them. Production wraps the
// firewall manager; tests pass a recording double. Called only under the
// runtime lock.
class RuntimeFirewall {
 public:
  virtual ~RuntimeFirewall() = default;
  [[nodiscard]] virtual Result<void> apply(bool blockQUIC) = 0;
  [[nodiscard]] virtual Result<void> remove() = 0;
  [[nodiscard]] virtual bool rulesActive() = 0;
};

// The firewall manager (nftables, iptables fallback) behind the interface.
// `layout` must outlive the result.
[[nodiscard]] std::shared_ptr<RuntimeFirewall> systemRuntimeFirewall(const Layout& layout);

// Waits and limits of the runtime. The defaults are the product's values;
// tests may shorten them.
struct RuntimeTimings {
  std::chrono::milliseconds runningCoreWindow{2000};   // an already running core's controller
  std::chrono::milliseconds launchWindow{30000};       // a newly launched core's controller
  std::chrono::milliseconds probeLimit{2000};          // one readiness probe
  std::chrono::milliseconds probePause{300};           // pause between probes
  std::chrono::milliseconds modeRestoreLimit{5000};    // pushing the stored mode after a launch
  std::chrono::milliseconds stopGrace{4000};           // SIGTERM → SIGKILL
  std::chrono::milliseconds stopPoll{100};             // test interval during the grace period
  std::chrono::milliseconds requestLimit{8000};        // one controller request
  std::chrono::milliseconds validationLimit{20000};    // the core's test run
};

// The report of `status` (JSON keys in field order).
struct RuntimeStatus {
  bool Running = false;
  bool ProfileReady = false;
  bool NeedsRestart = false;
  bool ProcessRunning = false;
  bool FirewallReady = false;
  bool ControllerReady = false;
  std::string ControllerVersion{};
  std::string Mode{};
  std::string Message{};

  bool operator==(const RuntimeStatus&) const = default;
};
[[nodiscard]] OrderedJson toJson(const RuntimeStatus& s);

// Constants of the controller client and the profile installation.
inline constexpr size_t kControllerAnswerLimit = 8388608;  // 2xx body
inline constexpr size_t kControllerErrorLimit = 16384;    // other statuses
inline constexpr size_t kRuntimeLogTail = 98304;          // readRuntimeLog
inline constexpr int kDefaultDelayTimeoutMs = 5000;
inline constexpr int kMaxDelayTimeoutMs = 15000;
inline constexpr int kMinDelayTimeoutMs = 1000;
// Environment override of the default delay-test URL (tests, the demo).
inline constexpr const char* kDelayTestURLEnv = "SORVANTIX_ROUTER_DELAY_TEST_URL";
// The default delay-test URL: a public host answering /generate_204 with 204.
[[nodiscard]] std::string defaultDelayTestURL();

// ---- Global-selector heuristics (pure) ---------------------------------------

// True when `entry` is an object whose "all" member is a non-empty list.
[[nodiscard]] bool isProxyGroupEntry(const Json& entry);
// Pseudo-entries of panels (remaining traffic, expiry, service, website, notices).
[[nodiscard]] bool isInfoNodeName(std::string_view name);
// The trimmed name, or "" for an empty name and the core's built-in targets.
[[nodiscard]] std::string usableGlobalNode(std::string_view name);
// The subscription's main selector group in `proxies` (the "proxies" object).
[[nodiscard]] std::string findPrimarySelectorName(const Json& proxies);
// The plain node the primary selector finally points at, following groups.
[[nodiscard]] std::string resolvePrimaryExitNode(const Json& proxies);
// The first real node of GLOBAL's member list.
[[nodiscard]] std::string firstUsableGlobalCandidate(const Json& global, const Json& proxies);

// The controller's Authorization value is `bearerToken` of the panel client
// (panel/client.h): "Bearer <secret>" unless it already begins with "Bearer ".
// The controller URL of `path`: base + "/" + path without its leading slashes.
[[nodiscard]] std::string controllerURL(std::string_view baseURL, std::string_view path);
// The delay-test request path for an already trimmed, non-empty node name and
// a parsed test URL written back out.
[[nodiscard]] std::string delayTestPath(std::string_view name, std::string_view testURL, int timeoutMs);
// The timeout actually used for a delay test.
[[nodiscard]] int clampDelayTimeout(int timeoutMs);
// The test URL to use for `text` (the default when blank), written back out;
// fails with "测速地址无效".
[[nodiscard]] Result<std::string> delayTestURL(std::string_view text);

// True when the file can be read and its content looks like Clash YAML.
[[nodiscard]] bool looksLikeClashConfigFile(const std::string& path);

class MihomoRuntime : public std::enable_shared_from_this<MihomoRuntime> {
 public:
  // Use newMihomoRuntime; the runtime must be owned by a shared_ptr because
  // each launched process's reaper keeps it alive until the process ended.
  MihomoRuntime(const Layout& layout, Config config, std::shared_ptr<RuntimeFirewall> firewall,
                RuntimeTimings timings);
  MihomoRuntime(const MihomoRuntime&) = delete;
  MihomoRuntime& operator=(const MihomoRuntime&) = delete;

  [[nodiscard]] const Layout& layout() const { return layout_; }
  [[nodiscard]] const RuntimeTimings& timings() const { return timings_; }
  // The runtime lock, for callers (geo data update) that run "Locked" steps.
  [[nodiscard]] std::mutex& mutex() const { return mu_; }

  // ---- Core check and geo copies ----
  [[nodiscard]] Result<void> ensureCoreLocked() const;
  [[nodiscard]] Result<void> ensureBundledRuntimeAssetLocked(const std::string& installedPath,
                                                             const std::string& copyPath, std::string_view label,
                                                             std::string_view pattern) const;
  [[nodiscard]] Result<void> ensureGeoIPDatabaseLocked() const;
  [[nodiscard]] Result<void> ensureGeoIPDatDatabaseLocked() const;
  [[nodiscard]] Result<void> ensureGeoSiteDatabaseLocked() const;
  [[nodiscard]] Result<void> ensureASNDatabaseLocked() const;
  // The four steps above in order; the first error ends it.
  [[nodiscard]] Result<void> ensureGeoFilesLocked() const;

  // ---- Controller client ----
  // One request: the controller base URL + path, Bearer secret, 8 s limit.
  // `answer` (when given) receives the decoded 2xx body (unchanged when empty).
  [[nodiscard]] Result<void> controllerRequest(const Context& ctx, std::string_view method, std::string_view path,
                                               const Json* request = nullptr, Json* answer = nullptr) const;
  [[nodiscard]] Result<std::string> controllerSecretLocked() const;
  [[nodiscard]] Result<std::string> controllerSecret() const;
  [[nodiscard]] Result<std::string> controllerVersion(const Context& ctx) const;
  [[nodiscard]] Result<std::string> controllerMode(const Context& ctx) const;
  [[nodiscard]] Result<std::string> waitControllerLocked(std::chrono::milliseconds window) const;
  [[nodiscard]] Result<Json> proxies(const Context& ctx) const;
  [[nodiscard]] Result<OrderedJson> traffic(const Context& ctx) const;
  [[nodiscard]] Result<int64_t> testProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                                               int timeoutMs) const;
  [[nodiscard]] Result<void> selectProxy(const Context& ctx, std::string_view group, std::string_view name) const;
  [[nodiscard]] Result<void> setMode(const Context& ctx, std::string_view mode) const;
  [[nodiscard]] Result<void> syncGlobalSelector(const Context& ctx) const;

  // ---- Profile installation ----
  [[nodiscard]] Result<void> installProfile(std::string_view subscription, const RuntimePreferences& preferences);
  [[nodiscard]] Result<void> installProfileLocked(std::string_view subscription,
                                                  const RuntimePreferences& preferences);
  void storePreferences(const RuntimePreferences& preferences);
  [[nodiscard]] RuntimePreferences preferences() const;
  [[nodiscard]] Result<std::string> subscriptionSourceLocked() const;
  [[nodiscard]] Result<std::vector<std::string>> originalRules() const;
  [[nodiscard]] Result<void> validateProfile(const std::string& path) const;
  [[nodiscard]] Result<void> repairGeoIPDatabase() const;
  struct LogTail {
    std::string content;
    bool truncated = false;
  };
  [[nodiscard]] Result<LogTail> readRuntimeLog() const;

  // ---- Lifecycle ----
  [[nodiscard]] Result<void> start();
  [[nodiscard]] Result<void> startLocked();
  [[nodiscard]] Result<void> startController();
  [[nodiscard]] Result<void> startControllerLocked();
  [[nodiscard]] Result<void> stop();
  [[nodiscard]] Result<void> stopLocked();
  [[nodiscard]] Result<void> stopProcessLocked();
  // Daemon shutdown: removes the rules, stops the core, and refuses every later
  // start, so a task still running (the boot restore, a request in flight)
  // cannot bring the core or its rules back after the daemon cleaned up.
  // Long waits under the runtime lock (a profile test, a launch, a GEO
  // download) end first, so that the exit is not held up behind them.
  [[nodiscard]] Result<void> stopForExit();
  [[nodiscard]] bool exiting() const { return exiting_.load(); }
  // Stopped when the daemon begins to exit.
  [[nodiscard]] std::stop_token exitToken() const { return exit_.get_token(); }
  [[nodiscard]] Result<void> disconnect();
  [[nodiscard]] Result<void> applyPreferences(const RuntimePreferences& preferences);
  [[nodiscard]] RuntimeStatus status(const Context& ctx);
  [[nodiscard]] Result<bool> migrateTransparentProfileLocked();
  [[nodiscard]] Result<void> applyStoredModeLocked();
  [[nodiscard]] std::optional<pid_t> ownedPIDLocked() const;
  [[nodiscard]] Result<void> recordAdoptedPIDLocked(pid_t pid);
  [[nodiscard]] bool processRunningLocked() const;
  [[nodiscard]] bool ownsPIDValue(pid_t pid) const;

  [[nodiscard]] RuntimeFirewall& firewall() const { return *firewall_; }

 private:
  [[nodiscard]] Result<std::string> loadOrCreateSecret() const;
  [[nodiscard]] Result<pid_t> launchCoreLocked(int logFd);
  void reapRuntimeProcess(pid_t pid, int logFd);
  void stopAfterFailedStartLocked();

  const Layout layout_;
  const Config config_;
  const std::shared_ptr<RuntimeFirewall> firewall_;
  const RuntimeTimings timings_;
  mutable std::mutex mu_;
  RuntimePreferences preferences_;  // normalised; guarded by mu_
  std::atomic<bool> exiting_{false};  // set by stopForExit before it waits for mu_
  std::stop_source exit_;
};

// The runtime of the daemon: the firewall manager, the product's timings.
[[nodiscard]] std::shared_ptr<MihomoRuntime> newMihomoRuntime(const Layout& layout, const Config& config);
// The same with explicit seams (tests).
[[nodiscard]] std::shared_ptr<MihomoRuntime> newMihomoRuntime(const Layout& layout, const Config& config,
                                                              std::shared_ptr<RuntimeFirewall> firewall,
                                                              RuntimeTimings timings = {});

}  // namespace sr
