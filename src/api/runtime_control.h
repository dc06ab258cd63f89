#pragma once

// The runtime control operations of the management API: connect, apply and
// disconnect the LAN, the proxy mode, the runtime settings with their
// background apply, node listing, tests and selection, the session's traffic,
// the core's log and the subscription's own rules.
//
// State changes go through AppState::updateState; runtime work goes through
// MihomoRuntime, which serialises it under its own lock. No operation here
// holds the runtime lock while it changes the state. Preference applies take
// ApiServer::preferenceApplyLock first, then (inside the runtime) its lock.

#include <cstdint>
#include <functional>
#include <string>

#include "api/api_server.h"
#include "api/frame.h"
#include "core/preferences.h"
#include "core/state.h"

namespace sr {

// Time limits of the runtime calls made by these operations.
inline constexpr auto kConnectTrafficLimit = std::chrono::seconds(6);
inline constexpr auto kModeLimit = std::chrono::seconds(10);
inline constexpr auto kNodesLimit = std::chrono::seconds(10);
inline constexpr auto kSelectLimit = std::chrono::seconds(10);
inline constexpr auto kTrafficLimit = std::chrono::seconds(6);
inline constexpr int kNodeTestExtraMs = 3000;

struct ModeRequest {
  std::string Mode;
};
struct NodeTestRequest {
  std::string Name;
  std::string URL;
  int64_t Timeout = 0;  // milliseconds
};
struct NodeSelectRequest {
  std::string Group;
  std::string Name;
};
[[nodiscard]] Result<void> decodeInto(const Json& j, ModeRequest& into);
[[nodiscard]] Result<void> decodeInto(const Json& j, NodeTestRequest& into);
[[nodiscard]] Result<void> decodeInto(const Json& j, NodeSelectRequest& into);

// A condition every state change of `applyRuntime` must meet to land (the
// subscription task passes "the stored account is still mine"); empty: none.
using StateGuard = std::function<bool(const State&)>;

// connect = true: the whole runtime (core, controller, firewall rules);
// false: the core for its controller only.
[[nodiscard]] ApiResult applyRuntime(ApiServer& api, bool connect, const StateGuard& guard = {});
[[nodiscard]] ApiResult disconnectRuntime(ApiServer& api);
// The API's restore: exactly what disconnectRuntime does.
[[nodiscard]] ApiResult restoreRuntime(ApiServer& api);
[[nodiscard]] ApiResult setRuntimeMode(ApiServer& api, const HttpRequest& request);
[[nodiscard]] ApiResult updateRuntimePreferences(ApiServer& api, const HttpRequest& request);
[[nodiscard]] ApiResult runtimeLog(ApiServer& api);
[[nodiscard]] ApiResult originalRules(ApiServer& api);
[[nodiscard]] ApiResult traffic(ApiServer& api);
[[nodiscard]] ApiResult nodes(ApiServer& api);
[[nodiscard]] ApiResult testNode(ApiServer& api, const HttpRequest& request);
[[nodiscard]] ApiResult selectNode(ApiServer& api, const HttpRequest& request);

// Applies preferences to the runtime under preferenceApplyLock.
[[nodiscard]] Result<void> applyRuntimePreferences(ApiServer& api, const RuntimePreferences& preferences);
// Copies the stored preferences into the runtime.
void syncRuntimePreferences(ApiServer& api);
// The background apply after a settings change; skipped when signed out or
// when a newer change replaced `preferences`. Runs on the calling thread.
void applyRuntimePreferencesAsync(ApiServer& api, const RuntimePreferences& preferences);

// The session share of a counter: total − baseline when the baseline is below
// the total, else 0.
[[nodiscard]] int64_t trafficDelta(int64_t total, int64_t baseline);

}  // namespace sr
