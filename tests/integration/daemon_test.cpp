// The real daemon binary under a temporary root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace sr::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test gets its own temporary root, and its ports file names a free loopback port as the
// management port, so two tests never share a listening address.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freeLoopbackPort();
    // The ports file is written before any daemon starts because the daemon reads it only at
    // start; the comment line checks that such lines are skipped.
    root.write("etc/sorvantix-router/ports", "# test ports\nmanagement " + std::to_string(port) + "\n");
  }

  TempDir root;
  int port = 0;
};

TEST_F(DaemonTest, StartsOnThePortsFilePortAndAnswersTheFrame) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  // The start line must have a timestamp of date, time and six fractional digits, the brand, the
  // address with the port from the ports file, and the private config path under this test's root.
  std::regex startLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[软路由\] 本地管理接口已启动，品牌标识: sorvantix，监听: 127\.0\.0\.1:)" +
                       std::to_string(port) + "，私有配置路径: " + root.path() +
                       R"(/etc/sorvantix-router/runtime/config\.yaml\n)");
  EXPECT_TRUE(std::regex_search(d.log(), startLine)) << d.log();

  // A preflight OPTIONS is answered with 204 and an empty body, and it is not written to the log,
  // as checked below.
  auto options = request(port, "OPTIONS", "/api/state");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->body, "");
  // An unknown path is answered with 400 and the JSON envelope with ok false, ending in a newline.
  auto unknown = request(port, "GET", "/api/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "{\"ok\":false,\"message\":\"接口不存在\"}\n");
  // The access line is awaited for up to 2 s, since it can appear after the response has been
  // read.
  ASSERT_TRUE(d.waitForLog("[软路由] GET /api/unknown", 2s));
  EXPECT_THAT(d.log(), Not(HasSubstr("OPTIONS")));

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(7s), 0);
}

TEST_F(DaemonTest, SecondSignalDoesNotCutTheGracefulShutdownShort) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  // A request in flight (headers still arriving) keeps the shutdown waiting.
  RawConnection inFlight(port);
  ASSERT_TRUE(inFlight.send("GET /api/state HTTP/1.1\r\n"));
  // The 100 ms pause gives the daemon time to accept the connection before the first signal.
  std::this_thread::sleep_for(100ms);
  auto before = std::chrono::steady_clock::now();
  d.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  // A second SIGTERM and a SIGINT during the shutdown must be ignored, not turned into an
  // immediate exit.
  d.signal(SIGTERM);
  d.signal(SIGINT);
  // waitExit returns an empty optional on timeout, so a value here would mean the process died
  // early.
  EXPECT_FALSE(d.waitExit(1s).has_value()) << "a second signal must not end the process early";
  auto status = d.waitExit(8s);
  ASSERT_TRUE(status.has_value()) << "the process must end within the 5 s shutdown limit";
  EXPECT_EQ(*status, 0);
  // From the first signal, the exit must come under 7 s: the 5 s limit plus slack.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 7s);
}

