#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace sr {

// How the firewall runs outside programs (`nft`, `iptables`, `uci`, `ubus`).
// The real one is runCommand; tests wrap it to record commands or to make a
// chosen command fail. Called only on the thread that calls the firewall.
using CommandRunner = std::function<CommandResult(const Command&)>;

// runCommand without cancellation: the time limit of each command is its only bound.
[[nodiscard]] CommandRunner systemCommandRunner();

// Limits of the router's tools.
inline constexpr std::chrono::milliseconds kFirewallToolTimeout{8000};  // nft, iptables
inline constexpr std::chrono::milliseconds kLanToolTimeout{2000};       // uci, ubus

// Runs the tool `name` (looked up on PATH) with `args`, `input` as standard
// input when it is not empty. Fails with `missingText` when the tool is not on
// PATH; any other failure carries only the tool's trimmed output cut to 240
// bytes and "...", or the reason it did not run. Returns the combined output.
[[nodiscard]] Result<std::string> runFirewallTool(const CommandRunner& run, const std::string& name,
                                                  std::string_view missingText, std::vector<std::string> args,
                                                  std::string_view input = {});

}  // namespace sr
