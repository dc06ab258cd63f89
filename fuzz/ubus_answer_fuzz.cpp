// The LAN interface lookup over arbitrary tool answers: the input is the answer
// of `ubus call network.interface.lan status`, then after a NUL byte the
// answers of `uci -q get network.lan.device` and `network.lan.ifname`; the low
// bits of the first byte say which of the three tools failed. Properties:
//  - lanDevicesFromUBus gives nothing or exactly the two members, and nothing
//    when ubus failed;
//  - lanDevices is never empty, every name is one nft and iptables may receive
//    (isValidDeviceName), no name twice, and a valid "l3_device" comes first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "firewall/lan.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t failing = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string answers[3];
  for (int i = 0; i < 3; ++i) {
    size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    answers[i] = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  auto run = [&](const sr::Command& cmd) {
    sr::CommandResult r;
    int which = cmd.argv.at(0) == "ubus" ? 0 : cmd.argv.back() == "network.lan.device" ? 1 : 2;
    r.output = answers[which];
    r.exitCode = (failing >> which) & 1;
    return r;
  };
  const sr::CommandRunner runner = run;

  auto fromUBus = sr::lanDevicesFromUBus(runner);
  FUZZ_CHECK(fromUBus.empty() || fromUBus.size() == 2);
  if (failing & 1) FUZZ_CHECK(fromUBus.empty());

  auto devices = sr::lanDevices(runner);
  FUZZ_CHECK(!devices.empty());
  for (size_t i = 0; i < devices.size(); ++i) {
    FUZZ_CHECK(sr::isValidDeviceName(devices[i]));
    for (size_t k = 0; k < i; ++k) FUZZ_CHECK(devices[k] != devices[i]);
  }
  if (!fromUBus.empty()) {
    std::string l3(sr::trimSpace(fromUBus[0]));
    if (sr::isValidDeviceName(l3)) FUZZ_CHECK(devices[0] == l3);
  }
  return 0;
}
