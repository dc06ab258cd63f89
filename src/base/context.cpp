/*
 * Derives deadlines for Context and sleeps in a way a stop request or deadline can cut short;
 * derived contexts share the stop token.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace sr {

Context Context::withTimeout(Clock::duration limit) const { return withDeadline(Clock::now() + limit); }

Context Context::withDeadline(Clock::time_point deadline) const {
  // Keeps the earlier deadline: a parent ending in 5 s asked for 10 s still ends in 5 s.
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return {deadline, stop_};
}

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    cut = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_until with a stop token returns early when stop is requested.
  cv.wait_until(lock, stop_, until, [] { return false; });
  return !stop_.stop_requested() && !cut;
}

}  // namespace sr
