// The panel line endpoints through the real daemon binary: fake_panel
// processes are the lines (HTTPS, throw-away CA), a plain fake_panel serves the
// remote document that lists them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "fake_panel_process.h"
#include "line_scenario.h"
#include "support/daemon_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sr::test {
namespace {

using fake_panel::FakePanelProcess;
using fake_panel::lineScenario;
using fake_panel::TestCA;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Holds the status and parsed JSON body of one daemon reply. When the request got no response it
// stays at status 0 with a null body, so the assertions that follow fail on values instead of
// stopping the test.
struct Answer {
  int status = 0;
  json body;
};

// Each test gets its own temp root. It holds the throw-away CA, a ports file naming a free
// management port, and later config.json and state.json. Lines are started before the daemon so
// that their base URLs can go into its config.
class PanelLinesDaemonTest : public ::testing::Test {
 protected:
  // The CA exists before any line starts. startLine hands &ca_ to each TLS line, and startDaemon
  // gives ca_.caCert to the daemon as SSL_CERT_FILE so it accepts those lines' certificates.
  void SetUp() override {
    ca_ = TestCA::create(root_.path() + "/ca");
    port_ = freeLoopbackPort();
    root_.write("etc/sorvantix-router/ports", "management " + std::to_string(port_) + "\n");
  }
  // A daemon is stopped only if startDaemon made one. A nonzero exit code after SIGTERM fails the
  // test that just ran, with the daemon log attached.
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->waitExit(10s), 0) << daemon_->log();
    }
  }

  // With tls false the fake panel gets no CA and serves plain HTTP; the remote-document server
  // below is started that way.
  std::unique_ptr<FakePanelProcess> startLine(const json& scenario, bool tls = true) {
    return std::make_unique<FakePanelProcess>(scenario, root_.path() + "/panels", tls ? &ca_ : nullptr);
  }
  // The config is written before the daemon is launched. The map puts SSL_CERT_FILE in the
  // daemon's environment.
  void startDaemon(const json& config) {
    root_.write("etc/sorvantix-router/config.json", config.dump());
    daemon_ = std::make_unique<DaemonProcess>(root_.path(), std::vector<std::string>{},
                                              std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_.caCert}});
    ASSERT_TRUE(daemon_->startAndWait()) << daemon_->log();
  }
  // The 40 s bound leaves room for probes of several lines, including the 2500 one. A request with
  // no response records a non-fatal failure and returns the empty Answer. json::parse throws on a
  // body that is not JSON.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = request(port_, method, path, body, 40s);
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return {};
    return {res->status, json::parse(res->body)};
  }
  Answer post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }
  // Reads the persisted state file from disk, so assertions check what the daemon stored and not
  // only what it answered.
  json storedState() const { return json::parse(root_.read("etc/sorvantix-router/state.json")); }
  // Counts only the recorded requests whose path is the probe path; other requests to the same
  // fake panel are not counted.
  static size_t probes(const FakePanelProcess& line) {
    size_t n = 0;
    for (const auto& e : line.events("request")) n += e["path"] == fake_panel::kLineProbePath ? 1 : 0;
    return n;
  }

  TempDir root_;
  TestCA ca_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

// With a fixed panel_url the first status call probes the line once. The second call must return
// an identical body, same latency and last_checked included, while the probe count stays at 1, so
// that answer came from stored state.
TEST_F(PanelLinesDaemonTest, AFixedPanelURLIsProbedOnceThenServedFromTheState) {
  auto line = startLine(lineScenario(0));
  startDaemon({{"panel_url", line->base()}, {"panel_type", "tessra"}});

  Answer first = call("GET", "/api/domain/status");
  ASSERT_EQ(first.status, 200) << first.body;
  const json& data = first.body["data"];
  EXPECT_EQ(data["status"], "available");
  EXPECT_TRUE(data["latency"].is_number());
  EXPECT_EQ(data["error"], "");
  EXPECT_TRUE(data["last_checked"].is_string());
  ASSERT_EQ(data["domains"].size(), 1u);
  EXPECT_EQ(data["domains"][0]["description"], "默认线路");
  EXPECT_TRUE(data["domains"][0]["is_selected"]);
  EXPECT_EQ(data["domains"][0]["latency"], data["latency"]);
  EXPECT_EQ(probes(*line), 1u);
  EXPECT_EQ(storedState()["panel_url"], line->base());

  Answer second = call("GET", "/api/domain/status");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(probes(*line), 1u);
}

