// The API frame through the real HTTP server, with a route table of the test's own.
#include "api/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "base/log.h"
#include "core/json_decode.h"
#include "support/raw_http.h"

namespace sr {
namespace {

using ::testing::HasSubstr;
using test::RawConnection;

// Request shape for the test's login route, filled by decodeInto below.
struct LoginLike {
  std::string email;
  std::string password;
};

// Non-object JSON is refused before any field is read. The per-field decoding and its error are
// left to FieldDecoder, whose result() is returned.
Result<void> decodeInto(const Json& j, LoginLike& into) {
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("email", into.email).field("password", into.password);
  return d.result();
}

// Runs the real HttpServer on a kernel-chosen loopback port with a route table built per test, and
// captures log lines in memory.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is called from server threads, so logLines is guarded by logMu.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
    // The empty method string lets this route answer any method; RoutesByExactPathAndMethod checks
    // GET and DELETE alike.
    routes["/api/state"] = {"", [](const ApiRequest&) -> ApiResult { return OrderedJson{{"page", "state"}}; }};
    routes["/api/login"] = {"POST", [](const ApiRequest& r) -> ApiResult {
                              LoginLike req;
                              if (auto d = decodeJSON(r.http, req); !d) return fail(d.error());
                              return OrderedJson{{"email", req.email}};
                            }};
    // nullopt yields an envelope with only ok and no data field.
    routes["/api/logout"] = {"POST", [](const ApiRequest&) -> ApiResult { return std::nullopt; }};
    routes["/api/nodes"] = {"GET", [](const ApiRequest&) -> ApiResult {
                              // The wrapped not-signed-in error becomes status 401 with both
                              // messages joined by ": ", as RoutesByExactPathAndMethod expects.
                              return fail(Error::wrap("读取节点失败", notSignedInError()));
                            }};
    routes["/api/body-size"] = {"POST", [](const ApiRequest& r) -> ApiResult {
                                  return OrderedJson{{"read", r.http.body.size()}, {"cut", r.http.bodyTruncated}};
                                }};
    // Blocks for up to 30 s until TearDown sets slowReleased; this keeps one connection busy
    // across a shutdown.
    routes["/api/slow"] = {"POST", [this](const ApiRequest&) -> ApiResult {
                             std::unique_lock lock(slowMu);
                             slowCv.wait_for(lock, std::chrono::seconds(30), [this] { return slowReleased; });
                             return std::nullopt;
                           }};
    // Starts with default limits; FrameLimitsTest and one test restart the server with smaller
    // ones.
    start(HttpLimits{});
  }

  void start(HttpLimits limits) {
    server = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handleAPIRequest(routes, r); }, limits);
    std::string err;
    // Address port 0 lets the kernel choose the port, and getsockname reads it back into port.
    listenFd = listenTCP4("127.0.0.1:0", err);
    ASSERT_GE(listenFd, 0) << err;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // serve() blocks until shutdown, so it runs on its own thread, which TearDown joins.
    serving = std::thread([this] { server->serve(listenFd); });
  }

  void TearDown() override {
    {
      // The slow handler is released before shutdown so that it can return instead of holding its
      // connection.
      std::lock_guard lock(slowMu);
      slowReleased = true;
    }
    slowCv.notify_all();
    // Connections still busy 200 ms after this call are cut.
    server->shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    serving.join();
    // A handler cut off by a shutdown deadline still runs on its own thread and
    // reads the route table; it must be gone before the fixture is.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most 10 s for handlers that were cut off to finish.
    while (server->liveConnections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The listening socket belongs to the fixture and is closed only after serve() has returned.
    close(listenFd);
    setLogSink({});
    // Reset so that a restart after this TearDown, as in FrameLimitsTest, gets a slow route that
    // blocks again.
    slowReleased = false;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(logMu);
    return logLines;
  }

  RouteTable routes;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int listenFd = -1;
  int port = 0;
  std::mutex logMu;
  std::mutex slowMu;
  std::condition_variable slowCv;
  bool slowReleased = false;
  std::vector<std::string> logLines;
};

// Empty and all-slash paths map to /api/state, and trailing slashes are dropped. Case is kept, so
// /API/state stays a different path.
TEST(FramePathTest, NormalisesTrailingSlashesAndEmptyPath) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/api/state"}, {"/", "/api/state"}, {"///", "/api/state"},
               {"/api/state/", "/api/state"}, {"/api/state//", "/api/state"}, {"/API/state", "/API/state"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeAPIPath(c.in), c.out) << c.in;
}

