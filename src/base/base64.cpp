/*
 * Standard Base64 encoding and decoding over a lookup table built at compile time from the
 * alphabet. The encoder packs three bytes into 24 bits and emits four symbols; the decoder shifts
 * six bits per symbol into an accumulator, emits three bytes for each complete group of four, and
 * handles a trailing group of two or three symbols after the loop.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace sr {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts at -1, meaning outside the alphabet; each alphabet character maps to its index
// 0..63.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

std::string encodeBase64(std::string_view bytes, Base64Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two symbols and two leftover bytes yield three; with padding they get
  // "==" or "=", so the output length is a multiple of four.
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  if (rest == 2) out += kAlphabet[v >> 6 & 63];
  if (padding == Base64Padding::Padded) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Result<std::string> decodeBase64Std(std::string_view text, Base64Padding padding) {
  // Offsets in errors count the input as given (line breaks included).
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;         // symbols in acc
  size_t pads = 0;      // "=" seen
  size_t lastSymbolAt = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (padding == Base64Padding::Unpadded) return fail(illegalAt(i));
      // Padding may only complete a group of two or three symbols.
      if (held < 2 || pads >= static_cast<size_t>(4 - held)) return fail(illegalAt(i));
      ++pads;
      continue;
    }
    int8_t d = kDecode[c];
    // Any alphabet symbol after an "=" fails, so padding can only end the text.
    if (d < 0 || pads > 0) return fail(illegalAt(i));
    acc = acc << 6 | static_cast<uint32_t>(d);
    ++held;
    lastSymbolAt = i;
    if (held == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      held = 0;
    }
  }
  // A single leftover symbol carries only six bits, not enough for a byte.
  if (held == 1) return fail(illegalAt(lastSymbolAt));
  if (padding == Base64Padding::Padded) {
    if (held != 0 && pads != static_cast<size_t>(4 - held)) return fail(illegalAt(text.size()));
  }
  // Two symbols hold 12 bits whose top 8 form one byte (shift 4); three hold 18 bits giving two
  // bytes (shifts 10 and 2). The dropped low bits are not checked.
  if (held == 2) {
    out += static_cast<char>(acc >> 4 & 0xFF);
  } else if (held == 3) {
    out += static_cast<char>(acc >> 10 & 0xFF);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

}  // namespace sr
