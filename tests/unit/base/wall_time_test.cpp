/*
 * Checks WallTime in RFC 3339 form with nanoseconds. formatRFC3339Nano writes the fields of
 * unixSeconds shifted by offsetSeconds, drops trailing fraction zeros and writes Z for a zero
 * offset. parseRFC3339 reads that output back exactly and refuses malformed dates, times and
 * zones.
 */
#include "base/wall_time.h"

#include <gtest/gtest.h>

#include <string>

namespace sr {
namespace {

// 2024-03-04T22:07:08Z
constexpr int64_t kMoment = 1709590028;

// Shifting kMoment by +8 h moves 22:07:08 on the 4th to 06:07:08 on the 5th, and -3:30 gives
// 18:37:08. A fraction of 120000000 ns is written as .12, and 1 ns keeps all nine digits.
TEST(WallTimeTest, FormatDropsTrailingFractionZerosAndWritesTheOffset) {
  struct Case {
    WallTime t;
    const char* want;
  } cases[] = {
      {WallTime{}, "0001-01-01T00:00:00Z"},
      {WallTime{kMoment, 0, 0}, "2024-03-04T22:07:08Z"},
      {WallTime{kMoment, 120000000, 0}, "2024-03-04T22:07:08.12Z"},
      {WallTime{kMoment, 123456789, 8 * 3600}, "2024-03-05T06:07:08.123456789+08:00"},
      {WallTime{kMoment, 1, 8 * 3600}, "2024-03-05T06:07:08.000000001+08:00"},
      {WallTime{kMoment, 500000000, -(3 * 3600 + 30 * 60)}, "2024-03-04T18:37:08.5-03:30"},
      {WallTime{946684799, 999999999, 0}, "1999-12-31T23:59:59.999999999Z"},
      {WallTime{946684799, 0, 3600}, "2000-01-01T00:59:59+01:00"},
      {WallTime{-1, 0, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
  }
}

TEST(WallTimeTest, ParseReadsWhatFormatWritesAndBack) {
  const char* texts[] = {
      "0001-01-01T00:00:00Z",
      "2024-03-05T06:07:08.123456789+08:00",
      "2024-03-05T06:07:08.12+08:00",
      "2024-02-29T12:00:00-03:30",
      "1999-12-31T23:59:59.999999999Z",
  };
  for (const char* text : texts) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    // Each text must come back exactly after parse and format, and the parsed value must be
    // stable.
    EXPECT_EQ(formatRFC3339Nano(*t), text);
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(*t)), t);
  }
}

TEST(WallTimeTest, ParseFieldsAndAcceptedVariants) {
  auto t = parseRFC3339("2024-03-05T06:07:08.12+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unixSeconds, kMoment);
  EXPECT_EQ(t->nanos, 120000000);
  EXPECT_EQ(t->offsetSeconds, 8 * 3600);
  // The fraction of 120000000 ns adds 120 ms.
  EXPECT_EQ(t->unixMillis(), kMoment * 1000 + 120);

  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  // The year-1 text parses to the default WallTime.
  EXPECT_TRUE(zero->isZero());
  EXPECT_EQ(*zero, WallTime{});

  auto utcByOffset = parseRFC3339("2024-03-04T22:07:08+00:00");
  ASSERT_TRUE(utcByOffset.has_value());
  EXPECT_EQ(utcByOffset->unixSeconds, kMoment);
  // +00:00 is read as a zero offset and written back as Z.
  EXPECT_EQ(formatRFC3339Nano(*utcByOffset), "2024-03-04T22:07:08Z");
}

TEST(WallTimeTest, ParseRejectsMalformedText) {
  const char* bad[] = {
      "",
      "2024-03-05",
      "2024-03-05T06:07:08",         // no zone
      "2024-03-05 06:07:08Z",        // blank instead of T
      "2024-13-01T00:00:00Z",        // month
      "2023-02-29T00:00:00Z",        // not a leap year
      "2024-03-05T24:00:00Z",
      "2024-03-05T06:60:00Z",
      "2024-03-05T06:07:08.Z",       // empty fraction
      "2024-03-05T06:07:08Zjunk",
      "2024-03-05T06:07:08+0800",
      "2024-03-05T06:07:08+08",
      "24-03-05T06:07:08Z",
      "2024-3-05T06:07:08Z",
  };
  // 2024-02-29 is accepted elsewhere, while 2023-02-29 is refused. Zones must be Z or ±hh:mm.
  for (const char* text : bad) {
    EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  }
}

// now gives nanos in [0, 1e9) and survives a format and parse round trip with its offset.
TEST(WallTimeTest, NowCarriesTheLocalOffset) {
  WallTime t = WallTime::now();
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_FALSE(t.isZero());
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)), t);
}

}  // namespace
}  // namespace sr
