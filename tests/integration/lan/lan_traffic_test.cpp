// The LAN really goes through the core: a client namespace behind the router
// namespace (the daemon binary, the stand-in core and the real firewall rules),
// an upstream host with a public-looking address behind it, all inside
// namespaces of this test. Driven only through the daemon's HTTP API, once
// with nft on PATH and once with only iptables.

#include <gmock/gmock.h>
#include <sched.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "fake_panel_process.h"
#include "integration/runtime/runtime_fixture.h"
#include "lan_network.h"
#include "support/api_call.h"
#include "support/raw_http.h"
#include "unit/firewall/firewall_test_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
namespace lan = test::lan;

constexpr uint16_t kUpstreamTcpPort = 8080;
constexpr uint16_t kQuicPort = 443;
constexpr uint16_t kRouterTcpPort = 8081;      // on the router's LAN address
constexpr const char* kDnsAnswer = "203.0.113.77";  // what the stand-in core answers every A question with
constexpr const char* kNowhere = "203.0.113.53";    // no host has this address

struct Backend {
  const char* name;
  bool nftOnPath;  // the firewall prefers nft when it is on PATH
};
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class LanTrafficTest : public test::FirewallFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  // The CA is made with the openssl program before PATH becomes the test's
  // own bin directory.
  void SetUp() override {
    ca_ = fake_panel::TestCA::create(router_.path() + "/ca");
    env_.set("SSL_CERT_FILE", ca_.caCert);
    FirewallFixture::SetUp();
    if (::geteuid() != 0) {
      if (std::getenv("SR_REQUIRE_NETNS") != nullptr) FAIL() << "SR_REQUIRE_NETNS is set but the test is not root";
      GTEST_SKIP() << "needs root: the test builds a LAN of network namespaces with the real firewall tools";
    }
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << std::strerror(errno);
    auto up = lan::ip({"link", "set", "lo", "up"});
    ASSERT_TRUE(up) << up.error();
    if (GetParam().nftOnPath) linkSystemTool("nft");
    linkSystemTool("iptables");
    reportLan(R"({"device":"br-lan","l3_device":"br-lan"})", lan::kLanDevice);
    test::writeFile(layout().bridgeSwitch, "0\n");

    auto net = lan::LanNetwork::build();
    ASSERT_TRUE(net) << net.error();
    net_.emplace(std::move(*net));
    auto tcp = lan::TcpWhoServer::start(&net_->upstream, lan::kUpstreamAddress, kUpstreamTcpPort);
    ASSERT_TRUE(tcp) << tcp.error();
    upstreamTcp_ = std::move(*tcp);
    auto quic = lan::UdpWhoServer::start(net_->upstream, lan::kUpstreamAddress, kQuicPort);
    ASSERT_TRUE(quic) << quic.error();
    upstreamQuic_ = std::move(*quic);
    auto local = lan::TcpWhoServer::start(nullptr, lan::kRouterLanAddress, kRouterTcpPort);
    ASSERT_TRUE(local) << local.error();
    routerTcp_ = std::move(*local);

    // Before the daemon is involved the client reaches the upstream host
    // directly (the bridge port may take a moment to forward).
    ASSERT_TRUE(test::eventually(
        [&] {
          auto direct = lan::talk(client(), lan::kUpstreamAddress, kUpstreamTcpPort, "ping");
          return direct && direct->seenAs == lan::kClientAddress;
        },
        30s))
        << "the test's LAN does not carry traffic";

    startPanel();
    startDaemon();
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      (void)daemon_->waitExit(15s);
    }
    daemon_.reset();
    panel_.reset();
    upstreamTcp_.reset();
    upstreamQuic_.reset();
    routerTcp_.reset();
    net_.reset();
    FirewallFixture::TearDown();
  }

  void startPanel() {
    Json scenario = {
        {"panel_type", "tessra"},
        {"accounts",
         {{{"email", "u@example.com"},
           {"password", "secret-pw"},
           {"token", "tok-u"},
           {"subscribe",
            {{"subscribe_url", "{base}/sub/u"},
             {"plan", {{"name", "Pro"}}},
             {"expired_at", 0},
             {"transfer_enable", 0},
             {"u", 0},
             {"d", 0}}}}}},
        {"routes", {{{"path", "/sub/u"}, {"body", test::kSubscription}}}}};
    panel_ = std::make_unique<fake_panel::FakePanelProcess>(scenario, router_.path() + "/panel", &ca_);
  }

  void startDaemon() {
    test::writeText(layout().configFile,
                    Json{{"panel_url", panel_->base()}, {"panel_type", "tessra"}, {"auto_apply_profile", true}}.dump());
    daemon_ = std::make_unique<test::DaemonProcess>(
        router_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_.caCert}, {"FAKE_CORE_DNS_ANSWER", kDnsAnswer}});
    ASSERT_TRUE(daemon_->startAndWait());
  }

  // One API call; the parsed envelope ({} when no answer came).
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return test::callApi(layout().ports.management, method, path, body).body;
  }
  Json state() { return call("GET", "/api/state")["data"]; }
  bool waitState(const std::function<bool(const Json&)>& done) {
    return test::eventually([&] { return done(state()); }, 60s);
  }
  std::string daemonLog() { return daemon_ ? "\ndaemon log:\n" + daemon_->log() : ""; }

  void signIn() {
    Json login = call("POST", "/api/login", {{"email", "u@example.com"}, {"password", "secret-pw"}});
    ASSERT_EQ(login["ok"], true) << login.dump() << daemonLog();
    ASSERT_TRUE(waitState([](const Json& s) {
      return s["profile_ready"] == true && s["runtime"]["controller_ready"] == true;
    })) << state().dump() << daemonLog();
  }
  void connect() {
    Json connected = call("POST", "/api/runtime/connect");
    ASSERT_EQ(connected["data"], (Json{{"applied", true}, {"started", true}})) << connected.dump() << daemonLog();
    // The back end this run is about holds the rules, the other one nothing.
    if (GetParam().nftOnPath) {
      EXPECT_THAT(tool({"nft", "list", "tables"}), HasSubstr("table ip " + layout().tableName + "\n"));
      EXPECT_THAT(tool({"iptables-save"}), Not(HasSubstr(layout().chainPrefix)));
    } else {
      EXPECT_THAT(tool({"nft", "list", "tables"}), Not(HasSubstr(layout().tableName)));
      EXPECT_THAT(tool({"iptables-save", "-t", "nat"}), HasSubstr("-j " + layout().redirectChain + "\n"));
    }
  }
  void setBlockQUIC(bool on) {
    Json prefs = state()["runtime_preferences"];
    ASSERT_TRUE(prefs.is_object()) << state().dump();
    prefs["block_quic"] = on;
    Json saved = call("POST", "/api/runtime/settings", prefs);
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    ASSERT_TRUE(waitState([](const Json& s) { return s["runtime"]["needs_restart"] == false; })) << daemonLog();
    Json s = state();
    EXPECT_EQ(s["last_error"], "") << daemonLog();
    EXPECT_EQ(s["runtime_active"], true);
    EXPECT_EQ(s["runtime_preferences"]["block_quic"], on);
  }

  // A system tool run in the router namespace; its output.
  std::string tool(std::vector<std::string> argv) {
    argv[0] = test::systemTool(argv[0]);
    CommandResult r = runCommand(Command{argv, std::nullopt, 15s, 4 << 20});
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.failureText();
    return r.output;
  }
  // Every line of the nft rule set and of the iptables tables that belongs to the program.
  std::string programRules() {
    std::string found;
    for (const std::string& listing : {tool({"nft", "list", "ruleset"}), tool({"iptables-save"})}) {
      for (const auto& line : splitString(listing, "\n")) {
        if (line.find(layout().tableName) != std::string::npos || line.find(layout().chainPrefix) != std::string::npos) {
          found += std::string(line) + "\n";
        }
      }
    }
    return found;
  }

  // The core's byte totals since it started (its controller, bypassing the daemon).
  std::optional<int64_t> coreTotals() {
    std::string secret(trimSpace(test::readText(layout().controllerSecret)));
    test::RawConnection conn(layout().ports.controller);
    if (!conn.send("GET /connections HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                   "\r\nConnection: close\r\n\r\n")) {
      return std::nullopt;
    }
    auto res = conn.readResponse(10s);
    if (!res || res->status != 200) return std::nullopt;
    Json body = Json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body["uploadTotal"].is_number() || !body["downloadTotal"].is_number()) return std::nullopt;
    return body["uploadTotal"].get<int64_t>() + body["downloadTotal"].get<int64_t>();
  }

  // A TCP exchange from the client to the upstream host; the address the upstream host saw.
  std::string upstreamSeesClientAs(const std::string& payload) {
    auto answer = lan::talk(client(), lan::kUpstreamAddress, kUpstreamTcpPort, payload);
    EXPECT_TRUE(answer) << answer.error() << daemonLog();
    if (!answer) return "";
    EXPECT_EQ(answer->echoed, payload);
    return answer->seenAs;
  }

  // No rule of the program is left and the client's TCP goes straight to the
  // upstream host, past a running core that sees none of it.
  void expectStraightToUpstream(bool coreRunning) {
    EXPECT_EQ(programRules(), "");
    std::optional<int64_t> before;
    if (coreRunning) {
      before = coreTotals();
      ASSERT_TRUE(before) << "the core's controller does not answer" << daemonLog();
    }
    EXPECT_EQ(upstreamSeesClientAs("direct"), lan::kClientAddress);
    if (coreRunning) {
      EXPECT_EQ(coreTotals(), before) << "the core carried traffic while disconnected";
    }
  }

  const lan::Netns& client() const { return net_->client; }
  const Layout& layout() const { return router_.layout(); }

  test::RouterRoot router_;
  fake_panel::TestCA ca_;
  test::ScopedEnv env_;
  std::optional<lan::LanNetwork> net_;
  std::unique_ptr<lan::TcpWhoServer> upstreamTcp_, routerTcp_;
  std::unique_ptr<lan::UdpWhoServer> upstreamQuic_;
  std::unique_ptr<fake_panel::FakePanelProcess> panel_;
  std::unique_ptr<test::DaemonProcess> daemon_;
};

