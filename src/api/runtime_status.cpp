/*
 * Answers status queries within a caller's limit by running the real runtime query on a detached
 * thread and falling back to a file-only report when it is late. Concurrent callers share the one
 * pending Query through the Shared block; the thread fills in the result, wakes every waiter and
 * clears the pending slot, so the next call starts a new query.
 */
#include "api/runtime_status.h"

#include <sys/stat.h>

#include <thread>

#include "base/atomic_file.h"
#include "base/text.h"

namespace sr {

RuntimeStatus busyRuntimeStatus(const MihomoRuntime& runtime) {
  const Layout& layout = runtime.layout();
  RuntimeStatus s;
  struct stat st{};
  s.ProfileReady = ::stat(layout.runtimeProfile.c_str(), &st) == 0;
  // At most 4096 bytes of the pid file are read; the pid counts only when the whole trimmed text
  // is a positive decimal number owned by the runtime, e.g. "1234\n" passes while "12ab" or "0"
  // does not.
  if (auto content = readWholeFile(layout.pidFile, 4096); content) {
    std::string text(trimSpace(*content));
    char* end = nullptr;
    long pid = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    s.ProcessRunning = pid > 0 && end != nullptr && *end == '\0' && runtime.ownsPIDValue(static_cast<pid_t>(pid));
  }
  s.Message = kRuntimeBusyMessage;
  return s;
}

RuntimeStatus RuntimeStatusProbe::status(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<Query> query;
  {
    std::lock_guard lock(shared_->mu);
    // Only a caller that finds no pending query starts a thread; the others join the same Query.
    if (!shared_->pending) {
      shared_->pending = std::make_shared<Query>();
      // The thread holds its own references to the query, the shared block and the runtime, so it
      // may outlive this probe and every waiting caller.
      std::thread([query = shared_->pending, shared = shared_, runtime = runtime_, limit] {
        // Wait for the lock first, so that the query's own limit starts once
        // the runtime is free.
        { std::lock_guard wait(runtime->mutex()); }
        RuntimeStatus s = runtime->status(Context::background().withTimeout(limit));
        {
          std::lock_guard lock(shared->mu);
          // Once cleared, a later status call starts a fresh query; callers already waiting still
          // get this result.
          if (shared->pending == query) shared->pending.reset();
        }
        {
          std::lock_guard lock(query->mu);
          query->result = std::move(s);
        }
        query->cv.notify_all();
      }).detach();
    }
    query = shared_->pending;
  }
  std::unique_lock lock(query->mu);
  // The deadline was fixed on entry, so time spent waiting for shared_->mu counts against `limit`;
  // a caller that times out gets the file-based status while the query keeps running for the
  // others.
  if (!query->cv.wait_until(lock, until, [&] { return query->result.has_value(); })) {
    return busyRuntimeStatus(*runtime_);
  }
  return *query->result;
}

}  // namespace sr