TEST_F(FrameTest, RoutesByExactPathAndMethod) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, R"({"ok":true,"data":{"page":"state"}})"},
      {"GET", "/api/state//", 200, R"({"ok":true,"data":{"page":"state"}})"},
      {"DELETE", "/api/state", 200, R"({"ok":true,"data":{"page":"state"}})"},
      {"GET", "/api/state?x=1", 200, R"({"ok":true,"data":{"page":"state"}})"},
      {"GET", "/API/state", 400, R"({"ok":false,"message":"接口不存在"})"},
      {"GET", "/api/unknown", 400, R"({"ok":false,"message":"接口不存在"})"},
      {"GET", "/api/login", 400, R"({"ok":false,"message":"请求方法不支持"})"},
      {"POST", "/api/logout", 200, R"({"ok":true})"},
      {"GET", "/api/nodes", 401, R"({"ok":false,"message":"读取节点失败: 请先登录"})"},
  };
  // POST cases send "{}" so that each has a body. Every JSON envelope from the server ends with a
  // newline.
  for (const auto& c : cases) {
    auto r = test::request(port, c.method, c.path, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body + "\n") << c.method << " " << c.path;
    EXPECT_EQ(r->headers["content-type"], "application/json; charset=utf-8");
    // No CORS header is sent on any answer.
    EXPECT_FALSE(r->headers.contains("access-control-allow-origin"));
  }
  // HEAD on the GET-only nodes route is answered with 400, and the log still records the method
  // and path.
  auto head = test::request(port, "HEAD", "/api/nodes");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 400);
  EXPECT_THAT(logged(), testing::Contains(HasSubstr("[软路由] HEAD /api/nodes")));
  EXPECT_THAT(logged(), testing::Contains(HasSubstr("[软路由] GET /api/state")));
}

TEST_F(FrameTest, OptionsAnswers204WithoutBodyOrLogLine) {
  // A preflight gets 204 for known and unknown paths alike, and nothing is logged.
  for (std::string path : {"/api/state", "/nowhere"}) {
    auto r = test::request(port, "OPTIONS", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->headers.contains("content-type"));
    EXPECT_FALSE(r->headers.contains("access-control-allow-origin"));
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(FrameTest, DecodesOneJsonValueWithinTheBodyCap) {
  // A valid object padded with 262144 x characters. With its key and quotes it is over the 256 KiB
  // body cap, so it is refused as a format error.
  std::string padded = R"({"email":"a@b.c","pad":")" + std::string(262144, 'x') + "\"}";
  struct Case {
    std::string body;
    int status;
    std::string body_out;
  } cases[] = {
      {"", 400, R"({"ok":false,"message":"请求数据格式无效"})"},
      {"{", 400, R"({"ok":false,"message":"请求数据格式无效"})"},
      {R"({"email":5})", 400, R"({"ok":false,"message":"请求数据格式无效"})"},
      {R"({"email":"a@b.c","extra":[1,2]})", 200, R"({"ok":true,"data":{"email":"a@b.c"}})"},
      {R"({"email":"a@b.c"} trailing words)", 200, R"({"ok":true,"data":{"email":"a@b.c"}})"},
      {padded, 400, R"({"ok":false,"message":"请求数据格式无效"})"},
  };
  // Only the first JSON value is read: extra fields and trailing text after it are accepted, but a
  // wrong field type is not.
  for (const auto& c : cases) {
    auto r = test::request(port, "POST", "/api/login", c.body);
    ASSERT_TRUE(r) << c.body.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r->body, c.body_out + "\n") << c.body.substr(0, 40);
  }
}

