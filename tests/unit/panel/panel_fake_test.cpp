// The panel client against the fake panel over HTTPS with a throw-away CA.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/http_client.h"
#include "fake_panel_process.h"
#include "encoding.h"
#include "panel/account.h"
#include "panel/client.h"
#include "panel/discovery.h"
#include "panel/subscription.h"
#include "test_ca.h"

namespace sr {
namespace {

using fake_panel::FakePanelProcess;
using fake_panel::TestCA;
using nlohmann::json;

// Created once per process on first use; the pid in the name keeps test binaries running at the
// same time apart.
std::string tempRoot() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("panel_fake_test-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

class PanelFakeTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. It sets up the HTTP library, creates a throw-away CA, and
  // sets SSL_CERT_FILE to its certificate so fake panels signed by it are accepted.
  static void SetUpTestSuite() {
    ASSERT_TRUE(http::globalInit());
    ca_ = new TestCA(TestCA::create(tempRoot() + "/ca"));
    setenv("SSL_CERT_FILE", ca_->caCert.c_str(), 1);
  }
  // Also removes every fake panel's files, since they all live under the temp root.
  static void TearDownTestSuite() {
    delete ca_;
    std::filesystem::remove_all(tempRoot());
  }

  // Launches a fake panel process driven by the scenario JSON. It serves TLS under the suite CA
  // unless another CA is passed.
  std::unique_ptr<FakePanelProcess> start(const json& scenario, const TestCA* tls = ca_) {
    return std::make_unique<FakePanelProcess>(scenario, tempRoot() + "/panel", tls);
  }

  // Derives the API prefix with effectiveAPIPrefix from the configured prefix and type, and
  // returns nullptr after a non-fatal failure if construction fails.
  static std::unique_ptr<TessraClient> client(const std::string& url, const std::string& type,
                                              Config cfg = defaultConfig()) {
    cfg.PanelType = type;
    auto c = newTessraClient(url, effectiveAPIPrefix(cfg.APIPrefix, type), cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Returns the first value of a header in a recorded request event, or "" when the exact name is
  // absent.
  static std::string header(const json& event, const std::string& name) {
    const json& h = event["headers"];
    return h.contains(name) ? h[name][0].get<std::string>() : "";
  }

  static TestCA* ca_;
};
TestCA* PanelFakeTest::ca_ = nullptr;

// The "{base}" placeholder is expected to come back as the fake panel's own address (see the
// SubscribeURL check). A null expiry reads as ExpiredAt 0, not expired, and transfer_enable 0 does
// not count as exhausted.
const json kSubscribe = {{"subscribe_url", "{base}/sub/abc"},
                         {"plan", {{"name", "高级套餐"}}},
                         {"expired_at", nullptr},
                         {"transfer_enable", 0},
                         {"u", 1},
                         {"d", 2}};

TEST_F(PanelFakeTest, JsonTokenSignInAndAccountInfo) {
  struct Case { std::string type, expectedAuth; };
  // Runs the same account against both token panel types. Only the Authorization header should
  // differ.
  for (const Case& c : {Case{"tessra", "Bearer tok-1"}, Case{"v2board", "tok-1"}}) {
    auto panel = start({{"panel_type", c.type},
                        {"accounts", {{{"email", "u@example.com"}, {"password", " "}, {"token", "tok-1"},
                                       {"subscribe", kSubscribe}}}}});
    auto cl = client(panel->base(), c.type);
    // The email is trimmed, but the password " " is sent unchanged (see the recorded body).
    auto login = cl->login(Context::background(), "  u@example.com ", " ");
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->Credential, "tok-1");  // "Bearer " of tessra's auth_data removed
    EXPECT_EQ(login->Email, "u@example.com");

    // A stored token with "Bearer " works for both types.
    auto info = cl->subscription(Context::background(), c.type == "v2board" ? "Bearer tok-1" : "tok-1");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->SubscribeURL, panel->url("/sub/abc"));
    EXPECT_EQ(info->PlanName, "高级套餐");
    EXPECT_EQ(info->ExpiredAt, 0);
    EXPECT_FALSE(info->SubscriptionExpired);
    EXPECT_FALSE(info->TrafficExhausted);
    EXPECT_EQ(info->Uploaded, 1);
    EXPECT_EQ(info->Downloaded, 2);

    // Exactly two requests are recorded: the JSON login without Authorization, then account info
    // with the type's Authorization form and the default User-Agent.
    auto requests = panel->events("request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v1/passport/auth/login");
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
              (json{{"email", "u@example.com"}, {"password", " "}}));
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(requests[0], "Authorization"), "");
    EXPECT_EQ(header(requests[1], "Authorization"), c.expectedAuth);
    EXPECT_EQ(header(requests[1], "User-Agent"), "Clash Meta");
    EXPECT_EQ(header(requests[1], "Accept"), "application/json");
  }
}

