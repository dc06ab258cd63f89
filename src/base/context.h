#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace sr {

// A deadline plus a stop token, passed to every operation that does network or
// process work. Copies are cheap; a derived context never outlives its parent's
// limits (its deadline is the earlier of the two).
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  Context(std::optional<Clock::time_point> deadline, std::stop_token stop)
      : deadline_(deadline), stop_(std::move(stop)) {}

  static Context background() { return {}; }

  [[nodiscard]] Context withTimeout(Clock::duration limit) const;
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context withStop(std::stop_token stop) const { return {deadline_, std::move(stop)}; }

  [[nodiscard]] const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  [[nodiscard]] const std::stop_token& stopToken() const { return stop_; }
  [[nodiscard]] bool cancelled() const { return stop_.stop_requested(); }
  [[nodiscard]] bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  [[nodiscard]] bool done() const { return cancelled() || expired(); }
  // Time left before the deadline (never negative); nullopt without a deadline.
  [[nodiscard]] std::optional<Clock::duration> remaining() const;

  // Sleeps for `d`, waking early on stop or deadline. True when the whole
  // pause passed, false when the context ended it.
  bool sleepFor(Clock::duration d) const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
};

// A stop source that also stops when a parent token does: used to cancel a group
// of fan-out tasks (first success wins) without cancelling the caller.
class LinkedStop {
 public:
  explicit LinkedStop(const std::stop_token& parent)
      : callback_(parent, Requester{&source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  void requestStop() { source_.request_stop(); }
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

 private:
  struct Requester {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Requester> callback_;
};

}  // namespace sr
