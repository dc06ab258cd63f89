/*
 * Checks the nft rule-set text built for a list of LAN devices, how the device set is quoted, how
 * tool error texts are classified, and how FirewallManager runs the nft and iptables tools. The
 * rule-set tests compare against the shared br-lan golden text and build the no-QUIC form by
 * deleting one line from it. The tool tests write shell scripts named nft and iptables through
 * writeTool before constructing each FirewallManager, and check the error text each tool call
 * returns.
 */
#include "firewall/nftables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/text.h"
#include "firewall/iptables.h"
#include "firewall/manager.h"
#include "firewall_test_support.h"

namespace sr {
namespace {

using test::kBrLanRuleset;
using test::readFile;

// The only rule line that depends on the QUIC flag; its tabs and trailing newline must match the
// ruleset byte for byte, because the first test erases it by find and length.
constexpr const char* kQUICLine = "\t\tiifname { \"br-lan\" } udp dport 443 reject with icmp type port-unreachable\n";

// The root does not exist, so the layout holds only what Layout::make derives from the path.
Layout defaultLayout() { return Layout::make("/nonexistent-root"); }

// Counts '\n' characters rather than lines, so a last line without a newline adds nothing.
size_t countLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(NftRulesetTest, BrLanWithAndWithoutQUIC) {
  Layout layout = defaultLayout();
  // The ports are pinned first, so a changed default fails here with a plain message instead of as
  // a whole-text mismatch below.
  ASSERT_EQ(layout.ports.dns, 17894);
  ASSERT_EQ(layout.ports.redir, 17893);

  // The third argument turns the QUIC reject rule on: 17 lines with it, 16 without.
  std::string withQUIC = nftRuleset(layout, {"br-lan"}, true);
  EXPECT_EQ(withQUIC, kBrLanRuleset);
  EXPECT_EQ(countLines(withQUIC), 17u);

  std::string withoutQUIC = nftRuleset(layout, {"br-lan"}, false);
  EXPECT_EQ(countLines(withoutQUIC), 16u);
  std::string expected = kBrLanRuleset;
  // Removing kQUICLine from the golden text must give the no-QUIC output exactly, which shows the
  // flag adds that one line and nothing else; if find returned npos, erase would throw
  // std::out_of_range.
  expected.erase(expected.find(kQUICLine), std::string(kQUICLine).size());
  EXPECT_EQ(withoutQUIC, expected);
}

// With two devices, each line that starts with two tabs and iifname must carry both names in one
// set; 12 such rules are expected with QUIC on.
TEST(NftRulesetTest, EveryRuleCarriesTheWholeDeviceSet) {
  std::string ruleset = nftRuleset(defaultLayout(), {"br-lan", "eth1"}, true);
  size_t rules = 0;
  for (auto line : splitString(ruleset, "\n")) {
    if (!line.starts_with("\t\tiifname")) continue;
    ++rules;
    EXPECT_TRUE(line.starts_with("\t\tiifname { \"br-lan\", \"eth1\" } ")) << line;
  }
  EXPECT_EQ(rules, 12u);
}

// An empty list falls back to br-lan; names are double-quoted and joined by ", ", with quotes and
// backslashes escaped, so a"b\c becomes "a\"b\\c".
TEST(NftRulesetTest, DeviceSetText) {
  struct Case {
    std::vector<std::string> devices;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "\"br-lan\""},
           {{"eth0"}, "\"eth0\""},
           {{"br-lan", "eth1"}, "\"br-lan\", \"eth1\""},
           {{"a\"b\\c"}, "\"a\\\"b\\\\c\""},
       }) {
    EXPECT_EQ(nftDeviceSet(c.devices), c.expected);
  }
}