TEST_F(PanelFakeTest, JsonTokenSignInFailures) {
  // login_answer replaces the success body with one that has no token, so a correct password still
  // fails.
  auto panel = start({{"panel_type", "v2board"},
                      {"accounts", {{{"email", "a@example.com"}, {"password", "pw"}, {"token", "t"},
                                     {"login_answer", {{"data", {{"is_admin", 0}}}}}}}}});
  auto cl = client(panel->base(), "v2board");
  EXPECT_EQ(cl->login({}, "   ", "pw").error().message(), "请输入邮箱和密码");
  EXPECT_EQ(cl->login({}, "a@example.com", "").error().message(), "请输入邮箱和密码");
  EXPECT_EQ(cl->login({}, "a@example.com", "pw").error().message(), "登录成功但面板没有返回认证令牌");
  // An HTTP error status is reported together with the panel's body.
  EXPECT_EQ(cl->login({}, "a@example.com", "bad").error().message(), R"(面板返回 HTTP 400: {"message":"邮箱或密码错误"})");
  EXPECT_EQ(cl->subscription({}, "nope").error().message(), R"(面板返回 HTTP 403: {"message":"未登录或登陆已过期"})");
  EXPECT_EQ(panel->events("request").size(), 3u);  // blank input never reaches the panel
}

TEST_F(PanelFakeTest, SSPanelSignInAccountInfoAndCookieMerge) {
  // class_expire has passed while expire_in has not; u plus d equals transfer_enable, so traffic
  // is used up. Three shops, two with class 3, show which one supplies the plan name.
  json info = {{"user", {{"class", 3}, {"expire_in", "2099-01-01"}, {"class_expire", "2000-01-01 00:00:00"},
                         {"transfer_enable", 100}, {"u", 60}, {"d", 40}}},
               {"ssrSubToken", "LINK"}};
  auto panel = start({{"panel_type", "sspanel"},
                      {"accounts", {{{"email", "s@example.com"}, {"password", "p w&"},
                                     {"login_cookies", {"uid=1; Path=/", "key=k1; HttpOnly"}},
                                     {"session", {"uid=1", "key=k1"}},
                                     {"refresh_cookies", {"extra=3; Path=/"}},
                                     {"info", info}}}},
                      {"shops", {{{"name", "Other"}, {"content", R"({"class":2})"}},
                                 {{"name", "Gold"}, {"content", R"({"class":3})"}},
                                 {{"name", "Gold2"}, {"content", R"({"class":3})"}}}}});
  auto signIn = client(panel->base(), "sspanel");
  auto login = signIn->login({}, "s@example.com", "p w&");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->Credential, "uid=1; key=k1");
  EXPECT_EQ(signIn->sessionToken(), "uid=1; key=k1");

  // A client built from the stored cookie string, as the session lookup does.
  auto stored = client(panel->base(), "sspanel");
  auto sub = stored->subscription({}, login->Credential);
  ASSERT_TRUE(sub) << sub.error().message();
  // The first shop whose class matches the user's class wins, so Gold2 is not chosen.
  EXPECT_EQ(sub->PlanName, "Gold");
  EXPECT_EQ(sub->SubscribeURL, panel->url("/link/LINK?clash=1"));
  EXPECT_TRUE(sub->SubscriptionExpired);  // class_expire has passed
  EXPECT_TRUE(sub->TrafficExhausted);
  // Cookies set by the account-info answer are merged into the session string before the next
  // request.
  EXPECT_EQ(stored->sessionToken(), "uid=1; key=k1; extra=3");

  auto requests = panel->events("request");
  ASSERT_EQ(requests.size(), 3u);
  // The form body encodes '@' as %40, a space as '+' and '&' as %26, and adds remember_me.
  EXPECT_EQ(requests[0]["body"], "email=s%40example.com&passwd=p+w%26&remember_me=7d");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(requests[0], "Cookie"), "");
  EXPECT_EQ(requests[1]["path"], "/getuserinfo");
  EXPECT_EQ(header(requests[1], "Cookie"), "uid=1; key=k1");
  EXPECT_EQ(requests[2]["path"], "/getusershops");  // sent with the merged string
  EXPECT_EQ(header(requests[2], "Cookie"), "uid=1; key=k1; extra=3");
}

