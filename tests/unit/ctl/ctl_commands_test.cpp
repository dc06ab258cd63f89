// The client's commands against a stand-in of the management API (an HTTP
// server of the test on 127.0.0.1, port 0): what is sent, what is shown, and
// the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json_value.h"
#include "ctl/commands.h"

namespace sr::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Seen {
  std::string method, path;
  Json body;
};

// An httplib server on a loopback port picked by the kernel, serving on its own thread; tests
// register answers with on or ok, run the client, then read seen to check what was sent.
class StandInDaemon {
 public:
  StandInDaemon() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind runs on the thread; the constructor then polls is_running every 5 ms so
    // that no request arrives before the server accepts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandInDaemon() {
    // stop must come before join, otherwise listen_after_bind never returns and the destructor
    // hangs.
    server_.stop();
    thread_.join();
  }
  // Answers `method path` with the envelope from `answer` (status, body).
  void on(const std::string& method, const std::string& path,
          std::function<std::pair<int, Json>(const Json& body)> answer) {
    auto handler = [this, answer](const httplib::Request& req, httplib::Response& res) {
      Json body = parseJson(req.body).value_or(Json());
      {
        // Handlers run on server threads while the test reads seen from its own thread, so both
        // sides take mu_.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, body});
      }
      auto [status, envelope] = answer(body);
      res.status = status;
      res.set_content(dumpCompact(envelope) + "\n", "application/json; charset=utf-8");
    };
    // Any method other than GET is registered as a POST route.
    if (method == "GET") server_.Get(path, handler);
    else server_.Post(path, handler);
  }
  // Answers with status 200 and the envelope {"ok": true, "data": data}, whatever the request
  // body.
  void ok(const std::string& method, const std::string& path, Json data) {
    on(method, path, [data](const Json&) { return std::pair{200, Json{{"ok", true}, {"data", data}}}; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can index it without holding the lock.
    return seen_;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Exit status and the text one runCtl call wrote to standard output and standard error.
struct Outcome {
  int status;
  std::string out, err;
};

class CtlCommandsTest : public ::testing::Test {
 protected:
  // The HTTP client library is initialised once for the suite, before any test sends a request.
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  Outcome run(std::vector<std::string> args, const std::string& input = "", bool terminal = false, int port = 0) {
    std::ostringstream out, err;
    std::istringstream in(input);
    Io io{.out = out, .err = err, .in = in, .outIsTerminal = terminal, .inIsTerminal = terminal,
          .readHidden = [this](std::string_view prompt) -> std::optional<std::string> {
            prompts_.emplace_back(prompt);
            return hiddenAnswer_;
          },
          .sleep = [](std::chrono::milliseconds) {}};
    int status = runCtl(args, io, port == 0 ? daemon_.port() : port);
    return {status, out.str(), err.str()};
  }

  StandInDaemon daemon_;
  std::vector<std::string> prompts_;
  std::optional<std::string> hiddenAnswer_;
};

TEST_F(CtlCommandsTest, LoginTakesThePasswordFromStdinOrTheTerminalNeverTheCommandLine) {
  daemon_.ok("POST", "/api/login", Json{{"email", "u@example.com"}, {"subscription_ready", false}, {"syncing", true}});

  // Piped stdin: only the first line is the password and its trailing \r\n is dropped, so "s3cret
  // pw" is sent and no prompt appears.
  Outcome piped = run({"login", "u@example.com", "--panel", "https://panel.example"}, "s3cret pw\r\nignored\n");
  EXPECT_EQ(piped.status, kExitOK) << piped.err;
  EXPECT_THAT(piped.out, HasSubstr("已登录 u@example.com"));
  ASSERT_EQ(daemon_.seen().size(), 1u);
  // The body also carries an empty api_path_prefix, since the command line gave none.
  EXPECT_EQ(daemon_.seen()[0].body, (Json{{"panel_url", "https://panel.example"}, {"api_path_prefix", ""},
                                          {"email", "u@example.com"}, {"password", "s3cret pw"}}));
  EXPECT_TRUE(prompts_.empty());

  hiddenAnswer_ = "typed";
  // With a terminal on stdin the password comes from readHidden, which prompts exactly once.
  Outcome typed = run({"login", "u@example.com"}, "", true);
  EXPECT_EQ(typed.status, kExitOK);
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(daemon_.seen().back().body["password"], "typed");

  // Every spelling of a password option is refused with the usage status.
  for (auto args : {std::vector<std::string>{"login", "u@example.com", "--password", "pw"},
                    std::vector<std::string>{"login", "u@example.com", "--password=pw"},
                    std::vector<std::string>{"login", "u@example.com", "-p", "pw"}}) {
    Outcome refused = run(args, "pw\n");
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_THAT(refused.err, HasSubstr("密码不能写在命令行上"));
  }
  Outcome empty = run({"login", "u@example.com"}, "");
  EXPECT_EQ(empty.status, kExitUsage);
  EXPECT_THAT(empty.err, HasSubstr("未读到密码"));
  // Two requests so far, the piped and the typed login; the refused and empty cases sent nothing.
  EXPECT_EQ(daemon_.seen().size(), 2u) << "no request without a password";
}

TEST_F(CtlCommandsTest, FailuresShowTheDaemonsMessageAndExitNonZero) {
  daemon_.on("GET", "/api/nodes", [](const Json&) {
    return std::pair{401, Json{{"ok", false}, {"message", "请先登录"}}};
  });
  daemon_.on("POST", "/api/runtime/connect", [](const Json&) {
    return std::pair{400, Json{{"ok", false}, {"message", "请先刷新当前账户的订阅配置"}}};
  });
  daemon_.ok("POST", "/api/logout", nullptr);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Every case expects empty standard output; the last, with no arguments, checks only the status
  // because its error text is not compared.
  for (const auto& c : {Case{{"nodes"}, kExitFailed, "请先登录\n"},
                        Case{{"connect"}, kExitFailed, "请先刷新当前账户的订阅配置\n"},
                        Case{{"frobnicate"}, kExitUsage, "未知的命令: frobnicate\n"},
                        Case{{"connect", "now"}, kExitUsage, "connect 不需要参数\n"},
                        Case{{"lines", "test", "x"}, kExitUsage, "线路编号应为整数: x\n"},
                        Case{{}, kExitUsage, ""}}) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }

  // --json: the envelope as received on standard output, the status still says it failed.
  Outcome json = run({"--json", "connect"});
  EXPECT_EQ(json.status, kExitFailed);
  EXPECT_EQ(json.out, R"({"message":"请先刷新当前账户的订阅配置","ok":false})" "\n");
  Outcome logout = run({"logout", "--json"});
  EXPECT_EQ(logout.status, kExitOK);
  EXPECT_EQ(logout.out, "{\"data\":null,\"ok\":true}\n");

  // Nobody listening.
  Outcome gone = run({"state"}, "", false, 1);
  EXPECT_EQ(gone.status, kExitUnreachable);
  EXPECT_THAT(gone.err, HasSubstr("无法连接软路由管理接口（127.0.0.1:1）"));
}

TEST_F(CtlCommandsTest, SettingsSetSendsTheWholeCurrentRecordWithTheChanges) {
  const Json prefs = {{"mode", "global"}, {"block_quic", true}, {"ipv6", false}, {"log_level", "warning"},
                      {"dns_nameservers", {"https://a/dns-query"}},
                      {"custom_rules", {{"enabled", false}, {"mode", "added"}, {"added_rules", Json::array()}}}};
  daemon_.ok("GET", "/api/state", Json{{"runtime_preferences", prefs}});
  daemon_.on("POST", "/api/runtime/settings", [](const Json& body) {
    return std::pair{200, Json{{"ok", true},
                               {"data", {{"runtime_preferences", body}, {"applied", false}, {"applying", true},
                                         {"needs_restart", true}}}}};
  });
  // The client first GETs the current preferences, then POSTs the whole record with ipv6 replaced
  // and one rule appended via +=, so untouched fields go back as they were read.
  Outcome r = run({"settings", "set", "ipv6=true", "custom_rules.added_rules+=DOMAIN,a.example,DIRECT"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  Json sent = daemon_.seen().back().body;
  Json want = prefs;
  want["ipv6"] = true;
  want["custom_rules"]["added_rules"] = {"DOMAIN,a.example,DIRECT"};
  EXPECT_EQ(sent, want);
  EXPECT_THAT(r.out, HasSubstr("ipv6 = true"));
  EXPECT_THAT(r.out, HasSubstr("正在后台应用"));

  // After a refused value the last recorded request is still the GET of state, showing no POST
  // followed.
  Outcome bad = run({"settings", "set", "mode=direct"});
  EXPECT_EQ(bad.status, kExitUsage);
  EXPECT_EQ(daemon_.seen().back().method, "GET") << "nothing sent for a refused change";
}

// A geo job polled to its end: the bar on a terminal, plain lines otherwise,
// and the outcome's message with the matching status.
TEST_F(CtlCommandsTest, GeoUpdateShowsProgressAndTheOutcome) {
  // Builds a job record; downloaded_bytes and total_bytes appear only when bytes is positive, and
  // message only when non-empty, e.g. 1 << 20 of 4 << 20 bytes shows as 1.0 MiB / 4.0 MiB.
  auto record = [](const char* state, const char* stage, int percent, int64_t bytes, const char* message) {
    Json j = {{"job_id", "geo-3"}, {"state", state}, {"kind", "geoip"}, {"stage", stage}, {"percent", percent},
              {"current_key", "geoip"}, {"current_label", "GeoIP"}, {"completed_files", 0}, {"total_files", 1}};
    if (bytes > 0) {
      j["downloaded_bytes"] = bytes;
      j["total_bytes"] = 4 << 20;
    }
    if (*message) j["message"] = message;
    return j;
  };
  for (bool succeed : {true, false}) {
    for (bool terminal : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "success " << succeed << " terminal " << terminal);
      StandInDaemon daemon;
      std::vector<Json> steps = {record("running", "downloading", 23, 1 << 20, ""),
                                 record("running", "downloading", 71, 3 << 20, ""),
                                 record("running", "installing", 99, 0, "")};
      steps.push_back(succeed ? record("success", "success", 100, 0, "GEO 数据更新成功")
                              : record("error", "error", 99, 0, "下载 GeoIP 失败: HTTP 404"));
      // A shared counter, so every copy of the handler advances the same step; past the end the
      // last record repeats, keeping the client at a final state.
      auto next = std::make_shared<size_t>(0);
      daemon.ok("POST", "/api/runtime/geo/update", Json{{"job", record("running", "queued", 0, 0, "")}});
      daemon.on("GET", "/api/runtime/geo/update/status", [steps, next](const Json&) {
        Json job = steps[std::min(*next, steps.size() - 1)];
        ++*next;
        return std::pair{200, Json{{"ok", true}, {"data", {{"job", job}}}}};
      });
      std::ostringstream out, err;
      std::istringstream in;
      Io io{.out = out, .err = err, .in = in, .outIsTerminal = terminal, .inIsTerminal = false,
            .readHidden = {}, .sleep = [](std::chrono::milliseconds) {}};
      int status = runCtl({"geo-update", "GeoIP"}, io, daemon.port());
      EXPECT_EQ(status, succeed ? kExitOK : kExitFailed);
      // The kind is sent exactly as given on the command line.
      EXPECT_EQ(daemon.seen().front().body, (Json{{"kind", "GeoIP"}}));
      const std::string shown = out.str();
      if (terminal) {
        // On a terminal the bar has 30 cells and is redrawn after \r: 23% fills 6 cells and 99%
        // fills 29, matching 30 × percent / 100 rounded down.
        EXPECT_THAT(shown, HasSubstr("\r[######------------------------]  23%  下载 GeoIP  1.0 MiB / 4.0 MiB  (0/1)"));
        EXPECT_THAT(shown, HasSubstr("\r[#############################-]  99%  安装 GeoIP"));
      } else {
        // Without a terminal no \r is written and each poll prints its own line.
        EXPECT_EQ(shown.find('\r'), std::string::npos);
        EXPECT_THAT(shown, HasSubstr(" 23%  下载 GeoIP\n 71%  下载 GeoIP\n 99%  安装 GeoIP\n"));
      }
      if (succeed) {
        EXPECT_TRUE(shown.ends_with("GEO 数据更新成功\n")) << shown;
        EXPECT_EQ(err.str(), "");
      } else {
        EXPECT_EQ(err.str(), "下载 GeoIP 失败: HTTP 404\n");
        EXPECT_THAT(shown, Not(HasSubstr("成功")));
      }
    }
  }
}

}  // namespace
}  // namespace sr::ctl
