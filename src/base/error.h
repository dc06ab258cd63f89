#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sr {

// An immutable failure value carrying the user's Chinese text. A wrapping error
// writes its own text, ": " and the cause's text, and keeps the cause attached,
// so a sentinel (such as the not-signed-in error) can be found anywhere in the
// chain. Copies share one node; identity of the node is what `is` compares.
class Error {
 public:
  explicit Error(std::string text);

  // "<text>: <cause text>", with `cause` kept attached.
  [[nodiscard]] static Error wrap(std::string_view text, const Error& cause);

  [[nodiscard]] const std::string& message() const { return node_->full; }
  [[nodiscard]] const char* what() const { return node_->full.c_str(); }
  // The cause this error wraps, or nullptr.
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }
  // True when this error or any error in its cause chain is `sentinel` itself
  // (the same value, not just the same text).
  [[nodiscard]] bool is(const Error& sentinel) const;

 private:
  struct Node {
    std::string full;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("…");` and `return fail(Error::wrap(…))`.
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view text) {
  return std::unexpected<Error>(Error(std::string(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view text, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(text, cause));
}

// Joins two independent texts with the full-width "；" (only one when the other is empty).
[[nodiscard]] std::string appendMessage(std::string_view first, std::string_view second);

}  // namespace sr