TEST_F(PanelFakeTest, SSPanelFailures) {
  // The account has a session but no login cookies, so the panel accepts the password yet sets
  // none.
  auto panel = start({{"panel_type", "sspanel"},
                      {"accounts", {{{"email", "s@example.com"}, {"password", "pw"}, {"session", {"uid=1"}}}}}});
  auto cl = client(panel->base(), "sspanel");
  EXPECT_EQ(cl->login({}, "s@example.com", "pw").error().message(), "登录成功但面板没有返回会话 Cookie");
  EXPECT_EQ(cl->login({}, "s@example.com", "bad").error().message(), "邮箱或者密码错误");
  // An unknown cookie gets the panel's session message, which is mapped to the re-login text.
  EXPECT_EQ(cl->subscription({}, "uid=2").error().message(), "登录已过期，请重新登录");
}

TEST_F(PanelFakeTest, HttpErrorsAndOversizedAnswers) {
  std::string body300(300, 'e');
  // The wrapper {"a":""} is 8 bytes, so this padding makes the body exactly one byte over
  // kPanelAnswerLimit.
  std::string big = R"({"a":")" + std::string(kPanelAnswerLimit + 1 - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), kPanelAnswerLimit + 1);
  auto panel = start({{"panel_type", "tessra"},
                      {"routes", {{{"path", "/api/v1/forbidden"}, {"status", 403}, {"body", "  " + body300 + "\n"}},
                                  {{"path", "/api/v1/big"}, {"body", big}},
                                  {{"path", "/api/v1/drop"}, {"drop", true}}}}});
  auto cl = client(panel->base(), "tessra");
  // The 300-byte body is trimmed of its surrounding whitespace and cut to its first 240 bytes plus
  // "...".
  EXPECT_EQ(cl->doJSON({}, "GET", "/forbidden", "").error().message(),
            "面板返回 HTTP 403: " + std::string(240, 'e') + "...");
  // The over-limit answer is cut short and then fails JSON parsing instead of being read whole.
  auto cut = cl->doJSON({}, "GET", "/big", "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("面板响应不是有效 JSON: ")) << cut.error().message();
  // A connection closed by the server is reported as a read failure.
  auto dropped = cl->doJSON({}, "GET", "/drop", "");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message().starts_with("读取面板响应失败: ")) << dropped.error().message();
}