TEST_F(DaemonTest, SigtermWithManyIdleKeepAliveConnectionsEndsPromptly) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  // Each connection completes one request and then stays open as keep-alive; the vector keeps all
  // 50 alive until the signal.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 50; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.readResponse(5s));
    idle.push_back(std::move(c));
  }
  d.signal(SIGTERM);
  auto status = d.waitExit(7s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(DaemonTest, ManyIdleConnectionsAndASlowHeaderClientDoNotStopNewRequests) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  std::vector<RawConnection> idle;
  // 200 open keep-alive connections, each after one completed request, must not keep new clients
  // from being served.
  for (int i = 0; i < 200; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.readResponse(5s)) << i;
    idle.push_back(std::move(c));
  }
  RawConnection slow(port);
  // The header value is left open, and the loop adds one byte per round to keep this client
  // sending.
  ASSERT_TRUE(slow.send("GET /api/state HTTP/1.1\r\nX-Slow: "));
  auto started = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - started < 9s) {
    // cut becomes true once a send fails or the peer closes within 200 ms; every round also
    // requires a fresh request to be answered within 3 s.
    cut = !slow.send("a") || slow.waitClosed(200ms);
    auto r = request(port, "GET", "/api/state", "", 3s);
    ASSERT_TRUE(r) << "new requests must be answered while idle and slow clients are connected";
  }
  EXPECT_TRUE(cut) << "a client dribbling its headers is cut off after about 5 s";
  // The 4 s lower bound shows that the slow client is not cut off at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(DaemonTest, ChunkedBodyOverTheCapIsRefused) {
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  RawConnection c(port);
  ASSERT_TRUE(c.send("POST /api/unknown HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Each chunk declares 10000 hex, which is 65536 bytes, and carries exactly that; 16 chunks make
  // 1 MiB, and the loop stops early when a send fails.
  std::string framed = "10000\r\n" + std::string(65536, '{') + "\r\n";
  for (int i = 0; i < 16 && c.send(framed); ++i) {
  }
  auto r = c.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The refusal also tells the client that the connection will be closed.
  EXPECT_EQ(r->headers["connection"], "close");
}

TEST_F(DaemonTest, TakenPortIsOneFatalLineAndStatusOne) {
  DaemonProcess first(root.path());
  ASSERT_TRUE(first.startAndWait()) << first.log();
  TempDir other;
  other.write("etc/sorvantix-router/ports", "management " + std::to_string(port) + "\n");
  DaemonProcess second(other.path());
  // start() rather than startAndWait(), because this daemon never reaches its start line.
  ASSERT_TRUE(second.start());
  auto status = second.waitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = second.log();
  EXPECT_THAT(log, HasSubstr("[软路由] 创建本地管理接口失败（127.0.0.1:" + std::to_string(port) + "）: "));
  // Exactly one newline means the fatal message is the only line written.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(DaemonTest, StateOfAnotherBrandIsResetAndRewrittenAtStart) {
  root.write("etc/sorvantix-router/state.json",
             R"({"brand":"otherbrand","email":"u@example.com","auth_token":"secret-token","profile_ready":true,)"
             R"("runtime_active":true,"runtime_preferences":{"mode":"global"}})");
  // Runtime files left from the other brand must be deleted at start.
  root.write("etc/sorvantix-router/runtime/config.yaml", "mixed-port: 1\n");
  root.write("etc/sorvantix-router/runtime/controller.secret", "abc");
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  EXPECT_THAT(d.log(), HasSubstr("[软路由] 已清理非本品牌的历史数据: 历史状态属于品牌 otherbrand，已按当前品牌 sorvantix 重置"));
  std::string state = root.read("etc/sorvantix-router/state.json");
  // The rewritten state is pretty-printed, keeps the runtime preferences such as the mode, and
  // drops the old token.
  EXPECT_THAT(state, HasSubstr("\"brand\": \"sorvantix\""));
  EXPECT_THAT(state, HasSubstr("\"mode\": \"global\""));
  EXPECT_THAT(state, Not(HasSubstr("secret-token")));
  EXPECT_FALSE(root.exists("etc/sorvantix-router/runtime/config.yaml"));
  EXPECT_FALSE(root.exists("etc/sorvantix-router/runtime/controller.secret"));
  struct stat st{};
  ASSERT_EQ(stat((root.path() + "/etc/sorvantix-router/state.json").c_str(), &st), 0);
  // The rewritten state file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(7s), 0);
}

TEST_F(DaemonTest, BrokenFilesAreReportedAndDefaultsUsed) {
  // The value is valid JSON but a string where a boolean is expected, so the config fails to
  // parse.
  root.write("etc/sorvantix-router/config.json", "{\"auto_apply_profile\": \"yes\"}");
  root.write("etc/sorvantix-router/state.json", "{not json");
  DaemonProcess d(root.path());
  ASSERT_TRUE(d.startAndWait()) << d.log();
  // Both failures are reported in one line, the config first and then the state, joined by a
  // full-width semicolon.
  EXPECT_THAT(d.log(), HasSubstr("[软路由] 配置文件或状态文件异常，已用默认值继续运行: 解析软路由配置失败: "));
  EXPECT_THAT(d.log(), HasSubstr("；解析软路由状态失败: "));
  // Nothing is written until the first change: the broken file stays for inspection.
  EXPECT_EQ(root.read("etc/sorvantix-router/state.json"), "{not json");
}

}  // namespace
}  // namespace sr::test
