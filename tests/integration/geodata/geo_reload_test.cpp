// A geo data update with real processes of the stand-in core: a running core
// of this daemon is restarted so that it loads the new files, the way it ran.

#include <gmock/gmock.h>

#include "../../unit/geodata/geo_test_server.h"
#include "../runtime/runtime_fixture.h"
#include "geodata/geo_files.h"

namespace sr {
namespace {

using ::testing::ElementsAre;

class GeoReloadTest : public test::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    server_.answerAll();
    table_ = runtimeGeoDataSpecs(layout(), server_.baseURL());
  }
  Result<void> update() { return updateGeoData(*runtime_, table_, "all", nullptr); }
  // Updates over a running core: the update succeeds and another core process
  // runs afterwards, so that the new files are loaded.
  void updateExpectingARestart() {
    pid_t before = *ownedPID();
    firewall_->clear();
    auto updated = update();
    ASSERT_TRUE(updated) << updated.error().message();
    auto after = ownedPID();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);
    EXPECT_FALSE(test::processLives(before));
  }
  [[nodiscard]] std::string runtimeCopy(const std::string& name) const {
    return test::readText(layout().tempDir + "/" + name);
  }

  test::GeoReleaseServer server_;
  std::vector<runtimeGeoDataSpec> table_;
};

TEST_F(GeoReloadTest, AConnectedCoreIsRestartedWithItsRules) {
  install();
  ASSERT_TRUE(runtime_->start());
  updateExpectingARestart();
  // Stop (rules, then process); the new launch clears rules first, then installs them.
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove", "remove", "apply quic"));
  EXPECT_TRUE(firewall_->rulesActive());
  EXPECT_TRUE(status().Running);
  EXPECT_EQ(runtimeCopy("GeoSite.dat"), "new geosite.dat");
}

TEST_F(GeoReloadTest, AControllerOnlyCoreComesBackControllerOnly) {
  install();
  ASSERT_TRUE(runtime_->startController());
  updateExpectingARestart();
  EXPECT_THAT(firewall_->calls(), ElementsAre("remove", "remove"));
  EXPECT_FALSE(firewall_->rulesActive());
  RuntimeStatus s = status();
  EXPECT_TRUE(s.ProcessRunning && s.ControllerReady);
  EXPECT_FALSE(s.FirewallReady);
}

TEST_F(GeoReloadTest, RulesThatCannotBeRestoredLeaveTheControllerRunning) {
  install();
  ASSERT_TRUE(runtime_->start());
  firewall_->applyError = "nft: no";

  auto updated = update();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "重载 GEO 数据并恢复透明代理失败: nft: no");
  EXPECT_TRUE(ownedPID()) << "the controller is started again after the failed start";
  EXPECT_FALSE(firewall_->rulesActive());
  EXPECT_EQ(runtimeCopy("ASN.mmdb"), "new GeoLite2-ASN.mmdb") << "the files stay installed";
}

TEST_F(GeoReloadTest, AStoppedCoreStaysStopped) {
  install();
  auto updated = update();
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_FALSE(ownedPID());
  EXPECT_TRUE(firewall_->calls().empty());
}

}  // namespace
}  // namespace sr
