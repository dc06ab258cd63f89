/*
 * Keeps the table of open relayed connections and the running byte totals of the fake core, and
 * renders both as the answer to GET /connections. open gives each entry a start time and a unique
 * id under the mutex and inserts it; close removes it by id. addUpload and addDownload bump
 * atomics on the connection and on the totals without taking the lock. snapshot lists the entries
 * under the lock and reads the totals after releasing it.
 */
#include "traffic.h"

#include <ctime>

namespace fake_core {

namespace {

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ", in whole seconds.
std::string nowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// The fields are filled before locking, because only the id counter and the map need mu_. Ids run
// "conn-1", "conn-2", … and are never reused.
std::shared_ptr<Traffic::Connection> Traffic::open(std::string type, std::string source, std::string host,
                                                   std::string port) {
  auto conn = std::make_shared<Connection>();
  conn->type = std::move(type);
  conn->source = std::move(source);
  conn->host = std::move(host);
  conn->destinationPort = std::move(port);
  conn->start = nowRfc3339();
  std::lock_guard lock(mu_);
  conn->id = "conn-" + std::to_string(nextId_++);
  open_[conn->id] = conn;
  return conn;
}

// Erasing an id that is already gone does nothing, so closing twice is harmless; the caller's
// shared_ptr keeps the Connection alive after removal.
void Traffic::close(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  open_.erase(conn->id);
}

// Only atomics change, so no lock is taken; bytes counted after close still reach the totals.
void Traffic::addUpload(Connection& conn, uint64_t n) {
  conn.upload += n;
  upload_ += n;
}

void Traffic::addDownload(Connection& conn, uint64_t n) {
  conn.download += n;
  download_ += n;
}

// Entries come in map order by id string, so "conn-10" sorts before "conn-2". Every entry reports
// tcp, chain DIRECT and rule Match.
nlohmann::ordered_json Traffic::snapshot() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : open_) {
      list.push_back({{"id", id},
                      {"metadata",
                       {{"network", "tcp"},
                        {"type", c->type},
                        {"sourceIP", c->source},
                        {"host", c->host},
                        {"destinationPort", c->destinationPort}}},
                      {"upload", c->upload.load()},
                      {"download", c->download.load()},
                      {"start", c->start},
                      {"chains", {"DIRECT"}},
                      {"rule", "Match"}});
    }
  }
  // The totals are read after the lock is released, so they may include bytes counted after the
  // list was taken; memory is always 0.
  return {{"downloadTotal", download_.load()},
          {"uploadTotal", upload_.load()},
          {"connections", std::move(list)},
          {"memory", 0}};
}

}  // namespace fake_core
