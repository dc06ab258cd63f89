// Sign-in, sign-out and the state report through the API's handler.
#include <gmock/gmock.h>

#include <atomic>
#include <future>

#include "api/runtime_status.h"
#include "api_test_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Inherits the in-process API, scripted panel and log capture from ApiFixture; each test calls
// startApi first.
class AccountStateTest : public test::ApiFixture {};

// The sorted key list is compared exactly, so adding or dropping a report field fails this test.
TEST_F(AccountStateTest, TheReportHasExactlyItsKeysAndTheSessionOverTestIgnoresCase) {
  startApi(Json{{"app_name", "Demo"}});
  // The state is written directly: a token, ProfileReady and NeedsRestart set, and a LastError in
  // the HTTP 401 form that SessionExpiredTest counts as expired.
  ASSERT_TRUE(app_->updateState([](State& s) {
    s.AuthToken = "tok-a";
    s.Email = "a@example.com";
    s.ProfileReady = true;
    s.NeedsRestart = true;
    s.LastError = "面板返回 HTTP 401: expired";
  }));
  Json data = call("GET", "/api/state")["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("app_name", "authenticated", "auto_test_after_login", "downloaded", "email",
                                "expired_at", "last_error", "last_refresh_at", "panel_url", "plan_name",
                                "profile_ready", "runtime", "runtime_active", "runtime_preferences",
                                "subscription_expired", "subscription_syncing", "traffic_exhausted",
                                "transfer_enable", "uploaded"));
  EXPECT_EQ(data["app_name"], "Demo");
  // authenticated is false even though a token is stored, because LastError reads as an expired
  // session.
  EXPECT_EQ(data["authenticated"], false);
  // No refresh has run, so the refresh time renders as the zero timestamp.
  EXPECT_EQ(data["last_refresh_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(data["runtime"]["needs_restart"], true);
  EXPECT_EQ(data["runtime"]["message"], "订阅配置已更新，等待重新连接");
  EXPECT_EQ(data["panel_url"], panel_.baseURL());
}

TEST_F(AccountStateTest, AWrongPasswordChangesNothing) {
  startApi();
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  // Waits for the subscription sync started by login to end, so it cannot change the state between
  // the snapshot and the comparison.
  ASSERT_TRUE(syncEnded());
  State before = stored();
  Json answer = login("a@example.com", "wrong");
  EXPECT_EQ(status_, 400);
  EXPECT_THAT(answer["message"].get<std::string>(), ::testing::HasSubstr("邮箱或密码错误"));
  // The whole stored State is compared, not just the token and email.
  EXPECT_EQ(stored(), before);
}

TEST_F(AccountStateTest, SignOutKeepsThePanelAddress) {
  startApi();
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(syncEnded());
  Json out = call("POST", "/api/logout");
  EXPECT_EQ(out, (Json{{"ok", true}}));
  Json data = call("GET", "/api/state")["data"];
  EXPECT_EQ(data["authenticated"], false);
  EXPECT_EQ(data["email"], "");
  EXPECT_EQ(data["panel_url"], panel_.baseURL());
  // The panel address is kept both in the report and in the stored state.
  EXPECT_EQ(stored().PanelURL, panel_.baseURL());
}

TEST_F(AccountStateTest, TheReportAnswersWhileTheRuntimeLockIsHeld) {
  startApi();
  // A profile is installed first so the busy report has profile_ready true to show.
  ASSERT_TRUE(runtime_->installProfile(test::kSubscription, defaultRuntimePreferences()));
  std::atomic<bool> released{false};
  std::promise<void> holding;
  std::thread holder([&] {
    std::lock_guard lock(runtime_->mutex());
    holding.set_value();
    // The holder keeps the lock for 12 s and sets released only afterwards, so answeredWhileHeld
    // is true only if both calls returned inside that window.
    std::this_thread::sleep_for(12s);
    released = true;
  });
  holding.get_future().wait();
  Json first = call("GET", "/api/state");
  Json second = call("GET", "/api/state");
  bool answeredWhileHeld = !released;
  holder.join();
  EXPECT_TRUE(answeredWhileHeld) << "the report waited for the runtime lock";
  for (const Json& answer : {first, second}) {
    // While the lock is held, the report shows the busy message but still reports the profile as
    // ready.
    EXPECT_EQ(answer["data"]["runtime"]["message"], kRuntimeBusyMessage);
    EXPECT_EQ(answer["data"]["runtime"]["profile_ready"], true);
  }
  // Once the lock is free the real status comes back.
  EXPECT_EQ(call("GET", "/api/state")["data"]["runtime"]["message"], "Mihomo 当前未运行");
}

TEST_F(AccountStateTest, ConnectWithoutAProfileChangesNothing) {
  startApi();
  State before = stored();
  // With no login and no profile, connect must refuse with 400 and leave the stored state as it
  // was.
  Json answer = call("POST", "/api/runtime/connect");
  EXPECT_EQ(status_, 400);
  EXPECT_EQ(answer["message"], "请先刷新当前账户的订阅配置");
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace sr
