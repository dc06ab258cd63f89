// Profile installation with the stand-in core's test mode, the raw copy, the
// source used for re-rendering, the geo copies, the core check and the log tail.

#include <dirent.h>
#include <gmock/gmock.h>

#include "base/text.h"
#include "runtime_fixture.h"

namespace sr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::readText;
using test::writeText;
namespace fs = std::filesystem;

// Adds two helpers to the runtime fixture. One lists the runtime directory so tests can check that
// no stray file is left. The other, locked(), runs a step while holding the runtime mutex, which
// the *Locked methods expect their caller to hold.
class RuntimeInstallTest : public test::RuntimeFixture {
 protected:
  // Sorted so that comparing with an expected list does not depend on the order of directory
  // iteration.
  std::vector<std::string> runtimeDirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(layout().runtimeDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Result<void> locked(const std::function<Result<void>()>& step) const {
    std::lock_guard lock(runtime_->mutex());
    return step();
  }
};

// The rendered profile must contain the controller secret (its first 64 characters are checked)
// and have mode 0600. The raw copy is the trimmed subscription plus one newline.
TEST_F(RuntimeInstallTest, InstallsTheRenderedProfileAndTheRawCopy) {
  install();
  std::string profile = readText(layout().runtimeProfile);
  EXPECT_THAT(profile, HasSubstr("secret: "));
  EXPECT_THAT(profile, HasSubstr(readText(layout().controllerSecret).substr(0, 64)));
  EXPECT_EQ(readText(layout().subscriptionCopy), std::string(trimSpace(test::kSubscription)) + "\n");
  EXPECT_EQ(fs::status(layout().runtimeProfile).permissions() & fs::perms::all, fs::perms(0600));
  // Exactly these three entries, so any temporary file left behind by the install would make this
  // fail.
  EXPECT_EQ(runtimeDirEntries(), (std::vector<std::string>{"config.yaml", "controller.secret", "subscription.yaml"}));
  // The geo copies the test run needed are in place.
  EXPECT_EQ(readText(layout().tempDir + "/geoip.metadb"), "installed geoip.metadb");
  EXPECT_EQ(fs::status(layout().tempDir + "/ASN.mmdb").permissions() & fs::perms::all, fs::perms(0644));
}

// Every failed validation must leave the profile, the raw copy and the directory listing as the
// first install left them.
TEST_F(RuntimeInstallTest, ARejectedProfileChangesNothing) {
  install();
  const std::string profile = readText(layout().runtimeProfile);
  const std::string raw = readText(layout().subscriptionCopy);
  const std::string other = "proxies:\n  - {name: x, type: ss, server: 192.0.2.9, port: 1, cipher: c, password: p}\n";

  struct Case {
    const char* what;
    std::string output;  // what the core prints
    std::string message;
  } cases[] = {
      {"a reason", "proxy x: bad cipher", "Mihomo 配置校验失败: proxy x: bad cipher"},
      {"nothing printed", "", "Mihomo 配置校验失败: exit status 1"},
      {"300 bytes", std::string(300, 'e'), "Mihomo 配置校验失败: " + std::string(240, 'e') + "..."},
      {"exactly 240 bytes", std::string(240, 'f'), "Mihomo 配置校验失败: " + std::string(240, 'f')},
  };
  for (const auto& c : cases) {
    // Each case overwrites the variable before its install, and env_ unsets it when the test ends.
    env_.set("FAKE_CORE_FAIL_VALIDATION", c.output);
    auto installed = runtime_->installProfile(other, defaultRuntimePreferences());
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error().message(), c.message) << c.what;
    EXPECT_EQ(readText(layout().runtimeProfile), profile) << c.what;
    EXPECT_EQ(readText(layout().subscriptionCopy), raw) << c.what;
    EXPECT_EQ(runtimeDirEntries(), (std::vector<std::string>{"config.yaml", "controller.secret", "subscription.yaml"}))
        << c.what;
  }
}

