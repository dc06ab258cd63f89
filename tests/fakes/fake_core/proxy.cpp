#include "proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "logging.h"

namespace fake_core {

namespace {

constexpr int kSoOriginalDst = 80;  // SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST
// Cap on the request head that handleMixed reads; a head that reaches it without a blank line gets
// 431.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Passed to serveConnections as the connection limit of each listener.
constexpr int kMaxConnections = 512;
// Limits, in order: the time to receive a whole request head, the time to connect to a
// destination, and how long a relay may pass no bytes before it ends.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::minutes(5);

// Peer address as text, for log lines and the source field of Traffic; "?" when getpeername fails.
std::string peerText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return addressText(addr);
}

// ASCII lower-casing; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A bodiless status answer that announces the close; a failed send is ignored because every caller
// returns right after it.
void reply(int fd, const std::string& status) {
  (void)sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Relays between the client and the destination, counting what passes.
void relayCounted(Traffic& traffic, const std::shared_ptr<Traffic::Connection>& conn, int client, int upstream) {
  // The first callback counts bytes going from client to upstream as upload, the second counts
  // bytes coming back as download.
  relay(
      client, upstream, [&](size_t n) { traffic.addUpload(*conn, n); },
      [&](size_t n) { traffic.addDownload(*conn, n); }, kIdleTimeout);
  traffic.close(conn);
}

// The destination of an absolute URI "http://user@host:port/path?q": host, port and origin-form target.
struct AbsoluteTarget {
  HostPort to;
  std::string path;
};
std::optional<AbsoluteTarget> parseAbsolute(const std::string& uri) {
  if (lower(uri.substr(0, 7)) != "http://") return std::nullopt;
  std::string rest = uri.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string path = end == std::string::npos ? "/" : rest.substr(end);
  if (path[0] != '/') path = "/" + path;
  // Userinfo is dropped by cutting at the last '@'.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  // A colon marks a port only when it comes after any closing bracket, so "[::1]" gets ":80" added
  // while "[::1]:8080" keeps its port.
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  std::optional<HostPort> to = parseHostPort(hasPort ? authority : authority + ":80");
  // An empty host or port 0 is refused, the same as for CONNECT targets.
  if (!to || to->host.empty() || to->port == 0) return std::nullopt;
  return AbsoluteTarget{*to, path};
}

// Reads the request head, then either tunnels a CONNECT or rewrites an absolute-URI request to
// origin form and forwards it. Every error before the relay starts ends the handler, and most of
// them send a status reply first.
void handleMixed(Fd client, Traffic& traffic) {
  std::string buffer;
  // readUntil fails on timeout, on close or at the size limit; only the limit case, told apart by
  // the buffer size, gets an answer.
  if (!readUntil(client.get(), buffer, "\r\n\r\n", kMaxHeadBytes, kHeadTimeout)) {
    if (buffer.size() >= kMaxHeadBytes) reply(client.get(), "431 Request Header Fields Too Large");
    return;
  }
  // Bytes after the blank line arrived together with the head. They belong to the body or the
  // tunnel and must be forwarded, not dropped.
  size_t headEnd = buffer.find("\r\n\r\n") + 4;
  std::string rest = buffer.substr(headEnd);
  std::istringstream head(buffer.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // getline leaves the CR of CRLF in place, so it is stripped by hand.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream requestLine(line);
  std::string method, target, version;
  requestLine >> method >> target >> version;
  // The request line must have three tokens, and the version must start with "HTTP/".
  if (method.empty() || target.empty() || !version.starts_with("HTTP/")) {
    reply(client.get(), "400 Bad Request");
    return;
  }
  std::string source = peerText(client.get());

  if (method == "CONNECT") {
    // A CONNECT target is in authority form, host:port.
    std::optional<HostPort> to = parseHostPort(target);
    if (!to || to->host.empty() || to->port == 0) {
      reply(client.get(), "400 Bad Request");
      return;
    }
    std::string error;
    Fd upstream = connectTcp(to->host, to->port, kDialTimeout, &error);
    if (!upstream.valid()) {
      logLine("warning", "[TCP] dial DIRECT " + source + " --> " + target + " error: " + error);
      reply(client.get(), "502 Bad Gateway");
      return;
    }
    logLine("info", "[TCP] " + source + " --> " + target + " match Match using DIRECT");
    auto conn = traffic.open("HTTPConnect", source, to->host, std::to_string(to->port));
    // The 200 goes out only after the dial has succeeded, so a failed dial can still be answered
    // with 502.
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) {
      traffic.close(conn);
      return;
    }
    // Tunnel bytes the client sent together with the head go upstream first and count as upload.
    if (!rest.empty()) {
      if (!sendAll(upstream.get(), rest)) {
        traffic.close(conn);
        return;
      }
      traffic.addUpload(*conn, rest.size());
    }
    relayCounted(traffic, conn, client.get(), upstream.get());
    return;
  }

  // Every other method must use an absolute http URI; an origin-form target gets 400.
  std::optional<AbsoluteTarget> to = parseAbsolute(target);
  if (!to) {
    reply(client.get(), "400 Bad Request");
    return;
  }
  // The request goes on in origin form, without the proxy's own headers, and
  // the destination closes after its answer.
  std::string rewritten = method + " " + to->path + " " + version + "\r\n";
  bool hasHost = false;
  // Keeps reading header lines from the same stream, past the request line, and stops at the empty
  // line.
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The header name is the text before the first ':', lower-cased for comparison; a line without
    // ':' is taken whole as the name.
    std::string name = lower(line.substr(0, line.find(':')));
    // The proxy's own hop headers and the client's connection options are dropped; Connection is
    // set again below.
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
      continue;
    }
    if (name == "host") hasHost = true;
    rewritten += line + "\r\n";
  }
  // Host is added from the URI only when the client sent none; a Host the client sent is kept as
  // it is.
  if (!hasHost) rewritten += "Host: " + to->to.str() + "\r\n";
  // Forcing Connection: close makes the destination close after one answer, and that close ends
  // the relay.
  rewritten += "Connection: close\r\n\r\n";

