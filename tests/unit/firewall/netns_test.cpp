// The firewall against the real nft and iptables, each test inside a private
// network namespace of its own, so the host's tables are never touched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"
#include "firewall/manager.h"
#include "firewall_test_support.h"

namespace sr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::readFile;
using test::systemTool;
using test::writeFile;

// What iptables -S prints for the nat table of a fresh namespace; every remove must return to
// exactly this.
constexpr const char* kNatPolicies =
    "-P PREROUTING ACCEPT\n"
    "-P INPUT ACCEPT\n"
    "-P OUTPUT ACCEPT\n"
    "-P POSTROUTING ACCEPT\n";
// The filter table's baseline in the same form.
constexpr const char* kFilterPolicies =
    "-P INPUT ACCEPT\n"
    "-P FORWARD ACCEPT\n"
    "-P OUTPUT ACCEPT\n";
// Private, loopback, link-local, multicast and reserved ranges RETURN before the final REDIRECT,
// since a matching RETURN ends the chain; TCP to any other address goes to port 17893.
constexpr const char* kRedirectChainRules =
    "-A SORVANTIX_MIHOMO -d 0.0.0.0/8 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 10.0.0.0/8 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 127.0.0.0/8 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 169.254.0.0/16 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 172.16.0.0/12 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 192.168.0.0/16 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 224.0.0.0/4 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -d 240.0.0.0/4 -j RETURN\n"
    "-A SORVANTIX_MIHOMO -p tcp -j REDIRECT --to-ports 17893\n";
// DNS over UDP and TCP port 53 goes to port 17894.
constexpr const char* kDNSChainRules =
    "-A SORVANTIX_MIHOMO_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports 17894\n"
    "-A SORVANTIX_MIHOMO_DNS -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 17894\n";

// Three PREROUTING jumps per LAN device, in the form iptables -S lists them, including the -m
// match it adds.
std::string jumpsOf(const std::string& device) {
  return "-A PREROUTING -i " + device + " -p udp -m udp --dport 53 -j SORVANTIX_MIHOMO_DNS\n" +
         "-A PREROUTING -i " + device + " -p tcp -m tcp --dport 53 -j SORVANTIX_MIHOMO_DNS\n" +
         "-A PREROUTING -i " + device + " -p tcp -j SORVANTIX_MIHOMO\n";
}

// Each test unshares a new network namespace in SetUp, so the nft and iptables it runs start from
// empty tables; the switch file starts at "0" so enable has a value to save.
class NetnsFirewallTest : public test::FirewallFixture {
 protected:
  void SetUp() override {
    FirewallFixture::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the real nft and iptables run inside a private network namespace";
    }
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << std::strerror(errno);
    linkSystemTool("nft");
    linkSystemTool("iptables");
    writeFile(layout_.bridgeSwitch, "0\n");
  }

  // Runs a real system tool in the test's namespace and returns its output.
  std::string tool(std::vector<std::string> argv) {
    // The absolute path bypasses the test PATH, so checks reach the real tool even when a stub nft
    // replaces it there; each call gets an 8-second limit.
    argv[0] = systemTool(argv[0]);
    CommandResult result = runCommand(Command{argv, std::nullopt, std::chrono::seconds(8), 1 << 20});
    EXPECT_TRUE(result.ok()) << argv[0] << ": " << result.failureText();
    return result.output;
  }
  std::string nat() { return tool({"iptables", "-t", "nat", "-S"}); }
  std::string filter() { return tool({"iptables", "-t", "filter", "-S"}); }
  std::string nftTables() { return tool({"nft", "list", "tables"}); }

  // Without nft on PATH the manager takes the iptables path.
  void hideNft() { std::filesystem::remove(bin_ + "/nft"); }
};

// apply's argument turns QUIC blocking on. The nft path leaves iptables alone and turns the bridge
// switch on; a second apply replaces the table rather than adding one, keeps the saved "0", and
// drops the port 443 reject.
TEST_F(NetnsFirewallTest, NftApplyTwiceThenRemove) {
  reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
  FirewallManager manager(layout_);
  EXPECT_FALSE(manager.rulesActive());

  auto applied = manager.apply(true);
  ASSERT_TRUE(applied) << applied.error().message();
  std::string table = tool({"nft", "list", "table", "ip", "TSQ_SORVANTIX"});
  EXPECT_THAT(table, HasSubstr("iifname \"br-lan\" udp dport 53 redirect to :17894"));
  EXPECT_THAT(table, HasSubstr("iifname \"br-lan\" tcp dport 53 redirect to :17894"));
  EXPECT_THAT(table, HasSubstr("iifname \"br-lan\" udp dport 443 reject"));
  EXPECT_THAT(table, HasSubstr("iifname \"br-lan\" meta l4proto tcp redirect to :17893"));
  EXPECT_TRUE(manager.rulesActive());
  EXPECT_THAT(nat(), Not(HasSubstr("SORVANTIX_")));
  EXPECT_EQ(readFile(layout_.bridgeSwitch), "1\n");
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");

  applied = manager.apply(false);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(nftTables(), "table ip TSQ_SORVANTIX\n");
  table = tool({"nft", "list", "table", "ip", "TSQ_SORVANTIX"});
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 16) << table;  // one chain, 11 rules
  EXPECT_THAT(table, Not(HasSubstr("dport 443")));
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");

  // remove drops the table, puts the switch back and deletes the saved state; a second remove
  // finds nothing and still succeeds.
  auto removed = manager.remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(nftTables(), "");
  EXPECT_FALSE(manager.rulesActive());
  EXPECT_EQ(readFile(layout_.bridgeSwitch), "0\n");
  EXPECT_FALSE(std::filesystem::exists(layout_.bridgeSaved));
  EXPECT_TRUE(manager.remove());
}

