#pragma once

// sorvantix-routerctl: the management API from a shell on the router. One
// subcommand per operation a person uses; human-readable output, or the raw
// envelope with --json; the daemon's message and a non-zero status on failure.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sr::ctl {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;       // the daemon answered with a failure
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitUnreachable = 3;  // no daemon, or an answer that is not an envelope

// The outside world of one run, so that tests can stand in for the terminal.
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool outIsTerminal = false;
  bool inIsTerminal = false;
  // Reads a line from the terminal without echo, after writing `prompt`;
  // nullopt when nothing could be read.
  std::function<std::optional<std::string>(std::string_view prompt)> readHidden{};
  std::function<void(std::chrono::milliseconds)> sleep{};
};

// Runs one command line (without the program name) against the daemon's
// management port and returns the exit status.
[[nodiscard]] int runCtl(const std::vector<std::string>& args, Io& io, int managementPort);

[[nodiscard]] std::string usageText();

}  // namespace sr::ctl
