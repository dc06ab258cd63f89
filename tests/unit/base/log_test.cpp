/*
 * Checks the log line format and its local-time header. LogCapture routes log lines into a vector
 * through setLogSink, and ScopedTimeZone sets TZ and calls tzset, restoring the old value
 * afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace sr {
namespace {

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this, so it is removed before lines is destroyed.
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> lines;
};

// Sets TZ for the test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Formats t in the header's date layout, so the header's stamp can be bracketed by the times taken
// before and after it.
std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// A line has a microsecond timestamp, a bracketed tag, the message with each {} filled in order,
// and exactly one trailing line feed.
TEST(LogTest, LineHasExactHeaderPrefixAndOneLineFeed) {
  LogCapture capture;
  logf("已清理非本品牌的历史数据: {} ({})", "原因", 42);
  ASSERT_EQ(capture.lines.size(), 1u);
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[软路由\] 已清理非本品牌的历史数据: 原因 \(42\)\n$)");
  EXPECT_TRUE(std::regex_match(capture.lines[0], kLine)) << capture.lines[0];
}

TEST(LogTest, HeaderUsesLocalTime) {
  ScopedTimeZone tz("CST-8");  // UTC+8 without needing zone files
  std::time_t before = std::time(nullptr);
  std::string header = logLineHeader();
  std::time_t after = std::time(nullptr);

  // 27 bytes: 19 for the date and time, then the dot, 6 digits and a blank.
  ASSERT_EQ(header.size(), 27u) << header;
  EXPECT_EQ(header.back(), ' ');
  std::string stamp = header.substr(0, 19);
  // Zero-padded stamps of the same width compare correctly as strings.
  EXPECT_GE(stamp, localStamp(before));
  EXPECT_LE(stamp, localStamp(after));
}

}  // namespace
}  // namespace sr
