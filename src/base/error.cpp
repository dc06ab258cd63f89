/*
 * Builds, wraps and searches chained Error values and joins two message texts.
 */
#include "base/error.h"

namespace sr {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view text, const Error& cause) {
  // The combined text is built first, then the node is replaced by one that also holds a copy of
  // the cause, so message() shows both texts while is() can walk to the cause.
  Error e{std::string(text) + ": " + cause.message()};
  auto node = std::make_shared<Node>(Node{e.node_->full, std::make_shared<const Error>(cause)});
  e.node_ = std::move(node);
  return e;
}

bool Error::is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node pointers, so errors with equal text that were built separately never match.
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

std::string appendMessage(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string out(first);
  out += "；";
  out += second;
  return out;
}

}  // namespace sr
