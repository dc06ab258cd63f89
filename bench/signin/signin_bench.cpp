// Sign-in to profile ready, through the daemon binary's API, with fake_panel
// (plain HTTP, no added latency) and the stand-in core on loopback.
//
// Each round signs in (POST "/api/login"), starts the clock when the answer
// arrives and polls "/api/state" until "profile_ready" is true. The core's own
// profile test (`mihomo -t`) is part of that time: the core executable is
// core_timer, which runs the stand-in core and notes when its test started and
// ended (monotonic clock), so each round's core test span is taken off that
// round's total. The daemon's own time is the median of those differences.
// Goal: ≤ 100 ms. The core test is also timed alone, without the daemon.
//
// Usage: signin_bench [rounds] [subscription bytes]; SR_BINARY_DIR = build tree.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "core/layout.h"
#include "fake_panel_process.h"
#include "support/api_call.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "unit/profile/generate_subscription.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 15);
  const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 65536;
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  sr::test::TempDir root;
  root.write("etc/sorvantix-router/ports",
             "management " + std::to_string(sr::test::freeLoopbackPort()) + "\ncontroller " +
                 std::to_string(sr::test::freeLoopbackPort()) + "\nmixed " +
                 std::to_string(sr::test::freeLoopbackPort()) + "\nredir " +
                 std::to_string(sr::test::freeLoopbackPort()) + "\ndns " +
                 std::to_string(sr::test::freeLoopbackPort()) + "\n");
  const sr::Layout layout = sr::Layout::make(root.path());
  fs::create_directories(layout.assetsDir);
  fs::copy_file(sr::test::builtProgram("bench/signin/core_timer"), layout.coreExecutable);
  fs::copy_file(sr::test::builtProgram("tests/fakes/fake_core/fake_core"), layout.coreExecutable + ".real");
  fs::permissions(layout.coreExecutable, fs::perms(0755));
  fs::permissions(layout.coreExecutable + ".real", fs::perms(0755));
  const std::string timingFile = root.path() + "/core-tests";
  for (const char* name : {"geoip.metadb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
    root.write(fs::relative(layout.assetsDir, root.path()).string() + "/" + name, std::string("bench ") + name);
  }

  const std::string subscription = sr::testing::generateSubscription(bytes);
  Json scenario = {{"panel_type", "tessra"},
                   {"accounts",
                    {{{"email", "u@example.com"},
                      {"password", "pw"},
                      {"token", "tok-u"},
                      {"subscribe",
                       {{"subscribe_url", "{base}/sub/u"},
                        {"plan", {{"name", "Pro"}}},
                        {"expired_at", 0},
                        {"transfer_enable", 0},
                        {"u", 0},
                        {"d", 0}}}}}},
                   {"routes", {{{"path", "/sub/u"}, {"body", subscription}}}}};
  fake_panel::FakePanelProcess panel(scenario, root.path() + "/panel");
  root.write(fs::relative(layout.configFile, root.path()).string(),
             Json{{"panel_url", panel.base()}, {"panel_type", "tessra"}, {"auto_apply_profile", false}}.dump());

  sr::test::DaemonProcess daemon(root.path(), {}, {{"SR_CORE_TIMING_FILE", timingFile}});
  if (!daemon.startAndWait()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.log().c_str());
    return 1;
  }
  if (const char* pause = std::getenv("SR_SIGNIN_PAUSE_MS")) {  // time to attach strace or perf
    std::fprintf(stderr, "daemon pid %d\n", static_cast<int>(daemon.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  }
  const int port = layout.ports.management;
  const Json login = {{"email", "u@example.com"}, {"password", "pw"}};
  auto call = [port](const std::string& method, const std::string& path, const Json& body = nullptr) {
    return sr::test::callApi(port, method, path, body).body;
  };

  std::vector<double> totals, inDaemonTests, own;
  for (int r = 0; r < rounds; ++r) {
    Json answer = call("POST", "/api/login", login);
    const auto signedIn = Clock::now();
    if (answer["ok"] != true) {
      std::fprintf(stderr, "sign-in failed: %s\n%s\n", answer.dump().c_str(), daemon.log().c_str());
      return 1;
    }
    while (true) {
      Json state = call("GET", "/api/state")["data"];
      if (state["profile_ready"] == true) break;
      if (!state["last_error"].get<std::string>().empty() || msSince(signedIn) > 30000) {
        std::fprintf(stderr, "no profile: %s\n%s\n", state.dump().c_str(), daemon.log().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto ready = Clock::now();
    totals.push_back(msSince(signedIn));
    // The last core test of this round, when it ran inside the round.
    long long start = 0, end = 0;
    if (FILE* f = std::fopen(timingFile.c_str(), "r")) {
      while (std::fscanf(f, "%lld %lld", &start, &end) == 2) {
      }
      std::fclose(f);
    }
    const auto asPoint = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
    if (end <= start || asPoint(start) < signedIn || asPoint(end) > ready) {
      std::fprintf(stderr, "round %d: no core test inside the round\n", r);
      return 1;
    }
    inDaemonTests.push_back(static_cast<double>(end - start) / 1e6);
    own.push_back(totals.back() - inDaemonTests.back());
  }
  daemon.signal(SIGTERM);
  (void)daemon.waitExit(std::chrono::seconds(15));
  if (const char* keep = std::getenv("SR_SIGNIN_LOG")) fs::copy_file(root.path() + "/daemon.log", keep, fs::copy_options::overwrite_existing);

  // The core's profile test alone, as the daemon runs it, on the installed profile.
  std::vector<double> coreTests;
  for (int r = 0; r < rounds; ++r) {
    sr::Command cmd;
    cmd.argv = {layout.coreExecutable + ".real", "-t", "-d", layout.tempDir, "-f", layout.runtimeProfile};
    const auto start = Clock::now();
    sr::CommandResult result = sr::runCommand(cmd);
    coreTests.push_back(msSince(start));
    if (!result.ok()) {
      std::fprintf(stderr, "core test failed: %s\n", result.failureText().c_str());
      return 1;
    }
  }

  // A bare "/api/state" round trip: the resolution of the polling.
  std::vector<double> polls;
  {
    fs::remove(root.path() + "/daemon.log");  // its start line is awaited again
    sr::test::DaemonProcess again(root.path());
    if (again.startAndWait()) {
      for (int r = 0; r < 20; ++r) {
        const auto start = Clock::now();
        (void)call("GET", "/api/state");
        polls.push_back(msSince(start));
      }
      again.signal(SIGTERM);
      (void)again.waitExit(std::chrono::seconds(15));
    }
  }

  std::printf("sign-in: subscription %zu bytes, %d rounds, medians\n", subscription.size(), rounds);
  std::printf("sign-in: answer -> profile_ready %.1f ms (min %.1f, max %.1f); core test in the daemon %.1f ms, "
              "alone %.1f ms; one state poll %.1f ms + 2 ms pause\n",
              median(totals), *std::min_element(totals.begin(), totals.end()),
              *std::max_element(totals.begin(), totals.end()), median(inDaemonTests), median(coreTests),
              median(polls));
  std::printf("sign-in: daemon's own time %.1f ms (min %.1f, max %.1f; goal <= 100)\n", median(own),
              *std::min_element(own.begin(), own.end()), *std::max_element(own.begin(), own.end()));
  return 0;
}
