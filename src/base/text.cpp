/*
 * UTF-8 text helpers built on decodeRune and appendRune. Trimming, splitting and case mapping walk
 * the text rune by rune. An invalid byte decodes to U+FFFD and consumes one byte. Case mapping
 * copies invalid bytes through unchanged, and uses the C.UTF-8 locale for non-ASCII characters.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace sr {
namespace {

locale_t utf8Locale() {
  // Created once, on first use, through a thread-safe static initialiser, and never freed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // Tells an invalid byte (one byte consumed, U+FFFD returned) apart from a genuine encoded
    // U+FFFD (three bytes), which still goes through map.
    if (r == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out.push_back(s[start]);  // keep invalid bytes untouched
      continue;
    }
    appendRune(out, map(r));
  }
  return out;
}

}  // namespace

// Covers the ASCII spaces plus NEL, NBSP, U+1680, U+2000 through U+200A, the line and paragraph
// separators, U+202F, U+205F and U+3000.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Requires i < s.size(), and advances i past the sequence read. For example, "\xC3\xA9" gives len
// 2 and r = (0x03 << 6) | 0x29 = 0xE9, with i advanced by 2. Any malformed input advances i by one
// byte only.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; r = b0 & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  if (i + len > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return r;
}

// Expects r at most 0x10FFFF; the four-byte branch takes everything above 0xFFFF.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!isSpaceRune(decodeRune(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last UTF-8 sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    char32_t r = decodeRune(s, probe);
    // A stray continuation byte or a truncated sequence is decoded alone. It yields U+FFFD, which
    // is not space, so trimming stops there.
    if (probe != end) {  // not one whole sequence: treat the last byte alone
      start = end - 1;
      probe = start;
      r = decodeRune(s, probe);
    }
    if (!isSpaceRune(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

// Runs of space separate fields, so no field is ever empty. Invalid bytes count as non-space and
// stay inside fields.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (isSpaceRune(r)) {
      if (fieldStart != std::string_view::npos) {
        out.push_back(s.substr(fieldStart, start - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = start;
    }
  }
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

// The result always has at least one element: "" gives {""}, and "a::b" split on ":" gives {"a",
// "", "b"}.
std::vector<std::string_view> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string toLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) {
    // ASCII letters shift by 32 directly; other runes go through towlower_l in the C.UTF-8 locale.
    return r < 0x80 ? (r >= 'A' && r <= 'Z' ? r + 32 : r) : static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8Locale()));
  });
}

std::string toUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) {
    return r < 0x80 ? (r >= 'a' && r <= 'z' ? r - 32 : r) : static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8Locale()));
  });
}

// Changes only the bytes 'A' through 'Z', so multibyte UTF-8 sequences are left as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Non-ASCII letters are judged by the locale's iswalpha, minus anything that isDigitRune
  // accepts.
  return iswalpha_l(static_cast<wint_t>(r), utf8Locale()) != 0 && !isDigitRune(r);
}

bool isDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Unicode decimal digits (Nd) outside ASCII: glibc's iswdigit is ASCII-only, so
  // recognise the common blocks of ten consecutive digits.
  static constexpr char32_t kZeros[] = {0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xAE6, 0xB66, 0xBE6, 0xC66,
                                        0xCE6, 0xD66, 0xDE6, 0xE50, 0xED0, 0xF20, 0x1040, 0x1090, 0x17E0, 0x1810,
                                        0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
                                        0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};
  for (char32_t z : kZeros) {
    if (r >= z && r < z + 10) return true;
  }
  return false;
}

// The cut counts bytes: a 300-byte trimmed text becomes its first 240 bytes plus "...", 243 bytes
// in all.
std::string compactMessage(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.size() <= 240) return std::string(t);
  std::string out(t.substr(0, 240));
  out += "...";
  return out;
}

}  // namespace sr
