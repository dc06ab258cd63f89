#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "net.h"

namespace fake_core {

struct ProxyNode {
  std::string name;
  std::string type;  // as the controller shows it: "Shadowsocks", "Vmess", ...
  bool udp = false;
};

struct ProxyGroup {
  std::string name;
  std::string type;                  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;  // in profile order; never empty
};

// What the stand-in core takes from a profile.
struct CoreProfile {
  int mixedPort = 0;
  int redirPort = 0;
  bool allowLan = false;
  std::string bindAddress = "*";
  std::string mode = "rule";  // lower case
  std::string logLevel = "info";
  bool ipv6 = false;
  HostPort controller;
  std::string secret;
  bool storeSelected = false;
  std::optional<HostPort> dnsListen;  // set when dns.enable is true and dns.listen is given
  std::vector<ProxyNode> proxies;
  std::vector<ProxyGroup> groups;

  // Address for the proxy listeners: any address with allow-lan, else loopback.
  [[nodiscard]] std::string listenHost() const;
};

// Reads and checks the profile at `path` the way the core does before it runs;
// geo files that the rules need are looked for in `dir`. The error is the
// reason the core would print.
[[nodiscard]] std::expected<CoreProfile, std::string> loadProfile(const std::string& path, const std::string& dir);

}  // namespace fake_core
