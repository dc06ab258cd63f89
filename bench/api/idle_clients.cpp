// Crowds the management API with connections that do nothing useful and
// measures how fresh requests fare meanwhile.
//
//   api_idle_clients PORT DAEMON_PID IDLE SILENT SLOW SECONDS
//
// IDLE connections each make one request and then stay open (keep-alive idle);
// SILENT connections connect and never send a byte; SLOW connections send a
// request's header one byte every 500 ms. For SECONDS a fresh connection asks
// GET /api/state every 200 ms. Printed (key value lines): fresh requests made,
// failed, their median and maximum time, the daemon's peak thread count and
// peak RssAnon, and how many crowd connections the daemon closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until the end of one response with a Content-Length body.
bool readResponse(int fd, Clock::time_point deadline) {
  std::string buf;
  char tmp[8192];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) continue;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = buf.find("Content-Length: ");
    if (cl == std::string::npos) return buf.starts_with("HTTP/1.1 200");
    size_t len = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    if (buf.size() >= end + 4 + len) return buf.starts_with("HTTP/1.1 200");
  }
  return false;
}

long statusField(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// True when the peer closed (or reset) the connection.
bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT DAEMON_PID IDLE SILENT SLOW SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  const int idle = std::atoi(argv[3]), silent = std::atoi(argv[4]), slow = std::atoi(argv[5]);
  const int seconds = std::atoi(argv[6]);
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::vector<int> crowd;
  int idleReady = 0;
  for (int i = 0; i < idle; ++i) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    if (sendAll(fd, request) && readResponse(fd, Clock::now() + std::chrono::seconds(10))) ++idleReady;
    crowd.push_back(fd);
  }
  for (int i = 0; i < silent; ++i) {
    if (int fd = connectTo(port); fd >= 0) crowd.push_back(fd);
  }
  std::vector<int> slowFds;
  std::vector<size_t> slowSent;
  for (int i = 0; i < slow; ++i) {
    if (int fd = connectTo(port); fd >= 0) {
      slowFds.push_back(fd);
      slowSent.push_back(0);
    }
  }

  std::vector<double> times;
  int failed = 0;
  long peakThreads = 0, peakAnon = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto nextByte = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= nextByte) {
      for (size_t i = 0; i < slowFds.size(); ++i) {
        if (slowFds[i] < 0) continue;
        size_t at = slowSent[i] % (request.size() - 2);  // never the final empty line
        if (::send(slowFds[i], request.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ::close(slowFds[i]);
          slowFds[i] = -1;  // cut by the server, as it should be
          continue;
        }
        ++slowSent[i];
      }
      nextByte = Clock::now() + std::chrono::milliseconds(500);
    }
    auto start = Clock::now();
    int fd = connectTo(port);
    bool ok = fd >= 0 && sendAll(fd, request) && readResponse(fd, start + std::chrono::seconds(10));
    if (fd >= 0) ::close(fd);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) ++failed;
    peakThreads = std::max(peakThreads, statusField(pid, "Threads"));
    peakAnon = std::max(peakAnon, statusField(pid, "RssAnon"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int closedByServer = 0;
  for (int fd : crowd) closedByServer += peerClosed(fd) ? 1 : 0;
  int slowCut = static_cast<int>(std::count(slowFds.begin(), slowFds.end(), -1));
  std::sort(times.begin(), times.end());
  std::printf("idle_ready %d\n", idleReady);
  std::printf("crowd_closed_by_daemon %d of %zu\n", closedByServer, crowd.size());
  std::printf("slow_cut %d of %d\n", slowCut, slow);
  std::printf("fresh_requests %zu\nfresh_failed %d\n", times.size(), failed);
  std::printf("fresh_p50_ms %.1f\nfresh_max_ms %.1f\n", times.empty() ? 0 : times[times.size() / 2],
              times.empty() ? 0 : times.back());
  std::printf("peak_threads %ld\npeak_rss_anon_kib %ld\n", peakThreads, peakAnon);
  for (int fd : crowd) ::close(fd);
  for (int fd : slowFds) if (fd >= 0) ::close(fd);
  return failed == 0 ? 0 : 1;
}
