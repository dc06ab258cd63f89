#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace sr {

// The line header: local date and time to the microsecond, then a blank,
// e.g. "2026/12/15 03:37:58.123456 ".
[[nodiscard]] std::string logLineHeader();

// Writes one complete line (header + text + "\n") to the log sink in one write.
void writeLogLine(std::string_view text);

// Logs one event of the daemon: every message begins with "[软路由] ".
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = "[软路由] ";
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  writeLogLine(text);
}

// Test seam: replaces standard error as the destination of whole lines
// (header included). An empty function restores standard error.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace sr