// The panel's certificate comes from a second CA the client does not trust. The handshake fails,
// and the fake panel records no events at all.
TEST_F(PanelFakeTest, UnknownCertificateAuthorityIsRefusedBeforeAnyRequest) {
  TestCA other = TestCA::create(tempRoot() + "/other-ca");
  auto panel = start({{"panel_type", "tessra"}}, &other);
  auto cl = client(panel->base(), "tessra");
  auto r = cl->login({}, "u@example.com", "secret");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("连接面板失败: ")) << r.error().message();
  EXPECT_TRUE(panel->events().empty());
}

TEST_F(PanelFakeTest, DiscoveryFromPlainAndEncryptedDocuments) {
  const std::string key = fake_panel::base64(std::string(32, '\x07'));
  // Five entries for prov: a duplicate of a, an ftp URL, b with a padded description, and c. That
  // should leave three candidates.
  json doc = {{"data",
               {{"panelType", "V2Board"},
                {"panels", {{"prov", {"https://a.example.com/", "https://a.example.com",
                                      {{"url", "ftp://x"}}, {{"url", "https://b.example.com"}, {"description", "  B  "}},
                                      {{"url", "https://c.example.com"}}}}}},
                {"subscription", {{"urls", {"https://mirror.example.com"}}}}}}};
  // The sealed route serves the same document encrypted with AES-GCM under the key, and the broken
  // route answers 502.
  auto host = start({{"routes", {{{"path", "/plain.json"}, {"json", doc}},
                                 {{"path", "/sealed.txt"}, {"json", doc}, {"encode", {{"aes_gcm_key", key}}}},
                                 {{"path", "/broken.json"}, {"status", 502}}}}});

  Config cfg = defaultConfig();
  cfg.Provider = "prov";
  cfg.RemoteConfigSources = {{host->url("/sealed.txt"), key}};
  cfg.RemoteConfigURLs = {host->url("/broken.json"), host->url("/plain.json")};
  auto lines = discoverPanelCandidates({}, cfg);
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].URL, "https://a.example.com");
  EXPECT_EQ((*lines)[0].Description, "线路 1");
  EXPECT_EQ((*lines)[0].PanelType, "v2board");
  EXPECT_EQ((*lines)[1].Description, "B");
  EXPECT_EQ((*lines)[2].Description, "线路 3");

  // The sealed source is no plain JSON for discovery, but reads with its key.
  auto sealedAsList = fetchPanelCandidates({}, host->url("/sealed.txt"), "prov");
  ASSERT_FALSE(sealedAsList);
  EXPECT_TRUE(sealedAsList.error().message().starts_with("远程配置不是有效 JSON: "));
  auto opened = fetchRemoteConfigDocument({}, host->url("/sealed.txt"), key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)["subscription"]["urls"][0], "https://mirror.example.com");
  // A wrong key of valid length passes the key checks and fails only at authentication.
  EXPECT_EQ(fetchRemoteConfigDocument({}, host->url("/sealed.txt"), fake_panel::base64(std::string(32, 'x')))
                .error()
                .message(),
            "远程配置解密校验失败，请检查密钥或配置内容");

  // Every source failing: the last source's error, wrapped.
  cfg.RemoteConfigSources.clear();
  cfg.RemoteConfigURLs = {host->url("/sealed.txt"), host->url("/broken.json")};
  // The sealed source fails as plain JSON without its key, and the broken one fails with 502. The
  // reported error is the 502 from the last listed source.
  EXPECT_EQ(discoverPanelCandidates({}, cfg).error().message(), "自动发现面板地址失败: 远程配置返回 HTTP 502");

  // A session whose line is no longer listed.
  cfg.RemoteConfigURLs = {host->url("/plain.json")};
  // Matching ignores the trailing slash on the stored line.
  EXPECT_EQ(resolvePanel({}, "https://b.example.com/", cfg)->Description, "B");
  EXPECT_EQ(resolvePanel({}, "https://gone.example.com", cfg).error().message(),
            "当前线路已不在面板配置中，请刷新线路后重新登录");
}

