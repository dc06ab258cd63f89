// Fan-out of the panel subsystem, at the library level, against fake_panel
// processes on loopback (plain HTTP):
//
//  - probe batch: 20 panel lines whose probes answer after 10 … 300 ms.
//    Baseline: one probe of the slowest line alone, in the same round.
//    Goal: batch ≤ 1.1 × baseline.
//  - subscription mirrors: 5 mirrors, the fastest answers after 50 ms, the
//    others spread their body over 2 s. Baseline: a download from the fastest
//    mirror alone, in the same round. Goal: fan-out ≤ 1.2 × baseline, and every
//    slow mirror logs "aborted" (the client hung up mid-body), none "completed".
//
// Wall time (the latencies are sleeps in the servers); each figure is the
// median of the rounds. Run with SR_BINARY_DIR set to the build tree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "core/config.h"
#include "fake_panel_process.h"
#include "line_scenario.h"
#include "panel/client.h"
#include "panel/discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake_panel::FakePanelProcess;

constexpr int kLines = 20;
constexpr int kFastestLineMs = 10;
constexpr int kSlowestLineMs = 300;
constexpr int kMirrors = 5;
constexpr int kFastMirrorMs = 50;
constexpr int kSlowMirrorMs = 2000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

sr::Config tessraConfig() {
  sr::Config cfg;
  cfg.PanelType = "tessra";
  cfg.APIPrefix = "/api/v1";
  return cfg;
}

// A subscription small enough that the mirror's latency is what counts.
std::string subscriptionBody() {
  std::string body = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 200; ++i) {
    body += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 192.0.2.1, port: " +
            std::to_string(10000 + i) + ", cipher: aes-128-gcm, password: pw}\n";
  }
  body += "rules:\n  - MATCH,DIRECT\n";
  return body;
}

bool probeBench(const std::string& dir, int rounds) {
  std::vector<std::unique_ptr<FakePanelProcess>> lines;
  std::vector<sr::PanelCandidate> candidates;
  for (int i = 0; i < kLines; ++i) {
    int delay = kFastestLineMs + (kSlowestLineMs - kFastestLineMs) * i / (kLines - 1);
    lines.push_back(std::make_unique<FakePanelProcess>(fake_panel::lineScenario(delay),
                                                       dir + "/line" + std::to_string(i)));
    sr::PanelCandidate c;
    c.URL = lines.back()->base();
    c.PanelType = "tessra";
    c.Description = "line " + std::to_string(i);
    candidates.push_back(std::move(c));
  }
  const sr::Config cfg = tessraConfig();
  std::vector<double> alone, batch;
  bool allAnswered = true;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto one = sr::probePanel(sr::Context::background(), candidates.back().URL, cfg);
    alone.push_back(msSince(start));
    if (!one) {
      allAnswered = false;
      std::fprintf(stderr, "round %d: the slowest line alone: %s\n", r, one.error().message().c_str());
    }

    start = Clock::now();
    sr::ProbeBatch b = sr::probePanels(sr::Context::background(), candidates, cfg);
    batch.push_back(msSince(start));
    for (size_t i = 0; i < b.lines.size(); ++i) {
      if (b.lines[i].Latency) continue;
      allAnswered = false;
      std::fprintf(stderr, "round %d: line %zu did not answer\n", r, i);
    }
    if (b.best != 0) std::fprintf(stderr, "round %d: best line %d, not the fastest\n", r, b.best);
  }
  double a = median(alone), m = median(batch);
  std::printf("probe: %d lines, %d..%d ms; slowest line alone %.1f ms, batch %.1f ms, ratio %.3f (goal <= 1.1)%s\n",
              kLines, kFastestLineMs, kSlowestLineMs, a, m, m / a, allAnswered ? "" : "  [A LINE DID NOT ANSWER]");
  return allAnswered;
}

bool mirrorBench(const std::string& dir, int rounds) {
  const std::string body = subscriptionBody();
  auto mirrorScenario = [&](bool fast) {
    nlohmann::json route = {{"path", "/sub/u"}, {"body", body}};
    if (fast) {
      route["delay_ms"] = kFastMirrorMs;
    } else {
      route["body_delay_ms"] = kSlowMirrorMs;
    }
    return nlohmann::json{{"panel_type", "tessra"}, {"routes", nlohmann::json::array({route})}};
  };
  // The fast mirror is the last address, so that order does not help it.
  std::vector<std::unique_ptr<FakePanelProcess>> mirrors;
  std::vector<std::string> urls;
  for (int i = 0; i < kMirrors; ++i) {
    bool fast = i == kMirrors - 1;
    mirrors.push_back(std::make_unique<FakePanelProcess>(mirrorScenario(fast), dir + "/mirror" + std::to_string(i)));
    urls.push_back(mirrors.back()->url("/sub/u"));
  }
  auto client = sr::newTessraClient(mirrors.back()->base(), "/api/v1", tessraConfig());
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return false;
  }

  std::vector<double> alone, fanout;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto one = (*client)->downloadSubscription(sr::Context::background(), urls.back());
    alone.push_back(msSince(start));
    ok = ok && one.has_value();

    start = Clock::now();
    auto got = (*client)->downloadSubscriptionCandidates(sr::Context::background(), urls);
    fanout.push_back(msSince(start));
    ok = ok && got.has_value() && got->URL == urls.back();
  }

  // Every slow mirror saw each of its requests end with the client gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMirrorMs + 500));
  size_t aborted = 0, completed = 0;
  for (int i = 0; i + 1 < kMirrors; ++i) {
    aborted += mirrors[i]->events("aborted").size();
    completed += mirrors[i]->events("completed").size();
  }
  const size_t expected = static_cast<size_t>(rounds) * (kMirrors - 1);
  double a = median(alone), m = median(fanout);
  std::printf("mirrors: %d, fastest %d ms, others %d ms; fastest alone %.1f ms, fan-out %.1f ms, ratio %.3f "
              "(goal <= 1.2)\n",
              kMirrors, kFastMirrorMs, kSlowMirrorMs, a, m, m / a);
  std::printf("mirrors: slow downloads aborted %zu of %zu, completed %zu%s\n", aborted, expected, completed,
              ok ? "" : "  [A DOWNLOAD FAILED]");
  return ok && aborted == expected && completed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  if (!sr::http::globalInit()) return 1;
  const std::string dir = (std::filesystem::temp_directory_path() / ("sr-fanout-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  bool ok = probeBench(dir, rounds);
  ok = mirrorBench(dir, rounds) && ok;
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
