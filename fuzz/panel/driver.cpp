// Stand-in for libFuzzer where it cannot be used: runs the target over every
// file named on the command line, then over SR_FUZZ_RUNS generated inputs
// (default 10000) made by mutating those files with a fixed random seed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  // A copy of exactly the input's size, so the sanitizer sees reads past its end.
  std::vector<uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < edits; ++i) {
    switch (pick(6)) {
      case 0: if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng()); break;
      case 1: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng())); break;
      case 2: if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8)); break;
      case 3: {  // splice in part of another seed
        const std::string& o = seeds[pick(seeds.size())];
        if (!o.empty()) {
          size_t at = pick(o.size());
          s.insert(pick(s.size() + 1), o.substr(at, 1 + pick(o.size() - at)));
        }
        break;
      }
      case 4: s.insert(pick(s.size() + 1), std::string(1 + pick(4), "{}[]\":;=,\n\r\t +/="[pick(17)])); break;
      default: if (!s.empty()) s.resize(pick(s.size())); break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds{""};
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& s : seeds) run(s);
  long runs = 10000;
  if (const char* env = std::getenv("SR_FUZZ_RUNS")) runs = std::atol(env);
  std::mt19937_64 rng(0x5eed);
  std::string current = seeds.back();
  for (long i = 0; i < runs; ++i) {
    current = mutate(i % 16 == 0 ? seeds[static_cast<size_t>(rng() % seeds.size())] : current, seeds, rng);
    if (current.size() > 65536) current.resize(65536);
    run(current);
  }
  std::cout << "ran " << seeds.size() << " seeds and " << runs << " generated inputs\n";
  return 0;
}
