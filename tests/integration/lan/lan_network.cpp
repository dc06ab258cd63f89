#include "lan_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "base/process.h"
#include "unit/firewall/firewall_test_support.h"

namespace sr::test::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds against hangs; none of them is a measurement.
constexpr auto kConnectLimit = 10s;
constexpr auto kExchangeLimit = 15s;
constexpr auto kDatagramWait = 2s;
constexpr int kDatagramAttempts = 5;
constexpr auto kServerPoll = 100ms;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Outcome<sockaddr_in> socketAddress(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return std::unexpected("bad address " + address);
  return addr;
}

std::string addressText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A socket of `type` made inside `ns` (the calling thread's namespace when null).
Outcome<UniqueFd> socketIn(const Netns* ns, int type) {
  int fd = -1;
  int err = 0;
  auto make = [&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    err = errno;
  };
  if (ns == nullptr) {
    make();
  } else if (auto ran = ns->run(make); !ran) {
    return std::unexpected(ran.error());
  }
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(err));
  return UniqueFd(fd);
}

// A socket of `type` in `ns` connected to address:port (TCP within kConnectLimit).
Outcome<UniqueFd> connectFrom(const Netns& ns, int type, const std::string& address, uint16_t port) {
  auto to = socketAddress(address, port);
  if (!to) return std::unexpected(to.error());
  auto sock = socketIn(&ns, type);
  if (!sock) return sock;
  int fd = sock->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) == 0) return sock;
  if (errno != EINPROGRESS) return std::unexpected(errnoText("connect " + address));
  pollfd p{fd, POLLOUT, 0};
  int rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
  if (rc <= 0) return std::unexpected("connect " + address + ": no answer");
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected("connect " + address + ": " + std::strerror(err));
  return sock;
}

Outcome<void> sendAllBy(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(errnoText("send"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) return std::unexpected("send: no progress");
  }
  return {};
}

// Everything the peer sends until it closes, or `wanted` bytes when given.
Outcome<std::string> readBy(int fd, Clock::time_point deadline, size_t wanted = 0) {
  std::string out;
  char buffer[16384];
  for (;;) {
    if (wanted != 0 && out.size() >= wanted) return out;
    ssize_t n = ::recv(fd, buffer, wanted != 0 ? std::min(sizeof buffer, wanted - out.size()) : sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      if (wanted != 0) return std::unexpected("closed after " + std::to_string(out.size()) + " bytes");
      return out;
    }
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(errnoText("recv"));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
      return std::unexpected("no end of the answer (" + std::to_string(out.size()) + " bytes so far)");
    }
  }
}

// A question for the A record of `name`, recursion desired.
std::string dnsQuestion(uint16_t id, const std::string& name) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The address of the single A answer in `reply` to the question with `id`.
Outcome<std::string> dnsAnswerAddress(std::string_view reply, uint16_t id) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(reply[at]); };
  if (reply.size() < 12 + 4) return std::unexpected("short DNS answer");
  if (byte(0) != (id >> 8) || byte(1) != (id & 0xff)) return std::unexpected("DNS answer to another question");
  if ((byte(2) & 0x80) == 0 || (byte(3) & 0x0f) != 0) return std::unexpected("DNS answer with an error code");
  if (byte(6) != 0 || byte(7) != 1) return std::unexpected("DNS answer without exactly one record");
  // The record is the last thing in the answer; its data are the address.
  in_addr addr{};
  std::memcpy(&addr, reply.data() + reply.size() - 4, 4);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return std::string(text);
}

uint16_t nextQuestionId() {
  static std::atomic<uint16_t> id{0x5100};
  return id++;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Outcome<Netns> Netns::create() {
  std::string error;
  int fd = -1;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = errnoText("unshare(CLONE_NEWNET)");
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errnoText("open /proc/thread-self/ns/net");
  }).join();
  if (!error.empty()) return std::unexpected(error);
  Netns ns{UniqueFd(fd)};
  Outcome<void> up;
  if (auto ran = ns.run([&] { up = ip({"link", "set", "lo", "up"}); }); !ran) return std::unexpected(ran.error());
  if (!up) return std::unexpected(up.error());
  return ns;
}

Outcome<void> Netns::run(const std::function<void()>& fn) const {
  std::string error;
  std::thread([&] {
    if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
      error = errnoText("setns");
      return;
    }
    fn();
  }).join();
  if (!error.empty()) return std::unexpected(error);
  return {};
}

