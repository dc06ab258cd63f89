// The geo data endpoints through the real daemon binary, with a release host
// of the test standing in for the public one (SORVANTIX_ROUTER_GEO_BASE_URL).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "../../unit/geodata/geo_test_server.h"
#include "support/daemon_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace sr::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Every installed copy holds "installed <name>", so a test can tell a file left untouched from one
// replaced by a download; the failed job below relies on GeoIP.dat still reading "installed
// GeoIP.dat".
const std::vector<std::string> kInstalledNames = {"GeoIP.dat", "GeoSite.dat", "geoip.metadb", "ASN.mmdb"};

// Each test gets its own temporary root, a free loopback management port and its own release
// server; the daemon is started only inside the test body, after any state has been written.
class GeoApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    // The daemon's management port comes from this ports file; call() and request() reach it
    // through the same port_.
    root_.write("etc/sorvantix-router/ports", "management " + std::to_string(port_) + "\n");
    for (const auto& name : kInstalledNames) root_.write("usr/lib/sorvantix-router/" + name, "installed " + name);
  }
  // A minimal signed-in state: token and email are present. Each test that needs an account writes
  // it before startDaemon, and the first test skips it so every endpoint answers 401.
  void signIn() {
    root_.write("etc/sorvantix-router/state.json",
                R"({"brand":"sorvantix","panel_url":"https://panel.example","panel_type":"tessra",)"
                R"("auth_token":"token-1","email":"user@example.com"})");
  }
  void startDaemon() {
    daemon_ = std::make_unique<DaemonProcess>(root_.path(), std::vector<std::string>{},
                                              std::map<std::string, std::string>{
                                                  {"SORVANTIX_ROUTER_GEO_BASE_URL", server_.baseURL() + "/"}});
    ASSERT_TRUE(daemon_->startAndWait()) << daemon_->log();
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  // With no answer at all, this records a failure and returns status 0 with a null body. The body
  // is parsed without exceptions, so a non-JSON body gives a discarded value instead of aborting
  // the test.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = request(port_, method, path, body);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // Returns only data.job of the start answer, whatever the status was; the status check is a
  // non-fatal expectation.
  Json start(const std::string& kind) {
    auto a = call("POST", "/api/runtime/geo/update", Json{{"kind", kind}}.dump());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"]["job"];
  }
  Json status() { return call("GET", "/api/runtime/geo/update/status").body["data"]; }
  // Polls the status until the job has ended (a bound against hangs only).
  Json finished() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      Json s = status();
      if (s["job"]["state"] != "running") return s["job"];
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  TempDir root_;
  int port_ = 0;
  GeoReleaseServer server_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(GeoApiTest, EveryEndpointNeedsASignedInAccount) {
  startDaemon();
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/runtime/geo/update"},
           {"GET", "/api/runtime/geo/update/status"},
           {"POST", "/api/runtime/geoip/repair"}}) {
    auto a = call(method, path, R"({"kind":"all"})");
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, (Json{{"ok", false}, {"message", "请先登录"}})) << path;
  }
  // Without an account nothing reaches the release server, not even for the update start.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GeoApiTest, AJobRunsToSuccessAndASecondStartReturnsTheRunningJob) {
  signIn();
  startDaemon();
  EXPECT_EQ(status(), (Json{{"job_id", ""}, {"state", "idle"}, {"percent", 0}})) << "not wrapped in \"job\"";

  auto invalid = call("POST", "/api/runtime/geo/update", R"({"kind":"geo"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body["message"], "GEO 数据类型无效");
  auto badBody = call("POST", "/api/runtime/geo/update", R"({"kind":1})");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.body["message"], "请求数据格式无效");

  // Every file is answered, but geoip.dat is held open, which keeps the job running long enough to
  // query it mid-download.
  server_.answerAll();
  server_.answer("geoip.dat", GeoAnswer{.body = "new geoip.dat", .hold = true});
  // The padded upper-case kind is answered as "all", and "all" counts four files (a single "geoip"
  // job counts one).
  Json first = start(" ALL ");
  EXPECT_EQ(first, (Json{{"job_id", "geo-1"}, {"state", "running"}, {"kind", "all"}, {"stage", "queued"},
                         {"percent", 0}, {"completed_files", 0}, {"total_files", 4}}));
  ASSERT_TRUE(server_.waitHeld());

  // While geo-1 runs, a start with another kind returns geo-1 unchanged, with its kind still
  // "all".
  Json again = start("mmdb");
  EXPECT_EQ(again["job_id"], "geo-1") << "no second job starts, whatever kind was asked for";
  EXPECT_EQ(again["kind"], "all");
  Json running = status()["job"];
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["stage"], "downloading");
  EXPECT_EQ(running["current_key"], "geoip");
  EXPECT_EQ(running["current_label"], "GeoIP");

  server_.release();
  Json done = finished();
  EXPECT_EQ(done, (Json{{"job_id", "geo-1"}, {"state", "success"}, {"kind", "all"}, {"stage", "success"},
                        {"percent", 100}, {"completed_files", 4}, {"total_files", 4},
                        {"message", "GEO 数据更新成功"}}));
  // The installed copy is written under its local name from the remote GeoLite2-ASN.mmdb body, and
  // the runtime directory under tmp gets a copy too.
  EXPECT_EQ(root_.read("usr/lib/sorvantix-router/ASN.mmdb"), "new GeoLite2-ASN.mmdb");
  EXPECT_EQ(root_.read("tmp/sorvantix-router/GeoSite.dat"), "new geosite.dat");
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(status()["job"], done) << "an ended job stays readable";
}

