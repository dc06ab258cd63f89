// The ports file (parsePortAssignments: "name port" lines). Properties:
//  - every accepted port lies in 1024..65535 under a non-empty name without
//    white space that is not a comment;
//  - the assignments written back out as lines parse to the same map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "core/layout.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto assigned = sr::parsePortAssignments(text);
  std::string written;
  for (const auto& [name, port] : assigned) {
    FUZZ_CHECK(port >= 1024 && port <= 65535);
    FUZZ_CHECK(!name.empty() && !name.starts_with("#"));
    FUZZ_CHECK(sr::splitFields(name).size() == 1 && sr::splitFields(name)[0] == name);
    written += name + " " + std::to_string(port) + "\n";
  }
  FUZZ_CHECK(sr::parsePortAssignments(written) == assigned);
  return 0;
}