std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get()); }

Outcome<void> ip(std::vector<std::string> args) {
  std::string tool = systemTool("ip");
  if (tool.empty()) return std::unexpected("ip is not installed (scripts/setup.sh installs iproute2)");
  args.insert(args.begin(), tool);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  CommandResult result = runCommand(Command{args, std::nullopt, std::chrono::seconds(15), 1 << 16});
  if (!result.ok()) return std::unexpected(line + ": " + result.failureText());
  return {};
}

Outcome<LanNetwork> LanNetwork::build() {
  auto client = Netns::create();
  if (!client) return std::unexpected(client.error());
  auto upstream = Netns::create();
  if (!upstream) return std::unexpected(upstream.error());

  // Commands in order; the first failure ends the build (the namespaces and
  // everything in them go when the descriptors close).
  auto runAll = [](const std::vector<std::vector<std::string>>& commands) -> Outcome<void> {
    for (const auto& args : commands) {
      if (auto done = ip(args); !done) return done;
    }
    return {};
  };
  auto routerSide = runAll({
      {"link", "add", kLanDevice, "type", "bridge", "forward_delay", "0"},
      {"link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", client->path()},
      {"link", "set", "lan0", "master", kLanDevice},
      {"address", "add", std::string(kRouterLanAddress) + "/24", "dev", kLanDevice},
      {"link", "set", "lan0", "up"},
      {"link", "set", kLanDevice, "up"},
      {"link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", upstream->path()},
      {"address", "add", std::string(kRouterWanAddress) + "/24", "dev", "wan0"},
      {"link", "set", "wan0", "up"},
  });
  if (!routerSide) return std::unexpected(routerSide.error());
  {
    std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
    forward << "1\n";
    forward.close();
    if (!forward) return std::unexpected("cannot turn on IPv4 forwarding in the router namespace");
  }

  auto host = [&](const Netns& ns, const char* address, const char* gateway) -> Outcome<void> {
    Outcome<void> done;
    auto ran = ns.run([&] {
      done = runAll({{"address", "add", std::string(address) + "/24", "dev", "eth0"},
                     {"link", "set", "eth0", "up"},
                     {"route", "add", "default", "via", gateway}});
    });
    if (!ran) return ran;
    return done;
  };
  if (auto done = host(*client, kClientAddress, kRouterLanAddress); !done) return std::unexpected(done.error());
  if (auto done = host(*upstream, kUpstreamAddress, kRouterWanAddress); !done) return std::unexpected(done.error());
  return LanNetwork{std::move(*client), std::move(*upstream)};
}

TcpWhoServer::TcpWhoServer(UniqueFd listener) : listener_(std::move(listener)) {
  thread_ = std::thread([this] { serve(); });
}

TcpWhoServer::~TcpWhoServer() {
  stop_ = true;
  thread_.join();
}

Outcome<std::unique_ptr<TcpWhoServer>> TcpWhoServer::start(const Netns* ns, const std::string& address,
                                                           uint16_t port) {
  auto at = socketAddress(address, port);
  if (!at) return std::unexpected(at.error());
  auto sock = socketIn(ns, SOCK_STREAM);
  if (!sock) return std::unexpected(sock.error());
  int one = 1;
  ::setsockopt(sock->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0 || ::listen(sock->get(), 16) != 0) {
    return std::unexpected(errnoText("listen on " + address));
  }
  return std::unique_ptr<TcpWhoServer>(new TcpWhoServer(std::move(*sock)));
}

void TcpWhoServer::serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServerPoll.count())) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd conn(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) continue;
    auto deadline = Clock::now() + kExchangeLimit;
    if (!sendAllBy(conn.get(), addressText(peer) + "\n", deadline)) continue;
    char buffer[16384];
    for (;;) {
      pollfd c{conn.get(), POLLIN, 0};
      if (::poll(&c, 1, millisLeft(deadline)) <= 0) break;
      ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || !sendAllBy(conn.get(), std::string_view(buffer, static_cast<size_t>(n)), deadline)) break;
    }
  }
}

UdpWhoServer::UdpWhoServer(UniqueFd socket) : socket_(std::move(socket)) {
  thread_ = std::thread([this] { serve(); });
}

UdpWhoServer::~UdpWhoServer() {
  stop_ = true;
  thread_.join();
}

