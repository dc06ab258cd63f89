// The panel line operations on a real application state under a temporary
// root, against fake_panel lines over HTTPS with a throw-away CA.
#include "api/panel_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "base/http_client.h"
#include "fake_panel_process.h"
#include "line_scenario.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sr {
namespace {

using fake_panel::FakePanelProcess;
using fake_panel::lineScenario;
using fake_panel::TestCA;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PanelLinesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares one throw-away CA. Pointing SSL_CERT_FILE
  // at its certificate makes the HTTPS client accept the fake_panel lines, so this must happen
  // before any request. The trailing 1 lets setenv overwrite an existing value.
  static void SetUpTestSuite() {
    ASSERT_TRUE(http::globalInit());
    caDir_ = new test::TempDir();
    ca_ = new TestCA(TestCA::create(caDir_->path() + "/ca"));
    setenv("SSL_CERT_FILE", ca_->caCert.c_str(), 1);
  }
  // The CA is deleted before the directory that holds its files.
  static void TearDownTestSuite() {
    delete ca_;
    delete caDir_;
  }

  // Each call starts a separate fake line process. Its files go under this test's own root, and it
  // shares the suite CA so the HTTPS client accepts it.
  std::unique_ptr<FakePanelProcess> startLine(const json& scenario) {
    return std::make_unique<FakePanelProcess>(scenario, root_.path() + "/panels", ca_);
  }
  // The application state of a router whose configuration is `config`.
  void createApp(const json& config) {
    // The configuration file is written first, so the Layout and AppState built next start from
    // exactly this configuration.
    root_.write("etc/sorvantix-router/config.json", config.dump());
    layout_ = Layout::make(root_.path());
    app_ = AppState::create(layout_);
  }
  // Gives a "tessra" candidate with only its URL and description set. IsSelected, IsTesting and
  // Latency keep their defaults.
  static PanelCandidate line(const std::string& url, const std::string& description) {
    PanelCandidate c;
    c.URL = url;
    c.PanelType = "tessra";
    c.Description = description;
    return c;
  }

  // These are static and raw because SetUpTestSuite and TearDownTestSuite create and delete them
  // once for all tests. root_ below is fresh for each test.
  static TestCA* ca_;
  static test::TempDir* caDir_;
  test::TempDir root_;
  Layout layout_;
  std::shared_ptr<AppState> app_;
};

TestCA* PanelLinesTest::ca_ = nullptr;
test::TempDir* PanelLinesTest::caDir_ = nullptr;

TEST_F(PanelLinesTest, NothingCheckedYetReportsCheckingWithEmptyValues) {
  State s;
  // A default State reports "checking", with null latency and last_checked and no lines.
  EXPECT_EQ(panelStatusData(s).dump(),
            R"({"status":"checking","latency":null,"error":"","last_checked":null,"domains":[]})");
  s.PanelStatus = "available";
  s.PanelLatency = 120;
  s.PanelCandidates = {line("https://a.example", "线路 1"), line("https://b.example", "线路 2")};
  s.PanelCandidates[0].IsSelected = true;
  s.PanelCandidates[0].Latency = 120;
  s.PanelCandidates[1].IsTesting = true;
  // The output is round-tripped through dump and parse so the check compares plain json values.
  // Each id is the line's index. A line with no latency shows null.
  json data = json::parse(panelStatusData(s).dump());
  EXPECT_EQ(data["latency"], 120);
  EXPECT_EQ(data["domains"],
            json::parse(R"([{"id":0,"description":"线路 1","latency":120,"is_testing":false,"is_selected":true},
                            {"id":1,"description":"线路 2","latency":null,"is_testing":true,"is_selected":false}])"));
  // The reported data gives lines only by id and description and never includes a line's URL.
  EXPECT_THAT(data.dump(), ::testing::Not(HasSubstr("a.example")));
}

TEST_F(PanelLinesTest, ASignInLandingDuringARefreshKeepsItsSession) {
  // This line answers slowly, which leaves time for the sign-in below to land while the refresh is
  // still running.
  auto slow = startLine(lineScenario(1500));
  createApp({{"panel_url", slow->base()}, {"panel_type", "tessra"}});
  // std::launch::async forces a separate thread, so this thread can change the state while the
  // refresh waits on the slow line.
  auto refresh = std::async(std::launch::async, [this] { return refreshDomainStatus(*app_); });
  // Waiting for the line's request event puts the sign-in after the refresh has started and before
  // it commits.
  ASSERT_TRUE(slow->waitForEvent([](const json& e) { return e["event"] == "request"; }));
  ASSERT_TRUE(app_->updateState([](State& s) {
    s.Email = "u@example.com";
    s.AuthToken = "Bearer tok";
    s.SubscriptionSyncing = true;
  }));

  // The refresh commits after the sign-in. Its commit must keep the session fields written in the
  // meantime and change only the panel fields.
  auto data = refresh.get();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["status"], "available");
  State after = app_->stateSnapshot();
  EXPECT_EQ(after.Email, "u@example.com");
  EXPECT_EQ(after.AuthToken, "Bearer tok");
  EXPECT_TRUE(after.SubscriptionSyncing);
  EXPECT_EQ(after.PanelURL, slow->base());
  ASSERT_EQ(after.PanelCandidates.size(), 1u);
  // With only panel_url configured, the refresh yields one selected line carrying the default
  // description.
  EXPECT_EQ(after.PanelCandidates[0].Description, "默认线路");
  EXPECT_TRUE(after.PanelCandidates[0].IsSelected);
  // The file holds the same: the session was saved by the refresh's commit too.
  EXPECT_THAT(root_.read("etc/sorvantix-router/state.json"), HasSubstr("\"auth_token\": \"Bearer tok\""));
}

