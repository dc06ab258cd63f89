/*
 * Builds and drives a small test network of Linux network namespaces, and the client and server
 * programs used across it. Netns holds a namespace only by its descriptor and runs work on a
 * short-lived thread that enters it with setns; a socket made on that thread stays in that
 * namespace and is then used from the calling thread. LanNetwork::build wires the client and
 * upstream namespaces to the calling thread's namespace with veth pairs and a bridge, using the ip
 * tool. The two who-servers answer on background threads that poll a stop flag. DNS questions are
 * built, and answers checked, by hand.
 */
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
// askUdp sends up to kDatagramAttempts datagrams and waits this long after each, so it gives up
// after about 5 × 2 s = 10 s.
constexpr auto kDatagramWait = 2s;
constexpr int kDatagramAttempts = 5;
// The server threads wake at this interval to check stop_, so an idle server's destructor waits at
// most about this long.
constexpr auto kServerPoll = 100ms;

// Call it right after the failing call, before anything else can change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The address part of "1.2.3.4:80".
std::string hostOf(const sockaddr_storage& addr) {
  std::string text = fake_core::addressText(addr);
  return text.substr(0, text.rfind(':'));
}

// Clamped at 0 because poll treats a negative timeout as waiting forever; a passed deadline gives
// an immediate timeout instead.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Runs `fn` inside `ns`, or on the calling thread when `ns` is null.
Outcome<void> inside(const Netns* ns, const std::function<void()>& fn) {
  // The result reports only whether the namespace could be entered; fn returns its own results
  // through its captures.
  if (ns != nullptr) return ns->run(fn);
  fn();
  return {};
}

// A TCP connection from `ns` to address:port.
Outcome<Fd> connectFrom(const Netns& ns, const std::string& address, uint16_t port) {
  Fd conn;
  std::string error;
  // connectTcp runs on the namespace thread, and the descriptor it returns stays in the client
  // namespace. Two failures are kept apart: not entering the namespace, and not connecting.
  if (auto ran = ns.run([&] { conn = fake_core::connectTcp(address, port, kConnectLimit, &error); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!conn.valid()) return std::unexpected(error);
  return conn;
}

// Everything the peer sends until it closes.
Outcome<std::string> readToEnd(int fd, Clock::time_point deadline) {
  std::string out;
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll failure ends the read, and the error names how many bytes had already
    // arrived.
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
      return std::unexpected("no end of the answer (" + std::to_string(out.size()) + " bytes so far)");
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoText("recv"));
    // The peer closing its side is the only successful way out.
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A question for the A record of `name`, recursion desired.
std::string dnsQuestion(uint16_t id, const std::string& name) {
  std::string q;
  // The ID goes first, high byte first. The ten bytes after it complete the 12-byte header: flags
  // with recursion desired, one question, and no other records.
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  // Each label is written as its length and then its text, e.g. "a.b" gives 1,'a',1,'b'. Using <=
  // stops the loop once start passes the end.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // A zero root label ends the name, then type A and class IN, each two bytes.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The address of the single A answer in `reply` to the question with `id`.
Outcome<std::string> dnsAnswerAddress(std::string_view reply, uint16_t id) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(reply[at]); };
  // 12 bytes of header plus at least the 4-byte address.
  if (reply.size() < 12 + 4) return std::unexpected("short DNS answer");
  if (byte(0) != (id >> 8) || byte(1) != (id & 0xff)) return std::unexpected("DNS answer to another question");
  // The high bit of byte 2 marks a response, and the low four bits of byte 3 are the response
  // code.
  if ((byte(2) & 0x80) == 0 || (byte(3) & 0x0f) != 0) return std::unexpected("DNS answer with an error code");
  // Bytes 6 and 7 hold the answer count, which must be exactly 1.
  if (byte(6) != 0 || byte(7) != 1) return std::unexpected("DNS answer without exactly one record");
  // The record is the last thing in the answer; its data are the address.
  in_addr addr{};
  // The last four bytes are taken as the address; this holds only while the single A record ends
  // the message.
  std::memcpy(&addr, reply.data() + reply.size() - 4, 4);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return std::string(text);
}

uint16_t nextQuestionId() {
  // Shared by all threads and wrapping at 65535, it gives each question a new ID, so an answer
  // left over from an earlier question fails the ID check.
  static std::atomic<uint16_t> id{0x5100};
  return id++;
}

}  // namespace