TEST_F(FrameTest, ChunkedBodyIsCutAtTheCapWithoutBeingReadWhole) {
  RawConnection c(port);
  // Chunked transfer encoding; each chunk below is framed with hex size 10000, which is 65536
  // bytes.
  ASSERT_TRUE(c.send("POST /api/body-size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk(64 * 1024, 'a');
  std::string framed = "10000\r\n" + chunk + "\r\n";
  // Send up to 1 MiB; the server stops reading after 256 KiB and answers.
  size_t sent = 0;
  // Sending stops at the first failed send, because the server may stop reading once the cap is
  // hit; four chunks already reach 262144 bytes.
  for (int i = 0; i < 16 && c.send(framed); ++i) sent += chunk.size();
  auto r = c.readResponse(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // read is exactly the 256 KiB cap and cut is true; the Connection: close header shows the
  // connection will not be reused.
  EXPECT_EQ(r->body, R"({"ok":true,"data":{"read":262144,"cut":true}})"
                     "\n");
  EXPECT_EQ(r->headers["connection"], "close");
}

TEST_F(FrameTest, KeepAliveServesManyRequestsOnOneConnection) {
  RawConnection c(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.readResponse(std::chrono::seconds(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Two pipelined requests in one write.
  ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\nGET /api/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse(std::chrono::seconds(5))->status, 200);
  EXPECT_EQ(c.readResponse(std::chrono::seconds(5))->status, 400);
}

TEST_F(FrameTest, MalformedRequestsAreRefusedAndClosed) {
  // Each request is bad in a different part: the request line, a header without a colon, a
  // non-numeric Content-Length, or an invalid percent escape.
  for (std::string raw : {"NONSENSE\r\n\r\n", "GET /api/state HTTP/1.1\r\nBadHeader\r\n\r\n",
                          "POST /api/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                          "GET /api/%zz HTTP/1.1\r\n\r\n"}) {
    RawConnection c(port);
    ASSERT_TRUE(c.send(raw));
    auto r = c.readResponse(std::chrono::seconds(5));
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    // After the 400 the server closes the connection instead of keeping it alive.
    EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5))) << raw;
  }
  RawConnection big(port);
  // A 70000-byte header value is refused with 431.
  big.send("GET /api/state HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  auto r = big.readResponse(std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

class FrameLimitsTest : public FrameTest {
 protected:
  // Starts the default server, tears it down, and restarts it with 8 connections and an 800 ms
  // header limit. The no-op sink keeps log lines out of logLines.
  void SetUp() override {
    FrameTest::SetUp();
    // Restart with a small cap and a short header limit to watch them act.
    TearDown();
    HttpLimits limits;
    limits.maxConnections = 8;
    limits.readHeader = std::chrono::milliseconds(800);
    setLogSink([](std::string_view) {});
    start(limits);
  }
};

TEST_F(FrameLimitsTest, DribblingClientIsCutAtTheHeaderLimitWhileOthersAreServed) {
  RawConnection slow(port);
  // Sends a request line, then one byte per round, and never finishes the headers.
  ASSERT_TRUE(slow.send("GET /api/state HTTP/1.1\r\n"));
  auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    if (!slow.send("X")) cut = true;
    // In every round a normal request must still succeed while the slow client holds a connection.
    auto r = test::request(port, "GET", "/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    cut = cut || slow.waitClosed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut) << "a client dribbling its headers must be cut off";
  // The slow client is cut no sooner than about the 800 ms header limit, with 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST_F(FrameLimitsTest, IdleKeepAliveConnectionsBeyondTheCapDoNotBlockNewRequests) {
  std::vector<RawConnection> idle;
  // Opens 40 keep-alive connections, five times the cap of 8, and leaves each open after one
  // answered request.
  for (int i = 0; i < 40; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.readResponse(std::chrono::seconds(5))) << i;
    idle.push_back(std::move(c));
  }
  // liveConnections stays within the cap of 8 even with 40 clients still open.
  EXPECT_LE(server->liveConnections(), 8u);
  auto r = test::request(port, "GET", "/api/state", "", std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Clients that connect and never send a byte fill the cap; a long header limit
// must not keep a new request waiting behind them.
TEST_F(FrameTest, SilentConnectionsAtTheCapMakeRoomForNewRequests) {
  // Restarts with the same cap but a 2-minute header limit, so the silent clients cannot time out
  // during the test.
  TearDown();
  HttpLimits limits;
  limits.maxConnections = 8;
  limits.readHeader = std::chrono::minutes(2);
  setLogSink([](std::string_view) {});
  start(limits);
  std::vector<RawConnection> silent;
  for (int i = 0; i < 8; ++i) silent.emplace_back(port);
  // Polls for up to 2 s until the server has accepted all 8 connections.
  for (int i = 0; i < 100 && server->liveConnections() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server->liveConnections(), 8u);
  for (int i = 0; i < 3; ++i) {
    auto r = test::request(port, "GET", "/api/state", "", std::chrono::seconds(20));
    ASSERT_TRUE(r) << "request " << i << " was not answered while silent connections held the cap";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LE(server->liveConnections(), 8u);
  int closed = 0;
  for (auto& c : silent) closed += c.waitClosed(std::chrono::milliseconds(200)) ? 1 : 0;
  // At least one silent connection must have been closed to admit the three requests.
  EXPECT_GE(closed, 1) << "the oldest silent connections make room";
}

TEST_F(FrameLimitsTest, ShutdownClosesIdleConnectionsAndCutsActiveOnesAtTheDeadline) {
  RawConnection idleConn(port);
  ASSERT_TRUE(idleConn.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idleConn.readResponse(std::chrono::seconds(5)));
  RawConnection busy(port);
  ASSERT_TRUE(busy.send("POST /api/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // Gives the slow handler time to start before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto before = std::chrono::steady_clock::now();
  // Shutdown must return at about the 600 ms deadline, not after the slow handler's 30 s wait.
  server->shutdown(before + std::chrono::milliseconds(600));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(idleConn.waitClosed(std::chrono::milliseconds(100)));
  EXPECT_TRUE(busy.waitClosed(std::chrono::seconds(2)));
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5)) << "shutdown must not wait for the 30 s operation";
}

// HTTP 401 and 403 answers and the listed session texts count as expired; a 500 or a connection
// failure does not.
TEST(SessionExpiredTest, MatchesTheSessionOverTexts) {
  struct Case {
    std::string text;
    bool expired;
  } cases[] = {{"面板返回 HTTP 401: x", true}, {"面板返回 HTTP 403: x", true}, {"账户未登录", true},
               {"登录已过期，请重新登录", true}, {"Token Expired", true},  {"面板返回 HTTP 500: x", false},
               {"连接面板失败: timeout", false}};
  for (const auto& c : cases) EXPECT_EQ(sessionExpired(c.text), c.expired) << c.text;
}

}  // namespace
}  // namespace sr
