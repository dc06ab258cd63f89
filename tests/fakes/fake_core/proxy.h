#pragma once

#include <optional>
#include <string>

#include "net.h"
#include "traffic.h"

namespace fake_core {

// The HTTP proxy of the mixed port: CONNECT tunnels and absolute-URI requests
// of any method, each sent straight to its destination. Fails with the reason
// when the port cannot be bound.
[[nodiscard]] std::optional<std::string> startMixedProxy(const HostPort& at, Traffic& traffic);

// The transparent relay of the redir port: each connection that a firewall
// REDIRECT rule sent here is relayed to its original destination, read back
// with SO_ORIGINAL_DST. A connection that was not redirected is closed.
[[nodiscard]] std::optional<std::string> startRedirRelay(const HostPort& at, Traffic& traffic);

}  // namespace fake_core
