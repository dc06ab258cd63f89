#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_ca.h"

namespace fake_panel {

// Runs the fake_panel program for a test: writes the scenario, starts the
// program (HTTPS when a CA is given), reads the port it bound and stops it on
// destruction. The program dies with the test process (PR_SET_PDEATHSIG).
class FakePanelProcess {
 public:
  // `dir` holds the scenario and the request log; throws when the program
  // cannot be started or does not report its port.
  FakePanelProcess(const nlohmann::json& scenario, const std::string& dir, const TestCA* tls = nullptr);
  ~FakePanelProcess();
  FakePanelProcess(const FakePanelProcess&) = delete;
  FakePanelProcess& operator=(const FakePanelProcess&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http), without a trailing "/".
  const std::string& base() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }

  // Every logged event so far, in order (one JSON object per line).
  std::vector<nlohmann::json> events() const;
  // Events named `event` ("request", "completed", "aborted", "dropped").
  std::vector<nlohmann::json> events(const std::string& event) const;
  // Waits until an event satisfies `pred`, up to `limit`; the event, or
  // nullopt when none came.
  std::optional<nlohmann::json> waitForEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

  // The fake_panel executable in the build tree (SR_BINARY_DIR).
  static std::string executable();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_;
  std::string logPath_;
};

}  // namespace fake_panel
