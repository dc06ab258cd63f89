// mergeSetCookies: the first line is the stored cookie string, every further
// line one Set-Cookie value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "panel/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(in.substr(start, nl - start));
  lines.push_back(in.substr(start));
  std::string stored = lines.front();
  lines.erase(lines.begin());
  std::string merged = sr::mergeSetCookies(stored, lines);
  // A merged string is a fixed point: merging it again changes nothing.
  FUZZ_CHECK(sr::mergeSetCookies(merged, {}) == merged);
  return 0;
}
