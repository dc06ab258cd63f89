/*
 * Implements the fake panel's encoders on top of OpenSSL: standard Base64 in both directions, the
 * AES-GCM armour and the XOR scramble. aesGcmArmour and scramble build on base64, and aesGcmArmour
 * decodes its key with unbase64. Every failure is thrown as std::runtime_error.
 */
#include "encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace fake_panel {

std::string base64(std::string_view bytes, bool padded) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group and then a NUL. For 5 bytes the
  // buffer holds 4*((5+2)/3)+1 = 9 characters, and the string is cut to the returned length of 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!padded) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string unbase64(std::string_view text) {
  // Only padded input, whose length is a multiple of 4, is accepted; unpadded Base64 throws.
  if (text.size() % 4 != 0) throw std::runtime_error("bad base64 length");
  // EVP_DecodeBlock counts 3 bytes for every group, padding included, so the padding is taken off
  // by hand: "QQ==" returns 3, and its two '=' leave 1 byte.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string aesGcmArmour(std::string_view plaintext, std::string_view keyBase64) {
  std::string key = unbase64(keyBase64);
  // The AES variant is chosen by the decoded key length.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (!cipher) throw std::runtime_error("AES key must be 16, 24 or 32 bytes");
  // A 16-byte nonce is used instead of the usual 12, and EVP_CTRL_GCM_SET_IVLEN below makes the
  // cipher accept that length.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("RAND_bytes failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
  // GCM adds no padding, so the plaintext size is enough; the 16 extra bytes are spare room.
  std::string ct(plaintext.size() + 16, '\0');
  int len = 0, total = 0;
  // The cipher is set first and the key and nonce in a second init, so the nonce length is changed
  // before the nonce is loaded.
  bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1;
  // `total` is assigned even after a failed step; the short-circuit keeps the later calls from
  // running, and `ok` decides the outcome.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + total, &len) == 1;
  total += len;
  unsigned char tag[16];
  // The tag can be read only after the final call.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  if (!ok) throw std::runtime_error("AES-GCM encryption failed");
  // Layout before Base64: nonce, ciphertext, tag.
  out.append(ct.data(), static_cast<size_t>(total));
  out.append(reinterpret_cast<char*>(tag), sizeof tag);
  return base64(out);
}

// The key repeats over the inner Base64 text from its first byte. Example with key "k": text "a"
// becomes "YQ==", each of those 4 characters is XORed with 'k', and the 4 resulting bytes are
// Base64-encoded again.
std::string scramble(std::string_view text, const ScrambleOptions& o) {
  // An empty key is refused before the index is taken modulo its size.
  if (o.key.empty()) throw std::runtime_error("scramble key is empty");
  std::string inner = base64(text);
  if (o.thirdLayer) inner = base64(inner);
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<char>(inner[i] ^ o.key[i % o.key.size()]);
  std::string outer = base64(inner, !o.unpadded);
  if (!o.lineBreaks) return outer;
  std::string wrapped;
  // Breaks go between 76-character chunks only; no CRLF is added after the last chunk.
  for (size_t i = 0; i < outer.size(); i += 76) {
    if (i) wrapped += "\r\n";
    wrapped += outer.substr(i, 76);
  }
  return wrapped;
}

}  // namespace fake_panel