  std::string error;
  Fd upstream = connectTcp(to->to.host, to->to.port, kDialTimeout, &error);
  if (!upstream.valid()) {
    logLine("warning", "[TCP] dial DIRECT " + source + " --> " + to->to.str() + " error: " + error);
    reply(client.get(), "502 Bad Gateway");
    return;
  }
  logLine("info", "[TCP] " + source + " --> " + to->to.str() + " match Match using DIRECT");
  auto conn = traffic.open("HTTP", source, to->to.host, std::to_string(to->to.port));
  // The rewritten head and any body bytes already read go out in one send and count as upload.
  std::string first = rewritten + rest;
  if (!sendAll(upstream.get(), first)) {
    traffic.close(conn);
    return;
  }
  traffic.addUpload(*conn, first.size());
  relayCounted(traffic, conn, client.get(), upstream.get());
}

// Compares family, port and address; every family other than AF_INET is read as IPv6.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// Relays a redirected connection to the destination the kernel kept for it. No HTTP is parsed
// here, and every failure returns without writing anything to the client.
void handleRedir(Fd client, Traffic& traffic) {
  std::string source = peerText(client.get());
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &localLen);
  sockaddr_storage original{};
  socklen_t len = sizeof original;
  // The option level follows the family of the socket's local address.
  int level = local.ss_family == AF_INET6 ? SOL_IPV6 : SOL_IP;
  // When the original destination equals the local address, the connection came to the port
  // directly and not through a redirect; relaying it would connect back to this listener.
  if (::getsockopt(client.get(), level, kSoOriginalDst, &original, &len) != 0 || sameAddress(original, local)) {
    logLine("warning", "[Redir] " + source + " was not redirected: no original destination");
    return;
  }
  std::string destination = addressText(original);
  std::string error;
  // Dials the raw sockaddr, so no name lookup takes place.
  Fd upstream = connectTcp(original, len, kDialTimeout, &error);
  if (!upstream.valid()) {
    logLine("warning", "[TCP] dial DIRECT " + source + " --> " + destination + " error: " + error);
    return;
  }
  logLine("info", "[TCP] " + source + " --> " + destination + " match Match using DIRECT");
  // Splits the destination text at its last ':' into the host and port fields of the Traffic
  // entry.
  size_t colon = destination.rfind(':');
  auto conn = traffic.open("Redir", source, destination.substr(0, colon), destination.substr(colon + 1));
  relayCounted(traffic, conn, client.get(), upstream.get());
}

}  // namespace

namespace {

// Binds `at` and starts accepting connections with `handle`. The only error it returns is the bind
// error, prefixed with `label`; nullopt means the port was bound.
std::optional<std::string> startListener(const std::string& label, const HostPort& at, Traffic& traffic,
                                         void (*handle)(Fd, Traffic&)) {
  BindResult bound = listenTcp(at);
  if (!bound.fd.valid()) return label + " " + bound.error;
  // The lambda holds `traffic` by reference, so the Traffic object must outlive the listener.
  serveConnections(std::move(bound.fd), [&traffic, handle](Fd conn) { handle(std::move(conn), traffic); },
                   kMaxConnections);
  logLine("info", label + " listening at: " + at.str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> startMixedProxy(const HostPort& at, Traffic& traffic) {
  return startListener("Mixed(http+socks) proxy", at, traffic, handleMixed);
}

std::optional<std::string> startRedirRelay(const HostPort& at, Traffic& traffic) {
  return startListener("Redirect proxy", at, traffic, handleRedir);
}

}  // namespace fake_core
