/*
 * Tests the subscription helpers that spot and repair Clash YAML text and that take scrambled
 * subscriptions apart. Clash detection and empty-collection repair are checked on tables of small
 * texts, and base64 decoding on input with blanks, padding and no padding. decryptSubscription is
 * checked against a local scramble helper that builds the layers itself: base64, an optional
 * second base64, a cycling XOR with the key, then an outer base64.
 */
#include "panel/subscription.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace sr {
namespace {

TEST(ClashText, KeyLines) {
  // Each case pairs a text with whether a Clash key line should be found. A commented or
  // tab-indented key still counts, a longer word such as proxiesx does not, and an embedded NUL
  // byte makes an otherwise matching text fail.
  struct Case { std::string_view text; bool clash; };
  const Case cases[] = {
      {"proxies: []", true},
      {"  proxy-providers:\n    a: {}", true},
      {"# mixed-port: 7890", true},
      {"x: 1\n\tproxies:", true},
      {"port: 7890\nrules: []", false},
      {"proxiesx", false},
      {"ss://abc", false},
      {std::string_view("proxies: []\0", 12), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeClashConfig(c.text), c.clash) << c.text;
}

TEST(ClashText, EmptyCollectionRepair) {
  struct Case { std::string_view in, out; };
  // Only a `{}` or `{ }` right after a column-0 key is rewritten to `[]`. Indented keys, trailing
  // comments and non-empty maps stay as they are, and so does a line that still ends in CR before
  // its LF.
  const Case cases[] = {
      {"proxies: {}", "proxies: []"},
      {"rules:{ }", "rules: []"},
      {"proxy-groups:\t{ }", "proxy-groups: []"},
      {"  proxies: {}", "  proxies: {}"},
      {"proxies: {} # none", "proxies: {} # none"},
      {"proxies: {}\r\nrules: {}", "proxies: {}\r\nrules: []"},
      {"proxies: {a: 1}", "proxies: {a: 1}"},
      {"a: 1\n\nproxies: {}\n", "a: 1\n\nproxies: []\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeClashEmptyCollections(c.in), c.out) << c.in;
}

TEST(SubscriptionBase64, StripsBlanksThenTriesPaddedAndUnpadded) {
  // Spaces, CR, LF and tab are removed before decoding. Unpadded input is accepted, URL-safe
  // characters are refused, and a length that cannot be base64 reports byte offset 4.
  EXPECT_EQ(decodeBase64(" Zm9v\r\n Yg== \t").value(), "foob");
  EXPECT_EQ(decodeBase64("Zm9vYg").value(), "foob");
  EXPECT_FALSE(decodeBase64("Zm9vYg-_"));
  EXPECT_EQ(decodeBase64("Zm9vY").error().message(), "illegal base64 data at input byte 4");
}

// Scrambles text the way subscription servers do.
std::string scramble(std::string_view yaml, std::string_view key, bool thirdLayer = false) {
  std::string inner = encodeBase64(yaml);
  if (thirdLayer) inner = encodeBase64(inner);
  // The key index is i modulo the key length, so the XOR starts again at the key's first byte
  // every key-length bytes; the key must not be empty.
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<char>(inner[i] ^ key[i % key.size()]);
  return encodeBase64(inner);
}

TEST(SubscriptionScramble, KeyCyclesFromItsFirstByte) {
  // With a key of length 3, bytes 0, 3, 6 ... of the outer layer meet the key's first byte.
  std::string inner = encodeBase64("proxies: []");
  std::string outer = inner;
  const std::string key = "k\x01\x02";
  for (size_t i = 0; i < outer.size(); ++i) outer[i] = static_cast<char>(outer[i] ^ key[i % 3]);
  // XOR undoes itself, so XORing the scrambled byte with 'k' again gives back the inner byte at
  // every multiple of three.
  for (size_t i = 0; i < outer.size(); i += 3) EXPECT_EQ(outer[i] ^ 'k', inner[i]);
  // The hand-built layers decrypt with the same key, so decryptSubscription starts the key cycle
  // at offset zero as well.
  EXPECT_EQ(decryptSubscription(encodeBase64(outer), key).value(), "proxies: []");
}

TEST(SubscriptionScramble, Layers) {
  const std::string yaml = "proxies:\n  - {name: a}\n";
  EXPECT_EQ(decryptSubscription(scramble(yaml, "abc"), "abc").value(), yaml);
  EXPECT_EQ(decryptSubscription(scramble(yaml, "abc", true), "abc").value(), yaml);
  // The third layer is only taken off when it gives Clash YAML.
  const std::string notYaml = encodeBase64("hello");
  // Here the plaintext is itself base64 of a word. After one layer the result still decodes, but
  // since that decoded text is not Clash YAML, the base64 form comes back.
  EXPECT_EQ(decryptSubscription(scramble(notYaml, "k"), "k").value(), notYaml);
  // Unpadded outer layer split by CR LF.
  std::string outer = scramble(yaml, "abc");
  while (outer.back() == '=') outer.pop_back();
  // CR LF inserted at byte 8 of an unpadded outer layer must be stripped before the outer decode.
  outer.insert(8, "\r\n");
  EXPECT_EQ(decryptSubscription(outer, "abc").value(), yaml);
}

TEST(SubscriptionScramble, Failures) {
  // Each stage has its own error: the outer base64 decode, an empty key, and the base64 decode
  // after the XOR when a wrong key garbles the middle layer.
  EXPECT_EQ(decryptSubscription("***", "k").error().message(), "订阅外层 Base64 解码失败");
  EXPECT_EQ(decryptSubscription(encodeBase64("x"), "").error().message(), "订阅解密密钥为空");
  EXPECT_EQ(decryptSubscription(scramble("proxies: []", "right"), "wrong").error().message(),
            "订阅 XOR 后 Base64 解码失败");
}

}  // namespace
}  // namespace sr
