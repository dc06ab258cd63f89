#pragma once

// Website connectivity checks: one HEAD request per well-known site, sent
// directly or through the core's mixed port, reported per site.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "runtime/runtime.h"

namespace sr {

struct ConnectivitySite {
  std::string ID;
  std::string Name;
  std::string URL;
};

// Environment overrides of the site URLs (tests, the demo): the prefix followed
// by the upper-case identifier, e.g. SORVANTIX_ROUTER_CHECK_URL_GOOGLE.
inline constexpr std::string_view kConnectivityURLEnvPrefix = "SORVANTIX_ROUTER_CHECK_URL_";

inline constexpr auto kConnectivityCheckLimit = std::chrono::seconds(8);   // one site
inline constexpr auto kConnectivityAllLimit = std::chrono::seconds(32);    // every site together
inline constexpr std::string_view kConnectivityUserAgent = "Tessra Router Connectivity Check";

// The site table in its fixed order, with the environment overrides applied.
[[nodiscard]] std::vector<ConnectivitySite> connectivitySites();

// The outcome of one site's check (JSON keys in field order; zero and empty
// values left out).
struct ConnectivityResult {
  std::string ID;
  std::string Name;
  bool Success = false;
  int64_t Latency = 0;  // milliseconds, at least 1 once a request was sent
  int64_t StatusCode = 0;
  std::string Message{};

  bool operator==(const ConnectivityResult&) const = default;
};
[[nodiscard]] OrderedJson toJson(const ConnectivityResult& r);

// Checks one site (identifier trimmed, compared exactly). Through the core the
// request goes to the core's mixed port, and only when the runtime owns a
// running core ("Mihomo 当前未运行" otherwise, without any request). Directly,
// no proxy is used, whatever the environment says. Errors only for an unknown
// identifier or a request that cannot be built; every network outcome is a result.
[[nodiscard]] Result<ConnectivityResult> testConnectivity(MihomoRuntime& runtime, const Context& ctx,
                                                          std::string_view id, bool throughCore);

}  // namespace sr
