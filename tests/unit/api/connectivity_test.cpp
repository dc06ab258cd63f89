// The website check itself: the site table and its overrides, refused
// identifiers, and a runtime lock held by a long core operation.
#include "runtime/connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "base/http_client.h"
#include "support/temp_dir.h"

namespace sr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class NoFirewall final : public RuntimeFirewall {
 public:
  Result<void> apply(bool) override { return {}; }
  Result<void> remove() override { return {}; }
  bool rulesActive() override { return false; }
};

class ConnectivityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }
  void TearDown() override {
    for (const char* id : {"GOOGLE", "YOUTUBE", "BAIDU", "GITHUB"}) {
      ::unsetenv((std::string(kConnectivityURLEnvPrefix) + id).c_str());
    }
  }

  test::TempDir root_;
  Layout layout_ = Layout::make(root_.path());
  std::shared_ptr<MihomoRuntime> runtime_ = newMihomoRuntime(layout_, Config{}, std::make_shared<NoFirewall>());
};

TEST_F(ConnectivityTest, TheSiteTableIsFixedAndItsURLsCanBeOverridden) {
  auto sites = connectivitySites();
  ASSERT_EQ(sites.size(), 4u);
  const char* ids[] = {"google", "youtube", "baidu", "github"};
  const char* names[] = {"Google", "YouTube", "Baidu", "GitHub"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sites[i].ID, ids[i]);
    EXPECT_EQ(sites[i].Name, names[i]);
    EXPECT_THAT(sites[i].URL, StartsWith("https://"));
  }
  ::setenv("SORVANTIX_ROUTER_CHECK_URL_BAIDU", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(connectivitySites()[2].URL, "http://127.0.0.1:9/");
  EXPECT_EQ(connectivitySites()[3].URL, sites[3].URL);
}

TEST_F(ConnectivityTest, UnknownSitesAndUnusableURLsAreErrors) {
  for (const char* id : {"Google", "", "bing", "goo gle"}) {
    auto r = testConnectivity(*runtime_, Context::background().withTimeout(2s), id, false);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "未知的连通性检测网站");
  }
  ::setenv("SORVANTIX_ROUTER_CHECK_URL_GITHUB", "not a url", 1);
  auto r = testConnectivity(*runtime_, Context::background().withTimeout(2s), "github", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("创建网站连通性检测请求失败: "));
}

// A core start or a profile test may hold the runtime lock far longer than a
// check may take: the check ends with its own limit and sends nothing.
TEST_F(ConnectivityTest, ARuntimeLockHeldElsewhereEndsTheCheckAtItsLimit) {
  std::latch locked(1), release(1);
  std::jthread holder([&] {
    std::lock_guard lock(runtime_->mutex());
    locked.count_down();
    release.wait();
  });
  locked.wait();
  auto r = testConnectivity(*runtime_, Context::background().withTimeout(300ms), "google", true);
  release.count_down();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "连接失败");
  EXPECT_EQ(r->Latency, 0);
  EXPECT_EQ(r->StatusCode, 0);

  // With the lock free and no core, nothing is sent either.
  r = testConnectivity(*runtime_, Context::background().withTimeout(2s), "google", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(toJson(*r).dump(), R"({"id":"google","name":"Google","success":false,"message":"Mihomo 当前未运行"})");
}

}  // namespace
}  // namespace sr
