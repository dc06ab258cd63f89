#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace sr::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain TCP connection to 127.0.0.1:port for tests that need control over
// every byte (dribbled headers, chunked bodies, keep-alive).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer closed or reset the connection.
  bool send(const std::string& bytes);
  // Reads one response (Content-Length bodies; no body for 204/HEAD when asked).
  std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout, bool headOnly = false);
  // True when the peer closed the connection within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection: "METHOD path" with an optional body.
std::optional<RawResponse> request(int port, const std::string& method, const std::string& path,
                                   const std::string& body = "",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace sr::test
