// The subscription task against a scripted panel and the stand-in core: its
// retries, its ends, and above all that nothing of an old task lands in the
// state of a later sign-in or after a sign-out.
#include "api/subscription_sync.h"

#include <gmock/gmock.h>

#include "api_test_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class SubscriptionSyncTest : public test::ApiFixture {};

TEST_F(SubscriptionSyncTest, SignInInstallsTheProfileAndStartsNothingWithoutAutoApply) {
  startApi();
  Json answer = login("a@example.com", "pw-a");
  ASSERT_EQ(status_, 200) << answer.dump();
  // The sign-in answers before the sync ends, so it reports syncing=true with no subscription
  // ready yet. syncEnded waits for the task to finish.
  EXPECT_EQ(answer["data"], (Json{{"email", "a@example.com"}, {"subscription_ready", false}, {"syncing", true}}));
  ASSERT_TRUE(syncEnded());
  State s = stored();
  EXPECT_TRUE(s.ProfileReady) << s.LastError;
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.PlanName, "Pro tok-a");
  EXPECT_EQ(s.SubscribeURL, panel_.baseURL() + "/sub/tok-a");
  EXPECT_FALSE(s.LastRefreshAt.isZero());
  EXPECT_TRUE(std::filesystem::exists(layout().runtimeProfile));
  // The running-process check is made with the runtime mutex held.
  std::lock_guard lock(runtime_->mutex());
  EXPECT_FALSE(runtime_->processRunningLocked()) << "AutoApplyProfile false starts nothing";
}

TEST_F(SubscriptionSyncTest, TwoServerErrorsThenSuccessInstallOnTheThirdAttempt) {
  startApi();
  // The first two info requests fail with 502 and 503, and the third succeeds. That makes 3
  // requests and 2 retry log lines.
  panel_.failInfo({502, 503});
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(syncEnded());
  EXPECT_TRUE(stored().ProfileReady) << stored().LastError;
  EXPECT_EQ(panel_.infoRequests(), 3);
  EXPECT_THAT(log_.matching("准备重试"), SizeIs(2)) << log_.all();
  EXPECT_THAT(log_.matching("订阅同步失败（第 1/3 次），准备重试: 面板返回 HTTP 502"), SizeIs(1));
}

TEST_F(SubscriptionSyncTest, ServerErrorsOnEveryAttemptStopAfterThree) {
  startApi();
  // Four failures are queued, but only three requests are made, so attempts stop at three.
  panel_.failInfo({500, 500, 500, 500});
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(syncEnded());
  EXPECT_EQ(panel_.infoRequests(), 3);
  EXPECT_THAT(log_.matching("订阅同步失败（第 3/3 次）: "), SizeIs(1)) << log_.all();
  EXPECT_THAT(stored().LastError, HasSubstr("HTTP 500"));
  EXPECT_FALSE(stored().ProfileReady);
}

TEST_F(SubscriptionSyncTest, AnExpiredPlanEndsAfterOneAttempt) {
  startApi();
  panel_.expiredAt = 1000;  // long past
  // An expired plan is not retryable. One request is made, the plan name is still stored, and no
  // profile is installed.
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(syncEnded());
  State s = stored();
  EXPECT_EQ(s.LastError, "订阅已到期，请续费后重新获取订阅");
  EXPECT_TRUE(s.SubscriptionExpired);
  EXPECT_EQ(s.PlanName, "Pro tok-a");
  EXPECT_FALSE(s.ProfileReady);
  EXPECT_EQ(panel_.infoRequests(), 1);
  EXPECT_THAT(log_.matching("订阅同步失败（第 1/3 次）: 订阅已到期"), SizeIs(1)) << log_.all();
}

TEST_F(SubscriptionSyncTest, ASignOutDuringTheDownloadLeavesTheSignedOutStateAlone) {
  startApi();
  // hold stalls the panel's downloads. waitDownloads(1) makes sure the task is mid-download when
  // the sign-out arrives.
  panel_.hold();
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(panel_.waitDownloads(1));
  ASSERT_EQ(call("POST", "/api/logout")["ok"], true);
  // The snapshot is taken right after sign-out. After release, the old task must log its
  // cancellation once and change nothing, including writing no runtime profile.
  State signedOut = stored();
  panel_.release();
  ASSERT_TRUE(test::eventually([&] { return !log_.matching("订阅同步已取消").empty(); }, 30s)) << log_.all();
  EXPECT_EQ(stored(), signedOut);
  EXPECT_THAT(log_.matching("订阅同步已取消"), SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(layout().runtimeProfile));
}

