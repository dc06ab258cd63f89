#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sr {

// A moment with the zone offset it was taken in, as stored in files (RFC 3339).
// The zero value is 0001-01-01T00:00:00Z, meaning "never set".
struct WallTime {
  static constexpr int64_t kYearOneUnix = -62135596800;

  int64_t unixSeconds = kYearOneUnix;
  int32_t nanos = 0;           // 0..999999999
  int32_t offsetSeconds = 0;   // east of UTC

  [[nodiscard]] static WallTime now();  // local zone offset
  [[nodiscard]] bool isZero() const { return unixSeconds == kYearOneUnix && nanos == 0; }
  [[nodiscard]] int64_t unixMillis() const { return unixSeconds * 1000 + nanos / 1000000; }
  bool operator==(const WallTime&) const = default;
};

// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros dropped,
// "Z" for a zero offset.
[[nodiscard]] std::string formatRFC3339Nano(const WallTime& t);
// Accepts the RFC 3339 forms (optional fraction, "Z" or ±hh:mm).
[[nodiscard]] std::optional<WallTime> parseRFC3339(std::string_view text);

}  // namespace sr
