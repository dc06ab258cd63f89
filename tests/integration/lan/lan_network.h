#pragma once

// A small LAN built by the test inside network namespaces of its own, never
// connected to the host's network:
//
//   client 192.168.77.2 ── veth ── br-lan 192.168.77.1 [router] wan0 198.51.100.1 ── veth ── 198.51.100.20 upstream
//
// The router is the calling thread's namespace (the test process unshares
// one); the client and the upstream host are namespaces held only by a file
// descriptor: no process lives in them and nothing names them, so they vanish
// with their interfaces when the descriptor closes or the test process ends,
// whatever way it ends. Work inside them runs on a short-lived thread that
// enters the namespace; a socket made there stays there.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_core/net.h"

namespace sr::test::lan {

inline constexpr const char* kLanDevice = "br-lan";
inline constexpr const char* kRouterLanAddress = "192.168.77.1";
inline constexpr const char* kClientAddress = "192.168.77.2";
inline constexpr const char* kRouterWanAddress = "198.51.100.1";
inline constexpr const char* kUpstreamAddress = "198.51.100.20";

using fake_core::Fd;

template <typename T>
using Outcome = std::expected<T, std::string>;

// A network namespace held by a descriptor.
class Netns {
 public:
  // A fresh namespace with its loopback up.
  static Outcome<Netns> create();
  // Runs `fn` on a thread inside this namespace.
  Outcome<void> run(const std::function<void()>& fn) const;
  // What `ip link ... netns` takes to name this namespace.
  [[nodiscard]] std::string path() const;

 private:
  explicit Netns(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Runs the system's `ip` with `args` on the calling thread (in its namespace).
Outcome<void> ip(std::vector<std::string> args);

// The client and upstream namespaces wired to the calling thread's namespace,
// which becomes the router (IPv4 forwarding on).
struct LanNetwork {
  Netns client;
  Netns upstream;
  static Outcome<LanNetwork> build();
};

// Answers each TCP connection with the address it sees the peer at and a line
// feed, then echoes what it receives until the peer closes its side.
// Connections are served one at a time.
class TcpWhoServer {
 public:
  ~TcpWhoServer();
  // Listens on address:port inside `ns` (the calling thread's namespace when null).
  static Outcome<std::unique_ptr<TcpWhoServer>> start(const Netns* ns, const std::string& address, uint16_t port);

 private:
  explicit TcpWhoServer(Fd listener);
  void serve();
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers each UDP datagram with the address it sees the sender at, and
// counts the datagrams.
class UdpWhoServer {
 public:
  ~UdpWhoServer();
  static Outcome<std::unique_ptr<UdpWhoServer>> start(const Netns& ns, const std::string& address, uint16_t port);
  [[nodiscard]] int received() const { return received_.load(); }

 private:
  explicit UdpWhoServer(Fd socket);
  void serve();
  Fd socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// What a TcpWhoServer said over one connection from the client.
struct TcpAnswer {
  std::string seenAs;  // the address the server saw the client at
  std::string echoed;  // what came back after the first line
};
// Connects from `client` to address:port, sends `payload`, closes its sending
// side and reads everything the server sends until it closes.
Outcome<TcpAnswer> talk(const Netns& client, const std::string& address, uint16_t port, const std::string& payload);

// The IPv4 address of the A answer to a question for `name` sent from
// `client` to server:53, over UDP or over TCP.
Outcome<std::string> resolveUdp(const Netns& client, const std::string& server, const std::string& name);
Outcome<std::string> resolveTcp(const Netns& client, const std::string& server, const std::string& name);

// A datagram from `client` to address:port on a connected socket: the answer,
// or refused when an ICMP port unreachable came back (ECONNREFUSED).
struct UdpReply {
  bool refused = false;
  std::string answer;
};
Outcome<UdpReply> askUdp(const Netns& client, const std::string& address, uint16_t port, const std::string& payload);

}  // namespace sr::test::lan
