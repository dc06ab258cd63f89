#pragma once

// The runtime status for the state report within a fixed time, whoever holds
// the runtime lock. A profile test (20 s), a core start (30 s) or a geo update
// (minutes) may hold that lock; the report must still answer in time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.h"

namespace sr {

// What is reported when the runtime stays busy past the limit: read without
// the runtime lock, only the profile file and the pid file (with the /proc
// ownership test) are looked at; controller and firewall count as not ready.
inline constexpr const char* kRuntimeBusyMessage = "Mihomo 正在执行其他操作，状态稍后更新";
[[nodiscard]] RuntimeStatus busyRuntimeStatus(const MihomoRuntime& runtime);

// At most one status query runs at a time on a thread of its own; concurrent
// callers wait for that same query. A query waits for the runtime lock as long
// as it must, then asks the runtime with a fresh `limit`, so a result is never
// spoiled by the time spent waiting.
class RuntimeStatusProbe {
 public:
  explicit RuntimeStatusProbe(std::shared_ptr<MihomoRuntime> runtime)
      : runtime_(std::move(runtime)), shared_(std::make_shared<Shared>()) {}

  // The status, or busyRuntimeStatus when none arrives within `limit`.
  [[nodiscard]] RuntimeStatus status(std::chrono::milliseconds limit);

 private:
  struct Query {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RuntimeStatus> result;
  };
  struct Shared {
    std::mutex mu;
    std::shared_ptr<Query> pending;  // guarded by mu; the query still running
  };
  std::shared_ptr<MihomoRuntime> runtime_;
  std::shared_ptr<Shared> shared_;  // also held by the running query's thread
};

}  // namespace sr
