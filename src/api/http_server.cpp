/*
 * Serves HTTP/1.1 with one accept loop and one detached thread per connection. serve accepts
 * sockets, records each as a Conn in the shared list and starts a thread that runs Connection.
 * Connection reads requests from its own buffer, calls the handler, writes the answer and keeps
 * the connection alive when it may. Shared holds the handler, the limits, the connection list
 * under its mutex and an eventfd that wakes polling threads. Conn's phase and idle time let the
 * accept loop at the cap, and shutdown, close connections that are waiting for their next request.
 * shutdown sets the stopping flag and deadline, closes idle connections, waits for the rest until
 * the deadline and then forces them closed.
 */
#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace sr {
namespace {

using Clock = std::chrono::steady_clock;

// Reason phrases for the status line. Any other code is still sent, with "Unknown" as its phrase.
const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The Date header in UTC, in the "Day, DD Mon YYYY HH:MM:SS GMT" form.
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each %XX pair. For example, "/a%2Fb" becomes "/a/b". A cut-off escape such as a trailing
// "%2", or a non-hex digit, makes it fail, and the request gets 400. "+" is left as it is.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Idle means waiting for the first bytes of a request. Only idle connections are closed to make
// room at the cap or at the start of shutdown.
enum class Phase { Idle, Active };

struct Conn {
  int fd;
  // Atomic because the connection thread writes it while the accept loop and shutdown read it.
  std::atomic<Phase> phase{Phase::Active};
  Clock::time_point idleSince{};
};

}  // namespace

struct HttpServer::Shared {
  Handler handler;
  HttpLimits limits;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  // The shutdown deadline as a steady-clock count, so connection threads can read it without the
  // mutex.
  std::atomic<int64_t> stopDeadlineNs{0};
  mutable std::mutex mu;
  std::condition_variable cv;
  // Each live connection, added by serve before its thread starts and removed by that thread when
  // it ends.
  std::list<std::shared_ptr<Conn>> conns;

  // Shared is owned by the server and by every connection thread, so the eventfd stays open until
  // the last of them lets go.
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Clock::time_point stopDeadline() const {
    return Clock::time_point(Clock::duration(stopDeadlineNs.load()));
  }
};

namespace {

// The connection loop, run on the connection's own thread.
class Connection {
 public:
  Connection(std::shared_ptr<HttpServer::Shared> shared, std::shared_ptr<Conn> conn)
      : s_(std::move(shared)), c_(std::move(conn)) {}

  void run() {
    // A new connection has the header limit, counted from accept, to send its
    // first request; a kept-alive one has the idle limit for the next. Until a
    // byte arrives either may be closed to make room at the connection cap, so
    // clients that connect and say nothing cannot hold the server full.
    Clock::time_point headerStart = Clock::now();
    // For a new connection, the wait for the first request counts from accept.
    if (!waitIdle(headerStart + s_->limits.readHeader)) return;
    while (true) {
      if (!serveOne(headerStart)) return;
      // The idle wait happens only when no bytes are buffered. A request that arrived right behind
      // the previous one is served at once.
      if (buf_.size() == pos_ && !waitIdle(Clock::now() + s_->limits.idle)) return;
      // The next request's header and read deadlines start from here.
      headerStart = Clock::now();
    }
  }

 private:
  enum class Wait { Ready, Timeout, Closed };

  // Effective deadline: during shutdown nothing outlives the shutdown deadline.
  Clock::time_point cap(Clock::time_point d) const {
    if (s_->stopping.load()) return std::min(d, s_->stopDeadline());
    return d;
  }

