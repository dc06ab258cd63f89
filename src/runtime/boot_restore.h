#pragma once

// The boot restore: after a start of the daemon, brings the core back as it was
// stored (the whole runtime when the LAN was connected, else the controller
// only). Runs once per process start as a background task beside serving.

#include <chrono>
#include <memory>

#include "core/state.h"
#include "runtime/runtime.h"

namespace sr {

struct BootRestoreTimings {
  std::chrono::milliseconds firstDelay{3000};  // before the first attempt
  int attempts = 6;
  std::chrono::milliseconds pause{5000};  // after a failed attempt (not after the last)
};

// Runs the whole task on the calling thread. The state changes only through
// updateState; the runtime serialises its own operations.
void restoreRuntime(AppState& app, MihomoRuntime& runtime, const BootRestoreTimings& timings = {});

}  // namespace sr