TEST_F(GeoApiTest, AFailedJobShowsItsErrorAndTheNextJobGetsTheNextNumber) {
  signIn();
  startDaemon();
  server_.answerAll();
  // Only geoip.dat fails with 404; the job's message names the file's label and the HTTP status.
  server_.answer("geoip.dat", GeoAnswer{.status = 404});
  EXPECT_EQ(start("geoip")["job_id"], "geo-1");
  Json failed = finished();
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["stage"], "error");
  EXPECT_EQ(failed["message"], "下载 GeoIP 失败: HTTP 404");
  EXPECT_EQ(failed["total_files"], 1);
  EXPECT_EQ(root_.read("usr/lib/sorvantix-router/GeoIP.dat"), "installed GeoIP.dat");

  server_.answer("geoip.dat", GeoAnswer{.body = "new geoip.dat", .hold = true});
  Json second = start("geoip");
  // Job numbers keep counting across failures: the failed geo-1 is followed by geo-2, which starts
  // without the previous message.
  EXPECT_EQ(second["job_id"], "geo-2");
  EXPECT_EQ(second["stage"], "queued");
  EXPECT_EQ(second["percent"], 0);
  EXPECT_FALSE(second.contains("message"));
  server_.release();
  Json done = finished();
  EXPECT_EQ(done["state"], "success");
  EXPECT_EQ(done["percent"], 100);
}

TEST_F(GeoApiTest, TheStateAnswersWhileAnUpdateHoldsTheRuntime) {
  signIn();
  startDaemon();
  server_.answerAll();
  server_.answer("geoip.dat", GeoAnswer{.body = "new geoip.dat", .hold = true});
  start("all");
  ASSERT_TRUE(server_.waitHeld()) << "the update now holds the runtime lock while it downloads";

  // The update would hold the runtime for up to 90 s per file; the state
  // report gives up on the runtime after about 4.5 s and still answers.
  auto state = request(port_, "GET", "/api/state", "", 15s);
  ASSERT_TRUE(state) << "the state report must not wait for the update";
  EXPECT_EQ(state->status, 200) << state->body;
  EXPECT_EQ(status()["job"]["state"], "running");
  server_.release();
  EXPECT_EQ(finished()["state"], "success");
}

TEST_F(GeoApiTest, RepairCopiesTheInstalledMMDBAgain) {
  signIn();
  startDaemon();
  // A runtime copy whose size differs from the installed one; repair replaces it with the
  // installed bytes.
  root_.write("tmp/sorvantix-router/geoip.metadb", "a broken copy of another size");
  auto a = call("POST", "/api/runtime/geoip/repair");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"data", {{"repaired", true}}}}));
  EXPECT_EQ(root_.read("tmp/sorvantix-router/geoip.metadb"), "installed geoip.metadb");

  // With the installed file gone, repair has nothing to copy and answers 400 with the reinstall
  // message.
  std::filesystem::remove(root_.path() + "/usr/lib/sorvantix-router/geoip.metadb");
  auto missing = call("POST", "/api/runtime/geoip/repair");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["message"], "软件内置的 地理数据库 缺失，请重新安装软路由客户端");
}

}  // namespace
}  // namespace sr::test