Outcome<Netns> Netns::create() {
  std::string error;
  int fd = -1;
  // unshare runs on a throwaway thread so the calling thread keeps its own namespace. Opening
  // /proc/thread-self/ns/net while that thread is inside keeps the namespace alive after the
  // thread exits. The join comes before error and fd are read.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = errnoText("unshare(CLONE_NEWNET)");
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errnoText("open /proc/thread-self/ns/net");
  }).join();
  if (!error.empty()) return std::unexpected(error);
  // From here ns owns the descriptor, so an early return below closes it and the namespace goes
  // with it.
  Netns ns{Fd(fd)};
  Outcome<void> up;
  if (auto ran = ns.run([&] { up = ip({"link", "set", "lo", "up"}); }); !ran) return std::unexpected(ran.error());
  if (!up) return std::unexpected(up.error());
  return ns;
}

Outcome<void> Netns::run(const std::function<void()>& fn) const {
  std::string error;
  // setns affects only the thread that calls it, hence a new thread for each call. The join keeps
  // fn and the captures by reference valid until fn returns.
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

// While the descriptor is open, this /proc path names the namespace without any process living in
// it.
std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get()); }

Outcome<void> ip(std::vector<std::string> args) {
  std::string tool = systemTool("ip");
  if (tool.empty()) return std::unexpected("ip is not installed (scripts/setup.sh installs iproute2)");
  // The resolved tool path becomes argv[0]; line is the same command as text, for the error
  // message.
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
  // The router addresses sit on the bridge, not on lan0. forward_delay 0 lets the bridge port
  // forward without waiting. Both veth peers are named eth0, but each lands in a different
  // namespace.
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
    // The sysctl applies to the namespace of the thread writing it, which is the router. The
    // stream is checked after close so that a write failing on flush is caught.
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
    // ran fails only when setns failed; done carries the first failing ip command.
    if (!ran) return ran;
    return done;
  };
  if (auto done = host(*client, kClientAddress, kRouterLanAddress); !done) return std::unexpected(done.error());
  if (auto done = host(*upstream, kUpstreamAddress, kRouterWanAddress); !done) return std::unexpected(done.error());
  return LanNetwork{std::move(*client), std::move(*upstream)};
}

TcpWhoServer::TcpWhoServer(Fd listener) : listener_(std::move(listener)) {
  // The thread starts after listener_ is set, so serve never sees an empty descriptor.
  thread_ = std::thread([this] { serve(); });
}

TcpWhoServer::~TcpWhoServer() {
  // serve sees the flag within kServerPoll, or after the connection it is serving ends, which
  // takes at most kExchangeLimit.
  stop_ = true;
  thread_.join();
}

Outcome<std::unique_ptr<TcpWhoServer>> TcpWhoServer::start(const Netns* ns, const std::string& address,
                                                           uint16_t port) {
  fake_core::BindResult bound;
  if (auto ran = inside(ns, [&] { bound = fake_core::listenTcp({address, port}); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!bound.fd.valid()) return std::unexpected(bound.error);
  return std::unique_ptr<TcpWhoServer>(new TcpWhoServer(std::move(bound.fd)));
}

void TcpWhoServer::serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // A timeout or poll error only loops back to check stop_.
    if (::poll(&p, 1, static_cast<int>(kServerPoll.count())) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    // A connection whose accept or greeting fails is dropped and closed when conn goes out of
    // scope.
    if (!conn.valid() || !fake_core::sendAll(conn.get(), hostOf(peer) + "\n")) continue;
    auto deadline = Clock::now() + kExchangeLimit;
    char buffer[16384];
    for (;;) {
      pollfd c{conn.get(), POLLIN, 0};
      if (::poll(&c, 1, millisLeft(deadline)) <= 0) break;
      ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 means the peer shut down its sending side. Breaking then closes conn, which is the
      // end that readToEnd waits for.
      if (n <= 0 || !fake_core::sendAll(conn.get(), std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
  }
}

UdpWhoServer::UdpWhoServer(Fd socket) : socket_(std::move(socket)) {
  thread_ = std::thread([this] { serve(); });
}

UdpWhoServer::~UdpWhoServer() {
  stop_ = true;
  thread_.join();
}

Outcome<std::unique_ptr<UdpWhoServer>> UdpWhoServer::start(const Netns& ns, const std::string& address,
                                                           uint16_t port) {
  fake_core::BindResult bound;
  if (auto ran = ns.run([&] { bound = fake_core::bindUdp({address, port}); }); !ran) return std::unexpected(ran.error());
  if (!bound.fd.valid()) return std::unexpected(bound.error);
  return std::unique_ptr<UdpWhoServer>(new UdpWhoServer(std::move(bound.fd)));
}

void UdpWhoServer::serve() {
  char buffer[2048];
  while (!stop_) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServerPoll.count())) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Datagrams longer than the buffer are cut to 2048 bytes.
    ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) continue;
    // Counted before the reply, whether or not sendto then succeeds.
    ++received_;
    std::string seen = hostOf(peer);
    ::sendto(socket_.get(), seen.data(), seen.size(), 0, reinterpret_cast<const sockaddr*>(&peer), len);
  }
}