TEST_F(PanelFakeTest, RemoteDocumentSizeLimit) {
  std::string doc = R"({"panels":{"p":["https://a.example.com"]}})";
  // body_size pads the body to exactly that many bytes: one route sits at kRemoteDocumentLimit and
  // the other one byte over.
  auto host = start({{"routes", {{{"path", "/max.json"}, {"body", doc}, {"body_size", kRemoteDocumentLimit}},
                                 {{"path", "/over.json"}, {"body", doc}, {"body_size", kRemoteDocumentLimit + 1}}}}});
  // Padding makes both bodies invalid JSON; what matters is which check speaks.
  EXPECT_TRUE(fetchRemoteConfigDocument({}, host->url("/max.json"), "").error().message().starts_with(
      "远程配置不是有效 JSON: "));
  EXPECT_EQ(fetchRemoteConfigDocument({}, host->url("/over.json"), "").error().message(), "远程配置超过 4 MB");
  // For the same over-limit body, fetchPanelCandidates reports a JSON error rather than the size
  // message.
  EXPECT_TRUE(
      fetchPanelCandidates({}, host->url("/over.json"), "p").error().message().starts_with("远程配置不是有效 JSON: "));
}

TEST_F(PanelFakeTest, ProbesRunTogetherAndPickTheFastestLine) {
  std::vector<std::unique_ptr<FakePanelProcess>> lines;
  std::vector<PanelCandidate> candidates;
  // Far apart, so TLS set-up on a loaded machine cannot reorder them.
  for (int delay : {800, 800, 50}) {
    lines.push_back(start({{"panel_type", "v2board"},
                           {"routes", {{{"path", "/api/v1/guest/comm/config"}, {"json", json::object()},
                                        {"delay_ms", delay}}}}}));
    PanelCandidate c;
    c.URL = lines.back()->base();
    c.PanelType = "v2board";
    c.IsTesting = true;
    candidates.push_back(c);
  }
  PanelCandidate dead;
  dead.URL = "https://127.0.0.1:1";
  dead.Latency = 5;
  candidates.push_back(dead);

  ProbeBatch batch = probePanels({}, candidates, defaultConfig());  // configured type "auto": lines carry theirs
  // Index 2 is the 50 ms line, so it wins. The dead line's old latency is cleared, and every line
  // leaves testing state.
  EXPECT_EQ(batch.best, 2);
  ASSERT_TRUE(batch.bestLatency);
  EXPECT_EQ(batch.lines[2].Latency, batch.bestLatency);
  EXPECT_TRUE(batch.lines[0].Latency && batch.lines[1].Latency);
  EXPECT_FALSE(batch.lines[3].Latency);
  for (const auto& l : batch.lines) EXPECT_FALSE(l.IsTesting);

  // All three requests arrived before any line answered: the probes overlapped.
  int64_t firstAnswer = INT64_MAX, lastArrival = 0;
  for (const auto& l : lines) {
    lastArrival = std::max(lastArrival, l->events("request").at(0)["at_us"].get<int64_t>());
    firstAnswer = std::min(firstAnswer, l->events("completed").at(0)["at_us"].get<int64_t>());
  }
  EXPECT_LT(lastArrival, firstAnswer);
}

TEST_F(PanelFakeTest, SSPanelProbeFallsBackToTheLoginPage) {
  // /globalconfig answers 404, so the probe falls back to the login page, requested without a
  // cookie.
  auto line = start({{"panel_type", "sspanel"}, {"routes", {{{"path", "/globalconfig"}, {"status", 404}}}}});
  Config cfg = defaultConfig();
  cfg.PanelType = "sspanel";
  EXPECT_TRUE(probePanel({}, line->base(), cfg));
  auto requests = line->events("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/auth/login");
  EXPECT_EQ(header(requests[1], "Cookie"), "");

  // When the fallback page also fails, its status appears in the error.
  auto down = start({{"routes", {{{"path", "/globalconfig"}, {"status", 404}}, {{"path", "/auth/login"}, {"status", 503}}}}});
  EXPECT_EQ(probePanel({}, down->base(), cfg).error().message(), "线路返回 HTTP 503");
}

