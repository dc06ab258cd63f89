#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fake_core {

// Byte totals since start and the table of open relayed connections, shared
// by the proxy listeners and the controller. Thread-safe.
class Traffic {
 public:
  struct Connection {
    std::string id;
    std::string type;  // "HTTP", "HTTPConnect", "Redir"
    std::string source;
    std::string host;
    std::string destinationPort;
    std::string start;  // RFC 3339 UTC
    std::atomic<uint64_t> upload{0};
    std::atomic<uint64_t> download{0};
  };

  // Adds an open connection; remove it with `close` when the relay ends.
  std::shared_ptr<Connection> open(std::string type, std::string source, std::string host, std::string port);
  void close(const std::shared_ptr<Connection>& conn);
  // Bytes sent to the destination (upload) or back to the client (download).
  void addUpload(Connection& conn, uint64_t n);
  void addDownload(Connection& conn, uint64_t n);

  // The answer of GET /connections.
  [[nodiscard]] nlohmann::ordered_json snapshot() const;

 private:
  std::atomic<uint64_t> upload_{0};
  std::atomic<uint64_t> download_{0};
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;                                     // guarded by mu_
  std::map<std::string, std::shared_ptr<Connection>> open_;  // guarded by mu_
};

}  // namespace fake_core
