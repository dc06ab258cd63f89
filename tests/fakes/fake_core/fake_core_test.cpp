// The stand-in core as the daemon meets it: a real process, its profile test,
// its controller, its proxy listeners and its fault knobs.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/process.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test runs the fake core binary found by sr::test::builtProgram under this relative path.
std::string fakeCore() { return sr::test::builtProgram("tests/fakes/fake_core/fake_core"); }

// Each field asks for its own free loopback port when a Ports is built; profileText writes them
// into the profile, so the test and the core it starts agree on every address.
struct Ports {
  int controller = sr::test::freeLoopbackPort();
  int mixed = sr::test::freeLoopbackPort();
  int redir = sr::test::freeLoopbackPort();
  int dns = sr::test::freeLoopbackPort();
};

// Sent as the Bearer token by RunningCore::call and written into the profile's secret, so the
// default call authenticates.
const std::string kSecret = "0123abcd";
// The selector group; the rules' DOMAIN-SUFFIX and MATCH entries point at it, and the tests look
// it up by this name.
const std::string kGroup = "节点选择";
// A node name holding "/" and a space; as the first member of kGroup it is also the group's
// selection before any PUT.
const std::string kSlashNode = "HK/01 高速";

// A profile of the shape the daemon renders: DNS block, header, sniffer,
// then the subscription's proxies, groups and rules.
std::string profileText(const Ports& p, const std::string& listenHost = "127.0.0.1", bool allowLan = false) {
  return "dns:\n"
         "  enable: true\n"
         "  ipv6: false\n"
         "  listen: " + listenHost + ":" + std::to_string(p.dns) + "\n"
         "  enhanced-mode: fake-ip\n"
         "  fake-ip-range: 198.18.0.1/16\n"
         "  nameserver:\n"
         "    - \"223.5.5.5\"\n"
         "mixed-port: " + std::to_string(p.mixed) + "\n"
         "redir-port: " + std::to_string(p.redir) + "\n"
         "allow-lan: " + (allowLan ? "true" : "false") + "\n"
         "bind-address: \"*\"\n"
         "mode: rule\n"
         "log-level: info\n"
         "geodata-mode: false\n"
         "unified-delay: true\n"
         "tcp-concurrent: true\n"
         "ipv6: false\n"
         "external-controller: 127.0.0.1:" + std::to_string(p.controller) + "\n"
         "secret: \"" + kSecret + "\"\n"
         "profile:\n"
         "  store-selected: true\n"
         "  store-fake-ip: true\n"
         "sniffer:\n"
         "  enable: true\n"
         "  sniff:\n"
         "    HTTP:\n"
         "      ports:\n"
         "        - 80\n"
         "proxies:\n"
         "  - {name: \"" + kSlashNode + "\", type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: p}\n"
         "  - {name: \"JP 02\", type: vmess, server: 192.0.2.2, port: 443, uuid: u, alterId: 0, cipher: auto}\n"
         "  - {name: \"剩余流量：10 GB\", type: trojan, server: 192.0.2.3, port: 443, password: p}\n"
         "proxy-groups:\n"
         "  - name: " + kGroup + "\n"
         "    type: select\n"
         "    proxies: [\"" + kSlashNode + "\", \"JP 02\", 自动选择, DIRECT]\n"
         "  - name: 自动选择\n"
         "    type: url-test\n"
         "    url: http://www.gstatic.com/generate_204\n"
         "    interval: 300\n"
         "    proxies: [\"JP 02\"]\n"
         "rules:\n"
         "  - \"DOMAIN-SUFFIX,example.com," + kGroup + "\"\n"
         "  - # a note left by the panel\n"
         "  - AND,((NETWORK,tcp),(DST-PORT,25)),REJECT\n"
         "  - GEOIP,CN,DIRECT\n"
         "  - MATCH," + kGroup + "\n";
}

