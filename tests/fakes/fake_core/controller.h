#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "profile.h"
#include "traffic.h"

namespace fake_core {

// The REST controller on the profile's external-controller address. Requests
// need "Authorization: Bearer <secret>" when the profile has a secret.
// Selections persist in `dataDir` when the profile's store-selected is on.
class Controller {
 public:
  Controller(const CoreProfile& profile, Traffic& traffic, std::string dataDir);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds and serves on a thread of its own; the reason when it cannot bind.
  [[nodiscard]] std::optional<std::string> start();

 private:
  using Json = nlohmann::ordered_json;

  void routes();
  [[nodiscard]] Json proxyEntryLocked(const std::string& name) const;
  [[nodiscard]] Json proxiesLocked() const;
  [[nodiscard]] std::vector<std::string> membersLocked(const std::string& name) const;
  [[nodiscard]] bool knownLocked(const std::string& name) const;
  void loadSelections();
  void saveSelectionsLocked() const;
  void handleProxy(const httplib::Request& req, httplib::Response& res);
  void handleDelay(const std::string& name, const httplib::Request& req, httplib::Response& res);

  const CoreProfile& profile_;
  Traffic& traffic_;
  std::string selectionFile_;  // empty when selections are not stored
  httplib::Server server_;

  mutable std::mutex mu_;
  std::string mode_;                                 // guarded by mu_
  std::map<std::string, std::string> selected_;      // Selector name -> chosen member; guarded by mu_
  std::map<std::string, std::vector<int>> history_;  // name -> recent delays; guarded by mu_
};

// A controller that accepts connections and never answers.
[[nodiscard]] std::optional<std::string> startSilentController(const HostPort& at);

}  // namespace fake_core
