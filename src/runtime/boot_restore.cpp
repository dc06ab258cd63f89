#include "runtime/boot_restore.h"

#include <thread>

#include "base/log.h"

namespace sr {

void restoreRuntime(AppState& app, MihomoRuntime& runtime, const BootRestoreTimings& timings) {
  State stored = app.stateSnapshot();
  if (!stored.ProfileReady) return;
  runtime.storePreferences(stored.RuntimePreferences);
  const bool connected = stored.RuntimeActive;
  std::this_thread::sleep_for(timings.firstDelay);
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    // Not connected: rules left by a daemon that died between installing them
    // and recording the connection go before the controller comes back.
    auto started = connected ? runtime.start() : runtime.disconnect();
    if (!connected && started) started = runtime.startController();
    // The daemon is exiting: the stored state stays as it is for the next start.
    if (runtime.exiting()) return;
    if (started) {
      (void)app.updateState([connected](State& s) {
        s.LastError.clear();
        s.NeedsRestart = false;
        s.RuntimeActive = connected;
      });
      return;
    }
    const std::string text = started.error().message();
    logf("开机恢复 Mihomo 失败（第 {}/{} 次）: {}", attempt, timings.attempts, text);
    (void)app.updateState([&text](State& s) {
      s.RuntimeActive = false;
      s.NeedsRestart = false;
      s.LastError = text;
    });
    if (attempt < timings.attempts) std::this_thread::sleep_for(timings.pause);
  }
}

}  // namespace sr
