#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/state.h"

#include "base/atomic_file.h"
#include "state_test_support.h"

namespace sr {
namespace {

using test::StateRoot;

// Two distinct states; the second is large enough (about 15 kilobytes) that a
// write takes several system calls, so kills land inside writes too.
std::pair<State, State> twoStates(const Layout& layout) {
  State a = emptyState(defaultConfig(), layout);
  a.Email = "a@example.com";
  a.AuthToken = "token-a";
  State b = a;
  b.Email = "b@example.com";
  b.LastRefreshAt = WallTime{1709590028, 987654321, 8 * 3600};
  for (int i = 0; i < 100; ++i) {
    b.PanelCandidates.push_back({"https://line" + std::to_string(i) + ".example.com", "v2board",
                                 "线路 " + std::to_string(i) + std::string(40, 'x'), i, false, i == 7});
  }
  return {a, b};
}

TEST(StateCrashTest, KilledWriterLeavesTheOldOrTheNewStateNeverATornOne) {
  StateRoot root;
  const Layout& layout = root.layout;
  auto [a, b] = twoStates(layout);
  State initial = emptyState(defaultConfig(), layout);
  ASSERT_TRUE(saveStateFile(layout, layout.stateFile, initial).has_value());

  const std::string initialBytes = encodeStateFile(initial);
  const std::string aBytes = encodeStateFile(a);
  const std::string bBytes = encodeStateFile(b);
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<int> delayMicros(0, 5000);
  int sawA = 0, sawB = 0;

  constexpr int kKills = 200;
  for (int round = 0; round < kKills; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Alternate which state comes first, so that kills fall inside writes of both.
      const State& first = round % 2 == 0 ? a : b;
      const State& second = round % 2 == 0 ? b : a;
      for (;;) {
        (void)saveStateFile(layout, layout.stateFile, first);
        (void)saveStateFile(layout, layout.stateFile, second);
      }
    }
    // Every 20th kill comes late enough for whole writes to have finished even
    // where forking is slow (sanitizers, emulators); the others land anywhere.
    auto delay = std::chrono::microseconds(delayMicros(rng));
    if (round % 20 == 19) delay += std::chrono::milliseconds(200);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string bytes = StateRoot::readFile(layout.stateFile);
    ASSERT_TRUE(bytes == initialBytes || bytes == aBytes || bytes == bBytes)
        << "round " << round << ": torn state file of " << bytes.size() << " bytes";
    sawA += bytes == aBytes;
    sawB += bytes == bBytes;

    // The file also loads as a state.
    auto loaded = loadState(defaultConfig(), layout);
    ASSERT_FALSE(loaded.error.has_value()) << loaded.error->message();
  }
  EXPECT_GT(sawA + sawB, 0) << "the writer never completed a write before being killed";

  // Kills during a write leave temporary files; the start-up sweep removes them.
  size_t leftovers = root.tempFiles(layout.configDir).size();
  EXPECT_EQ(removeStaleTempFiles(layout.configDir, layout.tempFilePrefix()), leftovers);
  EXPECT_TRUE(root.tempFiles(layout.configDir).empty());

  // A clean write leaves nothing but the state file behind.
  ASSERT_TRUE(saveStateFile(layout, layout.stateFile, b).has_value());
  EXPECT_EQ(StateRoot::readFile(layout.stateFile), bBytes);
  EXPECT_TRUE(root.tempFiles(layout.configDir).empty());
}

}  // namespace
}  // namespace sr