TEST_P(LanTrafficTest, TheLanGoesThroughTheCoreUntilDisconnectSignOutAndShutdown) {
  signIn();
  connect();

  // DNS to any address is answered by the core's DNS listener, over UDP and TCP.
  for (const char* server : {lan::kUpstreamAddress, kNowhere, lan::kRouterLanAddress}) {
    SCOPED_TRACE(std::string("DNS server ") + server);
    auto overUdp = lan::resolveUdp(client(), server, "lan-check.example");
    ASSERT_TRUE(overUdp) << overUdp.error() << daemonLog();
    EXPECT_EQ(*overUdp, kDnsAnswer);
    auto overTcp = lan::resolveTcp(client(), server, "lan-check.example");
    ASSERT_TRUE(overTcp) << overTcp.error() << daemonLog();
    EXPECT_EQ(*overTcp, kDnsAnswer);
  }

  // TCP to the upstream host goes through the core's redirect relay: the
  // upstream host sees the router, the client gets its answer, and the bytes
  // count in the connection's traffic.
  std::string payload;
  for (int i = 0; payload.size() < 3000; ++i) payload += "relayed " + std::to_string(i) + "\n";
  EXPECT_EQ(upstreamSeesClientAs(payload), lan::kRouterWanAddress);
  Json traffic;
  EXPECT_TRUE(test::eventually([&] {
    traffic = call("GET", "/api/runtime/traffic")["data"];
    return traffic["upload_total"].is_number() && traffic["upload_total"].get<size_t>() >= payload.size() &&
           traffic["download_total"].get<size_t>() >= payload.size();
  })) << traffic.dump();

  // The router's own LAN address is a private range: not redirected.
  auto local = lan::talk(client(), lan::kRouterLanAddress, kRouterTcpPort, "local");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->seenAs, lan::kClientAddress);
  EXPECT_EQ(local->echoed, "local");

  // QUIC blocking (on by default) rejects UDP to port 443; off, it passes.
  auto quic = lan::askUdp(client(), lan::kUpstreamAddress, kQuicPort, "quic");
  ASSERT_TRUE(quic) << quic.error();
  EXPECT_TRUE(quic->refused) << "answered: " << quic->answer;
  EXPECT_EQ(upstreamQuic_->received(), 0);
  setBlockQUIC(false);
  quic = lan::askUdp(client(), lan::kUpstreamAddress, kQuicPort, "quic");
  ASSERT_TRUE(quic) << quic.error();
  EXPECT_FALSE(quic->refused);
  EXPECT_EQ(quic->answer, lan::kClientAddress);
  EXPECT_GE(upstreamQuic_->received(), 1);
  EXPECT_EQ(upstreamSeesClientAs("still relayed"), lan::kRouterWanAddress) << "the settings change lost the rules";

  {
    SCOPED_TRACE("after disconnect");
    EXPECT_EQ(call("POST", "/api/runtime/disconnect")["data"], (Json{{"stopped", true}}));
    EXPECT_EQ(state()["runtime"]["process_running"], true);
    expectStraightToUpstream(true);
  }
  {
    SCOPED_TRACE("after sign-out");
    connect();
    const std::string again = "relayed again";
    EXPECT_EQ(upstreamSeesClientAs(again), lan::kRouterWanAddress);
    // The traffic counts this connection only, not the earlier one.
    EXPECT_TRUE(test::eventually([&] {
      traffic = call("GET", "/api/runtime/traffic")["data"];
      return traffic["upload_total"].is_number() && traffic["upload_total"].get<size_t>() >= again.size();
    })) << traffic.dump();
    EXPECT_LT(traffic["upload_total"].get<size_t>(), payload.size()) << traffic.dump();
    EXPECT_EQ(call("POST", "/api/logout"), (Json{{"ok", true}}));
    EXPECT_EQ(state()["runtime"]["process_running"], false);
    expectStraightToUpstream(false);
  }
  {
    SCOPED_TRACE("after SIGTERM");
    signIn();
    connect();
    EXPECT_EQ(upstreamSeesClientAs("relayed once more"), lan::kRouterWanAddress);
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->waitExit(30s), 0) << daemonLog();
    expectStraightToUpstream(false);
  }
  EXPECT_EQ(test::readText(layout().bridgeSwitch), "0\n");
}

INSTANTIATE_TEST_SUITE_P(lan, LanTrafficTest,
                         ::testing::Values(Backend{"Nft", true}, Backend{"IptablesWithoutNft", false}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sr
