#pragma once

// A Clash-format subscription of about `targetBytes`, shaped like a large panel's:
// runtime keys the renderer must drop, an own `dns` block, thousands of proxies in
// flow and block style, groups naming them, and a long `rules` list. Deterministic
// for a given size. Shared by the renderer tests and the benchmark.

#include <cstddef>
#include <string>

namespace sr::testing {

inline std::string generateSubscription(size_t targetBytes) {
  std::string out;
  out.reserve(targetBytes + 4096);
  out +=
      "port: 7890\n"
      "socks-port: 7891\n"
      "mixed-port: 7892\n"
      "allow-lan: false\n"
      "mode: Rule\n"
      "log-level: info\n"
      "external-controller: 0.0.0.0:9090\n"
      "secret: \"panel-secret\"\n"
      "tun:\n"
      "  enable: true\n"
      "  stack: system\n"
      "dns:\n"
      "  enable: false\n"
      "  ipv6: true\n"
      "  listen: 0.0.0.0:53\n"
      "  enhanced-mode: fake-ip\n"
      "  nameserver:\n"
      "    - 223.5.5.5\n"
      "    - 119.29.29.29\n"
      "proxies:\n";
  const size_t proxyBudget = targetBytes * 7 / 10;
  size_t proxies = 0;
  while (out.size() < proxyBudget) {
    std::string n = std::to_string(proxies);
    if (proxies % 3 == 0) {
      out += "  - name: \"节点 " + n + " | 香港\"\n    type: trojan\n    server: hk" + n +
             ".example.net\n    port: 443\n    password: 8f1c2d3e-" + n + "\n    sni: cdn.example.net\n    udp: true\n";
    } else {
      out += "  - {name: \"Node " + n + " JP\", type: ss, server: jp" + n + ".example.net, port: " +
             std::to_string(10000 + proxies % 50000) +
             ", cipher: aes-256-gcm, password: \"p4ssw0rd-" + n + "\", udp: true}\n";
    }
    ++proxies;
  }
  out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
  const size_t groupBudget = targetBytes * 8 / 10;
  for (size_t i = 0; i < proxies && out.size() < groupBudget; ++i) {
    // The names of the proxies above, so that the group is valid for the core too.
    const std::string n = std::to_string(i);
    out += i % 3 == 0 ? "      - \"节点 " + n + " | 香港\"\n" : "      - \"Node " + n + " JP\"\n";
  }
  out += "rules:\n";
  for (size_t i = 0; out.size() < targetBytes; ++i) {
    switch (i % 4) {
      case 0: out += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,Proxy\n"; break;
      case 1: out += "  - IP-CIDR6,2001:db8:" + std::to_string(i % 65536) + "::/48,DIRECT,no-resolve\n"; break;
      case 2: out += "  - 'DOMAIN-KEYWORD,kw" + std::to_string(i) + ",Proxy'\n"; break;
      default: out += "  - \"GEOIP,CN,DIRECT\" # cn\n"; break;
    }
  }
  out += "  - MATCH,Proxy\n";
  return out;
}

}  // namespace sr::testing
