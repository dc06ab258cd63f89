#pragma once

// A release host for geo data tests on 127.0.0.1 (port 0): serves the four
// files under the release paths, each with a scripted answer, and records
// every request. A file may be held back until the test releases it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sr::test {

// How one file is answered.
struct GeoAnswer {
  int status = 200;
  std::string body{};
  bool chunked = false;  // no Content-Length, Transfer-Encoding: chunked
  bool hold = false;     // wait for release() before answering
};

class GeoReleaseServer {
 public:
  static constexpr const char* kPath = "/MetaCubeX/meta-rules-dat/releases/download/latest/";

  GeoReleaseServer() {
    server_.Get(std::string(kPath) + "([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      GeoAnswer answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(name);
        userAgents_.push_back(req.get_header_value("User-Agent"));
        auto it = answers_.find(name);
        if (it == answers_.end()) {
          res.status = 404;
          return;
        }
        answer = it->second;
      }
      if (answer.hold) {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      }
      res.status = answer.status;
      if (answer.chunked) {
        auto body = std::make_shared<std::string>(answer.body);
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(8192, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
      } else if (!answer.body.empty()) {
        res.set_content(answer.body, "application/octet-stream");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GeoReleaseServer() {
    release();
    server_.stop();
    thread_.join();
  }

  // Scheme and host, to stand in for the public release host.
  [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] httplib::Server& server() { return server_; }

  void answer(const std::string& remoteName, GeoAnswer answer) {
    std::lock_guard lock(mu_);
    answers_[remoteName] = std::move(answer);
  }
  // Answers all four files with "new <name>" (the remote names).
  void answerAll(const std::string& prefix = "new ") {
    for (const char* name : {"geoip.dat", "geosite.dat", "geoip.metadb", "GeoLite2-ASN.mmdb"}) {
      answer(name, GeoAnswer{.body = prefix + name});
    }
  }
  // Waits until a held answer is waiting (a bound against hangs, not a timing).
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> userAgents() {
    std::lock_guard lock(mu_);
    return userAgents_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, GeoAnswer> answers_;
  std::vector<std::string> requests_, userAgents_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace sr::test
