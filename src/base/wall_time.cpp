/*
 * Converts WallTime values to and from RFC 3339 text and reads the current clock together with the
 * local zone offset. now splits the clock's nanoseconds into whole seconds and a non-negative
 * fraction, then asks the C library for the offset of that second. formatRFC3339Nano shifts the
 * UTC seconds by the stored offset and renders the civil date through the chrono calendar types.
 * parseRFC3339 checks the fixed layout field by field and subtracts the offset, so it returns UTC
 * seconds and keeps the offset for later formatting.
 */
#include "base/wall_time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace sr {
namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits at pos into out; it returns false when the text is too short or any
// byte is not a digit, which lets callers chain it with index checks.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

WallTime WallTime::now() {
  auto tp = system_clock::now();
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  WallTime t;
  t.unixSeconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  // Integer division truncates toward zero, so times before 1970 give a negative remainder; e.g.
  // ns = -1500000000 gives -1 s and -500000000 ns, which becomes -2 s and 500000000 ns.
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    t.unixSeconds -= 1;
  }
  time_t secs = static_cast<time_t>(t.unixSeconds);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_gmtoff is seconds east of UTC, the same sign convention as offsetSeconds.
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

std::string formatRFC3339Nano(const WallTime& t) {
  int64_t localSecs = t.unixSeconds + t.offsetSeconds;
  int64_t days = localSecs / 86400;
  int64_t rem = localSecs % 86400;
  // Same floor correction as in now: localSecs = -1 gives days 0 and rem -1, which becomes day -1
  // (1969-12-31) at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only whole minutes are written; e.g. -19800 gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<WallTime> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The year check runs first and already covers index 3; the size check then guarantees indexes
  // up to 18 before the separators are read directly.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() rejects impossible dates such as February 30; a seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine fraction digits count; further digits are consumed and dropped, so
      // ".1234567891" gives 123456789 ns.
      if (pos - start < 9) value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // A short fraction is scaled up to nanoseconds: ".5" has one digit, so 5 is multiplied eight
    // times by 10 to give 500000000.
    for (size_t k = n; k < 9; ++k) value *= 10;
    nanos = static_cast<int32_t>(value);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // digits at pos + 1 proves two bytes exist, the size check proves the colon's index exists,
    // and digits at pos + 4 proves the last two.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  WallTime t;
  // Local fields minus the offset give UTC: "2020-01-01T10:00:00+02:00" stores 08:00 UTC with
  // offsetSeconds 7200.
  t.unixSeconds = days * 86400 + h * 3600 + m * 60 + sec - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace sr
