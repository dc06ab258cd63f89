// Stand-in for libFuzzer (the clang that could link it cannot build the project:
// clang 14 rejects libstdc++ 12's std::expected, and libc++ 16 has no
// <stop_token> or std::jthread). Built with g++ under AddressSanitizer and
// UndefinedBehaviorSanitizer, it runs the target over every corpus input (files,
// or all files of a directory, named on the command line), then over inputs made
// by mutating them with a fixed random generator, or by the target's own
// LLVMFuzzerCustomMutator when it has one, until the run count or the time
// budget is reached. Options, as libFuzzer spells them: -runs=<count>,
// -max_total_time=<seconds>, -seed=<number>.
//
// Without -runs and -max_total_time it makes SR_FUZZ_RUNS inputs (default 10000).
// The input that broke a property is written to "<target>-failure" for replay.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                                               unsigned int seed);

namespace {

std::string failurePath;
const std::string* volatile current = nullptr;

// A broken property, a sanitizer report (abort_on_error=1) or an escaped
// exception all end in SIGABRT: keep the input, then die as before.
void keepFailure(int sig) {
  if (const std::string* in = current) {
    int fd = ::open(failurePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, in->data(), in->size());
      ::close(fd);
    }
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& input) {
  current = &input;
  // A copy of exactly the input's size, so the sanitizer sees reads past its end.
  std::vector<uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
  current = nullptr;
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < edits; ++i) {
    switch (pick(7)) {
      case 0: if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng()); break;
      case 1: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng())); break;
      case 2: if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8)); break;
      case 3: {  // splice in a piece of another input
        const std::string& o = seeds[pick(seeds.size())];
        if (!o.empty()) {
          size_t at = pick(o.size());
          s.insert(pick(s.size() + 1), o.substr(at, 1 + pick(o.size() - at)));
        }
        break;
      }
      case 4: s.insert(pick(s.size() + 1), std::string(1 + pick(4), "{}[]\":;=,\n\r\t +/=\\"[pick(18)])); break;
      case 5: {  // an awkward token: numbers at the edges, escapes, odd Unicode
        static constexpr std::string_view kTokens[] = {
            "null", "true", "0", "-1", "1e999", "-9223372036854775809", "18446744073709551616", "1.5",
            "\"\\u0000\"", "\"\\ud800\"", "\"\xc3\x28\"", "\"\xe3\x80\x80\"", "[]", "{}", "\"\"", "\xff"};
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      }
      default: if (!s.empty()) s.resize(pick(s.size())); break;
    }
  }
  return s;
}

bool readSeed(const std::filesystem::path& path, std::vector<std::string>& seeds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  failurePath = std::filesystem::path(argv[0]).filename().string() + "-failure";
  std::signal(SIGABRT, keepFailure);
  long runs = -1;
  long seconds = -1;
  uint64_t seed = 0x5eed;
  std::vector<std::string> seeds{""};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::atol(argv[i] + 6);
    } else if (arg.starts_with("-max_total_time=")) {
      seconds = std::atol(argv[i] + 16);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) readSeed(entry.path(), seeds);
      }
    } else if (!readSeed(arg, seeds)) {
      std::cerr << "cannot read " << arg << "\n";
      return 2;
    }
  }
  if (runs < 0 && seconds < 0) {
    runs = 10000;
    if (const char* env = std::getenv("SR_FUZZ_RUNS")) runs = std::atol(env);
  }
  for (const auto& s : seeds) run(s);
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds < 0 ? 0 : seconds);
  constexpr size_t kMaxInput = 65536;
  std::string input = seeds.back();
  long done = 0;
  for (; runs < 0 || done < runs; ++done) {
    if (seconds >= 0 && done % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (done % 16 == 0) input = seeds[static_cast<size_t>(rng() % seeds.size())];
    if (LLVMFuzzerCustomMutator != nullptr) {
      const size_t size = std::min(input.size(), kMaxInput);
      input.resize(kMaxInput);
      input.resize(LLVMFuzzerCustomMutator(reinterpret_cast<uint8_t*>(input.data()), size, kMaxInput,
                                           static_cast<unsigned int>(rng())));
    } else {
      input = mutate(std::move(input), seeds, rng);
      if (input.size() > kMaxInput) input.resize(kMaxInput);
    }
    run(input);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << failurePath.substr(0, failurePath.size() - 8) << ": " << seeds.size() << " seeds and " << done
            << " generated inputs in " << static_cast<long>(elapsed) << " s, no property broken\n";
  return 0;
}
