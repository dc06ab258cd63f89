/*
 * Builds replies to DNS queries that answer every A question with one fixed IPv4 address, and
 * serves them over UDP and TCP. answerQuery checks the header and a single uncompressed question,
 * then echoes that question with a record or an error code. startDnsServer binds both sockets
 * before serving, then runs a detached UDP loop and a TCP handler that frames each message with a
 * two-byte length; both call answerQuery.
 */
#include "dns.h"

#include <sys/socket.h>

#include <thread>

#include "logging.h"

namespace fake_core {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

// Big-endian; the caller must ensure that at + 1 is in range.
uint16_t read16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Header of an answer to `query`: same id, QR set, RD copied, RA set.
std::string header(std::string_view query, uint8_t rcode, uint16_t questions, uint16_t answers) {
  std::string out;
  out.append(query.substr(0, 2));
  // The mask keeps the query's opcode bits and RD, and clears AA and TC; QR is then set.
  uint8_t flags1 = static_cast<uint8_t>(0x80 | (static_cast<uint8_t>(query[2]) & 0x79));  // QR, opcode, RD
  // The third header byte is RA plus the four-bit rcode, with the remaining bits left zero.
  uint8_t flags2 = static_cast<uint8_t>(0x80 | (rcode & 0x0f));                             // RA, rcode
  out.push_back(static_cast<char>(flags1));
  out.push_back(static_cast<char>(flags2));
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace

std::optional<std::string> answerQuery(std::string_view query, const std::array<uint8_t, 4>& address) {
  if (query.size() < kHeaderBytes) return std::nullopt;
  // Messages with QR set are dropped, so two servers cannot answer each other endlessly.
  if (static_cast<uint8_t>(query[2]) & 0x80) return std::nullopt;  // a response, not a query
  uint8_t opcode = (static_cast<uint8_t>(query[2]) >> 3) & 0x0f;
  // Rcode 4 is NOTIMP; rcode 1 below is FORMERR. Neither echoes the question.
  if (opcode != 0) return header(query, 4, 0, 0);
  // Exactly one question is accepted.
  if (read16(query, 4) != 1) return header(query, 1, 0, 0);

  // The question name: labels of at most 63 bytes, 255 in all, no compression.
  size_t at = kHeaderBytes;
  size_t nameBytes = 0;
  for (;;) {
    if (at >= query.size()) return header(query, 1, 0, 0);
    uint8_t len = static_cast<uint8_t>(query[at]);
    if (len == 0) {
      ++at;
      break;
    }
    // Lengths over 63 include compression pointers (0xC0 and up), so compressed names are refused.
    if (len > 63) return header(query, 1, 0, 0);
    nameBytes += len + 1u;
    at += len + 1u;
    if (nameBytes > 255) return header(query, 1, 0, 0);
  }
  // QTYPE and QCLASS need four more bytes after the name.
  if (at + 4 > query.size()) return header(query, 1, 0, 0);
  uint16_t qtype = read16(query, at);
  uint16_t qclass = read16(query, at + 2);
  // The question, from the name through its class, is echoed unchanged after the header.
  std::string_view question = query.substr(kHeaderBytes, at + 4 - kHeaderBytes);

  bool answer = qtype == kTypeA && qclass == kClassIN;
  std::string out = header(query, 0, 1, answer ? 1 : 0);
  out.append(question);
  if (answer) {
    // A compression pointer to offset 12, where the echoed name begins.
    put16(out, 0xc000 | kHeaderBytes);  // the name of the question
    put16(out, kTypeA);
    put16(out, kClassIN);
    // The 32-bit TTL is written as two halves, 0 and 60, giving 60 seconds.
    put16(out, 0);
    put16(out, 60);  // TTL
    // RDLENGTH 4, for the four address bytes that follow.
    put16(out, 4);
    for (uint8_t b : address) out.push_back(static_cast<char>(b));
  }
  return out;
}

std::optional<std::string> startDnsServer(const HostPort& at, const std::array<uint8_t, 4>& address) {
  BindResult udp = bindUdp(at);
  if (!udp.fd.valid()) return "DNS server(UDP) " + udp.error;
  BindResult tcp = listenTcp(at);
  if (!tcp.fd.valid()) return "DNS server(TCP) " + tcp.error;

  std::thread([fd = std::move(udp.fd), address]() {
    char buffer[4096];
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any receive error other than EINTR ends the UDP thread.
        return;
      }
      auto reply = answerQuery(std::string_view(buffer, static_cast<size_t>(n)), address);
      // Dropped messages get no reply, and the result of sendto is ignored.
      if (reply) ::sendto(fd.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();

  serveConnections(
      std::move(tcp.fd),
      [address](Fd conn) {
        std::string prefix;
        std::string query;
        // Each connection carries any number of framed queries, with 10 s allowed per read. A zero
        // length, a short read, a dropped message or a failed send closes it.
        while (readExact(conn.get(), 2, prefix, std::chrono::seconds(10))) {
          size_t len = read16(prefix, 0);
          if (len == 0 || !readExact(conn.get(), len, query, std::chrono::seconds(10))) return;
          auto reply = answerQuery(query, address);
          if (!reply) return;
          std::string framed;
          put16(framed, static_cast<uint16_t>(reply->size()));
          framed += *reply;
          if (!sendAll(conn.get(), framed)) return;
        }
      },
      64);
  logLine("info", "DNS server(UDP) listening at: " + at.str());
  logLine("info", "DNS server(TCP) listening at: " + at.str());
  return std::nullopt;
}

}  // namespace fake_core
