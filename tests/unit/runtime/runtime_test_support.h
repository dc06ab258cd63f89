#pragma once

// Pieces shared by the runtime tests: a firewall double that records what the
// runtime asked of it, and a scripted controller on 127.0.0.1 (port 0).

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace sr::test {

class RecordingFirewall final : public RuntimeFirewall {
 public:
  Result<void> apply(bool blockQUIC) override {
    std::lock_guard lock(mu_);
    calls_.push_back(blockQUIC ? "apply quic" : "apply");
    if (!applyError.empty()) return fail(applyError);
    active_ = true;
    return {};
  }
  Result<void> remove() override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove");
    if (!removeError.empty()) return fail(removeError);
    active_ = false;
    return {};
  }
  bool rulesActive() override {
    std::lock_guard lock(mu_);
    return active_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void setActive(bool active) {
    std::lock_guard lock(mu_);
    active_ = active;
  }

  std::string applyError;   // non-empty: apply fails with it
  std::string removeError;  // non-empty: remove fails with it

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool active_ = false;
};

// One request as the controller saw it.
struct SeenRequest {
  std::string method, target, path, body, authorization, contentType;
};

// A scripted controller: each handler answers one method and path; every
// request is recorded with its raw target.
class ControllerStub {
 public:
  ControllerStub() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ControllerStub() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Records a request; handlers call it before they answer.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.path, req.body, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type")});
  }
  void answer(const std::string& method, const std::string& path, int status, const std::string& body) {
    auto handler = [this, status, body](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status;
      res.set_content(body, "application/json");
    };
    if (method == "GET") server_.Get(path, handler);
    if (method == "PUT") server_.Put(path, handler);
    if (method == "PATCH") server_.Patch(path, handler);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace sr::test
