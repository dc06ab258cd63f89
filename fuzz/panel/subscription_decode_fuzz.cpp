// decodeBase64 and decryptSubscription on arbitrary text; the first byte picks
// the key length (1..8) and the key is taken from the bytes after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz/check.h"
#include "panel/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto d = sr::decodeBase64(in)) {
    // Whatever decodes re-encodes to something that decodes to the same bytes.
    FUZZ_CHECK(sr::decodeBase64(sr::encodeBase64(*d)).value() == *d);
  }
  if (in.empty()) return 0;
  size_t keyLen = std::min<size_t>(1 + static_cast<uint8_t>(in[0]) % 8, in.size() - 1);
  std::string key = in.substr(1, keyLen);
  std::string text = in.substr(1 + keyLen);
  auto plain = sr::decryptSubscription(text, key);
  (void)plain;
  (void)sr::looksLikeClashConfig(text);
  std::string repaired = sr::normalizeClashEmptyCollections(text);
  FUZZ_CHECK(sr::normalizeClashEmptyCollections(repaired) == repaired);
  return 0;
}
