#pragma once

// Human-readable forms of the daemon's answers ("data" of each operation).

#include <cstdint>
#include <string>

#include "base/json_value.h"

namespace sr::ctl {

// 0 → "0 B"; 1536 → "1.5 KiB"; binary units up to TiB, one decimal.
[[nodiscard]] std::string formatBytes(int64_t bytes);
// Seconds since 1970 in local time ("2025-03-01 08:00"); "—" for 0 or less.
[[nodiscard]] std::string formatUnixTime(int64_t seconds);
// An RFC 3339 time of the state file; "从未" for the never-set time.
[[nodiscard]] std::string formatStateTime(const Json& text);

[[nodiscard]] std::string renderState(const Json& data);
[[nodiscard]] std::string renderSettings(const Json& preferences);
// The controller's proxy list: groups with their members, the chosen one
// marked; only `group` when it is not empty.
[[nodiscard]] std::string renderNodes(const Json& data, const std::string& group);
[[nodiscard]] std::string renderLines(const Json& data);
[[nodiscard]] std::string renderCheck(const Json& result);
[[nodiscard]] std::string renderTraffic(const Json& data);

}  // namespace sr::ctl
