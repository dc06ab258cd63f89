#pragma once

#include <array>
#include <string_view>

namespace sr {

// IPv4 ranges that transparent proxying leaves alone (local, private, multicast,
// reserved), in the order both back ends write them.
inline constexpr std::array<std::string_view, 8> kExcludedIPv4Ranges = {
    "0.0.0.0/8",      "10.0.0.0/8",     "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4",
};

}  // namespace sr