// rulesActive compares the table's redirect port with its own layout, so a table for port 18000
// counts only for the manager that made it.
TEST_F(NetnsFirewallTest, TableRedirectingToAnotherPortIsNotActive) {
  Layout otherPort = layout_;
  otherPort.ports.redir = 18000;
  FirewallManager other(otherPort);
  ASSERT_TRUE(other.apply(false));
  EXPECT_TRUE(other.rulesActive());
  EXPECT_FALSE(FirewallManager(layout_).rulesActive());
}

// The stub nft refuses loading with -f and passes every other call to the real nft; the manager
// then installs the iptables rules instead.
TEST_F(NetnsFirewallTest, RefusedRulesetFallsBackToIptables) {
  reportLan("", "br-lan");
  writeTool("nft",
            "#!/bin/sh\n"
            "if [ \"$1\" = -f ]; then /bin/cat >/dev/null; echo 'Error: Could not process rule: Operation not supported' >&2; "
            "exit 1; fi\n"
            "exec " + systemTool("nft") + " \"$@\"\n");
  FirewallManager manager(layout_);
  auto applied = manager.apply(false);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_THAT(nftTables(), Not(HasSubstr("TSQ_SORVANTIX")));
  EXPECT_THAT(nat(), HasSubstr("-A PREROUTING -i br-lan -p tcp -j SORVANTIX_MIHOMO\n"));
  EXPECT_TRUE(manager.rulesActive());

  ASSERT_TRUE(manager.remove());
  // With iptables gone too, apply reports the nft error and leaves no table behind.
  std::filesystem::remove(bin_ + "/iptables");
  applied = manager.apply(false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "写入透明代理 nft 规则失败: Error: Could not process rule: Operation not supported");
  EXPECT_THAT(nftTables(), Not(HasSubstr("TSQ_SORVANTIX")));
}

// ubus names br-lan and uci names eth1, so the nat jumps come in that order. The QUIC jumps are
// inserted at the top of FORWARD with -I, so the later device, eth1, lists first.
TEST_F(NetnsFirewallTest, IptablesRulesInOrder) {
  hideNft();
  reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "eth1");
  FirewallManager manager(layout_);

  auto applied = manager.apply(true);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(nat(), std::string(kNatPolicies) + "-N SORVANTIX_MIHOMO\n-N SORVANTIX_MIHOMO_DNS\n" + jumpsOf("br-lan") +
                       jumpsOf("eth1") + kRedirectChainRules + kDNSChainRules);
  EXPECT_EQ(filter(), std::string(kFilterPolicies) +
                          "-N SORVANTIX_MIHOMO_Q\n"
                          "-A FORWARD -i eth1 -p udp -m udp --dport 443 -j SORVANTIX_MIHOMO_Q\n"
                          "-A FORWARD -i br-lan -p udp -m udp --dport 443 -j SORVANTIX_MIHOMO_Q\n"
                          "-A SORVANTIX_MIHOMO_Q -j REJECT --reject-with icmp-port-unreachable\n");
  EXPECT_TRUE(manager.rulesActive());
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");

  // Without QUIC blocking the filter table gets nothing.
  applied = manager.apply(false);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(filter(), kFilterPolicies);
  EXPECT_THAT(nat(), HasSubstr(jumpsOf("eth1")));

  auto removed = manager.remove();
  ASSERT_TRUE(removed) << removed.error().message();
  // remove leaves only the baseline policies in both tables.
  EXPECT_EQ(nat(), kNatPolicies);
  EXPECT_EQ(filter(), kFilterPolicies);
  EXPECT_FALSE(manager.rulesActive());
  EXPECT_EQ(readFile(layout_.bridgeSwitch), "0\n");
  EXPECT_TRUE(manager.remove());
}