// Discovery fails (the remote document's host is gone), so the stored lines are probed again.
TEST_F(PanelLinesTest, ARefreshWithFailedDiscoveryProbesTheStoredLines) {
  // The first line answers normally. The second returns HTTP 503, so probing it fails.
  auto alive = startLine(lineScenario());
  auto dead = startLine(lineScenario(0, 503));
  // Nothing listens on a free loopback port, so fetching the remote document fails and discovery
  // falls back to the stored lines.
  const std::string gone = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/remote.json";
  createApp({{"remote_config_urls", {gone}}, {"panel_type", "tessra"}});

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string status;
    int selected;  // -1: none
  };
  // In "one answers" the failing line comes first, so the working line at index 1 must be chosen.
  // In "none answers" both addresses lead to the failing line, so no index (-1) is selected.
  for (const Case& c : {Case{"one answers", {dead->base(), alive->base()}, "available", 1},
                        Case{"none answers", {dead->base(), dead->base() + "/x"}, "unavailable", -1}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from a known list, a previous URL and a manual selection, so it is clear
    // what the refresh changes.
    ASSERT_TRUE(app_->updateState([&](State& s) {
      s.PanelCandidates.clear();
      for (const auto& url : c.lines) s.PanelCandidates.push_back(line(url, url));
      s.PanelURL = "https://previous.example";
      s.PanelManualSelected = true;
    }));
    auto data = refreshDomainStatus(*app_);
    ASSERT_TRUE(data) << data.error().message();
    State after = app_->stateSnapshot();
    EXPECT_EQ(after.PanelStatus, c.status);
    // The manual flag is cleared whether or not any line answers.
    EXPECT_FALSE(after.PanelManualSelected);
    EXPECT_FALSE((*data)["last_checked"].is_null());
    for (int i = 0; i < static_cast<int>(after.PanelCandidates.size()); ++i) {
      EXPECT_EQ(after.PanelCandidates[i].IsSelected, i == c.selected) << i;
    }
    if (c.selected >= 0) {
      EXPECT_EQ(after.PanelError, "");
      EXPECT_EQ(after.PanelURL, alive->base());
      // The overall latency is the selected line's own latency.
      EXPECT_EQ(after.PanelLatency, after.PanelCandidates[1].Latency);
    } else {
      EXPECT_THAT(after.PanelError, HasSubstr("自动发现面板地址失败"));
      EXPECT_TRUE((*data)["latency"].is_null());
      // When no line answers, the previous panel URL is kept and only the error and status change.
      EXPECT_EQ(after.PanelURL, "https://previous.example");
    }
  }
}

TEST_F(PanelLinesTest, WithoutAnyLineTheStatusSaysWhy) {
  // An empty configuration gives neither a panel URL nor a remote source.
  createApp(json::object());
  auto data = domainStatus(*app_);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["status"], "unavailable");
  EXPECT_EQ((*data)["error"], "未配置面板地址或远程配置源");
  EXPECT_TRUE((*data)["latency"].is_null());
  EXPECT_FALSE((*data)["last_checked"].is_null());
  EXPECT_EQ((*data)["domains"], OrderedJson::array());

  // No line to test or select.
  for (int64_t id : {-1, 0}) {
    auto tested = testDomain(*app_, {.ID = id});
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().message(), "线路编号无效");
    auto selected = selectDomain(*app_, {.ID = id});
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), "线路编号无效");
  }
}

// A refresh that replaces the list while a single-line test runs: the test's
// result has no line left to land on.
TEST_F(PanelLinesTest, ATestWhoseLineWasReplacedMeanwhileCommitsNothing) {
  auto slow = startLine(lineScenario(1500));
  createApp(json::object());
  ASSERT_TRUE(app_->updateState([&](State& s) {
    s.PanelCandidates = {line("https://a.example", "a"), line(slow->base(), "slow")};
  }));
  auto test = std::async(std::launch::async, [this] { return testDomain(*app_, {.ID = 1}); });
  ASSERT_TRUE(slow->waitForEvent([](const json& e) { return e["event"] == "request"; }));
  // The line under test is marked IsTesting while its probe is still in flight.
  EXPECT_TRUE(app_->stateSnapshot().PanelCandidates[1].IsTesting);
  // The list is replaced with one new line, so index 1 no longer exists when the test's result
  // arrives.
  ASSERT_TRUE(app_->updateState([&](State& s) { s.PanelCandidates = {line("https://c.example", "c")}; }));

  auto result = test.get();
  ASSERT_FALSE(result);
  // The finished test finds no line at its index and fails with the invalid-line message. The new
  // line gets no latency and the last-checked time stays zero.
  EXPECT_EQ(result.error().message(), "线路编号无效");
  State after = app_->stateSnapshot();
  ASSERT_EQ(after.PanelCandidates.size(), 1u);
  EXPECT_EQ(after.PanelCandidates[0].Description, "c");
  EXPECT_FALSE(after.PanelCandidates[0].Latency);
  EXPECT_TRUE(after.PanelLastChecked.isZero());
}

}  // namespace
}  // namespace sr
