/*
 * Plain-socket HTTP/1.1 client for tests on 127.0.0.1. RawConnection owns one socket and a byte
 * buffer: fill() appends whatever one recv returns, and readResponse() takes exactly one response
 * off the front of that buffer. Bytes of a following pipelined response therefore stay buffered
 * for the next call. request() sends a one-shot request with Connection: close on a fresh
 * RawConnection and reads its single response. Every wait is bounded by a steady_clock deadline
 * computed once per call.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace sr::test {

RawConnection::RawConnection(int port) {
  // SOCK_CLOEXEC keeps the socket from being inherited by child processes that the tests start
  // with exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On connect failure the socket is closed and fd_ is set to -1, so connected() reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, so
    // the loop returns false. A partial write is resumed from offset done.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  // The remaining time is recomputed from the caller's deadline, so repeated fills inside one
  // readResponse together stay within its timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero means the peer closed the connection; both that and an error end the read as a failure.
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::readResponse(std::chrono::milliseconds timeout, bool headOnly) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  // Bytes left over from an earlier read, such as a pipelined second response, are searched before
  // any new recv.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawResponse r;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The status is the number after the first space, e.g. "HTTP/1.1 204 No Content" gives 204.
  r.status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lower-cased so that "content-length" matches any casing; a repeated header keeps
      // its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = next + 2;
  }
  // The interim 100 head has already been consumed. The recursion reads the final response with a
  // fresh deadline of the full timeout.
  if (r.status == 100) return readResponse(timeout, headOnly);
  // Without Content-Length the body is taken as empty; chunked bodies are not decoded.
  size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  // HEAD and 204 answers may carry a Content-Length but no body bytes, so reading that many bytes
  // would only run into the timeout.
  if (headOnly || r.status == 204) length = 0;
  while (buffer_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  r.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return r;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout just rechecks the deadline. The wait is at least 1 ms, so a remainder rounded
    // down to 0 does not turn into a zero-timeout busy poll.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Data that is still arriving is discarded and waiting continues; only end of stream or an
    // error counts as closed.
    if (n <= 0) return true;
  }
  return false;
}

std::optional<RawResponse> request(int port, const std::string& method, const std::string& path,
                                   const std::string& body, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A POST always states its length, even 0, so an empty POST body is still framed.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.send(req)) return std::nullopt;
  // HEAD responses are read without a body.
  return c.readResponse(timeout, method == "HEAD");
}

}  // namespace sr::test
