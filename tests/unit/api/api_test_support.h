#pragma once

// An in-process API for the account and synchronisation tests: a router root
// with the stand-in core as the core executable, the real AppState and
// MihomoRuntime (firewall recorded), the ApiServer driven through its handler,
// and a scripted token panel on 127.0.0.1 (port 0) whose answers a test can
// hold back or make fail.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/log.h"
#include "integration/runtime/runtime_fixture.h"

namespace sr::test {

// A tessra panel with two accounts and a subscription per account.
class ScriptedPanel {
 public:
  ScriptedPanel() {
    server_.Post("/api/v1/passport/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      for (const auto& [email, password, token] : accounts_) {
        if (body.value("email", "") == email && body.value("password", "") == password) {
          res.set_content(Json{{"data", {{"token", token}, {"auth_data", "Bearer " + token}}}}.dump(),
                          "application/json");
          return;
        }
      }
      res.status = 400;
      res.set_content(R"({"message":"邮箱或密码错误"})", "application/json");
    });
    server_.Get("/api/v1/user/getSubscribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++infoRequests_;
      if (!infoStatuses.empty()) {
        res.status = infoStatuses.front();
        infoStatuses.pop_front();
        res.set_content(R"({"message":"busy"})", "application/json");
        return;
      }
      std::string auth = req.get_header_value("Authorization");
      std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : auth;
      Json data = {{"subscribe_url", baseURL() + "/sub/" + token},
                   {"plan", {{"name", "Pro " + token}}},
                   {"expired_at", expiredAt},
                   {"transfer_enable", 100},
                   {"u", 1},
                   {"d", 2}};
      res.set_content(Json{{"data", data}}.dump(), "application/json");
    });
    server_.Get(R"(/sub/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++downloads_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !holdDownloads_; });
      res.set_content(kSubscription, "text/yaml");
      (void)req;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedPanel() {
    release();
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Subscription downloads wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    holdDownloads_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holdDownloads_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` subscription downloads have arrived.
  bool waitDownloads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return downloads_ >= n; });
  }
  int infoRequests() {
    std::lock_guard lock(mu_);
    return infoRequests_;
  }
  void failInfo(std::initializer_list<int> statuses) {
    std::lock_guard lock(mu_);
    infoStatuses.assign(statuses);
  }

  int64_t expiredAt = 0;

 private:
  std::vector<std::tuple<std::string, std::string, std::string>> accounts_ = {
      {"a@example.com", "pw-a", "tok-a"}, {"b@example.com", "pw-b", "tok-b"}};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdDownloads_ = false;
  int downloads_ = 0;
  int infoRequests_ = 0;
  std::deque<int> infoStatuses;
};

// Log lines of the daemon, kept for the test.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> matching(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ApiFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  // `config` is merged over a configuration pointing at the scripted panel.
  void startApi(const Json& config = Json::object()) {
    Json cfg = {{"panel_url", panel_.baseURL()}, {"panel_type", "tessra"}, {"auto_apply_profile", false}};
    for (const auto& [k, v] : config.items()) cfg[k] = v;
    writeText(layout().configFile, cfg.dump());
    app_ = AppState::create(layout());
    runtime_ = newMihomoRuntime(layout(), app_->config(), firewall_);
    api_ = std::make_shared<ApiServer>(app_, runtime_);
  }
  void TearDown() override {
    panel_.release();
    if (runtime_) (void)runtime_->stop();
  }

  [[nodiscard]] const Layout& layout() const { return root_.layout(); }

  // One request through the API's handler: the parsed envelope.
  Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    HttpResponse res = api_->handle(req);
    status_ = res.status;
    return Json::parse(res.body);
  }
  Json login(const std::string& email, const std::string& password) {
    return call("POST", "/api/login", Json{{"email", email}, {"password", password}}.dump());
  }
  State stored() const { return app_->stateSnapshot(); }
  // The task has ended: the flag is down and either the profile is ready or
  // the final failure line is logged (between attempts the flag is down too).
  bool syncEnded() {
    return eventually(
        [&] {
          State s = stored();
          if (s.SubscriptionSyncing) return false;
          if (s.ProfileReady) return true;
          for (const auto& line : log_.matching("订阅同步失败（第 ")) {
            if (line.find("准备重试") == std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }

  RouterRoot root_;
  ScriptedPanel panel_;
  LogCapture log_;
  std::shared_ptr<RecordingFirewall> firewall_ = std::make_shared<RecordingFirewall>();
  std::shared_ptr<AppState> app_;
  std::shared_ptr<MihomoRuntime> runtime_;
  std::shared_ptr<ApiServer> api_;
  ScopedEnv env_;
  int status_ = 0;
};

}  // namespace sr::test