// Removal must match chain names exactly: prefixed chains such as SORVANTIX_MIHOMO_EXTRA and
// SORVANTIX_MIHOMO_QX, and jumps to them, belong to others and stay. Applying twice must not
// duplicate the program's own jumps.
TEST_F(NetnsFirewallTest, IptablesRemoveDeletesOnlyItsOwnJumps) {
  hideNft();
  reportLan("", "br-lan");
  // Rules of other programs, some with names that begin with the program's chain names.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-t", "nat", "-N", "SORVANTIX_MIHOMO_EXTRA"},
           {"-t", "nat", "-N", "OTHER"},
           {"-t", "nat", "-A", "PREROUTING", "-i", "br-lan", "-p", "udp", "-j", "SORVANTIX_MIHOMO_EXTRA"},
           {"-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-j", "OTHER"},
           {"-t", "filter", "-N", "SORVANTIX_MIHOMO_QX"},
           {"-t", "filter", "-A", "FORWARD", "-p", "udp", "-j", "SORVANTIX_MIHOMO_QX"},
       }) {
    std::vector<std::string> argv = {"iptables"};
    argv.insert(argv.end(), args.begin(), args.end());
    tool(argv);
  }
  // iptables lists the chain declarations by name.
  const std::string foreignNat = std::string(kNatPolicies) + "-N OTHER\n-N SORVANTIX_MIHOMO_EXTRA\n" +
                                 "-A PREROUTING -i br-lan -p udp -j SORVANTIX_MIHOMO_EXTRA\n" +
                                 "-A PREROUTING -p tcp -j OTHER\n";
  const std::string foreignFilter = std::string(kFilterPolicies) + "-N SORVANTIX_MIHOMO_QX\n" +
                                    "-A FORWARD -p udp -j SORVANTIX_MIHOMO_QX\n";
  FirewallManager manager(layout_);

  ASSERT_TRUE(manager.apply(true));
  ASSERT_TRUE(manager.apply(true));
  EXPECT_EQ(nat(), std::string(kNatPolicies) +
                       "-N OTHER\n-N SORVANTIX_MIHOMO\n-N SORVANTIX_MIHOMO_DNS\n-N SORVANTIX_MIHOMO_EXTRA\n"
                       "-A PREROUTING -i br-lan -p udp -j SORVANTIX_MIHOMO_EXTRA\n"
                       "-A PREROUTING -p tcp -j OTHER\n" +
                       jumpsOf("br-lan") + kRedirectChainRules + kDNSChainRules);

  // A jump to the DNS hijack chain added by hand with other matches is the program's too.
  tool({"iptables", "-t", "nat", "-A", "PREROUTING", "-s", "10.1.2.3/32", "-p", "udp", "--dport", "5353", "-j",
        "SORVANTIX_MIHOMO_DNS"});

  // The hand-added jump must go too, since iptables cannot delete a chain while a rule still jumps
  // to it.
  auto removed = manager.remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(nat(), foreignNat);
  EXPECT_EQ(filter(), foreignFilter);
  EXPECT_TRUE(manager.remove());
}

// One iptables command per case is made to fail; apply must roll back, leaving both tables at
// baseline, and report the step's message, ": " and the tool's output, with that output also as
// the cause.
TEST_F(NetnsFirewallTest, FailureDuringIptablesInstallLeavesNothing) {
  hideNft();
  reportLan(R"({"device":"br-lan"})", "eth1");
  struct Case {
    const char* failingCommand;  // arguments of the command made to fail
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"-t nat -N SORVANTIX_MIHOMO_DNS", "创建 DNS 劫持链失败"},
           {"-t nat -A SORVANTIX_MIHOMO -d 172.16.0.0/12 -j RETURN", "添加透明代理排除规则失败"},
           {"-t nat -A PREROUTING -i eth1 -p tcp -j SORVANTIX_MIHOMO", "挂载透明代理规则失败"},
           {"-t filter -I FORWARD -i eth1 -p udp --dport 443 -j SORVANTIX_MIHOMO_Q", "挂载 QUIC 阻断规则失败"},
       }) {
    SCOPED_TRACE(c.failingCommand);
    // The runner joins the arguments after argv[0] with spaces, so a case matches whatever path
    // the tool was called by; every other command runs for real.
    CommandRunner failing = [&](const Command& cmd) {
      std::string args;
      for (size_t i = 1; i < cmd.argv.size(); ++i) args += (i > 1 ? " " : "") + cmd.argv[i];
      if (args == c.failingCommand) {
        CommandResult refused;
        // The trailing newline is trimmed before the text reaches the error message.
        refused.output = "iptables: injected failure\n";
        refused.exitCode = 1;
        return refused;
      }
      return runCommand(cmd);
    };
    // The manager runs each tool through the given runner.
    FirewallManager manager(layout_, failing);
    auto applied = manager.apply(true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), std::string(c.message) + ": iptables: injected failure");
    ASSERT_NE(applied.error().cause(), nullptr);
    EXPECT_EQ(applied.error().cause()->message(), "iptables: injected failure");
    EXPECT_EQ(nat(), kNatPolicies);
    EXPECT_EQ(filter(), kFilterPolicies);
    EXPECT_FALSE(manager.rulesActive());
    // The bridge switch stays on until the next remove.
    EXPECT_EQ(readFile(layout_.bridgeSwitch), "1\n");
    // remove puts the switch back to "0" even after a failed apply.
    ASSERT_TRUE(manager.remove());
    EXPECT_EQ(readFile(layout_.bridgeSwitch), "0\n");
  }
}

}  // namespace
}  // namespace sr
