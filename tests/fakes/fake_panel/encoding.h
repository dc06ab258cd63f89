#pragma once

#include <string>
#include <string_view>

// Encoders the fake panel uses to produce the armoured forms that the daemon
// decodes. Written independently of the daemon's decoders, so a test that
// round-trips through both checks each against the other.
namespace fake_panel {

// Base64 (padded, standard alphabet) of nonce(16) + AES-GCM ciphertext + tag(16).
// `keyBase64` is the standard Base64 of a 16-, 24- or 32-byte key. Throws on a bad key.
std::string aesGcmArmour(std::string_view plaintext, std::string_view keyBase64);

struct ScrambleOptions {
  std::string key;           // XOR key, raw bytes
  bool thirdLayer = false;   // Base64 the text once more before scrambling
  bool unpadded = false;     // outer layer without "=" padding
  bool lineBreaks = false;   // outer layer split into 76-character lines joined by CR LF
};
// Base64( XOR( Base64(text), key ) ), the scrambled subscription form.
std::string scramble(std::string_view text, const ScrambleOptions& options);

std::string base64(std::string_view bytes, bool padded = true);
std::string unbase64(std::string_view text);  // throws on bad input

}  // namespace fake_panel
