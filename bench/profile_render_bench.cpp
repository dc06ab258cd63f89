// Renders generated subscriptions of 1 MiB and 32 MiB and, in the same run, copies
// the same bytes two ways: a plain copy (one memcpy, the floor no renderer can
// beat) and a line-by-line copy (the floor of anything that reads every line).
// The results that matter are the ratios render/copy, printed at the end. The heap is tracked to
// report the peak the renderer adds on top of its input.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "profile/renderer.h"
#include "unit/profile/generate_subscription.h"

namespace {

std::atomic<size_t> heapNow{0};
std::atomic<size_t> heapPeak{0};

void noteAlloc(void* p) {
  size_t now = heapNow.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  heapNow.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

const std::string& subscription(int64_t mebibytes) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(mebibytes);
  if (it == cache.end()) {
    it = cache.emplace(mebibytes, sr::testing::generateSubscription(static_cast<size_t>(mebibytes) << 20)).first;
  }
  return it->second;
}

sr::RuntimePreferences preferences(bool overrideAndRules) {
  sr::RuntimePreferences p = sr::defaultRuntimePreferences();
  if (overrideAndRules) {
    p.DNSOverride = true;
    p.CustomRules.Enabled = true;
    p.CustomRules.AddedRules = {"DOMAIN-SUFFIX,custom.example,DIRECT", "GEOIP,LAN,DIRECT"};
  }
  return p;
}

void BM_Copy(benchmark::State& state) {
  const std::string& sub = subscription(state.range(0));
  for (auto _ : state) {
    std::string copy(sub);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sub.size()));
}

// A line-by-line copy into a string allocated for this iteration: each line end
// is found (memchr) and the line appended. Any renderer that looks at every
// line does at least this, so it is the honest floor for a line rewriter.
void BM_CopyLines(benchmark::State& state) {
  const std::string& sub = subscription(state.range(0));
  for (auto _ : state) {
    std::string copy;
    copy.reserve(sub.size());
    const char* at = sub.data();
    const char* end = at + sub.size();
    while (at < end) {
      const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
      const char* stop = lf ? static_cast<const char*>(lf) + 1 : end;
      copy.append(at, static_cast<size_t>(stop - at));
      at = stop;
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sub.size()));
}

void renderBenchmark(benchmark::State& state, bool overrideAndRules) {
  const std::string& sub = subscription(state.range(0));
  const sr::RuntimePreferences prefs = preferences(overrideAndRules);
  const sr::Ports ports;
  for (auto _ : state) {
    std::string profile = sr::renderRuntimeProfile(sub, "bench-secret", prefs, ports);
    benchmark::DoNotOptimize(profile.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sub.size()));

  // One more render outside the timing, to measure the heap it adds.
  size_t before = heapNow.load();
  heapPeak.store(before);
  std::string profile = sr::renderRuntimeProfile(sub, "bench-secret", prefs, ports);
  benchmark::DoNotOptimize(profile.data());
  double extra = static_cast<double>(heapPeak.load() - before);
  state.counters["peak_extra_heap_x_input"] = extra / static_cast<double>(sub.size());
  state.counters["peak_total_x_input"] = (extra + static_cast<double>(sub.size())) / static_cast<double>(sub.size());
}

void BM_Render(benchmark::State& state) { renderBenchmark(state, false); }
void BM_RenderOverrideAndRules(benchmark::State& state) { renderBenchmark(state, true); }

BENCHMARK(BM_Copy)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLines)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderOverrideAndRules)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// Prints render/copy ratios of the CPU time per iteration after the run (CPU time,
// not wall time: the build machines are shared).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"1", "32"}) {
      for (const char* base : {"BM_Copy/", "BM_CopyLines/"}) {
        auto copy = times_.find(std::string(base) + size);
        if (copy == times_.end()) continue;
        for (const char* name : {"BM_Render/", "BM_RenderOverrideAndRules/"}) {
          auto render = times_.find(std::string(name) + size);
          if (render == times_.end()) continue;
          std::printf("ratio %s%s / %s%s = %.2f\n", name, size, base, size, render->second / copy->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
