/*
 * Wraps POSIX sockets for a test fake of the core: it parses and prints host:port addresses, binds
 * TCP listeners and UDP sockets, dials TCP with a time limit, reads and writes with timeouts,
 * relays bytes between two sockets and accepts connections on detached threads. Fd owns each
 * descriptor and closes it when destroyed or move-assigned over. That lets every early return drop
 * a half-made socket, and failures come back as an empty Fd or a BindResult with error text. Timed
 * calls turn the timeout into a steady_clock deadline once and then poll with whatever time is
 * left, so retries after EINTR or short reads never stretch the total wait.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

namespace fake_core {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll treats a negative timeout as "wait forever", while 0 makes it return
// at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is recomputed on each pass, so a retry after a signal waits only for what
    // remains of the original deadline.
    int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    // An interrupted poll is retried; any other poll failure is reported the same way as a
    // timeout.
    if (errno != EINTR) return false;
  }
}

// "what: connection refused", in the words the core's own errors use.
std::string errnoText(const std::string& what) {
  std::string text = std::strerror(errno);
  // strerror text starts with a capital letter ("Connection refused"); lowering the first byte
  // gives "connection refused". The unsigned char cast keeps tolower defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return what + ": " + text;
}

// Numeric or named host to socket addresses; the any address for "" or "*".
addrinfo* resolve(const HostPort& at, int socktype, bool passive, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string host = at.host == "*" ? "" : at.host;
  if (host.empty() && passive) hints.ai_family = AF_INET;
  std::string port = std::to_string(at.port);
  addrinfo* result = nullptr;
  // getaddrinfo needs a null host, not an empty string, to produce the wildcard or loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &result);
  if (rc != 0) {
    *error = "resolve " + at.str() + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  return result;
}

// Only the first resolved address is tried. On any failure the result keeps an invalid fd plus the
// error text, and the partly set up socket is closed by Fd as the function returns.
BindResult bindSocket(const HostPort& at, int socktype) {
  BindResult out;
  addrinfo* list = resolve(at, socktype, true, &out.error);
  if (!list) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  Fd fd(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    out.error = errnoText("socket");
    return out;
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string kind = socktype == SOCK_STREAM ? "listen tcp " : "listen udp ";
  if (::bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
    out.error = errnoText(kind + at.str() + ": bind");
    return out;
  }
  // UDP sockets stop after bind; only TCP sockets go on to listen, with a backlog of 128.
  if (socktype == SOCK_STREAM && ::listen(fd.get(), 128) != 0) {
    out.error = errnoText(kind + at.str());
    return out;
  }
  out.fd = std::move(fd);
  return out;
}

}  // namespace

std::string HostPort::str() const {
  std::string h = host;
  // IPv6 literals contain colons, so they are bracketed to keep the port separable. Host "::1"
  // with port 80 gives "[::1]:80", and an empty host gives ":80", which parseHostPort reads back
  // as the any address.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon is taken as the port separator, so "[::1]:80" splits at index 5 into "[::1]"
  // and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits that from_chars consumes completely. "80x" leaves end
  // short, "" and "-1" fail, and "99999" parses but is over 65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), value};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without the self-check, moving an Fd into itself would close the descriptor and then keep the
  // closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

BindResult listenTcp(const HostPort& at) { return bindSocket(at, SOCK_STREAM); }
BindResult bindUdp(const HostPort& at) { return bindSocket(at, SOCK_DGRAM); }

// The connect is non-blocking so that poll can bound the wait. The socket is switched back to
// blocking before it is returned, so callers' plain send and recv calls block as usual.
Fd connectTcp(const sockaddr_storage& to, socklen_t len, std::chrono::milliseconds timeout, std::string* error) {
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    *error = errnoText("socket");
    return {};
  }
  auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    if (errno != EINPROGRESS) {
      *error = errnoText("dial " + addressText(to));
      return {};
    }
    // The socket becoming writable only says the connect attempt has finished; SO_ERROR then tells
    // whether it succeeded.
    if (!waitFor(fd.get(), POLLOUT, deadline)) {
      *error = "dial " + addressText(to) + ": i/o timeout";
      return {};
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen);
    if (soError != 0) {
      *error = "dial " + addressText(to) + ": " + std::strerror(soError);
      return {};
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Resolved addresses are tried in order, and each attempt gets the full timeout, so the total wait
// can reach the timeout times the number of addresses. The first connection made is returned;
// otherwise `error` holds the last attempt's text.
Fd connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* error) {
  addrinfo* list = resolve(HostPort{host, port}, SOCK_STREAM, false, error);
  if (!list) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage to{};
    // sockaddr_storage is large enough for any address family that getaddrinfo returns.
    std::memcpy(&to, ai->ai_addr, ai->ai_addrlen);
    Fd fd = connectTcp(to, static_cast<socklen_t>(ai->ai_addrlen), timeout, error);
    if (fd.valid()) return fd;
  }
  return {};
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send advances the view and the loop sends the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure too, which keeps the loop from spinning without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes already in `buffer` are searched before any read, so a delimiter left over from an earlier
// call returns true at once. Each recv asks for at most limit minus the buffered size, so with
// limit 8192 and 8000 bytes buffered it reads at most 192. The buffer therefore never passes the
// limit, and reaching the limit without the delimiter returns false.
bool readUntil(int fd, std::string& buffer, std::string_view delimiter, size_t limit,
               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The whole buffer is searched again after each read, so a delimiter split across two reads is
  // still found.
  while (buffer.find(delimiter) == std::string::npos) {
    if (buffer.size() >= limit || !waitFor(fd, POLLIN, deadline)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Each recv asks only for the bytes still missing, so nothing past `n` is consumed from the
// socket. On timeout or close the partial data stays in `out` and the call returns false.
bool readExact(int fd, size_t n, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  out.clear();
  while (out.size() < n) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

std::string addressText(const sockaddr_storage& addr) {
  // INET6_ADDRSTRLEN is large enough for both IPv4 and IPv6 text; families other than these two
  // give "?".
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about "[" + std::string.
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(ntohs(in6.sin6_port));
    return out;
  }
  return "?";
}

// The two directions end independently. When one source reaches EOF, the write half of its
// destination is shut down so that peer sees EOF, while the other direction keeps flowing. Neither
// descriptor is closed here.
void relay(int client, int upstream, const std::function<void(size_t)>& up, const std::function<void(size_t)>& down,
           std::chrono::milliseconds idle) {
  // Direction 0: client -> upstream; direction 1: upstream -> client.
  int from[2] = {client, upstream};
  // The poll set is rebuilt on each pass from the directions still open, and `dir` maps each poll
  // slot back to its direction.
  int to[2] = {upstream, client};
  bool open[2] = {true, true};
  char buffer[65536];
  while (open[0] || open[1]) {
    pollfd p[2];
    int count = 0;
    int dir[2];
    for (int d = 0; d < 2; ++d) {
      if (!open[d]) continue;
      p[count] = pollfd{from[d], POLLIN, 0};
      dir[count++] = d;
    }
    // The idle limit applies to each poll call, so any traffic in either direction restarts it.
    int rc = ::poll(p, static_cast<nfds_t>(count), static_cast<int>(idle.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;  // idle for too long, or a poll failure
    for (int i = 0; i < count; ++i) {
      // Events such as POLLHUP or POLLERR without POLLIN also lead to a recv, which then returns 0
      // or -1 and closes that direction.
      if (p[i].revents == 0) continue;
      int d = dir[i];
      ssize_t n = ::recv(from[d], buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[d] = false;
        ::shutdown(to[d], SHUT_WR);
        if (n < 0) return;  // a reset ends both directions
        continue;
      }
      // A failed write ends the whole relay. The byte counters are called only after a chunk has
      // been written in full.
      if (!sendAll(to[d], std::string_view(buffer, static_cast<size_t>(n)))) return;
      (d == 0 ? up : down)(static_cast<size_t>(n));
    }
  }
}

// The call returns at once. The accept loop runs on a detached thread that owns the listener, and
// the handler and active counter are held in shared_ptrs so they outlive this call and every
// connection thread.
void serveConnections(Fd listener, std::function<void(Fd)> handle, int maxActive) {
  auto active = std::make_shared<std::atomic<int>>(0);
  auto shared = std::make_shared<std::function<void(Fd)>>(std::move(handle));
  std::thread([listener = std::move(listener), shared, active, maxActive]() mutable {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // EINTR and aborted connections are retried at once. When descriptors run out (EMFILE,
        // ENFILE) the loop pauses 50 ms before retrying instead of spinning; any other accept
        // error ends the loop.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      Fd conn(fd);
      // Only this thread increments the counter, so the load followed by the increment cannot let
      // more than maxActive handlers run. A connection over the cap is closed when `conn` goes out
      // of scope.
      if (active->load() >= maxActive) continue;  // over the cap: closed at once
      ++*active;
      std::thread([conn = std::move(conn), shared, active]() mutable {
        (*shared)(std::move(conn));
        --*active;
      }).detach();
    }
  }).detach();
}

}  // namespace fake_core
