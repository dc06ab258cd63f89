#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fake_core {

// A listen or connect address as profiles write it: "host:port", "[v6]:port"
// or ":port" (any address). The host "*" also means any address.
struct HostPort {
  std::string host;  // "" for any address
  int port = 0;

  [[nodiscard]] std::string str() const;
};

// Parses "host:port"; nullopt unless the port is a decimal number from 0 to 65535.
[[nodiscard]] std::optional<HostPort> parseHostPort(std::string_view text);

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A bound socket (TCP listening, or UDP), or the reason it could not be made.
struct BindResult {
  Fd fd;
  std::string error;
};
[[nodiscard]] BindResult listenTcp(const HostPort& at);
[[nodiscard]] BindResult bindUdp(const HostPort& at);

// Connects to host:port (numeric or a name) within `timeout`; the error text on failure.
[[nodiscard]] Fd connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* error);
[[nodiscard]] Fd connectTcp(const sockaddr_storage& to, socklen_t len, std::chrono::milliseconds timeout,
                            std::string* error);

// Sends every byte; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);

// Reads until `delimiter` has arrived (kept in `buffer` with whatever followed
// it) or `limit` bytes are buffered, the peer closes or `timeout` passes.
bool readUntil(int fd, std::string& buffer, std::string_view delimiter, size_t limit,
               std::chrono::milliseconds timeout);

// Reads exactly `n` bytes into `out` within `timeout`.
bool readExact(int fd, size_t n, std::string& out, std::chrono::milliseconds timeout);

// "1.2.3.4:80" / "[::1]:80" of a socket address.
[[nodiscard]] std::string addressText(const sockaddr_storage& addr);

// Copies bytes both ways between a client and an upstream connection until
// both directions have ended or nothing moves for `idle`. Each chunk written
// to the upstream is reported to `up`, each chunk written to the client to `down`.
void relay(int client, int upstream, const std::function<void(size_t)>& up, const std::function<void(size_t)>& down,
           std::chrono::milliseconds idle);

// Accepts connections on `listener` forever, running `handle` for each on a
// thread of its own; at most `maxActive` connections are served at once (more
// are closed at once).
void serveConnections(Fd listener, std::function<void(Fd)> handle, int maxActive);

}  // namespace fake_core
