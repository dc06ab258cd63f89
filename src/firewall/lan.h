#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/layout.h"
#include "firewall/tools.h"

namespace sr {

// The name used when the router names no LAN interface.
inline constexpr std::string_view kDefaultLanDevice = "br-lan";

// True for a non-empty name made only of ASCII letters, digits, "-", "." and "_".
// Only such names ever reach nft or iptables.
[[nodiscard]] bool isValidDeviceName(std::string_view name);

// The "l3_device" and "device" members of `ubus call network.interface.lan
// status` (2 s limit), in that order and possibly empty; an empty list when
// ubus fails or its answer is not such an object.
[[nodiscard]] std::vector<std::string> lanDevicesFromUBus(const CommandRunner& run);

// The LAN interface names: ubus first, then the words of `uci -q get` for
// network.lan.device and network.lan.ifname (2 s limit each); trimmed, invalid
// names and repeats dropped, in order of first report; never empty (br-lan).
// A missing, failing or hanging tool only removes its source.
[[nodiscard]] std::vector<std::string> lanDevices(const CommandRunner& run);

// Sets the bridge netfilter switch (layout.bridgeSwitch) to 1 and, when it held
// another value, saves that value in layout.bridgeSaved (0600). A missing
// switch file means there is no bridge support: nothing is done.
[[nodiscard]] Result<void> enableBridgeNetfilter(const Layout& layout);

// Puts the saved value back into the switch and deletes the saved-state file.
// Without a saved-state file nothing is done; a file holding anything but "0"
// or "1" fails and stays.
[[nodiscard]] Result<void> restoreBridgeNetfilter(const Layout& layout);

}  // namespace sr
