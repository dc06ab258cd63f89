/*
 * Checks how LAN devices are found and how the bridge netfilter switch is turned on and put back.
 * Device tests run lanDevices against stub uci and ubus on a private PATH, writing each answer as
 * a file under bin/stub-data before the call. Bridge tests write the switch and saved-state files
 * at their Layout paths under the temporary root, then check what enable and restore leave there,
 * including the failure and rollback cases.
 */
#include "firewall/lan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall_test_support.h"

namespace sr {
namespace {

using ::testing::ElementsAreArray;
using test::readFile;
using test::writeFile;

class LanDevicesTest : public test::FirewallFixture {};

struct LanCase {
  const char* name;
  const char* ubus;       // answer of ubus; nullptr: ubus fails; "HANG": it never answers
  const char* uciDevice;  // words of network.lan.device; nullptr: uci fails
  const char* uciIfname;  // words of network.lan.ifname; nullptr: uci fails
  std::vector<std::string> expected;
};

// Expected order: ubus l3_device, ubus device, uci device words, uci ifname words, each name kept
// at its first report. Invalid names are dropped, and with none left the result is "br-lan". A
// ubus answer that is not an object, or has a member of the wrong type, is discarded whole, which
// is why eth7 never appears.
TEST_F(LanDevicesTest, DiscoveryTable) {
  const std::vector<LanCase> cases = {
      {"same name from ubus and uci", R"({"device":"br-lan","l3_device":"br-lan","up":true})", "br-lan", nullptr,
       {"br-lan"}},
      {"only uci ifname words", nullptr, nullptr, "eth0.1 eth0.2", {"eth0.1", "eth0.2"}},
      {"nothing reported", nullptr, nullptr, nullptr, {"br-lan"}},
      {"order of first report, l3_device first", R"({"device":"br-lan","l3_device":"pppoe-lan"})",
       "eth0  br-lan\teth1", "eth1 eth0", {"pppoe-lan", "br-lan", "eth0", "eth1"}},
      {"invalid names dropped", R"({"device":"br@lan","l3_device":"lan\u00e9"})", "eth1 wlan;0", "$(x) a/b",
       {"eth1"}},
      {"every name invalid", R"({"device":"br lan!","l3_device":"@"})", "ü", nullptr, {"br-lan"}},
      {"ubus answer not an object", "[\"eth5\"]", "eth1", nullptr, {"eth1"}},
      {"ubus answer not JSON", "Command failed: Not found", "eth1", nullptr, {"eth1"}},
      {"ubus member of another type", R"({"device":5,"l3_device":"eth7"})", "eth1", nullptr, {"eth1"}},
      {"ubus members missing or null", R"({"l3_device":null})", nullptr, nullptr, {"br-lan"}},
      {"ubus hangs past its limit", "HANG", "eth2", nullptr, {"eth2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the answers keeps one case's stubs from answering the next; a key without an answer
    // file is how a case makes a tool fail.
    std::filesystem::remove_all(bin_ + "/stub-data");
    // The hang file makes ubus never answer, so lanDevices must give up on it and still use uci.
    if (c.ubus && std::string(c.ubus) == "HANG") {
      hang("ubus", "call_network.interface.lan_status");
    } else if (c.ubus) {
      answer("ubus", "call_network.interface.lan_status", c.ubus);
    }
    if (c.uciDevice) answer("uci", "-q_get_network.lan.device", std::string(c.uciDevice) + "\n");
    if (c.uciIfname) answer("uci", "-q_get_network.lan.ifname", std::string(c.uciIfname) + "\n");
    EXPECT_THAT(lanDevices(systemCommandRunner()), ElementsAreArray(c.expected));
  }
}

// The stubs log each call's arguments to a .calls file; with no answers every call fails, yet both
// uci keys are still asked, device before ifname.
TEST_F(LanDevicesTest, AsksUbusThenBothUciKeys) {
  (void)lanDevices(systemCommandRunner());
  EXPECT_EQ(readFile(bin_ + "/stub-data/ubus.calls"), "call network.interface.lan status\n");
  EXPECT_EQ(readFile(bin_ + "/stub-data/uci.calls"), "-q get network.lan.device\n-q get network.lan.ifname\n");
}

// A nonzero exit discards the output, so eth9 and eth8 are ignored; lanDevicesFromUBus gives an
// empty list rather than the default.
TEST_F(LanDevicesTest, FailingRunAddsNothingEvenWithOutput) {
  answer("uci", "-q_get_network.lan.device", "eth9\n", 1);
  answer("ubus", "call_network.interface.lan_status", R"({"device":"eth8"})", 4);
  EXPECT_THAT(lanDevices(systemCommandRunner()), ElementsAreArray({"br-lan"}));
  EXPECT_TRUE(lanDevicesFromUBus(systemCommandRunner()).empty());
}

TEST_F(LanDevicesTest, MissingToolsGiveTheDefault) {
  std::filesystem::remove(bin_ + "/uci");
  std::filesystem::remove(bin_ + "/ubus");
  EXPECT_THAT(lanDevices(systemCommandRunner()), ElementsAreArray({"br-lan"}));
}

// Letters, digits, '-', '.' and '_' pass; empty names, whitespace, quotes, backslash, ';', '/' and
// non-ASCII fail.
TEST(DeviceNameTest, AllowedCharacters) {
  for (const char* good : {"br-lan", "eth0.1", "wlan_0", "A9"}) EXPECT_TRUE(isValidDeviceName(good)) << good;
  for (const char* bad : {"", "br lan", "br\"lan", "eth0\\", "a;b", "é", "a/b", "a\n"}) {
    EXPECT_FALSE(isValidDeviceName(bad)) << bad;
  }
}

class BridgeNetfilterTest : public test::FirewallFixture {
 protected:
  std::string switchValue() { return readFile(layout_.bridgeSwitch); }
  bool savedExists() { return std::filesystem::exists(layout_.bridgeSaved); }
};

// Enable saves the old "0" with mode 0600 and writes "1". A second enable must not save the
// current "1", or restore would leave the switch on; restore writes the saved value back and
// deletes the saved file.
TEST_F(BridgeNetfilterTest, SwitchOffIsTurnedOnAndRestored) {
  writeFile(layout_.bridgeSwitch, "0\n");
  ASSERT_TRUE(enableBridgeNetfilter(layout_));
  EXPECT_EQ(switchValue(), "1\n");
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");
  EXPECT_EQ(std::filesystem::status(layout_.bridgeSaved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  // A second install while on keeps the first saved value.
  ASSERT_TRUE(enableBridgeNetfilter(layout_));
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");

  ASSERT_TRUE(restoreBridgeNetfilter(layout_));
  EXPECT_EQ(switchValue(), "0\n");
  EXPECT_FALSE(savedExists());
}

TEST_F(BridgeNetfilterTest, EmptySwitchIsSavedAsOff) {
  writeFile(layout_.bridgeSwitch, "");
  ASSERT_TRUE(enableBridgeNetfilter(layout_));
  EXPECT_EQ(readFile(layout_.bridgeSaved), "0\n");
}

// With the switch already on nothing is saved, so restore has nothing to put back.
TEST_F(BridgeNetfilterTest, SwitchAlreadyOnIsLeftAlone) {
  writeFile(layout_.bridgeSwitch, "1\n");
  ASSERT_TRUE(enableBridgeNetfilter(layout_));
  EXPECT_FALSE(savedExists());
  ASSERT_TRUE(restoreBridgeNetfilter(layout_));
  EXPECT_EQ(switchValue(), "1\n");
}

// With no switch file, enable saves nothing, and restore deletes a stale saved file without
// creating the switch.
TEST_F(BridgeNetfilterTest, NoBridgeSupport) {
  ASSERT_TRUE(enableBridgeNetfilter(layout_));
  EXPECT_FALSE(savedExists());
  writeFile(layout_.bridgeSaved, "0\n", std::filesystem::perms(0600));
  ASSERT_TRUE(restoreBridgeNetfilter(layout_));
  EXPECT_FALSE(savedExists());
  EXPECT_FALSE(std::filesystem::exists(layout_.bridgeSwitch));
}

// A saved value that is not a switch state fails restore with the trimmed text in the message and
// leaves both files as they were.
TEST_F(BridgeNetfilterTest, InvalidSavedStateFailsAndStays) {
  writeFile(layout_.bridgeSwitch, "1\n");
  writeFile(layout_.bridgeSaved, " on \n");
  auto restored = restoreBridgeNetfilter(layout_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "桥接防火墙原始状态无效: on");
  EXPECT_TRUE(savedExists());
  EXPECT_EQ(switchValue(), "1\n");
}

// A plain file at var/run stops the saved state's directory from being made, so enable fails and
// writes the switch back to "0".
TEST_F(BridgeNetfilterTest, UnsavableStatePutsTheSwitchBack) {
  writeFile(layout_.bridgeSwitch, "0\n");
  writeFile(root_ + "/var/run", "not a directory");
  auto enabled = enableBridgeNetfilter(layout_);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().message().starts_with("保存桥接防火墙原始状态失败: ")) << enabled.error().message();
  EXPECT_EQ(switchValue(), "0\n");
}

}  // namespace
}  // namespace sr
