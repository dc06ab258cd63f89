/*
 * Builds timestamped log lines and hands each one whole to a replaceable sink or, when none is
 * set, to standard error. One mutex guards both the sink and the write, so lines from several
 * threads never interleave.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace sr {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// Loops over partial writes and retries on EINTR; any other error silently drops the rest of the
// line.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string logLineHeader() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros);
}

void writeLogLine(std::string_view text) {
  std::string line = logLineHeader();
  line.append(text);
  line.push_back('\n');
  // The header is built before locking. The sink runs under this non-recursive mutex, so a sink
  // must not itself call writeLogLine.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace sr
