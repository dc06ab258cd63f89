// Candidate subscription addresses: tokens, remote document elements, moves onto
// panel lines, and the whole list against a local document server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/subscription_sync.h"
#include "base/http_client.h"

namespace sr {
namespace {

using ::testing::ElementsAre;

// The query token is percent-decoded and trimmed, and the first token wins. Without a query token,
// the segment after /link/ or /s/ is used, otherwise the last path segment. A bare root or an
// unparsable string gives "".
TEST(SubscriptionToken, ComesFromTheQueryThenTheLinkSegmentThenTheLastSegment) {
  struct Case {
    const char* url;
    const char* token;
  } cases[] = {
      {"https://s.example.com/api/v1/client/subscribe?token=abc123", "abc123"},
      {"https://s.example.com/api/v1/client/subscribe?token=%20a%2Bb%20&token=second", "a+b"},
      {"https://s.example.com/link/Tk9?clash=1", "Tk9"},
      {"https://s.example.com/s/Tk9/", "Tk9"},
      {"https://s.example.com/sub/Last", "Last"},
      {"https://s.example.com/link", "link"},
      {"https://s.example.com/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionToken(c.url), c.token) << c.url;
}

TEST(ReplaceSubscriptionDomain, TakesHostAndPortFromTheLineAndTheRestFromTheAddress) {
  // The line supplies the user info, host and port. The old address supplies the scheme, path and
  // query, and the fragment is dropped.
  EXPECT_EQ(replaceSubscriptionDomain("https://old.example.com/link/T?clash=1#f", "http://u@new.example.com:8443/x?y=1"),
            "https://u@new.example.com:8443/link/T?clash=1");
  // A line without a scheme gives "", and so does an empty address.
  EXPECT_EQ(replaceSubscriptionDomain("https://old.example.com/link/T", "new.example.com"), "");
  EXPECT_EQ(replaceSubscriptionDomain("", "https://new.example.com"), "");
}

TEST(BuildSubscriptionCandidate, FollowsTheEndpointRules) {
  Config plain;
  // This prefix replaces a /api/v1 path prefix. For example, /api/v1/client/subscribe becomes
  // /api/v2/client/subscribe in the second case.
  plain.APIPrefix = "/api/v2/";
  Config encrypted = plain;
  encrypted.PreferEncrypt = true;
  // Every case takes its token from this address: T0k.
  const std::string sub = "https://panel.example.com/api/v1/client/subscribe?token=T0k";
  struct Case {
    const char* name;
    const char* element;
    const Config* cfg;
    const char* want;
  } cases[] = {
      {"a plain string is the address itself", R"("https://m.example.com/x")", &plain, "https://m.example.com/x"},
      {"{token} and the /api/v1 prefix swap",
       R"({"url":"https://m.example.com/base/?drop=1",
           "endpoints":{"v1":{"path":"/api/v1/client/subscribe?token={token}"}}})",
       &plain, "https://m.example.com/base/api/v2/client/subscribe?token=T0k"},
      {"requiresToken appends the token",
       R"({"url":"https://m.example.com","endpoints":{"v1":{"path":"sub","requiresToken":true}}})", &plain,
       "https://m.example.com/sub?token=T0k"},
      {"requiresToken with a query uses &",
       R"({"url":"https://m.example.com","endpoints":{"v1":{"path":"/sub?flag=1","requiresToken":true}}})", &plain,
       "https://m.example.com/sub?flag=1&token=T0k"},
      {"PreferEncrypt without v2 takes an isEncrypt endpoint",
       R"({"url":"https://m.example.com","endpoints":{"a":{"path":"/plain"},
           "b":{"path":"/sealed/{token}","isEncrypt":true}}})",
       &encrypted, "https://m.example.com/sealed/T0k"},
      {"no usable endpoint gives the base", R"({"url":"https://m.example.com/only","endpoints":{"v1":{}}})", &plain,
       "https://m.example.com/only"},
      {"an object without url gives nothing", R"({"endpoints":{}})", &plain, ""},
      {"a base without a host gives nothing", R"({"url":"nohost","endpoints":{"v1":{"path":"/x"}}})", &plain, ""},
  };
  // Each element is parsed from its JSON text, so a bare string and an object go through the same
  // call.
  for (const auto& c : cases) EXPECT_EQ(buildSubscriptionCandidate(Json::parse(c.element), sub, *c.cfg), c.want) << c.name;
}

