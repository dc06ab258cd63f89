// A plain driver for the fuzz targets, for toolchains without libFuzzer (clang 14
// cannot compile std::expected from libstdc++ 12, so the project builds with g++
// only). Run under -fsanitize=address,undefined it replays files given on the
// command line (corpus or crash inputs) and then feeds generated inputs: random
// mixtures of YAML-ish lines that reach the editor's corners (key lines in any
// case, markers, CR LF, indents, quotes, Unicode spaces, invalid UTF-8).
//
//   profile_fuzz [-runs=N] [-max_total_time=SECONDS] [-seed=N] [file or directory...]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string_view kPieces[] = {
    "dns:", "DNS:", "  enable: false", "  ipv6: true", "  listen: 0.0.0.0:53", "    enable: x", "\tlisten: y",
    "rules:", "Rules: [A]", "- MATCH,DIRECT", "  - 'it''s'", "  - \"q\\\"x\"", "  - # c", "  -", "sniffer:",
    "sniffer: {}", "mode: rule", "Mode:x", "port: 1", "tun:", "  stack: system", "proxies:", "- {name: a}",
    "- IP-CIDR6,2001:db8::/32,DIRECT", "---", "...", "  ---", "# comment", "", " ", "\xc2\xa0", "\xe3\x80\x80x: 1",
    "\"dns\": 1", "'rules':", "[a]: b", "{a: b}: c", "\xff\xfe", "\"\\u00e9\\x41\\101\"", "\vkey: v",
    "secret: \"s\"", "profile:", "  store-selected: true", "external-controller: 1", "\r", ":",
};

std::string generate(std::mt19937& rng) {
  std::string out;
  out.push_back(static_cast<char>(rng()));
  out.push_back(static_cast<char>(rng()));
  const size_t lines = rng() % 24;
  for (size_t i = 0; i < lines; ++i) {
    switch (rng() % 8) {
      case 0: {  // random bytes
        for (size_t n = rng() % 8; n > 0; --n) out.push_back(static_cast<char>(rng()));
        break;
      }
      case 1: out += "  "; [[fallthrough]];
      default: out += kPieces[rng() % std::size(kPieces)]; break;
    }
    out += (rng() % 5 == 0) ? "\r\n" : "\n";
  }
  if (rng() % 3 == 0 && !out.empty()) out.pop_back();  // no final LF
  return out;
}

int runOne(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = -1;
  long seconds = -1;
  unsigned seed = 1;
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-max_total_time=")) {
      seconds = std::strtol(argv[i] + 16, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = static_cast<unsigned>(std::strtoul(argv[i] + 6, nullptr, 10));
    } else {
      std::vector<std::filesystem::path> paths;
      if (std::filesystem::is_directory(arg)) {
        for (const auto& entry : std::filesystem::directory_iterator(arg)) paths.push_back(entry.path());
      } else {
        paths.emplace_back(arg);
      }
      for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "cannot read %s\n", path.c_str());
          return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        runOne(ss.str());
        ++files;
      }
    }
  }
  if (runs < 0 && seconds < 0) runs = 20000;
  std::mt19937 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (; runs < 0 || done < runs; ++done) {
    if (seconds >= 0 && done % 64 == 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
    runOne(generate(rng));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("profile_fuzz: %zu files and %ld generated inputs in %ld s, seed %u: no property broken\n", files, done,
              static_cast<long>(elapsed.count()), seed);
  return 0;
}
