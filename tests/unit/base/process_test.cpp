/*
 * Runs real programs through runCommand to check argument passing, standard input, combined
 * output, the output cap, failure reporting and time limits. command fills a Command with an 8 s
 * limit and an 8 MiB output cap unless a test passes others. processEnded polls /proc to see
 * whether a pid has gone or become a zombie. The tests need sh, cat, head, printf, sleep and true
 * on the PATH.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace sr {
namespace {

using namespace std::chrono_literals;

// A command with the runner's defaults for everything not given.
Command command(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                std::chrono::milliseconds timeout = 8s, size_t maxOutput = 8 << 20) {
  Command c;
  c.argv = std::move(argv);
  c.input = std::move(input);
  c.timeout = timeout;
  c.maxOutput = maxOutput;
  return c;
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
// Waits at most a few seconds for the kill to land; no assertion on time.
bool processEnded(pid_t pid) {
  // At most 500 polls, 10 ms apart, which is about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A stat file that is missing or unreadable means the process is gone.
    if (!stat || !std::getline(stat, line)) return true;
    // The state letter comes two bytes after the last ')'. Searching from the end skips any ')'
    // inside the command name.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  // Shell metacharacters and an empty last argument must arrive unchanged. printf then prints the
  // string, a bar and nothing, which shows that no shell parsed them.
  const std::string tricky = "a;b && c | d $(id) `id` $HOME * 'q' \"dq\" > /tmp/x\n";
  auto r = runCommand(command({"printf", "%s|%s", tricky, ""}));
  ASSERT_TRUE(r.ok()) << r.runError();
  EXPECT_EQ(r.output, tricky + "|");
}

TEST(ProcessTest, StandardInputIsDeliveredAndClosed) {
  auto r = runCommand(command({"cat"}, "第一行\nsecond"));
  ASSERT_TRUE(r.ok()) << r.runError();
  EXPECT_EQ(r.output, "第一行\nsecond");

  // Empty input still closes standard input (cat ends).
  auto empty = runCommand(command({"cat"}, std::string()));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.output, "");

  // More than a pipe holds, read back while it is written.
  std::string big(1 << 20, 'z');
  auto echoed = runCommand(command({"cat"}, big));
  ASSERT_TRUE(echoed.ok()) << echoed.runError();
  EXPECT_EQ(echoed.output.size(), big.size());

  // A program that never reads its input neither blocks the runner nor kills it.
  auto ignoring = runCommand(command({"true"}, big));
  EXPECT_TRUE(ignoring.ok()) << ignoring.runError();

  // Without input, standard input is empty rather than inherited.
  auto none = runCommand(command({"cat"}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.output, "");
}

TEST(ProcessTest, OutputAndErrorAreCombined) {
  // Both streams share one pipe, so lines appear in the order they were written.
  auto r = runCommand(command({"sh", "-c", "echo out; echo err >&2; echo out2"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(ProcessTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheProgram) {
  // head writes 3000000 bytes but only 1000 are kept. The program still exits normally, so the
  // rest was read and dropped rather than left blocking it.
  auto r = runCommand(command({"head", "-c", "3000000", "/dev/zero"}, std::nullopt, 8s, 1000));
  ASSERT_TRUE(r.ok()) << r.runError();
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(ProcessTest, NonZeroExitAndItsFailureText) {
  auto quiet = runCommand(command({"sh", "-c", "exit 3"}));
  EXPECT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.exitCode, 3);
  EXPECT_FALSE(quiet.timedOut);
  // With no output, the failure text is the run error.
  EXPECT_EQ(quiet.runError(), "exit status 3");
  EXPECT_EQ(quiet.failureText(), "exit status 3");

  auto noisy = runCommand(command({"sh", "-c", "printf '  nft: syntax error \\n\\n' >&2; exit 1"}));
  EXPECT_EQ(noisy.exitCode, 1);
  // The error output, trimmed of blanks and blank lines, becomes the failure text.
  EXPECT_EQ(noisy.failureText(), "nft: syntax error");

  auto verbose = runCommand(command({"sh", "-c", "head -c 300 /dev/zero | tr '\\0' e; exit 1"}));
  // 300 bytes of output are cut to 240 followed by "...".
  EXPECT_EQ(verbose.failureText(), std::string(240, 'e') + "...");

  auto signalled = runCommand(command({"sh", "-c", "kill -TERM $$"}));
  EXPECT_FALSE(signalled.ok());
  // A shell that sends itself TERM reports that signal.
  EXPECT_EQ(signalled.termSignal, SIGTERM);
}

TEST(ProcessTest, MissingExecutableIsAStartError) {
  auto r = runCommand(command({"sr-no-such-program"}));
  EXPECT_FALSE(r.ok());
  // When the program is not found, the start error is the failure text.
  EXPECT_EQ(r.startError, "exec: \"sr-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.failureText(), r.startError);
  EXPECT_FALSE(findExecutable("sr-no-such-program").has_value());
  EXPECT_TRUE(findExecutable("sh").has_value());

  // An empty argv also fails.
  EXPECT_FALSE(runCommand(command({})).ok());
}

TEST(ProcessTest, TimeLimitKillsTheWholeProcessGroup) {
  // The shell prints its background child's pid, then waits for it.
  auto r = runCommand(command({"sh", "-c", "sleep 30 & echo $!; wait"}, std::nullopt, 300ms));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.runError(), "signal: killed");
  // The pid the shell printed before it was killed identifies the grandchild.
  pid_t child = static_cast<pid_t>(std::stol(r.output));
  ASSERT_GT(child, 1);
  bool ended = processEnded(child);
  EXPECT_TRUE(ended) << "the grandchild sleep " << child << " survived";
  // Kills a surviving sleep so it does not outlive the suite.
  if (!ended) ::kill(child, SIGKILL);
}

TEST(ProcessTest, TimeLimitHoldsAfterTheProgramClosesItsOutput) {
  // The shell detaches all its streams, so end of output cannot end the run. The time limit must
  // still kill it.
  auto r = runCommand(command({"sh", "-c", "exec >/dev/null 2>&1 </dev/null; sleep 30"}, std::nullopt, 300ms));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.runError(), "signal: killed");
}

// A stop request, a context deadline and an already-requested stop all report timedOut, while the
// command's own 60 s limit is far away.
TEST(ProcessTest, ContextStopAndDeadlineKillTheProgram) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped =
      runCommand(command({"sleep", "30"}, std::nullopt, 60s), Context::background().withStop(stop.get_token()));
  EXPECT_TRUE(stopped.timedOut);

  auto expired = runCommand(command({"sleep", "30"}, std::nullopt, 60s), Context::background().withTimeout(100ms));
  EXPECT_TRUE(expired.timedOut);

  std::stop_source already;
  already.request_stop();
  auto never = runCommand(command({"sleep", "30"}), Context::background().withStop(already.get_token()));
  EXPECT_TRUE(never.timedOut);
}

}  // namespace
}  // namespace sr