Outcome<TcpAnswer> talk(const Netns& client, const std::string& address, uint16_t port, const std::string& payload) {
  auto conn = connectFrom(client, address, port);
  if (!conn) return std::unexpected(conn.error());
  if (!fake_core::sendAll(conn->get(), payload)) return std::unexpected(errnoText("send to " + address));
  ::shutdown(conn->get(), SHUT_WR);
  auto answer = readToEnd(conn->get(), Clock::now() + kExchangeLimit);
  if (!answer) return std::unexpected(answer.error());
  size_t newline = answer->find('\n');
  if (newline == std::string::npos) return std::unexpected("no first line in \"" + *answer + "\"");
  return TcpAnswer{answer->substr(0, newline), answer->substr(newline + 1)};
}

Outcome<std::string> resolveUdp(const Netns& client, const std::string& server, const std::string& name) {
  uint16_t id = nextQuestionId();
  auto reply = askUdp(client, server, 53, dnsQuestion(id, name));
  if (!reply) return std::unexpected(reply.error());
  // An ICMP port unreachable is an error here, not an empty answer.
  if (reply->refused) return std::unexpected("DNS over UDP to " + server + ": refused");
  return dnsAnswerAddress(reply->answer, id);
}

Outcome<std::string> resolveTcp(const Netns& client, const std::string& server, const std::string& name) {
  auto conn = connectFrom(client, server, 53);
  if (!conn) return std::unexpected(conn.error());
  uint16_t id = nextQuestionId();
  std::string question = dnsQuestion(id, name);
  // DNS over TCP puts a two-byte big-endian length in front: the 35-byte question for
  // "lan-check.example" (12 + 10 + 8 + 5) gets 0x00 0x23.
  std::string framed{static_cast<char>(question.size() >> 8), static_cast<char>(question.size() & 0xff)};
  if (!fake_core::sendAll(conn->get(), framed + question)) return std::unexpected(errnoText("send to " + server));
  std::string prefix, reply;
  if (!fake_core::readExact(conn->get(), 2, prefix, kExchangeLimit)) {
    return std::unexpected("DNS over TCP to " + server + ": no answer");
  }
  // A zero length is rejected with the incomplete-answer error.
  size_t len = (static_cast<uint8_t>(prefix[0]) << 8) | static_cast<uint8_t>(prefix[1]);
  if (len == 0 || !fake_core::readExact(conn->get(), len, reply, kExchangeLimit)) {
    return std::unexpected("DNS over TCP to " + server + ": incomplete answer");
  }
  return dnsAnswerAddress(reply, id);
}

Outcome<UdpReply> askUdp(const Netns& client, const std::string& address, uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return std::unexpected("bad address " + address);
  Fd sock;
  // Only the socket is made inside the client namespace; connect, send and recv then run on the
  // calling thread.
  if (auto ran = client.run([&] { sock = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!sock.valid()) return std::unexpected(errnoText("socket"));
  // Connecting the UDP socket fixes its peer, so an ICMP port unreachable shows up as ECONNREFUSED
  // on a later send or recv.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::unexpected(errnoText("connect to " + address));
  }
  // A datagram may be lost while the neighbours are still being resolved: a
  // few attempts, each waiting a bounded while.
  for (int attempt = 0; attempt < kDatagramAttempts; ++attempt) {
    if (::send(sock.get(), payload.data(), payload.size(), 0) < 0) {
      // The refusal reported on send is the ICMP error caused by the previous attempt.
      if (errno == ECONNREFUSED) return UdpReply{.refused = true, .answer = {}};
      return std::unexpected(errnoText("send to " + address));
    }
    pollfd p{sock.get(), POLLIN, 0};
    // After a timeout the next attempt sends the datagram again.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDatagramWait).count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) return UdpReply{.refused = false, .answer = std::string(buffer, static_cast<size_t>(n))};
    if (errno == ECONNREFUSED) return UdpReply{.refused = true, .answer = {}};
    // EAGAIN and EINTR fall through to another attempt.
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(errnoText("recv from " + address));
  }
  return std::unexpected("no answer from " + address + ":" + std::to_string(port));
}

}  // namespace sr::test::lan
