#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run when a property that must hold for every input is broken.
#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace fuzz {

// True when `text` begins with `prefix` (an error's fixed Chinese lead).
inline bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// True for well-formed UTF-8 (what the JSON encoder accepts without throwing).
inline bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace fuzz