TEST_F(PanelFakeTest, SubscriptionForms) {
  // The expected text shows the normalisation: "proxies: {}" becomes "proxies: []" and a trailing
  // newline is added.
  const std::string yaml = "mixed-port: 7890\nproxies: {}\nrules:\n  - MATCH,DIRECT";
  const std::string expected = "mixed-port: 7890\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  json routes = json::array();
  // Every route serves the same YAML with padding newlines, varying only the encoding the fake
  // panel applies.
  auto add = [&](const std::string& path, json encode) {
    routes.push_back({{"path", path}, {"body", "\n" + yaml + "\n"}, {"encode", encode}});
  };
  add("/plain", json::object());
  add("/wrapped", {{"wrap", true}});
  add("/scrambled", {{"scramble_key", "k3y"}, {"line_breaks", true}});
  add("/scrambled-wrapped", {{"scramble_key", "k3y"}, {"wrap", true}, {"unpadded", true}});
  add("/three-layers", {{"scramble_key", "k3y"}, {"third_layer", true}});
  // Nothing to repair: the text is cut out of the body it came in.
  const std::string clean = "mixed-port: 7890\nproxies: []\nrules:\n  - MATCH,DIRECT";
  routes.push_back({{"path", "/clean"}, {"body", " \r\n" + clean + "\n\n"}});
  routes.push_back({{"path", "/clean-wrapped"}, {"body", "\n" + clean + "\n"}, {"encode", {{"wrap", true}}}});
  routes.push_back({{"path", "/empty"}, {"body", " \n "}});
  routes.push_back({{"path", "/object-data"}, {"json", {{"data", {{"proxies", json::array()}}}}}});
  routes.push_back({{"path", "/status"}, {"status", 502}});
  auto server = start({{"routes", routes}});

  Config cfg = defaultConfig();
  // The key is trimmed before use, so " k3y " matches the routes' scramble_key.
  cfg.DecryptKey = " k3y ";
  cfg.UseExclusiveUserAgent = true;
  // The panel URL is never contacted here; downloads use the absolute subscription URLs.
  auto cl = client("https://panel.example.com", "v2board", cfg);
  // Each encoded form must decode back to the same normalised text.
  for (const char* path : {"/plain", "/wrapped", "/scrambled", "/scrambled-wrapped", "/three-layers"}) {
    auto r = cl->downloadSubscription({}, server->url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << path;
  }
  // Text that needs no repair is trimmed of surrounding whitespace and blank lines and ends with
  // one newline.
  for (const char* path : {"/clean", "/clean-wrapped"}) {
    auto r = cl->downloadSubscription({}, server->url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(*r, clean + "\n") << path;
  }
  auto noKey = client("https://panel.example.com", "v2board");
  struct Failure { TessraClient* c; std::string url, text; };
  // A JSON answer holding a data object is also treated as ciphertext needing a key. Blank bodies,
  // HTTP errors and bad URLs each get their own message.
  const Failure failures[] = {
      {noKey.get(), server->url("/scrambled"), "订阅返回密文，但未配置解密密钥"},
      {noKey.get(), server->url("/object-data"), "订阅返回密文，但未配置解密密钥"},
      {cl.get(), server->url("/empty"), "订阅内容为空"},
      {cl.get(), server->url("/status"), "订阅服务器返回 HTTP 502"},
      {cl.get(), "ftp://127.0.0.1/x", "订阅地址无效"},
      {cl.get(), "https:///", "订阅地址无效"},
      {cl.get(), "not a url", "订阅地址无效"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.c->downloadSubscription({}, f.url).error().message(), f.text) << f.url;

  auto requests = server->events("request");
  // The exclusive User-Agent is on but left at its default. The subscription server receives the
  // YAML-first Accept list and no Authorization header.
  EXPECT_EQ(header(requests.at(0), "User-Agent"), "TessraMihomo/1.0");
  EXPECT_EQ(header(requests.at(0), "Accept"), "text/yaml, application/yaml, application/json, text/plain");
  EXPECT_EQ(header(requests.at(0), "Authorization"), "");
}

TEST_F(PanelFakeTest, SubscriptionSizeLimit) {
  // Each body is padded to the given size: one exactly at kSubscriptionLimit, the other one byte
  // over.
  auto server = start({{"routes", {{{"path", "/max"}, {"body", "proxies: []"}, {"body_size", kSubscriptionLimit}},
                                   {{"path", "/over"}, {"body", "proxies: []"}, {"body_size", kSubscriptionLimit + 1}}}}});
  auto cl = client("https://panel.example.com", "tessra");
  auto max = cl->downloadSubscription({}, server->url("/max"));
  ASSERT_TRUE(max) << max.error().message();
  // The padded body at the limit is accepted, with the padding starting after the content's line.
  EXPECT_TRUE(max->starts_with("proxies: []\n#"));
  EXPECT_EQ(cl->downloadSubscription({}, server->url("/over")).error().message(), "订阅文件超过 32 MB，已拒绝保存");
}

TEST_F(PanelFakeTest, FastestMirrorWinsAndSlowerTransfersAreAborted) {
  auto cl = client("https://panel.example.com", "tessra");
  // An empty mirror list fails before any request is made.
  EXPECT_EQ(cl->downloadSubscriptionCandidates({}, {}).error().message(), "没有可用的订阅地址");

  auto failsAfter1s = start({{"routes", {{{"path", "/s"}, {"status", 500}, {"delay_ms", 1000}}}}});
  auto answersAfter3s = start({{"routes", {{{"path", "/s"}, {"body", "proxies: [3s]"}, {"delay_ms", 3000}}}}});
  // A mirror that fails after one second does not end the race; the success that arrives later
  // still wins.
  auto r = cl->downloadSubscriptionCandidates({}, {failsAfter1s->url("/s"), answersAfter3s->url("/s")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "proxies: [3s]\n");
  EXPECT_EQ(r->URL, answersAfter3s->url("/s"));

  // Far enough apart that a slow TLS handshake (under a sanitizer) cannot swap them.
  auto failsLater = start({{"routes", {{{"path", "/s"}, {"status", 503}, {"delay_ms", 3000}}}}});
  auto failsFirst = start({{"routes", {{{"path", "/s"}, {"status", 404}}}}});
  // When every mirror fails, the error of the first one to fail (the immediate 404) is reported,
  // even though it is listed second.
  EXPECT_EQ(cl->downloadSubscriptionCandidates({}, {failsLater->url("/s"), failsFirst->url("/s")}).error().message(),
            "订阅服务器返回 HTTP 404");

  // The slow mirror sends its headers at once and then trickles its body.
  auto slow = start({{"routes", {{{"path", "/s"}, {"body", "proxies: [slow]\n" + std::string(4000, '#')},
                                  {"body_delay_ms", 5000}}}}});
  auto fast = start({{"routes", {{{"path", "/s"}, {"body", "proxies: [fast]"}}}}});
  // The slow mirror has sent its headers but not its body when the fast one finishes. Its transfer
  // must then be aborted, not completed.
  auto won = cl->downloadSubscriptionCandidates({}, {slow->url("/s"), fast->url("/s")});
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(won->Content, "proxies: [fast]\n");
  EXPECT_TRUE(slow->waitForEvent([](const json& e) { return e["event"] == "aborted"; }));
  EXPECT_TRUE(slow->events("completed").empty());
}

}  // namespace
}  // namespace sr
