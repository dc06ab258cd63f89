#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace sr {

// One run of an outside program: argv only, never a shell.
struct Command {
  std::vector<std::string> argv;           // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::string> input;        // written to standard input, then closed
  std::chrono::milliseconds timeout{8000};  // the process group is killed when it passes
  size_t maxOutput = 8 << 20;              // combined output beyond this is read and dropped
  bool discardStderr = false;              // keep only standard output (tools whose stdout is data)
};

struct CommandResult {
  std::string output;       // standard output and standard error together (see discardStderr)
  int exitCode = -1;        // when the program exited
  int termSignal = 0;       // when a signal ended it
  bool timedOut = false;    // killed at the time limit or on cancellation
  std::string startError;   // non-empty when it could not be started

  [[nodiscard]] bool ok() const { return startError.empty() && !timedOut && termSignal == 0 && exitCode == 0; }
  // Why the run failed, in the words of the platform ("exit status 1",
  // "signal: killed", "exec: \"nft\": executable file not found in $PATH").
  [[nodiscard]] std::string runError() const;
  // The failure text tools report: the trimmed output cut to 240 bytes and
  // "...", or the run error itself when the output is empty.
  [[nodiscard]] std::string failureText() const;
};

// Runs `cmd` to completion, its own process group, signals reset to default and
// no descriptors but 0, 1, 2 inherited. A stop or deadline of `ctx` kills it too.
[[nodiscard]] CommandResult runCommand(const Command& cmd, const Context& ctx = Context::background());

// The path of an executable named `name` on PATH (or `name` itself when it
// contains "/" and is executable); nullopt when there is none.
[[nodiscard]] std::optional<std::string> findExecutable(const std::string& name);

}  // namespace sr