Outcome<std::unique_ptr<UdpWhoServer>> UdpWhoServer::start(const Netns& ns, const std::string& address,
                                                           uint16_t port) {
  auto at = socketAddress(address, port);
  if (!at) return std::unexpected(at.error());
  auto sock = socketIn(&ns, SOCK_DGRAM);
  if (!sock) return std::unexpected(sock.error());
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0) {
    return std::unexpected(errnoText("bind " + address));
  }
  return std::unique_ptr<UdpWhoServer>(new UdpWhoServer(std::move(*sock)));
}

void UdpWhoServer::serve() {
  char buffer[2048];
  while (!stop_) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServerPoll.count())) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) continue;
    ++received_;
    std::string seen = addressText(peer);
    ::sendto(socket_.get(), seen.data(), seen.size(), 0, reinterpret_cast<const sockaddr*>(&peer), len);
  }
}

Outcome<TcpAnswer> talk(const Netns& client, const std::string& address, uint16_t port, const std::string& payload) {
  auto conn = connectFrom(client, SOCK_STREAM, address, port);
  if (!conn) return std::unexpected(conn.error());
  auto deadline = Clock::now() + kExchangeLimit;
  if (auto sent = sendAllBy(conn->get(), payload, deadline); !sent) return std::unexpected(sent.error());
  ::shutdown(conn->get(), SHUT_WR);
  auto answer = readBy(conn->get(), deadline);
  if (!answer) return std::unexpected(answer.error());
  size_t newline = answer->find('\n');
  if (newline == std::string::npos) return std::unexpected("no first line in \"" + *answer + "\"");
  return TcpAnswer{answer->substr(0, newline), answer->substr(newline + 1)};
}

Outcome<std::string> resolveUdp(const Netns& client, const std::string& server, const std::string& name) {
  uint16_t id = nextQuestionId();
  auto reply = askUdp(client, server, 53, dnsQuestion(id, name));
  if (!reply) return std::unexpected(reply.error());
  if (reply->refused) return std::unexpected("DNS over UDP to " + server + ": refused");
  return dnsAnswerAddress(reply->answer, id);
}

Outcome<std::string> resolveTcp(const Netns& client, const std::string& server, const std::string& name) {
  auto conn = connectFrom(client, SOCK_STREAM, server, 53);
  if (!conn) return std::unexpected(conn.error());
  uint16_t id = nextQuestionId();
  std::string question = dnsQuestion(id, name);
  std::string framed{static_cast<char>(question.size() >> 8), static_cast<char>(question.size() & 0xff)};
  auto deadline = Clock::now() + kExchangeLimit;
  if (auto sent = sendAllBy(conn->get(), framed + question, deadline); !sent) return std::unexpected(sent.error());
  auto prefix = readBy(conn->get(), deadline, 2);
  if (!prefix) return std::unexpected("DNS over TCP to " + server + ": " + prefix.error());
  size_t len = (static_cast<uint8_t>((*prefix)[0]) << 8) | static_cast<uint8_t>((*prefix)[1]);
  if (len == 0) return std::unexpected("DNS over TCP to " + server + ": empty answer");
  auto reply = readBy(conn->get(), deadline, len);
  if (!reply) return std::unexpected("DNS over TCP to " + server + ": " + reply.error());
  return dnsAnswerAddress(*reply, id);
}

Outcome<UdpReply> askUdp(const Netns& client, const std::string& address, uint16_t port, const std::string& payload) {
  auto sock = connectFrom(client, SOCK_DGRAM, address, port);
  if (!sock) return std::unexpected(sock.error());
  // A datagram may be lost while the neighbours are still being resolved: a
  // few attempts, each waiting a bounded while.
  for (int attempt = 0; attempt < kDatagramAttempts; ++attempt) {
    if (::send(sock->get(), payload.data(), payload.size(), 0) < 0) {
      if (errno == ECONNREFUSED) return UdpReply{.refused = true, .answer = {}};
      return std::unexpected(errnoText("send to " + address));
    }
    pollfd p{sock->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDatagramWait).count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(sock->get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) return UdpReply{.refused = false, .answer = std::string(buffer, static_cast<size_t>(n))};
    if (errno == ECONNREFUSED) return UdpReply{.refused = true, .answer = {}};
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(errnoText("recv from " + address));
  }
  return std::unexpected("no answer from " + address + ":" + std::to_string(port));
}

}  // namespace sr::test::lan
