/*
 * Tests the sr::http Client against an in-process httplib server. Each fixture test registers
 * handlers on a fresh TestServer, sends a Request through Client::send with a Context, and checks
 * the Response or the error text. Slow handlers park on TestServer::waitForRelease, so the
 * cancellation, deadline and timeout tests end on the client side while the handler is still
 * waiting. The TestServer destructor frees those handlers before it stops the server. Standalone
 * tests cover Response::declaredLength, Url parsing and rewriting, and the escaping helpers, and a
 * scoped proxy-environment guard checks the three proxy modes.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace sr::http {
namespace {

using namespace std::chrono_literals;

// An in-process HTTP server on 127.0.0.1, port 0. Slow handlers wait on
// `release()` so that the test never depends on wall-clock timing.
class TestServer {
 public:
  // The port is bound before the listener thread starts, so url() is usable at once. The busy wait
  // makes each test begin only after the server is running.
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Releasing first lets parked handlers return before the server is stopped and its thread is
  // joined.
  ~TestServer() {
    release();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  // Builds an absolute http URL from the bound port. An empty path gives the bare origin, which
  // ProxyModes uses as the proxy address.
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }

  // Blocks a handler until the test releases it (or 20 s pass, so a broken
  // client cannot hang the suite).
  void waitForRelease() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a release that came before the wait. Because
    // released_ is never cleared, every wait after a release returns at once.
    cv_.wait_for(lock, 20s, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // One release frees all current and later waiters of this server.
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Each test gets its own server and a default-configured Client.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(globalInit()); }
  // srv is declared before client, so the client is destroyed first and the server last.
  TestServer srv;
  Client client;
};

// Two Set-Cookie headers in one response must both come back, in order, when looked up by a
// lower-case name. The caller's User-Agent and Accept must reach the server unchanged.
TEST_F(HttpClientTest, ReturnsStatusBodyAndEverySetCookieLine) {
  std::string seenAgent, seenAccept;
  srv.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    seenAgent = req.get_header_value("User-Agent");
    seenAccept = req.get_header_value("Accept");
    res.status = 418;
    res.set_header("Set-Cookie", "a=1; Path=/");
    res.set_header("Set-Cookie", "b=2; HttpOnly");
    res.set_content("hello", "text/plain");
  });
  auto r = client.send(Context::background(),
                       Request{.url = srv.url("/x"), .headers = {{"User-Agent", "UA/1"}, {"Accept", "application/json"}}});
  // ASSERT ends the test before r is dereferenced when send failed.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->headerValues("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
  EXPECT_EQ(seenAgent, "UA/1");
  EXPECT_EQ(seenAccept, "application/json");
}

// The POST gives an explicit Content-Type and the PUT gives none. The server must see an empty
// value for the PUT, hence the two spaces in "PUT  raw".
TEST_F(HttpClientTest, SendsBodyWithOnlyTheCallersContentType) {
  std::vector<std::string> seen;
  srv.server().Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.method + " " + req.get_header_value("Content-Type") + " " + req.body);
    res.set_content("{}", "application/json");
  });
  srv.server().Put("/p", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.method + " " + req.get_header_value("Content-Type") + " " + req.body);
    res.set_content("{}", "application/json");
  });
  // A default-constructed Context, written {}, is enough to send.
  ASSERT_TRUE(client.send({}, Request{.method = "POST", .url = srv.url("/p"),
                                      .headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"}));
  ASSERT_TRUE(client.send({}, Request{.method = "PUT", .url = srv.url("/p"), .body = "raw"}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(POST application/json {"a":1})", "PUT  raw"}));
}

// The body is 100000 bytes. A cap of 100000 keeps it all with truncated false, 99999 keeps 99999
// bytes and sets truncated, and 10 keeps 10 bytes. The status stays 200 each time, so truncation
// is not an error.
TEST_F(HttpClientTest, StopsReadingAtTheByteCap) {
  const std::string big(100000, 'z');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  struct Case { size_t cap; bool truncated; };
  for (Case c : {Case{100000, false}, Case{99999, true}, Case{10, true}}) {
    auto r = client.send({}, Request{.url = srv.url("/big"), .maxBody = c.cap});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated) << c.cap;
    // When the cap equals the body size, substr(0, cap) is the whole body.
    EXPECT_EQ(r->body, big.substr(0, c.cap));
  }
}

// When onBody is set, pieces go to the callback instead of Response::body, and readPiece bounds
// the size of each piece. onHead runs first and sees the status and the declared length.
TEST_F(HttpClientTest, StreamsTheBodyInPiecesAfterTheHead) {
  const std::string big(300000, 'q');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  long seenStatus = 0;
  int64_t seenLength = 0;
  std::string received;
  size_t largestPiece = 0;
  // maxBody is set far below the 300000-byte body to show that it does not cap a streamed body.
  Request req{.url = srv.url("/big"), .maxBody = 10};
  req.readPiece = 65536;
  req.onHead = [&](const Response& head) -> Result<void> {
    seenStatus = head.status;
    // set_content sends Content-Length 300000, which declaredLength reports.
    seenLength = head.declaredLength();
    EXPECT_TRUE(received.empty()) << "the head comes before any body";
    return {};
  };
  req.onBody = [&](std::string_view piece) -> Result<void> {
    largestPiece = std::max(largestPiece, piece.size());
    received.append(piece);
    return {};
  };
  auto r = client.send({}, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seenStatus, 200);
  EXPECT_EQ(seenLength, 300000);
  EXPECT_EQ(received, big) << "maxBody does not apply to a streamed body";
  EXPECT_LE(largestPiece, 65536u);
  // A streamed body leaves Response::body empty and truncated false.
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->truncated);
}

// Two sends go to an endless chunked stream. The first fails in onHead, so that error becomes the
// send's error and onBody never runs. The second fails in onBody once more than 100000 bytes have
// arrived, and the phase is reported as Body.
TEST_F(HttpClientTest, AStreamingCallbackErrorEndsTheTransferWithThatError) {
  std::atomic<size_t> sent{0};
  srv.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked provider sends no Content-Length, which is why declaredLength is -1 below.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      std::string piece(16384, 'e');
      if (sent > (64u << 20)) return false;  // a bound if the client never stops
      sent += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  });
  Request head{.url = srv.url("/endless")};
  head.onHead = [](const Response& h) -> Result<void> {
    EXPECT_EQ(h.declaredLength(), -1) << "a chunked answer declares no length";
    return fail("stop at the head");
  };
  head.onBody = [](std::string_view) -> Result<void> {
    ADD_FAILURE() << "no body after a refused head";
    return {};
  };
  auto refused = client.send({}, head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stop at the head");

  size_t got = 0;
  Request body{.url = srv.url("/endless")};
  body.onBody = [&](std::string_view piece) -> Result<void> {
    got += piece.size();
    if (got > 100000) return fail("enough");
    return {};
  };
  // phase starts at Request, so the later check shows that send wrote Body.
  FailurePhase phase = FailurePhase::Request;
  auto stopped = client.send({}, body, &phase);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(phase, FailurePhase::Body);
  // The server's 64 MiB bound is reached only if the client keeps reading. Staying below it shows
  // that the failing callback ended the transfer.
  EXPECT_LT(sent.load(), size_t{64} << 20) << "the server is not read to its end";
}

// declaredLength returns the Content-Length as a number, or -1. A missing, negative, non-digit,
// empty or overflowing value gives -1, and so does a Transfer-Encoding header. Repeated equal
// lengths are accepted, differing ones give -1, and the header name matches in any case. A length
// above 64 MiB, 67108865, is still returned as given.
TEST(Response, DeclaredLength) {
  struct Case {
    std::vector<Header> headers;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, -1},
           {{{"Content-Length", "0"}}, 0},
           {{{"content-length", "67108865"}}, 67108865},
           {{{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}, -1},
           {{{"Content-Length", "12"}, {"Content-Length", "12"}}, 12},
           {{{"Content-Length", "12"}, {"Content-Length", "13"}}, -1},
           {{{"Content-Length", "-1"}}, -1},
           {{{"Content-Length", "1e3"}}, -1},
           {{{"Content-Length", ""}}, -1},
           {{{"Content-Length", "99999999999999999999"}}, -1},
       }) {
    Response r{.headers = c.headers};
    // Failures print the first header's value to identify the case.
    EXPECT_EQ(r.declaredLength(), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The handler parks until released, and a jthread requests stop after 50 ms. send must return
// kCanceledText while the server is still waiting. The jthread joins when the test ends.
TEST_F(HttpClientTest, StopTokenEndsAWaitingRequest) {
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.waitForRelease();
    res.set_content("late", "text/plain");
  });
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = client.send(Context::background().withStop(stop.get_token()), Request{.url = srv.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCanceledText);
}

// A Context deadline yields exactly kDeadlineText. The Client's own timeout option yields a
// message containing "timeout". Both end while the handler is still parked.
TEST_F(HttpClientTest, DeadlineAndRequestLimitEndAWaitingRequest) {
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.waitForRelease();
    res.set_content("late", "text/plain");
  });
  auto byDeadline = client.send(Context::background().withTimeout(50ms), Request{.url = srv.url("/slow")});
  ASSERT_FALSE(byDeadline);
  EXPECT_EQ(byDeadline.error().message(), kDeadlineText);

  Client limited(ClientOptions{.timeout = 50ms});
  auto byLimit = limited.send({}, Request{.url = srv.url("/slow")});
  ASSERT_FALSE(byLimit);
  EXPECT_NE(byLimit.error().message().find("timeout"), std::string::npos) << byLimit.error().message();
}

// A stop requested before send means no request reaches the server, so hits stays 0.
TEST_F(HttpClientTest, AlreadyEndedContextSendsNothing) {
  int hits = 0;
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(client.send(Context::background().withStop(stop.get_token()), Request{.url = srv.url("/x")}));
  EXPECT_EQ(hits, 0);
}

// /hop/N redirects to /hop/N-1 and sets a cookie for each hop. So /hop/10 needs exactly ten
// redirects and /hop/11 needs eleven, and only the final response's cookie remains. A redirect to
// an ftp URL makes send fail.
TEST_F(HttpClientTest, FollowsAtMostTenRedirectsOverHttpOnly) {
  srv.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // matches[1] holds the digits captured by the route pattern.
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_header("Set-Cookie", "final=1");
      res.set_content("arrived", "text/plain");
      return;
    }
    res.set_header("Set-Cookie", "hop=" + std::to_string(n));
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  srv.server().Get("/ftp", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });

  auto ten = client.send({}, Request{.url = srv.url("/hop/10")});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->headerValues("Set-Cookie"), std::vector<std::string>{"final=1"});  // only the final answer's

  // Eleven redirects are one more than the client follows.
  EXPECT_FALSE(client.send({}, Request{.url = srv.url("/hop/11")}));
  EXPECT_FALSE(client.send({}, Request{.url = srv.url("/ftp")}));
}

// ftp, file and gopher URLs each make send fail.
TEST_F(HttpClientTest, RefusesSchemesOtherThanHttp) {
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(client.send({}, Request{.url = url})) << url;
  }
}

// Points the environment's proxy at a dead port for the length of a test.
class DeadEnvironmentProxy {
 public:
  // Saves http_proxy, no_proxy and NO_PROXY, recording absent ones as nullopt, and clears them. It
  // then points http_proxy at the dead loopback port.
  DeadEnvironmentProxy() {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("http_proxy", "http://127.0.0.1:1", 1);
  }
  // Restores each saved value and unsets the ones that were absent, so later tests see the
  // original environment.
  ~DeadEnvironmentProxy() {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The same direct URL succeeds with ProxyMode::None and fails with Environment because of the dead
// proxy. With Explicit, a request for an unresolvable .invalid host still reaches the test proxy.
TEST_F(HttpClientTest, ProxyModes) {
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  TestServer proxy;
  std::string proxiedTarget;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxiedTarget = req.target;
    res.set_content("via proxy", "text/plain");
  });
  // The guard is built after both servers, so it is destroyed, and the environment restored,
  // before they stop.
  DeadEnvironmentProxy env;

  auto none = Client(ClientOptions{.proxy = ProxyMode::None}).send({}, Request{.url = srv.url("/x")});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->body, "direct");

  EXPECT_FALSE(Client(ClientOptions{.proxy = ProxyMode::Environment}).send({}, Request{.url = srv.url("/x")}));

  auto explicitProxy = Client(ClientOptions{.proxy = ProxyMode::Explicit, .proxyURL = proxy.url("")})
                           .send({}, Request{.url = "http://example.invalid/y?q=1"});
  ASSERT_TRUE(explicitProxy) << explicitProxy.error().message();
  EXPECT_EQ(explicitProxy->body, "via proxy");
  // A proxied request carries the absolute URL, query included, as its target.
  EXPECT_EQ(proxiedTarget, "http://example.invalid/y?q=1");
}

// The scheme is lower-cased while the host keeps its case. setDecodedPath percent-encodes the
// blank as %20, the existing query stays as written, and clearFragment removes #frag from str().
TEST(Url, PartsAndRewrites) {
  auto u = Url::parse("HTTPS://Panel.example.com:8443/sub/?a=1&b=%20#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->decodedPath(), "/sub/");
  EXPECT_EQ(u->query(), "a=1&b=%20");
  ASSERT_TRUE(u->setDecodedPath("/sub/api v1/x"));
  u->clearFragment();
  EXPECT_EQ(u->str(), "https://Panel.example.com:8443/sub/api%20v1/x?a=1&b=%20");
}

// Empty text, a bare host, a missing host, a blank in the host and an unclosed IPv6 bracket are
// all refused.
TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view text : {"", "panel.example.com", "http://", "http://a b/", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

// formEscape writes a blank as + and escapes +, &, = and each UTF-8 byte of é, but leaves ~
// unescaped. escapeComponent writes a blank as %20 and also escapes the slash.
TEST(Url, Escaping) {
  EXPECT_EQ(formEscape("a b+c&d=é~"), "a+b%2Bc%26d%3D%C3%A9~");
  EXPECT_EQ(escapeComponent("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace sr::http
