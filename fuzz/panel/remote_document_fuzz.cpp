// The remote configuration document: panel lists, and the AES-GCM armour with
// a fixed key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz/check.h"
#include "panel/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto lines = sr::parsePanelCandidates(in, "p")) {
    FUZZ_CHECK(!lines->empty());
    for (const auto& l : *lines) FUZZ_CHECK(l.URL.starts_with("http://") || l.URL.starts_with("https://"));
  }
  static const std::string key = sr::encodeBase64(std::string(16, 'k'));
  (void)sr::decryptRemoteConfig(in, key);
  (void)sr::decryptRemoteConfig(key, in);
  return 0;
}
