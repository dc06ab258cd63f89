// The daemon's rule-set printing mode, run as the real executable.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process.h"
#include "firewall_test_support.h"

namespace sr {
namespace {

using ::testing::HasSubstr;

// Runs the built daemon with kRootEnv pointing at the fixture root, while this process keeps the
// management port bound and listening.
class PrintModeTest : public test::FirewallFixture {
 protected:
  void SetUp() override {
    FirewallFixture::SetUp();
    // Hold the management port: the printing mode must not need it, and the
    // daemon mode fails on it at once with its fatal line.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in addr lets the kernel choose a free loopback port; getsockname then reads back the
    // one actually bound.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Written after the bind, so the ports file names a port this socket already holds.
    test::writeFile(layout_.portsFile, "management " + std::to_string(port_) + "\n");
    ::setenv(kRootEnv, root_.c_str(), 1);
    reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    ::unsetenv(kRootEnv);
    FirewallFixture::TearDown();
  }

  CommandResult runDaemon(std::vector<std::string> args) {
    args.insert(args.begin(), SR_DAEMON_BINARY);
    // The 20-second value bounds how long a daemon run may take.
    return runCommand(Command{args, std::nullopt, std::chrono::seconds(20), 1 << 20});
  }

  int listener_ = -1;
  int port_ = 0;
};

TEST_F(PrintModeTest, ExactSwitchPrintsTheRulesetAndExits) {
  // Only the exact single-dash switch selects printing mode; the argument after it is ignored, and
  // no state file, tmp or var directory is created under the root.
  CommandResult result = runDaemon({"-print-nft-ruleset", "ignored"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, test::kBrLanRuleset);
  EXPECT_FALSE(std::filesystem::exists(layout_.stateFile));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/tmp"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var"));
}

// The double-dash form, a "=1" suffix and the switch after another word do not count as the
// switch, so the daemon starts, fails on the held port, exits 1 with its fatal line and prints no
// ruleset.
TEST_F(PrintModeTest, NearFormsStartTheDaemon) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--print-nft-ruleset"}, {"-print-nft-ruleset=1"}, {"start", "-print-nft-ruleset"}}) {
    SCOPED_TRACE(args[0]);
    CommandResult result = runDaemon(args);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr("创建本地管理接口失败（127.0.0.1:" + std::to_string(port_) + "）"));
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("table ip")));
  }
}

}  // namespace
}  // namespace sr
