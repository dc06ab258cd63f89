#pragma once

// The management API as the command-line client sees it: one request to
// 127.0.0.1 and the management port, one envelope back.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace sr::ctl {

// One answer of the daemon: the HTTP status and its envelope.
struct Envelope {
  int status = 0;
  std::string raw;          // the body as received (the --json output)
  bool ok = false;          // "ok"
  Json data;                // "data" (null when absent)
  std::string message;      // "message" ("" when absent)
};

// Longest wait for one answer: the daemon's slowest operations (sign-in 35 s,
// line refresh 25 s, all website checks 32 s) finish well inside it.
inline constexpr std::chrono::seconds kRequestLimit{70};
// Largest answer read (the core's log tail and node lists are far smaller).
inline constexpr size_t kMaxAnswer = 16u << 20;

class ApiClient {
 public:
  explicit ApiClient(int port, std::chrono::milliseconds limit = kRequestLimit) : port_(port), limit_(limit) {}

  // Sends one request ("GET" or "POST" with a JSON body; POST without a body
  // sends "{}"). Fails when the daemon cannot be reached or its answer is not
  // an envelope; an envelope with "ok" false is a successful result.
  [[nodiscard]] Result<Envelope> call(std::string_view method, std::string_view path,
                                      const std::optional<Json>& body = std::nullopt) const;

  [[nodiscard]] int port() const { return port_; }

 private:
  int port_;
  std::chrono::milliseconds limit_;
};

// Reads an envelope from an answer's status and body; nullopt when the body is
// not one.
[[nodiscard]] std::optional<Envelope> parseEnvelope(int status, std::string body);

}  // namespace sr::ctl
