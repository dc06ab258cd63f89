#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/wall_time.h"
#include "core/config.h"
#include "core/layout.h"
#include "core/preferences.h"

namespace sr {

// One panel line.
struct PanelCandidate {
  std::string URL;
  std::string PanelType;
  std::string Description;
  std::optional<int64_t> Latency;  // milliseconds; absent when never measured or last probe failed
  bool IsTesting = false;
  bool IsSelected = false;

  bool operator==(const PanelCandidate&) const = default;
};

// Everything the daemon remembers across restarts.
struct State {
  std::string Brand;
  std::string PanelURL;
  std::string PanelType;
  std::string APIPrefix;
  std::string AuthToken;
  std::string Email;
  std::string SubscribeURL;
  std::string PlanName;
  int64_t ExpiredAt = 0;
  int64_t TransferEnable = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  bool SubscriptionExpired = false;
  bool TrafficExhausted = false;
  std::string ProfilePath;
  bool ProfileReady = false;
  bool SubscriptionSyncing = false;
  bool RuntimeActive = false;
  int64_t SessionUploadBaseline = 0;
  int64_t SessionDownloadBaseline = 0;
  bool SessionTrafficReady = false;
  bool NeedsRestart = false;
  WallTime LastRefreshAt;
  std::string LastError;
  std::vector<PanelCandidate> PanelCandidates;
  std::string PanelStatus;
  std::optional<int64_t> PanelLatency;
  WallTime PanelLastChecked;
  std::string PanelError;
  bool PanelManualSelected = false;
  ::sr::RuntimePreferences RuntimePreferences;

  bool operator==(const State&) const = default;
};

[[nodiscard]] OrderedJson toJson(const PanelCandidate& c);
[[nodiscard]] OrderedJson toJson(const State& s);
[[nodiscard]] Result<void> decodeInto(const Json& j, PanelCandidate& into);
[[nodiscard]] Result<void> decodeInto(const Json& j, State& into);

// The state file's exact bytes: keys in field order, two-space indent, empty
// values left out where allowed, no line feed after the closing brace.
[[nodiscard]] std::string encodeStateFile(const State& s);

[[nodiscard]] State emptyState(const Config& cfg, const Layout& layout);

struct LoadedState {
  State state;
  std::string resetReason;
  std::optional<Error> error;
};
[[nodiscard]] LoadedState loadState(const Config& cfg, const Layout& layout);
// Brand-ownership rules; returns the reset reason ("" when the state is kept).
[[nodiscard]] std::string applyBrandOwnership(State& s, const Config& cfg, const Layout& layout);

// Atomic writers shared by the whole daemon (temporary ".<P>-…" in the target's
// directory, 0600, fsync, rename, directory fsync).
[[nodiscard]] Result<void> saveJSON(const Layout& layout, const std::string& path, const OrderedJson& value);
[[nodiscard]] Result<void> saveStateFile(const Layout& layout, const std::string& path, const State& s);
[[nodiscard]] Result<void> writePrivateFile(const Layout& layout, const std::string& path, std::string_view bytes);

// The lock-guarded holder of the configuration and the state, one per process.
// Lock order: the only lock ever taken while `mu_` is held is a panel client's
// session cookie lock; the runtime lock is never held together with it.
class AppState {
 public:
  // Loads configuration and state (never fails: problems end up in the notice).
  [[nodiscard]] static std::shared_ptr<AppState> create(const Layout& layout);

  [[nodiscard]] std::pair<Config, State> snapshot() const;
  [[nodiscard]] State stateSnapshot() const;
  [[nodiscard]] const Config& config() const { return cfg_; }  // never changes after start
  [[nodiscard]] const Layout& layout() const { return layout_; }
  [[nodiscard]] const std::string& brandID() const { return brandID_; }

  // Applies `change` under the write lock, stamps the brand, writes the state
  // file while still holding the lock. The in-memory change stays even when the
  // write fails. `change` must not call back into this object.
  Result<void> updateState(const std::function<void(State&)>& change);

  [[nodiscard]] std::string loadErrorNotice() const;
  [[nodiscard]] std::string foreignResetReason() const;

  Result<void> clearSession();
  Result<void> purgeForeignRuntimeData();

  AppState(const Layout& layout, Config cfg, State state, std::string brandID, std::string foreignReset,
           std::string loadError);

 private:
  const Layout& layout_;
  mutable std::shared_mutex mu_;
  const Config cfg_;
  State state_;
  const std::string brandID_;
  const std::string foreignReset_;
  const std::string loadError_;
};

}  // namespace sr
