#pragma once

// The panel line operations: list, re-discover, test and pin the panel's
// lines. Each works on a snapshot, probes without any lock on a fresh
// background context (a client that goes away does not stop a check), and then
// commits only the panel fields of the state in one update, so that whatever
// else changed meanwhile (a sign-in, a synchronisation) is kept.

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/json_value.h"
#include "core/state.h"

namespace sr {

inline constexpr auto kPanelRefreshLimit = std::chrono::seconds(25);
inline constexpr auto kPanelTestAllLimit = std::chrono::seconds(15);
inline constexpr auto kPanelTestLimit = std::chrono::seconds(12);

// Body of test and select: {"id": n}, the index of a line (from 0).
struct PanelIndexRequest {
  int64_t ID = 0;
};
[[nodiscard]] Result<void> decodeInto(const Json& j, PanelIndexRequest& into);

// The answer of every line operation: status, latency, error, last check and
// the lines without their URLs or types.
[[nodiscard]] OrderedJson panelStatusData(const State& s);

// The stored result, or a refresh when nothing was ever checked.
[[nodiscard]] Result<OrderedJson> domainStatus(AppState& app);
// Discovers and probes every line; the fastest becomes the panel URL and
// replaces a manual choice.
[[nodiscard]] Result<OrderedJson> refreshDomainStatus(AppState& app);
// Probes the stored lines; the choice of line stays.
[[nodiscard]] Result<OrderedJson> testAllDomains(AppState& app);
// Probes one stored line; fails with the probe's error when it does not answer.
[[nodiscard]] Result<OrderedJson> testDomain(AppState& app, const PanelIndexRequest& request);
// Pins one stored line after it answered a probe; a dead line keeps the old choice.
[[nodiscard]] Result<OrderedJson> selectDomain(AppState& app, const PanelIndexRequest& request);

}  // namespace sr