TEST_F(SubscriptionSyncTest, ANewSignInDuringTheDownloadKeepsOnlyTheNewAccountsResults) {
  startApi();
  panel_.hold();
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(panel_.waitDownloads(1));
  // The second sign-in starts its own task while the first is still held. Both downloads are in
  // flight before release.
  ASSERT_EQ(login("b@example.com", "pw-b")["ok"], true);
  ASSERT_TRUE(panel_.waitDownloads(2));
  panel_.release();
  ASSERT_TRUE(syncEnded());
  ASSERT_TRUE(test::eventually([&] { return !log_.matching("订阅同步已取消").empty(); }, 30s)) << log_.all();
  State s = stored();
  // Every stored field belongs to account b. The first task's results were dropped when it saw the
  // account change.
  EXPECT_EQ(s.Email, "b@example.com");
  EXPECT_EQ(s.AuthToken, "tok-b");
  EXPECT_EQ(s.PlanName, "Pro tok-b");
  EXPECT_EQ(s.SubscribeURL, panel_.baseURL() + "/sub/tok-b");
  EXPECT_TRUE(s.ProfileReady);
}

// The installation holds the runtime lock, so a sign-out through the API waits
// for it; the account changes here the way a sign-in's or a sign-out's state
// change does, while the core's profile test is still running.
class InstallationRaceTest : public test::ApiFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallationRaceTest, AnAccountChangeDuringTheInstallationIsNeverOverwritten) {
  // true signs out through clearSession. false simulates a new sign-in by writing account b's
  // fields directly.
  const bool signOut = GetParam();
  // The fixture's own comment says this stalls the profile test for 2 s under the runtime lock.
  env_.set("FAKE_CORE_STALL_VALIDATION", "2");
  startApi();
  panel_.hold();
  ASSERT_EQ(login("a@example.com", "pw-a")["ok"], true);
  ASSERT_TRUE(panel_.waitDownloads(1));
  panel_.release();
  // The download is answered; the profile test stalls for 2 s under the runtime lock.
  ASSERT_TRUE(test::eventually([&] {
    // try_to_lock does not block. Failing to get the lock means the installation holds it, so the
    // account change happens during the installation.
    std::unique_lock lock(runtime_->mutex(), std::try_to_lock);
    return !lock.owns_lock();
  }));
  if (signOut) {
    // The state is changed through app_ rather than the API, because an API sign-out would wait
    // for the runtime lock.
    ASSERT_TRUE(app_->clearSession());
  } else {
    ASSERT_TRUE(app_->updateState([](State& s) {
      s.AuthToken = "tok-b";
      s.Email = "b@example.com";
      s.PlanName.clear();
      s.SubscribeURL.clear();
      s.ProfileReady = false;
      s.SubscriptionSyncing = true;  // the new sign-in's own task
      s.LastError.clear();
    }));
  }
  State changed = stored();
  // The old task ends once the installation is over.
  ASSERT_TRUE(test::eventually([&] { return !log_.matching("订阅同步已取消").empty(); }, 30s)) << log_.all();
  // After the installation ends, the old task has cancelled and the stored state still equals the
  // changed one.
  EXPECT_EQ(stored(), changed);
}

// Bool runs the race twice, once with false (sign-in) and once with true (sign-out).
INSTANTIATE_TEST_SUITE_P(SignOutOrSignIn, InstallationRaceTest, ::testing::Bool());

TEST_F(SubscriptionSyncTest, AStateReportStartsExactlyOneSyncAndRefreshDuringItStartsNone) {
  startApi();
  // A stored account with a panel lets a state report start a sync.
  ASSERT_TRUE(app_->updateState([&](State& s) {
    s.AuthToken = "tok-a";
    s.Email = "a@example.com";
    s.PanelURL = panel_.baseURL();
    s.PanelType = "tessra";
  }));
  panel_.hold();
  // The first report starts the sync. hold keeps it running so the calls below happen during it.
  Json first = call("GET", "/api/state");
  EXPECT_EQ(first["data"]["subscription_syncing"], true);
  ASSERT_TRUE(panel_.waitDownloads(1));
  // A second report while syncing starts nothing new. The single info request checked at the end
  // proves it.
  Json second = call("GET", "/api/state");
  EXPECT_EQ(second["data"]["subscription_syncing"], true);
  Json refresh = call("POST", "/api/subscription/refresh");
  // Refresh during a running sync answers syncing=true without starting another task.
  EXPECT_EQ(refresh, (Json{{"ok", true}, {"data", {{"syncing", true}}}}));
  panel_.release();
  ASSERT_TRUE(syncEnded());
  EXPECT_EQ(panel_.infoRequests(), 1);
  EXPECT_TRUE(stored().ProfileReady);
}

TEST_F(SubscriptionSyncTest, RefreshWithoutAnAccountIsRefused) {
  startApi();
  Json answer = call("POST", "/api/subscription/refresh");
  // Without a stored account, refresh is refused with 401.
  EXPECT_EQ(status_, 401);
  EXPECT_EQ(answer["message"], "请先登录");
}

}  // namespace
}  // namespace sr
