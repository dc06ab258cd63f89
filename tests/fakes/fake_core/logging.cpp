/*
 * Writes one timestamped log line to standard output with microseconds and a colon in the zone
 * offset; a function-local mutex keeps lines from threads whole, and each is flushed at once.
 */
#include "logging.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace fake_core {

void logLine(const std::string& level, const std::string& message) {
  static std::mutex mu;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string z(zone);
  // strftime's %z gives +0800; the colon makes it +08:00.
  if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  std::lock_guard lock(mu);
  std::fprintf(stdout, "time=\"%s.%06ld%s\" level=%s msg=\"%s\"\n", stamp, static_cast<long>(now.tv_usec), z.c_str(),
               level.c_str(), message.c_str());
  std::fflush(stdout);
}

}  // namespace fake_core