  Wait waitFor(short events, Clock::time_point deadline, bool idle) {
    while (true) {
      bool stopping = s_->stopping.load();
      // Once stopping, a wait for a new request ends at once, so connections between requests
      // close.
      if (stopping && idle) return Wait::Closed;
      auto d = cap(deadline);
      auto now = Clock::now();
      if (now >= d) return Wait::Timeout;
      // The extra millisecond stops poll from waking just before the deadline and spinning. Each
      // call waits at most 60 s, and the loop polls again.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count() + 1;
      pollfd fds[2] = {{c_->fd, events, 0}, {s_->wakeFd, POLLIN, 0}};
      // While stopping, the eventfd is left out of the poll. It is never read, so it stays
      // readable after shutdown's write and would make every poll return at once.
      int n = ::poll(fds, stopping ? 1 : 2, static_cast<int>(std::min<long long>(ms, 60000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wait::Closed;
      }
      // Any event on the socket counts as ready, including an error or a hang-up. The recv that
      // follows reports those.
      if (fds[0].revents != 0) return Wait::Ready;
      // Wake-up from shutdown: loop to apply the shutdown deadline.
    }
  }

  // Reads more bytes into the buffer; false on timeout, error or EOF.
  bool fill(Clock::time_point deadline, bool idle = false) {
    if (waitFor(POLLIN, deadline, idle) != Wait::Ready) return false;
    char tmp[16384];
    while (true) {
      ssize_t n = ::recv(c_->fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // The buffer is reset only when it has been fully used, so bytes of a following request are
      // kept.
      if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  bool waitIdle(Clock::time_point deadline) {
    c_->idleSince = Clock::now();
    // While in this phase, the accept loop or shutdown may shut the socket down. The fill then
    // fails, and run returns.
    c_->phase = Phase::Idle;
    bool ok = fill(deadline, /*idle=*/true);
    c_->phase = Phase::Active;
    return ok;
  }

  bool sendAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT lets the write
      // deadline take effect through waitFor.
      ssize_t n = ::send(c_->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitFor(POLLOUT, deadline, false) != Wait::Ready) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads one line ending in LF (CR stripped) from the buffer, filling as needed.
  bool readLine(std::string& line, Clock::time_point deadline, size_t maxLen) {
    while (true) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        size_t end = lf;
        // A CR is removed only when it comes directly before the LF.
        if (end > pos_ && buf_[end - 1] == '\r') --end;
        line.assign(buf_, pos_, end - pos_);
        pos_ = lf + 1;
        return true;
      }
      // maxLen limits the unterminated remainder. For example, a chunk-size line longer than 4096
      // bytes fails.
      if (buf_.size() - pos_ > maxLen) return false;
      if (!fill(deadline)) return false;
    }
  }

  // Reads exactly n bytes (or fewer on failure) appending to out.
  bool readBytes(size_t n, std::string& out, Clock::time_point deadline) {
    while (n > 0) {
      if (pos_ == buf_.size() && !fill(deadline)) return false;
      size_t take = std::min(n, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  void respondPlain(int status, std::string_view text, Clock::time_point deadline) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n";
    out.append(text);
    // A failed send is not reported, because the connection ends either way.
    sendAll(out, deadline);
    lingerClose();
  }

  // Half-closes and drains briefly so the client reads the answer instead of a reset.
  void lingerClose() {
    ::shutdown(c_->fd, SHUT_WR);
    // The drain lasts at most 500 ms and reads at most maxBody bytes.
    auto until = Clock::now() + std::chrono::milliseconds(500);
    size_t drained = 0;
    char tmp[8192];
    while (drained < s_->limits.maxBody && waitFor(POLLIN, until, false) == Wait::Ready) {
      ssize_t n = ::recv(c_->fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }

  bool readChunkedBody(HttpRequest& req, Clock::time_point deadline) {
    std::string line;
    while (true) {
      if (!readLine(line, deadline, 4096)) return false;
      auto semi = line.find(';');
      std::string_view sizeText = trimSpace(std::string_view(line).substr(0, semi));
      size_t size = 0;
      // The chunk size is hex, and extensions after ";" are ignored. For example, "1a;x=y" gives
      // 26.
      auto res = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (sizeText.empty() || res.ec != std::errc() || res.ptr != sizeText.data() + sizeText.size()) return false;
      if (size == 0) break;
      // Example: with maxBody 1000, a 900-byte body and a 200-byte chunk, only 100 bytes are read
      // and the body is marked truncated.
      if (req.body.size() + size > s_->limits.maxBody) {
        // Take what fits and stop reading: the rest is never read.
        if (!readBytes(s_->limits.maxBody - req.body.size(), req.body, deadline)) return false;
        req.bodyTruncated = true;
        return true;
      }
      if (!readBytes(size, req.body, deadline)) return false;
      // The chunk data must be followed directly by an empty line.
      if (!readLine(line, deadline, 2) || !line.empty()) return false;
    }
    // Trailer lines are read and thrown away until the empty line.
    while (true) {  // trailers
      if (!readLine(line, deadline, s_->limits.maxHeaderBytes)) return false;
      if (line.empty()) return true;
    }
  }

  // Serves one request; false when the connection must end.
  bool serveOne(Clock::time_point headerStart) {
    const auto headerDeadline = headerStart + s_->limits.readHeader;
    const auto readDeadline = headerStart + s_->limits.read;
    HttpRequest req;
    std::string line;
    size_t headerBytes = 0;
    // Request line (tolerating empty lines before it).
    do {
      if (!readLine(line, headerDeadline, s_->limits.maxHeaderBytes)) {
        // 431 is sent only when the line overflowed the limit. A timeout or EOF closes the
        // connection without an answer.
        if (buf_.size() - pos_ > s_->limits.maxHeaderBytes) respondPlain(431, "431 Request Header Fields Too Large", readDeadline);
        return false;
      }
      // The 2 counts the line ending.
      headerBytes += line.size() + 2;
    } while (line.empty() && headerBytes < 1024);
    auto parts = splitString(line, " ");
    if (parts.size() != 3 || parts[0].empty() || !parts[2].starts_with("HTTP/1.")) {
      respondPlain(400, "400 Bad Request", readDeadline);
      return false;
    }
    req.method = std::string(parts[0]);
    std::string_view target = parts[1];
    bool http10 = parts[2] == "HTTP/1.0";
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto hostStart = target.find("//") + 2;
      auto slash = target.find('/', hostStart);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    // OPTIONS may use any target. Other methods need a path starting with "/", or "*".
    if (req.method != "OPTIONS" && !rawPath.starts_with("/") && rawPath != "*") {
      respondPlain(400, "400 Bad Request", readDeadline);
      return false;
    }
    if (!percentDecode(rawPath, req.path)) {
      respondPlain(400, "400 Bad Request", readDeadline);
      return false;
    }
    // Header fields.
    while (true) {
      if (!readLine(line, headerDeadline, s_->limits.maxHeaderBytes)) return false;
      headerBytes += line.size() + 2;
      if (headerBytes > s_->limits.maxHeaderBytes) {
        respondPlain(431, "431 Request Header Fields Too Large", readDeadline);
        return false;
      }
      if (line.empty()) break;
      auto colon = line.find(':');
      // Continuation lines that begin with a space or tab are rejected, as are lines without a
      // name.
      if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
        respondPlain(400, "400 Bad Request: malformed header", readDeadline);
        return false;
      }
      std::string name = asciiLower(std::string_view(line).substr(0, colon));
      std::string value(trimSpace(std::string_view(line).substr(colon + 1)));
      auto [it, inserted] = req.headers.emplace(name, value);
      // Repeated fields are joined. For example, "Accept: a" followed by "Accept: b" gives "a, b".
      if (!inserted) it->second += ", " + value;
    }
    std::string connection = asciiLower(req.headers["connection"]);
    // HTTP/1.0 stays open only when it asks for keep-alive. HTTP/1.1 stays open unless "close"
    // appears.
    bool keepAlive = http10 ? connection.find("keep-alive") != std::string::npos
                            : connection.find("close") == std::string::npos;
    // Body.
    bool chunked = asciiLower(req.headers["transfer-encoding"]).find("chunked") != std::string::npos;
    size_t contentLength = 0;
    // When the body is chunked, Content-Length is not read at all.
    if (!chunked && req.headers.contains("content-length")) {
      const std::string& cl = req.headers["content-length"];
      auto res = std::from_chars(cl.data(), cl.data() + cl.size(), contentLength);
      if (cl.empty() || res.ec != std::errc() || res.ptr != cl.data() + cl.size()) {
        respondPlain(400, "400 Bad Request: invalid Content-Length", readDeadline);
        return false;
      }
    }
    req.headers.erase("");
    // 100 Continue is sent only when a body is expected.
    if ((chunked || contentLength > 0) && asciiLower(req.headers["expect"]) == "100-continue") {
      if (!sendAll("HTTP/1.1 100 Continue\r\n\r\n", readDeadline)) return false;
    }
    if (chunked) {
      if (!readChunkedBody(req, readDeadline)) {
        respondPlain(400, "400 Bad Request: malformed chunked body", readDeadline);
        return false;
      }
    } else if (contentLength > 0) {
      // Only maxBody bytes are read. The rest stays unread on the socket.
      size_t take = std::min(contentLength, s_->limits.maxBody);
      if (!readBytes(take, req.body, readDeadline)) return false;
      req.bodyTruncated = contentLength > take;
    }
    // A truncated body leaves unread bytes that would be taken for the next request, so the
    // connection closes after this answer.
    if (req.bodyTruncated) keepAlive = false;

    HttpResponse resp = s_->handler(req);

    // During shutdown, a request in progress gets its answer and then the connection closes.
    if (s_->stopping.load()) keepAlive = false;
    const auto writeDeadline = Clock::now() + s_->limits.write;
    // HEAD still gets the Content-Length of the body, but no body is sent.
    bool noBody = resp.status == 204 || resp.status == 304 || req.method == "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + statusText(resp.status) + "\r\n";
    if (!resp.contentType.empty()) out += "Content-Type: " + resp.contentType + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    if (resp.status != 204 && resp.status != 304) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!noBody) out += resp.body;
    if (!sendAll(out, writeDeadline)) return false;
    if (!keepAlive) {
      lingerClose();
      return false;
    }
    return true;
  }

  std::shared_ptr<HttpServer::Shared> s_;
  std::shared_ptr<Conn> c_;
  std::string buf_;
  size_t pos_ = 0;
};

struct ThreadStart {
  std::shared_ptr<HttpServer::Shared> shared;
  std::shared_ptr<Conn> conn;
};

// Hands the allocator's free pages back to the system after a crowd of
// connections has gone; at most once a second, so a client that opens one
// connection per request does not pay for it every time.
void releaseFreedMemory() {
  // Shared by all threads. The compare-exchange lets only one of several threads ending within the
  // same second run the trim.
  static std::atomic<int64_t> lastNs{0};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastNs.load();
  if (now - last < 1'000'000'000 || !lastNs.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

void* connectionThread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  {
    // Scoped so the connection's buffer is freed before the descriptor closes and the memory is
    // trimmed.
    Connection c(start->shared, start->conn);
    c.run();
  }
  ::close(start->conn->fd);
  bool last = false;
  {
    std::lock_guard lock(start->shared->mu);
    start->shared->conns.remove(start->conn);
    last = start->shared->conns.empty();
  }
  // Wakes the accept loop waiting at the cap and a shutdown waiting for the list to empty.
  start->shared->cv.notify_all();
  // The trim happens only when the last connection has left.
  if (last) releaseFreedMemory();
  return nullptr;
}

}  // namespace

HttpServer::HttpServer(Handler handler, HttpLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->limits = limits;
  // Non-blocking, and written only by shutdown to wake the polls.
  shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  // Connection threads hold `shared_`; the wake descriptor is closed only by
  // the last of them when the server object goes first.
}

size_t HttpServer::liveConnections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->conns.size();
}

std::string HttpServer::serve(int listenFd) {
  auto& s = *shared_;
  while (!s.stopping.load()) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    // The 1 s timeout makes the loop recheck the stopping flag.
    int n = ::poll(fds, 2, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("poll: ") + ::strerror(errno);
    }
    if (fds[1].revents != 0 || s.stopping.load()) break;
    if (fds[0].revents == 0) continue;
    {
      // A client is waiting. At the cap, make room by closing the longest-idle
      // connection, or wait for one to end.
      std::unique_lock lock(s.mu);
      // The check repeats on each notify or every 100 ms. With no idle connection to close, the
      // loop simply waits for one to end.
      while (s.conns.size() >= s.limits.maxConnections && !s.stopping.load()) {
        std::shared_ptr<Conn> oldest;
        for (const auto& c : s.conns) {
          if (c->phase.load() == Phase::Idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
        }
        // shutdown rather than close: the owning thread's read fails, it leaves its loop and
        // closes the descriptor itself.
        if (oldest) ::shutdown(oldest->fd, SHUT_RDWR);
        s.cv.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    if (s.stopping.load()) break;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Transient errors retry at once. When descriptors or memory run out, the loop pauses 50 ms
      // and tries again.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return std::string("accept: ") + ::strerror(errno);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    {
      std::lock_guard lock(s.mu);
      // Listed before its thread starts, so the cap counts it immediately.
      s.conns.push_back(conn);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, s.limits.threadStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto* start = new ThreadStart{shared_, conn};
    // If the thread cannot start, the descriptor, the start record and the list entry are undone
    // here.
    if (::pthread_create(&tid, &attr, connectionThread, start) != 0) {
      delete start;
      ::close(fd);
      std::lock_guard lock(s.mu);
      s.conns.remove(conn);
    }
    pthread_attr_destroy(&attr);
  }
  return "";
}

void HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *shared_;
  // The deadline is stored before the flag is set, so a thread that sees the flag reads the new
  // deadline.
  s.stopDeadlineNs = deadline.time_since_epoch().count();
  s.stopping = true;
  uint64_t one = 1;
  // Wakes the accept poll and every connection poll that includes the eventfd.
  [[maybe_unused]] auto w = ::write(s.wakeFd, &one, sizeof one);
  std::unique_lock lock(s.mu);
  for (const auto& c : s.conns) {
    // Idle connections are closed at once. Active ones finish their current request and then
    // close.
    if (c->phase.load() == Phase::Idle) ::shutdown(c->fd, SHUT_RDWR);
  }
  s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); });
  // Connections still running after the deadline are forced closed.
  for (const auto& c : s.conns) ::shutdown(c->fd, SHUT_RDWR);
}

int listenTCP4(const std::string& address, std::string& error) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "listen tcp4 " + address + ": invalid address";
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + ::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    error = "listen tcp4 " + address + ": bind: " + ::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace sr