// With neither proxies nor proxy-providers, installProfile refuses the text before it creates the
// runtime directory.
TEST_F(RuntimeInstallTest, NotAClashDocumentIsRefusedBeforeAnyFile) {
  auto installed = runtime_->installProfile("hello: world\nrules:\n  - MATCH,DIRECT\n", defaultRuntimePreferences());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "订阅内容缺少 proxies 或 proxy-providers");
  EXPECT_FALSE(fs::exists(layout().runtimeDir));

  // validateProfile, run on its own under the lock, rejects a file that parses as YAML but is not
  // an accepted profile.
  writeText(layout().runtimeDir + "/x.yaml", "not: clash\n");
  auto valid = locked([&] { return runtime_->validateProfile(layout().runtimeDir + "/x.yaml"); });
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "配置不是有效的 Clash YAML");
}

// The lambda holds the mutex that subscriptionSourceLocked expects. Before any install there is no
// source, so the call fails.
TEST_F(RuntimeInstallTest, SourceForReRendering) {
  auto source = [&]() -> Result<std::string> {
    std::lock_guard lock(runtime_->mutex());
    return runtime_->subscriptionSourceLocked();
  };
  EXPECT_EQ(source().error().message(), "请先刷新当前账户的订阅配置");
  install();
  EXPECT_EQ(*source(), readText(layout().subscriptionCopy));
  auto rules = runtime_->originalRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,节点选择", "GEOIP,CN,DIRECT",
                                               "MATCH,节点选择"}));

  // Without the raw copy the installed profile without its runtime keys serves, dns kept.
  fs::remove(layout().subscriptionCopy);
  auto fromProfile = source();
  ASSERT_TRUE(fromProfile);
  EXPECT_THAT(*fromProfile, HasSubstr("dns:"));
  EXPECT_THAT(*fromProfile, HasSubstr("proxies:"));
  EXPECT_THAT(*fromProfile, Not(HasSubstr("external-controller")));
  EXPECT_THAT(*fromProfile, Not(HasSubstr("mixed-port")));

  // When the raw copy cannot be used and the profile holds only runtime keys, neither source
  // serves, and the call fails with the refresh hint.
  writeText(layout().subscriptionCopy, "garbage\n");
  writeText(layout().runtimeProfile, "mixed-port: 1\nsecret: x\n");
  EXPECT_EQ(source().error().message(), "原始订阅配置不可用，请刷新订阅后重试");
}

// 0644 fails for lack of any execute bit. 0700 and 0601 both pass, so either an owner or an others
// execute bit is enough.
TEST_F(RuntimeInstallTest, CoreExecutableCheck) {
  struct Case {
    fs::perms mode;
    const char* message;  // "" when it passes
  } cases[] = {{fs::perms(0644), "软件内置的 Mihomo 核心不可执行，请重新安装软路由客户端"},
               {fs::perms(0700), ""},
               {fs::perms(0601), ""}};
  for (const auto& c : cases) {
    fs::permissions(layout().coreExecutable, c.mode);
    auto checked = locked([&] { return runtime_->ensureCoreLocked(); });
    EXPECT_EQ(checked ? "" : checked.error().message(), c.message);
  }
  fs::remove(layout().coreExecutable);
  EXPECT_EQ(locked([&] { return runtime_->ensureCoreLocked(); }).error().message(),
            "软件内置的 Mihomo 核心缺失，请重新安装软路由客户端");
  // A directory is refused with the not-executable message even with mode 0755, so the check needs
  // more than an execute bit.
  fs::create_directory(layout().coreExecutable);
  fs::permissions(layout().coreExecutable, fs::perms(0755));
  EXPECT_EQ(locked([&] { return runtime_->ensureCoreLocked(); }).error().message(),
            "软件内置的 Mihomo 核心不可执行，请重新安装软路由客户端");
}