// Connection failures, HTTP 5xx, timeouts and EOF count as retryable. Cancellation, HTTP 403 and
// an expired plan do not.
TEST(RetryableSubscriptionError, ReadsTheWording) {
  for (const char* text : {"连接面板失败: x", "面板返回 HTTP 502: busy", "context deadline exceeded", "Unexpected EOF",
                           "读取订阅失败", "请求超时"}) {
    EXPECT_TRUE(isRetryableSubscriptionError(Error(text))) << text;
  }
  for (const char* text : {"订阅同步已取消", "面板返回 HTTP 403: 未登录", "订阅已到期，请续费后重新获取订阅"}) {
    EXPECT_FALSE(isRetryableSubscriptionError(Error(text))) << text;
  }
}

// Remote configuration documents served on 127.0.0.1.
class DocumentServer {
 public:
  // The server binds to a free loopback port before listening, so url() already has the port. The
  // constructor spins until the server runs, so no request arrives before it can answer.
  explicit DocumentServer(std::string body) {
    server_.Get("/doc.json", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread uses this object's server, so the destructor has to stop the server and join the
    // thread before members are destroyed.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop comes first, because listen_after_bind only returns after stop, and join would otherwise
  // wait forever.
  ~DocumentServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc.json"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SubscriptionCandidatesTest : public ::testing::Test {
 protected:
  // The HTTP client's global setup must run before any test in this suite fetches a document.
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }
  const std::string sub = "https://panel.example.com/link/T0k?clash=1";
  // Two known lines, the second with an explicit port, to show that the port is carried into the
  // moved address.
  State withLines() {
    State s;
    for (const char* url : {"https://line1.example.com", "https://line2.example.com:8443"}) {
      PanelCandidate line;
      line.URL = url;
      s.PanelCandidates.push_back(line);
    }
    return s;
  }
};

TEST_F(SubscriptionCandidatesTest, DocumentsGiveTheirServersAfterTheAccountsAddress) {
  // The third element is the account's own address and must not appear twice in the result.
  DocumentServer doc(R"({"subscription":{"urls":["https://m1.example.com/link/T0k?clash=1",
      {"url":"https://m2.example.com","endpoints":{"v1":{"path":"/link/{token}"}}},
      "https://panel.example.com/link/T0k?clash=1"]}})");
  Config cfg;
  // The first source cannot be reached on port 1. It must be skipped without stopping the fetch
  // from the second.
  cfg.RemoteConfigURLs = {"http://127.0.0.1:1/unreachable.json", doc.url()};
  // The 20-second deadline bounds the whole fetch if a source hangs.
  auto list = subscriptionCandidates(Context::background().withTimeout(std::chrono::seconds(20)), sub, cfg,
                                     withLines());
  // The account's address comes first, then the document's candidates in order, with duplicates
  // removed.
  EXPECT_THAT(list, ElementsAre(sub, "https://m1.example.com/link/T0k?clash=1", "https://m2.example.com/link/T0k"));
}

TEST_F(SubscriptionCandidatesTest, WithoutDocumentCandidatesTheAddressMovesOntoTheKnownLines) {
  // The document's only element has no url, so it yields no candidate.
  DocumentServer doc(R"({"subscription":{"urls":[{"endpoints":{}}]}})");
  Config cfg;
  cfg.RemoteConfigURLs = {doc.url()};
  auto list = subscriptionCandidates(Context::background().withTimeout(std::chrono::seconds(20)), sub, cfg,
                                     withLines());
  // With no document candidates, the address is moved onto each known line in order. The path and
  // query stay, and line2 keeps port 8443.
  EXPECT_THAT(list, ElementsAre(sub, "https://line1.example.com/link/T0k?clash=1",
                                "https://line2.example.com:8443/link/T0k?clash=1"));
}

}  // namespace
}  // namespace sr
