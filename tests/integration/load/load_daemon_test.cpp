// The daemon binary crowded by connections that do nothing useful: keep-alive
// connections left idle after one request, clients that dribble their headers
// and clients that connect and send nothing. New requests must still be
// answered, and the connection cap must bound the daemon's threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace sr::test {
namespace {

using namespace std::chrono_literals;

// The daemon's connection cap (HttpLimits::maxConnections) and the threads it
// has besides its connections: main, shutdown waiter, boot restore, a status
// query and a few short-lived helpers.
constexpr long kConnectionCap = 256;
constexpr long kOtherThreads = 16;

long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

class LoadDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 500 + 50 + 100 client sockets and the daemon's side fit well under this.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2048) {
      files.rlim_cur = std::min<rlim_t>(2048, files.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, 1024u) << "needs at least 1024 open files for the crowd of connections";
    port = freeLoopbackPort();
    root.write("etc/sorvantix-router/ports", "management " + std::to_string(port) + "\n");
  }

  TempDir root;
  int port = 0;
};

TEST_F(LoadDaemonTest, FiveHundredIdleAndFiftySlowHeaderClientsLeaveNewRequestsAnsweredAndThreadsCapped) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  long peakThreads = 0;
  auto sample = [&] { peakThreads = std::max(peakThreads, threadsOf(d.pid())); };

  std::vector<RawConnection> idle;
  for (int i = 0; i < 500; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.send(get)) << i;
    auto r = c.readResponse(10s);
    ASSERT_TRUE(r) << "idle connection " << i << " got no answer";
    ASSERT_EQ(r->status, 200);
    idle.push_back(std::move(c));
    if (i % 50 == 0) sample();
  }
  std::vector<RawConnection> slow;
  for (int i = 0; i < 50; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nX-Slow: "));
    slow.push_back(std::move(c));
  }
  for (int round = 0; round < 20; ++round) {
    for (auto& c : slow) (void)c.send("a");
    auto r = request(port, "GET", "/api/state", "", 10s);
    ASSERT_TRUE(r) << "new request " << round << " not answered with the crowd connected";
    EXPECT_EQ(r->status, 200);
    sample();
  }
  EXPECT_GT(peakThreads, 0);
  EXPECT_LE(peakThreads, kConnectionCap + kOtherThreads) << "the connection cap must bound the threads";

  // The cap made room by closing the longest-idle connections; a closed idle
  // connection is ended cleanly, and the newest ones still work.
  int closed = 0;
  for (auto& c : idle) closed += c.waitClosed(5ms) ? 1 : 0;
  EXPECT_GE(closed, 500 - static_cast<int>(kConnectionCap)) << "idle connections beyond the cap are closed";
  ASSERT_TRUE(idle.back().send(get));
  auto again = idle.back().readResponse(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // Header dribblers are cut by the header limit, whatever they keep sending.
  for (auto& c : slow) {
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) cut = !c.send("a") || c.waitClosed(500ms);
    EXPECT_TRUE(cut) << "a client dribbling its headers must be cut off";
  }

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(15s), 0) << d.log();
}

TEST_F(LoadDaemonTest, SilentConnectionsBeyondTheCapDoNotStopNewRequests) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  std::vector<RawConnection> silent;
  for (int i = 0; i < 500; ++i) silent.emplace_back(port);
  long peakThreads = 0;
  for (int round = 0; round < 5; ++round) {
    auto r = request(port, "GET", "/api/state", "", 15s);
    ASSERT_TRUE(r) << "new request " << round << " not answered with 500 silent connections";
    EXPECT_EQ(r->status, 200);
    peakThreads = std::max(peakThreads, threadsOf(d.pid()));
  }
  EXPECT_LE(peakThreads, kConnectionCap + kOtherThreads);
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(15s), 0) << d.log();
}

}  // namespace
}  // namespace sr::test