// Replaces the first occurrence only; a missing `from` records a non-fatal failure naming it and
// returns the text unchanged, so a stale edit cannot pass by testing the unedited profile.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A data directory with the four geo files the daemon copies there.
void writeGeoFiles(const sr::test::TempDir& dir) {
  // The content is non-empty because the core counts an empty geo file as missing.
  for (const char* name : {"geoip.metadb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) dir.write(name, "geo data");
}

// Writes the profile as DIR/profile.yaml and runs the core in test mode on it; knobs go through
// /usr/bin/env as K=V arguments so only the child sees them, and `limit` bounds the run.
sr::CommandResult runProfileTest(const sr::test::TempDir& dir, const std::string& profile,
                                 std::map<std::string, std::string> env = {},
                                 std::chrono::milliseconds limit = 20s) {
  dir.write("profile.yaml", profile);
  std::vector<std::string> argv;
  // With no knobs the core is the first argument and runs directly.
  if (!env.empty()) {
    argv.push_back("/usr/bin/env");
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  }
  argv.insert(argv.end(), {fakeCore(), "-t", "-d", dir.path(), "-f", dir.path() + "/profile.yaml"});
  return sr::runCommand(sr::Command{argv, std::nullopt, limit, 1 << 20});
}

// ---- profile test mode ---------------------------------------------------

TEST(FakeCoreProfileTest, AcceptsARenderedProfile) {
  sr::test::TempDir dir;
  writeGeoFiles(dir);
  Ports ports;
  auto result = runProfileTest(dir, profileText(ports, "0.0.0.0", true));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The whole output is compared, so any extra line from the core fails here.
  EXPECT_EQ(result.output, "configuration file " + dir.path() + "/profile.yaml test is successful\n");

  // Without GEOIP/GEOSITE/IP-ASN rules no geo file is needed; the mode is read in any case.
  sr::test::TempDir bare;
  // Dropping the only GEOIP rule leaves no rule that needs a geo file, so the empty `bare`
  // directory passes; "Global" with a capital checks that the mode is read without regard to case.
  std::string noGeo = replaced(replaced(profileText(ports), "  - GEOIP,CN,DIRECT\n", ""), "mode: rule", "mode: Global");
  result = runProfileTest(bare, noGeo);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// Each case makes one edit of the good profile or removes one geo file, then expects exit status
// 1, its own reason, and the closing "test failed" line.
TEST(FakeCoreProfileTest, RefusesWhatTheCoreWould) {
  struct Case {
    const char* name;
    std::string from, to;  // one edit of the good profile
    const char* removeFile;
    const char* reason;
  };
  // One Ports serves every case; the edits below must match the exact port lines that profileText
  // writes for it.
  Ports p;
  const std::string mixed = "mixed-port: " + std::to_string(p.mixed) + "\n";
  const std::string redir = "redir-port: " + std::to_string(p.redir) + "\n";
  const std::string controller = "external-controller: 127.0.0.1:" + std::to_string(p.controller) + "\n";
  const std::string listen = "  listen: 127.0.0.1:" + std::to_string(p.dns) + "\n";
  // An empty `from` means no edit: the GEOIP case runs the good profile with geoip.metadb gone. In
  // the GeoIP.dat case geodata-mode true moves the GEOIP rule onto GeoIP.dat, and the GEOSITE case
  // swaps the rule so only GeoSite.dat is needed.
  const std::vector<Case> cases{
      {"not YAML", mixed, "mixed-port: [1, 2\n", nullptr, "yaml: line"},
      {"missing mixed port", mixed, "", nullptr, "mixed-port is missing"},
      {"redir port out of range", redir, "redir-port: 70000\n", nullptr, "invalid redir-port: '70000'"},
      {"port that is not a number", mixed, "mixed-port: auto\n", nullptr, "invalid mixed-port: 'auto'"},
      {"missing controller", controller, "", nullptr, "external-controller is missing"},
      {"controller without port", controller, "external-controller: 127.0.0.1\n", nullptr,
       "invalid external-controller"},
      {"unknown mode", "mode: rule", "mode: turbo", nullptr, "invalid mode: turbo"},
      {"bad dns listen", listen, "  listen: 0.0.0.0:99999\n", nullptr, "invalid dns.listen"},
      {"GEOIP rule without geoip.metadb", "", "", "geoip.metadb", "can't find geoip.metadb"},
      {"geodata mode without GeoIP.dat", "geodata-mode: false", "geodata-mode: true", "GeoIP.dat",
       "can't find GeoIP.dat"},
      {"GEOSITE rule without GeoSite.dat", "  - GEOIP,CN,DIRECT\n", "  - GEOSITE,cn,DIRECT\n", "GeoSite.dat",
       "can't find GeoSite.dat"},
      {"group member that does not exist", "\"JP 02\", 自动选择, DIRECT]", "\"JP 02\", Nope]", nullptr,
       "'Nope' not found"},
      {"rule target that does not exist", "  - MATCH," + kGroup, "  - MATCH,Nope", nullptr, "proxy [Nope] not found"},
      {"unknown rule type", "  - GEOIP,CN,DIRECT\n", "  - HOSTNAME,a,DIRECT\n", nullptr, "unsupported rule type"},
      {"proxy of unknown type", "type: trojan", "type: teleport", nullptr, "unsupport proxy type: teleport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sr::test::TempDir dir;
    writeGeoFiles(dir);
    if (c.removeFile) std::filesystem::remove(dir.path() + "/" + c.removeFile);
    // Cases with an empty `from` skip `replaced`, which would otherwise flag the empty search
    // text.
    std::string text = c.from.empty() ? profileText(p) : replaced(profileText(p), c.from, c.to);
    auto result = runProfileTest(dir, text);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.output, HasSubstr(c.reason));
    EXPECT_THAT(result.output, HasSubstr("test failed"));
  }

  sr::test::TempDir dir;
  // Valid YAML whose top level is a sequence, refused before any key is read.
  auto result = runProfileTest(dir, "- just\n- a list\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.output, HasSubstr("not a YAML mapping"));
}

TEST(FakeCoreProfileTest, ValidationKnobs) {
  sr::test::TempDir dir;
  writeGeoFiles(dir);
  Ports ports;
  // 300 characters, longer than a typical excerpt, to show the text comes back whole.
  const std::string long300(300, 'x');
  auto result = runProfileTest(dir, profileText(ports), {{"FAKE_CORE_FAIL_VALIDATION", long300}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, long300);  // exactly the text, so callers can check excerpts

  // An empty value still counts as set, so the core fails and prints nothing rather than running
  // the real check.
  result = runProfileTest(dir, profileText(ports), {{"FAKE_CORE_FAIL_VALIDATION", ""}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, "");

  // A 60-second stall against a 1-second limit, so runCommand must stop the core and report the
  // time-out.
  result = runProfileTest(dir, profileText(ports), {{"FAKE_CORE_STALL_VALIDATION", "60"}}, 1s);
  EXPECT_TRUE(result.timedOut);
}

// ---- run mode ------------------------------------------------------------

// A running fake core on a profile of its own, stopped with SIGKILL at the end.
class RunningCore {
 public:
  // Members start in declaration order, so `ports` exists before the body renders the profile with
  // it. The old mihomo.log is removed so waitForLog cannot match lines left by an earlier core in
  // the same directory; building does not start the process.
  explicit RunningCore(const sr::test::TempDir& dir, std::map<std::string, std::string> env = {},
                       std::string profile = "")
      : dir_(dir),
        process_({fakeCore(), "-d", dir.path(), "-f", dir.path() + "/config.yaml"}, std::move(env),
                 dir.path() + "/mihomo.log") {
    writeGeoFiles(dir);
    dir.write("config.yaml", profile.empty() ? profileText(ports) : profile);
    std::filesystem::remove(dir.path() + "/mihomo.log");
  }
  // The core logs "Initial configuration complete" only after every listener is bound, so calls
  // made after a true return find the ports open.
  bool start() { return process_.start() && process_.waitForLog("Initial configuration complete", 10s); }

  Ports ports;
  sr::test::ChildProcess& process() { return process_; }

  // No proxy and no redirect following, so each answer comes straight from the controller. A null
  // `secret` sends no Authorization header at all; a body is sent as JSON.
  sr::Result<sr::http::Response> call(const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt,
                                      std::optional<std::string> secret = kSecret) const {
    sr::http::Client client({.timeout = 10s, .proxy = sr::http::ProxyMode::None, .followRedirects = false});
    sr::http::Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(ports.controller) + path};
    if (secret) req.headers.emplace_back("Authorization", "Bearer " + *secret);
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    return client.send(sr::Context::background(), req);
  }
  // Records a failure unless the answer is 200, but still parses whatever body came back; a
  // transport error or unparsable body yields an empty Json.
  sr::Json json(const std::string& path) const {
    auto res = call("GET", path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? sr::parseJson(res->body).value_or(sr::Json()) : sr::Json();
  }

 private:
  // A reference: the TempDir must outlive this RunningCore.
  const sr::test::TempDir& dir_;
  sr::test::ChildProcess process_;
};

// A local HTTP server for the proxies to reach: /data answers 1000 bytes,
// /generate_204 answers 204 and notes the query it got.
class OriginServer {
 public:
  // Binding before the serving thread starts makes port() valid as soon as the constructor
  // returns, and the wait for is_running keeps the first request from arriving before the server
  // listens.
  OriginServer() {
    server_.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'd'), "text/plain");
    });
    server_.Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
      // Keeps the decoded value of `q` from the last delay request, for the test to compare.
      lastQuery_ = req.get_param_value("q");
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop must come first: listen_after_bind blocks the thread until the server is stopped, so join
  // alone would never return.
  ~OriginServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string lastQuery() const { return lastQuery_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string lastQuery_;
};

TEST(FakeCoreRunTest, ControllerNeedsTheSecret) {
  sr::test::TempDir dir;
  RunningCore core(dir);
  ASSERT_TRUE(core.start()) << core.process().log();

  // Once with no header and once with a wrong token; both must get 401.
  for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    auto res = core.call("GET", "/version", std::nullopt, secret);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // With the right secret, /version answers with meta true and a non-empty version.
  sr::Json version = core.json("/version");
  EXPECT_EQ(version["meta"], true);
  EXPECT_FALSE(sr::stringValue(version["version"]).empty());
}

TEST(FakeCoreRunTest, ProxiesSelectionAndItsPersistence) {
  sr::test::TempDir dir;
  // Held by pointer so the core can be replaced later by a new one on the same directory.
  auto core = std::make_unique<RunningCore>(dir);
  ASSERT_TRUE(core->start()) << core->process().log();

  sr::Json proxies = core->json("/proxies")["proxies"];
  sr::Json group = proxies[kGroup];
  EXPECT_EQ(group["type"], "Selector");
  EXPECT_EQ(group["all"], sr::Json({kSlashNode, "JP 02", "自动选择", "DIRECT"}));
  // Before any PUT the selection is the group's first member.
  EXPECT_EQ(group["now"], kSlashNode);
  EXPECT_EQ(proxies["自动选择"]["type"], "URLTest");
  EXPECT_EQ(proxies["JP 02"]["type"], "Vmess");
  // A plain proxy has no member list.
  EXPECT_FALSE(proxies["JP 02"].contains("all"));
  EXPECT_EQ(proxies["DIRECT"]["type"], "Direct");
  sr::Json global = proxies["GLOBAL"];
  EXPECT_EQ(global["type"], "Selector");
  // GLOBAL starts on DIRECT and lists DIRECT, REJECT, each group and each proxy.
  EXPECT_EQ(global["now"], "DIRECT");
  for (const char* name : {"DIRECT", "REJECT", "节点选择", "自动选择", "JP 02", "剩余流量：10 GB"}) {
    EXPECT_THAT(global["all"], ::testing::Contains(name));
  }

  // The group name is not ASCII, so it is escaped as one path component.
  const std::string groupPath = "/proxies/" + sr::http::escapeComponent(kGroup);
  auto put = core->call("PUT", groupPath, R"({"name":"JP 02"})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(core->json(groupPath)["now"], "JP 02");
  // GLOBAL is changed as well, so the restart below checks that both selections are kept.
  ASSERT_TRUE(core->call("PUT", "/proxies/GLOBAL", R"({"name":"JP 02"})"));

  struct Refusal {
    std::string path, body;
    long status;
  };
  // Refused in turn: an unknown member and a body that is not JSON (400), a URLTest group that
  // cannot be selected (400), and a group that does not exist (404).
  for (const auto& r : std::vector<Refusal>{
           {groupPath, R"({"name":"Nope"})", 400},
           {groupPath, R"(not json)", 400},
           {"/proxies/" + sr::http::escapeComponent("自动选择"), R"({"name":"JP 02"})", 400},
           {"/proxies/Nope", R"({"name":"JP 02"})", 404},
       }) {
    auto res = core->call("PUT", r.path, r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.path << " " << r.body;
  }
  // None of the refused PUTs may change the selection.
  EXPECT_EQ(core->json(groupPath)["now"], "JP 02");

  // A node name holding "/" and a space stays one path segment.
  sr::Json node = core->json("/proxies/" + sr::http::escapeComponent(kSlashNode));
  EXPECT_EQ(node["name"], kSlashNode);

  // store-selected: a restarted core comes back with the choices made.
  core->process().signal(SIGTERM);
  // A clean exit 0 after SIGTERM; the selections are expected in the data directory by the time
  // the next core starts.
  ASSERT_EQ(core->process().waitExit(10s), 0);
  // Assigning destroys the old RunningCore, whose process has already exited; the new one has
  // fresh ports but the same directory, so it reads the saved selections.
  core = std::make_unique<RunningCore>(dir);
  ASSERT_TRUE(core->start()) << core->process().log();
  EXPECT_EQ(core->json(groupPath)["now"], "JP 02");
  EXPECT_EQ(core->json("/proxies/GLOBAL")["now"], "JP 02");
}

TEST(FakeCoreRunTest, ModeSwitchPersists) {
  sr::test::TempDir dir;
  RunningCore core(dir);
  ASSERT_TRUE(core.start()) << core.process().log();
  EXPECT_EQ(core.json("/configs")["mode"], "rule");

  // The mode is sent as "Global" and read back as "global", so the core stores it in lower case.
  auto res = core.call("PATCH", "/configs", R"({"mode":"Global"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(core.json("/configs")["mode"], "global");

  // An unknown name, a number and a body that is not an object must each get 400 and leave the
  // mode as it was.
  for (const char* bad : {R"({"mode":"turbo"})", R"({"mode":1})", "[]"}) {
    res = core.call("PATCH", "/configs", std::string(bad));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
  EXPECT_EQ(core.json("/configs")["mode"], "global");
}

TEST(FakeCoreRunTest, DelayTestFetchesTheUrl) {
  sr::test::TempDir dir;
  RunningCore core(dir);
  ASSERT_TRUE(core.start()) << core.process().log();
  OriginServer origin;

  // The test URL's own "?" and "&" arrive at the origin intact.
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/generate_204?q=a%26b";
  // The whole test URL is escaped as the value of `url`, so its own query does not mix with the
  // controller's `timeout` parameter; 5000 is in milliseconds.
  auto res = core.call("GET", "/proxies/" + sr::http::escapeComponent(kSlashNode) +
                                  "/delay?url=" + sr::http::escapeComponent(url) + "&timeout=5000");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto delay = sr::parseJson(res->body).value_or(sr::Json())["delay"];
  ASSERT_TRUE(delay.is_number_integer()) << res->body;
  EXPECT_GT(delay.get<int>(), 0);
  // The origin received q=a%26b and decoded it to "a&b", which only happens if the core forwarded
  // the URL unchanged.
  EXPECT_EQ(origin.lastQuery(), "a&b");

  // Nothing listens on a port that was free a moment ago.
  std::string dead = "http://127.0.0.1:" + std::to_string(sr::test::freeLoopbackPort()) + "/";
  // A refused connection is a failure other than a time-out, so it must get 503, not 504.
  res = core.call("GET", "/proxies/GLOBAL/delay?url=" + sr::http::escapeComponent(dead) + "&timeout=3000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);

  // An unknown proxy name gets 404 even though the URL is good.
  res = core.call("GET", "/proxies/Nope/delay?url=" + sr::http::escapeComponent(url) + "&timeout=3000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

sockaddr_in loopback(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes.
std::string rawExchange(int port, const std::string& bytes, int boundFd = -1) {
  int fd = boundFd >= 0 ? boundFd : ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(port);
  // A 10-second receive time-out ends the read loop when the peer never closes.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  // Nothing is read when connect or a full send fails, so the result is empty; MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE in the test.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(FakeCoreRunTest, MixedPortRelaysAndCountsBytes) {
  sr::test::TempDir dir;
  RunningCore core(dir);
  ASSERT_TRUE(core.start()) << core.process().log();
  OriginServer origin;
  std::string originUrl = "http://127.0.0.1:" + std::to_string(origin.port()) + "/data";

  // Absolute-URI request, as the daemon's connectivity check sends it.
  sr::http::Client viaProxy({.timeout = 10s,
                             .proxy = sr::http::ProxyMode::Explicit,
                             .proxyURL = "http://127.0.0.1:" + std::to_string(core.ports.mixed)});
  // The client sends an absolute-URI request to the mixed port.
  auto res = viaProxy.send(sr::Context::background(), sr::http::Request{.url = originUrl});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(1000, 'd'));

  // CONNECT tunnel.
  std::string target = "127.0.0.1:" + std::to_string(origin.port());
  // The tunnelled GET follows the CONNECT in the same write, so the core must relay bytes that
  // arrive right behind the CONNECT header; "Connection: close" makes the origin close, which ends
  // the read.
  std::string tunnel = rawExchange(core.ports.mixed, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                                      "\r\n\r\nGET /data HTTP/1.1\r\nHost: " + target +
                                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(tunnel, ::testing::StartsWith("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200"));
  EXPECT_THAT(tunnel, HasSubstr(std::string(1000, 'd')));

  // A destination that refuses, and a request that is not a proxy request.
  std::string refused = "127.0.0.1:" + std::to_string(sr::test::freeLoopbackPort());
  // CONNECT to a port with no listener gets 502.
  EXPECT_THAT(rawExchange(core.ports.mixed, "CONNECT " + refused + " HTTP/1.1\r\n\r\n"), HasSubstr(" 502 "));
  // An origin-form GET, which is not a proxy request, gets 400.
  EXPECT_THAT(rawExchange(core.ports.mixed, "GET /data HTTP/1.1\r\nHost: x\r\n\r\n"), HasSubstr(" 400 "));

  sr::Json totals = core.json("/connections");
  // Two 1000-byte bodies came back through the proxy (the plain request and the tunnel), hence at
  // least 2000.
  EXPECT_GE(totals["downloadTotal"].get<int64_t>(), 2000);
  EXPECT_GT(totals["uploadTotal"].get<int64_t>(), 0);
}

// A DNS query for `name` of type `qtype` with id 0x1234.
std::string dnsQuery(const std::string& name, uint16_t qtype) {
  // The 12-byte header, with the id in its first two bytes.
  std::string q{"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  // The type in big-endian order, then two more bytes.
  q += {static_cast<char>(qtype >> 8), static_cast<char>(qtype & 0xff), '\0', '\1'};
  return q;
}

// The answer count and, when there is one A record, its address.
std::pair<int, std::string> dnsAnswer(const std::string& reply, const std::string& query) {
  // A reply with a different id, or shorter than the query plus 16 bytes, cannot hold one A record
  // after the echoed question when that record's name is a 2-byte pointer (2+2+2+4+2+4). It yields
  // the low byte of the answer count, or -1 when even the 12-byte header is missing.
  if (reply.size() < query.size() + 16 || reply.substr(0, 2) != query.substr(0, 2)) {
    return {reply.size() >= 12 ? static_cast<uint8_t>(reply[7]) : -1, ""};
  }
  // Byte 7 is the low byte of the answer count.
  int count = static_cast<uint8_t>(reply[7]);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, reply.data() + reply.size() - 4, text, sizeof text);
  return {count, text};
}

TEST(FakeCoreRunTest, DnsAnswersOverUdpAndTcp) {
  sr::test::TempDir dir;
  // The knob sets the address of every A answer, so the test knows what to expect.
  RunningCore core(dir, {{"FAKE_CORE_DNS_ANSWER", "192.0.2.77"}});
  ASSERT_TRUE(core.start()) << core.process().log();

  sockaddr_in to = loopback(core.ports.dns);
  timeval limit{10, 0};
  // One datagram out and one back within the 10-second time-out; an empty string means nothing
  // arrived.
  auto udp = [&](const std::string& query) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::string a = dnsQuery("www.example.com", 1);
  EXPECT_EQ(dnsAnswer(udp(a), a), std::make_pair(1, std::string("192.0.2.77")));
  std::string aaaa = dnsQuery("www.example.com", 28);
  // An AAAA query gets an empty answer: the reply is only as long as the query, so dnsAnswer takes
  // its first branch and returns count 0.
  EXPECT_EQ(dnsAnswer(udp(aaaa), aaaa).first, 0);

  // TCP: two length-prefixed queries on one connection.
  std::string framed;
  for (int i = 0; i < 2; ++i) framed += std::string{'\0', static_cast<char>(a.size())} + a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
  ::shutdown(fd, SHUT_WR);
  std::string replies;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) replies.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ASSERT_GE(replies.size(), 2u);
  // The first reply's length from its two-byte prefix.
  size_t first = (static_cast<uint8_t>(replies[0]) << 8) | static_cast<uint8_t>(replies[1]);
  // Both replies answer the same query and so are the same length: two prefixes plus two bodies.
  ASSERT_EQ(replies.size(), 2 * (first + 2));
  EXPECT_EQ(dnsAnswer(replies.substr(2, first), a), std::make_pair(1, std::string("192.0.2.77")));
  // The second reply's body starts after the first frame (first + 2) and its own prefix, at first
  // + 4.
  EXPECT_EQ(dnsAnswer(replies.substr(first + 4), a), std::make_pair(1, std::string("192.0.2.77")));
}

TEST(FakeCoreRunTest, SigtermEndsItUnlessIgnored) {
  sr::test::TempDir dir;
  {
    // The scope stops the first core before the second starts on the same directory.
    RunningCore core(dir);
    ASSERT_TRUE(core.start()) << core.process().log();
    core.process().signal(SIGTERM);
    EXPECT_EQ(core.process().waitExit(10s), 0);
  }
  RunningCore stubborn(dir, {{"FAKE_CORE_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(stubborn.start()) << stubborn.process().log();
  stubborn.process().signal(SIGTERM);
  // The log line shows the signal arrived and was ignored, not merely still on its way.
  ASSERT_TRUE(stubborn.process().waitForLog("ignoring SIGTERM", 10s));
  EXPECT_TRUE(stubborn.process().running());
  auto res = stubborn.call("GET", "/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  stubborn.process().signal(SIGKILL);
  // A kill by signal is expected as 128 plus the signal number.
  EXPECT_EQ(stubborn.process().waitExit(10s), 128 + SIGKILL);
}

TEST(FakeCoreRunTest, SilentControllerAndExitAfter) {
  sr::test::TempDir dir;
  RunningCore core(dir, {{"FAKE_CORE_NO_CONTROLLER", "1"}, {"FAKE_CORE_EXIT_AFTER", "2"}});
  ASSERT_TRUE(core.start()) << core.process().log();
  // A short 500 ms time-out, since the silent controller accepts and never answers.
  sr::http::Client client({.timeout = 500ms, .proxy = sr::http::ProxyMode::None});
  auto res = client.send(sr::Context::background(),
                         sr::http::Request{.url = "http://127.0.0.1:" + std::to_string(core.ports.controller) +
                                                  "/version"});
  EXPECT_FALSE(res);  // connected, never answered
  // FAKE_CORE_EXIT_AFTER is 2 seconds, so the 20-second wait gives ample room for the self-exit
  // with status 1.
  EXPECT_EQ(core.process().waitExit(20s), 1);
  EXPECT_THAT(core.process().log(), HasSubstr("FAKE_CORE_EXIT_AFTER"));
}

TEST(FakeCoreRunTest, PortInUseEndsTheRun) {
  sr::test::TempDir dir;
  RunningCore core(dir);
  // Holds the mixed port before the core starts, so the core's bind on it fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(core.ports.mixed);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // process().start() rather than core.start(): the "complete" line never appears when a listener
  // fails.
  ASSERT_TRUE(core.process().start());
  EXPECT_EQ(core.process().waitExit(10s), 1);
  EXPECT_THAT(core.process().log(), HasSubstr("bind: address already in use"));
  ::close(holder);

  // A profile the core refuses ends the run too.
  sr::test::TempDir bad;
  // A profile whose only line is a mode the core refuses; run mode must log the refusal and exit
  // 1.
  RunningCore refused(bad, {}, "mode: turbo\n");
  ASSERT_TRUE(refused.process().start());
  EXPECT_EQ(refused.process().waitExit(10s), 1);
  EXPECT_THAT(refused.process().log(), HasSubstr("Parse config error"));
}

// The redir port inside a private network namespace: a REDIRECT rule sends one
// client's connection to the core, which must find and reach the original
// destination.
TEST(FakeCoreNetnsTest, RedirPortRelaysToTheOriginalDestination) {
  // Root is needed to enter a new network namespace and add nat rules there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a REDIRECT rule inside a private network namespace";
  // The new namespace starts with loopback down, so it is raised first; processes started from
  // here on, including the core, share this namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  auto lo = sr::runCommand(sr::Command{{"ip", "link", "set", "lo", "up"}, std::nullopt});
  ASSERT_TRUE(lo.ok()) << lo.failureText();

  sr::test::TempDir dir;
  RunningCore core(dir);
  ASSERT_TRUE(core.start()) << core.process().log();
  OriginServer origin;

  // Only connections from this client's source port are redirected, so the
  // core's own connection to the destination is not.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound to port 0 so the kernel picks the source port, read back with getsockname for the nat
  // rule.
  sockaddr_in local = loopback(0);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  // A nat chain on the output hook redirecting only this source port; with source port 40000 and
  // redir port 41000 the rule reads "tcp sport 40000 redirect to :41000".
  std::string rules = "table ip fc {\n chain out {\n  type nat hook output priority -100;\n  tcp sport " +
                      std::to_string(ntohs(local.sin_port)) + " redirect to :" + std::to_string(core.ports.redir) +
                      "\n }\n}\n";
  auto nft = sr::runCommand(sr::Command{{"nft", "-f", "-"}, rules});
  ASSERT_TRUE(nft.ok()) << nft.failureText();

  // The client connects to the origin's port; the rule sends the connection to the redir port, and
  // the core must recover the origin's address and connect there itself.
  std::string reply =
      rawExchange(origin.port(), "GET /data HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n", client);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr(std::string(1000, 'd')));
  // The core logs the original destination it found.
  EXPECT_THAT(core.process().log(), HasSubstr("--> 127.0.0.1:" + std::to_string(origin.port())));
  // The 1000-byte body counts as relayed download.
  EXPECT_GE(core.json("/connections")["downloadTotal"].get<int64_t>(), 1000);

  // A connection made straight to the redir port has no other destination.
  EXPECT_EQ(rawExchange(core.ports.redir, "GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_THAT(core.process().log(), HasSubstr("was not redirected"));
}

}  // namespace