TEST_F(PanelLinesDaemonTest, RefreshTestSelectAndTestAllOverSeveralLines) {
  // Far enough apart that the fast line wins on a loaded machine too.
  auto slow = startLine(lineScenario(2500));
  auto fast = startLine(lineScenario(0));
  // This line's probe fails with HTTP 503, the status that the error message checked further down
  // names.
  auto dead = startLine(lineScenario(0, 503));
  // A plain HTTP server with one route, /remote.json, returning the document that lists the three
  // lines. The daemon is configured only with this URL, so it learns the lines from the document.
  auto documents = startLine(
      {{"routes", json::array({{{"path", "/remote.json"},
                                {"json", {{"panelType", "tessra"},
                                          {"panels", {{"p", json::array({
                                                               {{"url", slow->base()}, {"description", "慢线"}},
                                                               {{"url", fast->base()}, {"description", "快线"}},
                                                               {{"url", dead->base()}, {"description", "断线"}},
                                                           })}}}}}}})}},
      false);
  startDaemon({{"remote_config_urls", {documents->url("/remote.json")}}});
  // The document lists the lines in slow, fast, dead order, so these values are their indexes in
  // the domains array.
  enum { kSlow = 0, kFast = 1, kDead = 2 };

  // Refresh: the fastest line wins and becomes the panel URL.
  Answer refreshed = post("/api/domain/refresh", json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  json data = refreshed.body["data"];
  EXPECT_EQ(data["status"], "available");
  EXPECT_TRUE(data["domains"][kFast]["is_selected"]);
  EXPECT_EQ(data["latency"], data["domains"][kFast]["latency"]);
  EXPECT_TRUE(data["domains"][kSlow]["latency"].is_number());
  EXPECT_TRUE(data["domains"][kDead]["latency"].is_null());
  // No reply may expose the lines' loopback addresses; lines are known by description and index
  // only.
  EXPECT_THAT(data.dump(), ::testing::Not(HasSubstr("127.0.0.1")));
  EXPECT_EQ(storedState()["panel_url"], fast->base());

  // Select the slow line by hand.
  Answer selected = post("/api/domain/select", {{"id", kSlow}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  data = selected.body["data"];
  EXPECT_TRUE(data["domains"][kSlow]["is_selected"]);
  EXPECT_FALSE(data["domains"][kFast]["is_selected"]);
  EXPECT_EQ(data["latency"], data["domains"][kSlow]["latency"]);
  EXPECT_EQ(storedState()["panel_url"], slow->base());
  EXPECT_EQ(storedState()["panel_manual_selected"], true);

  // A test of the selected line sets both latencies; of another line only its own.
  Answer tested = post("/api/domain/test", {{"id", kSlow}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  // Kept so that the test of the fast line below can show that the top-level latency stays the
  // selected line's.
  const json selectedLatency = tested.body["data"]["latency"];
  EXPECT_EQ(selectedLatency, tested.body["data"]["domains"][kSlow]["latency"]);
  EXPECT_FALSE(tested.body["data"]["domains"][kSlow]["is_testing"]);
  tested = post("/api/domain/test", {{"id", kFast}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.body["data"]["latency"], selectedLatency);
  EXPECT_TRUE(tested.body["data"]["domains"][kFast]["latency"].is_number());

  // A dead line: the test fails with the probe's error, the select keeps the old choice.
  for (const char* path : {"/api/domain/test", "/api/domain/select"}) {
    SCOPED_TRACE(path);
    Answer failed = post(path, {{"id", kDead}});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body["message"], "线路返回 HTTP 503");
    EXPECT_EQ(storedState()["panel_url"], slow->base());
    EXPECT_EQ(storedState()["panel_manual_selected"], true);
  }
  data = call("GET", "/api/domain/status").body["data"];
  EXPECT_TRUE(data["domains"][kSlow]["is_selected"]);
  EXPECT_EQ(data["status"], "available");

  // Bad indexes and bodies.
  for (const char* body : {R"({"id": -1})", R"({"id": 3})"}) {
    Answer bad = call("POST", "/api/domain/select", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["message"], "线路编号无效") << body;
  }
  // An empty body, a string id and a fractional id all get the malformed-request message, not the
  // bad-index one.
  for (const char* body : {"", R"({"id": "1"})", R"({"id": 1.5})"}) {
    Answer bad = call("POST", "/api/domain/test", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["message"], "请求数据格式无效") << body;
  }

  // Test-all keeps the choice; the top latency is the best of all lines.
  Answer all = post("/api/domain/test-all", json::object());
  ASSERT_EQ(all.status, 200) << all.body;
  data = all.body["data"];
  EXPECT_TRUE(data["domains"][kSlow]["is_selected"]);
  EXPECT_EQ(data["latency"], data["domains"][kFast]["latency"]);
  EXPECT_EQ(storedState()["panel_manual_selected"], true);
  EXPECT_EQ(storedState()["panel_url"], slow->base());

  // A refresh replaces the manual choice with the fastest line.
  refreshed = post("/api/domain/refresh", json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(refreshed.body["data"]["domains"][kFast]["is_selected"]);
  EXPECT_FALSE(refreshed.body["data"]["domains"][kSlow]["is_selected"]);
  EXPECT_EQ(storedState()["panel_url"], fast->base());
  // value() with a default of false passes whether the refresh removed the flag or set it to
  // false.
  EXPECT_EQ(storedState().value("panel_manual_selected", false), false);
}

// When every line fails, the refresh still answers 200 but reports unavailable, a null latency, no
// selected line and no stored panel_url.
TEST_F(PanelLinesDaemonTest, WhenNoLineAnswersNoneIsSelected) {
  auto dead = startLine(lineScenario(0, 500));
  startDaemon({{"panel_url", dead->base()}, {"panel_type", "tessra"}});
  Answer refreshed = post("/api/domain/refresh", json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const json& data = refreshed.body["data"];
  EXPECT_EQ(data["status"], "unavailable");
  EXPECT_TRUE(data["latency"].is_null());
  EXPECT_EQ(data["error"], "所有线路均不可用");
  EXPECT_FALSE(data["domains"][0]["is_selected"]);
  EXPECT_EQ(storedState().value("panel_url", ""), "");
}

}  // namespace
}  // namespace sr::test
