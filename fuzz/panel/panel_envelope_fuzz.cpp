// A panel answer body: parsing and envelope judging for both families.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "panel/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto answer = sr::parsePanelAnswer(in);
  if (!answer) return 0;
  FUZZ_CHECK(answer->is_object());
  for (bool sspanel : {false, true}) {
    auto judged = sr::judgePanelEnvelope(*answer, sspanel);
    if (judged) FUZZ_CHECK(*judged == *answer);
  }
  return 0;
}