TEST_F(RuntimeInstallTest, GeoCopies) {
  const std::string copy = layout().tempDir + "/GeoSite.dat";
  ASSERT_TRUE(locked([&] { return runtime_->ensureGeoFilesLocked(); }));
  EXPECT_EQ(readText(copy), "installed GeoSite.dat");

  // Same size counts as current, content is not compared; another size is copied again.
  writeText(copy, "INSTALLED GEOSITE.DAT");
  ASSERT_TRUE(locked([&] { return runtime_->ensureGeoSiteDatabaseLocked(); }));
  EXPECT_EQ(readText(copy), "INSTALLED GEOSITE.DAT");
  writeText(copy, "stale");
  ASSERT_TRUE(locked([&] { return runtime_->ensureGeoSiteDatabaseLocked(); }));
  EXPECT_EQ(readText(copy), "installed GeoSite.dat");

  // An empty installed file stops the sequence with its label; later steps do not run.
  fs::remove_all(layout().tempDir);
  writeText(layout().assetsDir + "/GeoIP.dat", "");
  auto empty = locked([&] { return runtime_->ensureGeoFilesLocked(); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "软件内置的 GeoIP 数据 无效，请重新安装软路由客户端");
  // geoip.metadb was copied before the empty GeoIP.dat stopped the sequence, and GeoSite.dat would
  // have come after it, which fixes the order of the steps.
  EXPECT_TRUE(fs::exists(layout().tempDir + "/geoip.metadb"));
  EXPECT_FALSE(fs::exists(layout().tempDir + "/GeoSite.dat"));
  fs::remove(layout().assetsDir + "/GeoIP.dat");
  EXPECT_EQ(locked([&] { return runtime_->ensureGeoFilesLocked(); }).error().message(),
            "软件内置的 GeoIP 数据 缺失，请重新安装软路由客户端");

  // A copy whose rename fails leaves no temporary file (the target is a directory).
  fs::create_directories(layout().tempDir + "/ASN.mmdb/inner");
  auto renamed = locked([&] { return runtime_->ensureASNDatabaseLocked(); });
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), StartsWith("安装 ASN 数据 失败: "));
  // A temporary copy would start with .asn-, and none may remain in tempDir after the failed
  // rename.
  for (const auto& e : fs::directory_iterator(layout().tempDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".asn-")) << e.path();
  }

  // The GeoIP repair copies the installed file back, whatever the copy held.
  writeText(layout().tempDir + "/geoip.metadb", "XNSTALLED GEOIP.METADB");
  // Called without the lock. Unlike the size check above, the repair overwrites a same-size copy:
  // both strings are 22 bytes.
  ASSERT_TRUE(runtime_->repairGeoIPDatabase());
  EXPECT_EQ(readText(layout().tempDir + "/geoip.metadb"), "installed geoip.metadb");
  // The repair also recreates a missing copy.
  fs::remove(layout().tempDir + "/geoip.metadb");
  ASSERT_TRUE(runtime_->repairGeoIPDatabase());
  EXPECT_EQ(readText(layout().tempDir + "/geoip.metadb"), "installed geoip.metadb");
}

// A missing log reads as empty and not truncated. A log of exactly kRuntimeLogTail bytes comes
// back whole. With one extra leading X, the last kRuntimeLogTail bytes come back and truncated is
// set.
TEST_F(RuntimeInstallTest, LogTail) {
  auto missing = runtime_->readRuntimeLog();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->content, "");
  EXPECT_FALSE(missing->truncated);

  std::string whole(kRuntimeLogTail, 'a');
  // The S at the start of the window makes any off-by-one in the tail show up in the comparison.
  whole[0] = 'S';
  writeText(layout().coreLog, whole);
  auto exact = runtime_->readRuntimeLog();
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content, whole);
  EXPECT_FALSE(exact->truncated);

  writeText(layout().coreLog, "X" + whole);
  auto longer = runtime_->readRuntimeLog();
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->content, whole);
  EXPECT_TRUE(longer->truncated);
}

}  // namespace
}  // namespace sr