// nft's "No such file or directory" and a table "does not exist" message, here in capitals, count
// as a missing table; iptables' no-chain and bad-rule texts count as a missing chain; a permission
// error counts as neither.
TEST(FirewallErrorTextTest, MissingTableAndChain) {
  struct Case {
    const char* text;
    bool missingTable;
    bool missingChain;
  };
  for (const auto& c : std::vector<Case>{
           {"Error: Could not process rule: No such file or directory", true, false},
           {"Error: table 'TSQ_X' DOES NOT EXIST", true, false},
           {"iptables: No chain/target/match by that name.", false, true},
           {"iptables: Bad rule (does a matching rule exist in that chain?).", false, true},
           {"Error: Could not process rule: Operation not permitted", false, false},
       }) {
    EXPECT_EQ(isMissingNFTableError(Error(c.text)), c.missingTable) << c.text;
    EXPECT_EQ(isMissingChainError(Error(c.text)), c.missingChain) << c.text;
  }
}

class FirewallToolsTest : public test::FirewallFixture {};

TEST_F(FirewallToolsTest, PrintingModeWritesTheRulesetAlone) {
  reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", "br-lan");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(printNftRuleset(layout_, out), 0);
  // Reads back at most 4096 bytes and then cuts the buffer to the count fread returned, so a
  // shorter ruleset compares exactly.
  std::string printed(4096, '\0');
  // The writes leave the stream positioned at its end; without the rewind fread would read 0
  // bytes.
  std::rewind(out);
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  EXPECT_EQ(printed, kBrLanRuleset);
  // Nothing written under the root but the stubs' own records.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) EXPECT_EQ(entry.path(), bin_);
}

// With no tool scripts present, both tools report unavailable and each call fails with its
// not-installed text; remove still succeeds, while apply(true) fails when creating the proxy chain
// and carries the iptables not-installed text as its cause.
TEST_F(FirewallToolsTest, WithoutAnyToolNothingIsInstalledAndRemoveSucceeds) {
  FirewallManager manager(layout_);
  EXPECT_FALSE(manager.nft().nftAvailable());
  EXPECT_FALSE(manager.iptables().iptablesAvailable());
  EXPECT_EQ(manager.nft().nftRun("", {"list", "ruleset"}).error().message(), "系统未安装 nft");
  EXPECT_EQ(manager.iptables().iptablesOutput({"-S"}).error().message(), "系统未安装 iptables");
  EXPECT_TRUE(manager.remove());
  EXPECT_FALSE(manager.rulesActive());
  auto applied = manager.apply(true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "创建透明代理链失败: 系统未安装 iptables");
}

// The message is the tool's output, stdout or stderr, trimmed and cut to 240 bytes with "..."
// appended when longer: 2 spaces, 300 zeros and 2 spaces trim to 300 zeros and end as 240 zeros
// plus "...", while exactly 240 zeros stay whole. Without output the exit status is named, and a
// killed process names its signal.
TEST_F(FirewallToolsTest, FailureTextIsTheTrimmedOutputCutAt240Bytes) {
  struct Case {
    const char* script;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"printf '  %0300d  \\n' 0; exit 1", std::string(240, '0') + "..."},
           {"printf '%0240d\\n' 0 >&2; exit 2", std::string(240, '0')},
           {"exit 3", "exit status 3"},
           {"kill -9 $$", "signal: Killed"},
       }) {
    // Both tools get the same script, so each case covers both paths; a fresh manager is built
    // after the scripts are rewritten.
    writeTool("nft", std::string("#!/bin/sh\n") + c.script + "\n");
    writeTool("iptables", std::string("#!/bin/sh\n") + c.script + "\n");
    FirewallManager manager(layout_);
    EXPECT_EQ(manager.nft().nftRun("", {"list", "ruleset"}).error().message(), c.expected) << c.script;
    EXPECT_EQ(manager.iptables().iptablesOutput({"-S"}).error().message(), c.expected) << c.script;
  }
}

TEST_F(FirewallToolsTest, NftGetsTheScriptOnStandardInput) {
  // The script echoes its arguments and then copies standard input, so the result shows that "-f
  // -" is passed as arguments and the script text arrives on standard input after them.
  writeTool("nft", "#!/bin/sh\necho \"args: $*\"\nexec /bin/cat\n");
  FirewallManager manager(layout_);
  auto ran = manager.nft().nftRun("table ip t {}\n", {"-f", "-"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "args: -f -\ntable ip t {}\n");
}

}  // namespace
}  // namespace sr
