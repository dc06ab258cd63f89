#include "profile/yaml_lines.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "base/text.h"
#include "core/preferences.h"
#include "profile/line_scan.h"

namespace sr {
namespace {

using profile_detail::Line;
using profile_detail::LineCursor;

// Unicode format characters (category Cf).
bool isFormatRune(char32_t r) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 21> kRanges{{
      {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  }};
  // Each pair is an inclusive range; the pairs are checked in order and the first hit returns
  // true.
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool isPrivateUseRune(char32_t r) {
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) || (r >= 0x100000 && r <= 0x10FFFD);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The locale is created once, on the first non-ASCII call, and then reused; passing a C.UTF-8
  // locale makes iswprint_l classify by Unicode whatever the process locale is.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // glibc's print class also holds the space separators, format and private-use
  // characters; those are escaped.
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0 && !isSpaceRune(r) && !isFormatRune(r) &&
         !isPrivateUseRune(r);
}

// Lowercase digits, so the escapes written by appendHexEscape come out lowercase; hexValue accepts
// either case when reading them back.
constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char letter, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(letter);
  // Writes the value's digits most significant first. For example, letter 'x', value 0x1B and 2
  // digits: the shift of 4 gives digit 1 and the shift of 0 gives b, so the output is \x1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits at s[i]; advances i.
std::optional<uint32_t> readHex(std::string_view s, size_t& i, int digits) {
  // Rejects the escape when fewer than `digits` characters remain; i is left unchanged on every
  // failure, and on success it moves past exactly `digits` characters.
  if (s.size() - i < static_cast<size_t>(digits)) return std::nullopt;
  uint32_t v = 0;
  for (int k = 0; k < digits; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  i += digits;
  return v;
}

// Decodes the inside of a double-quoted literal; nullopt when it is not a valid one.
std::optional<std::string> decodeDoubleQuoted(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    // The outer quotes are already removed, so a bare quote or a line break left inside means the
    // text is not a single valid double-quoted literal.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the literal is rejected.
    if (++i >= in.size()) return std::nullopt;
    char e = in[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = readHex(in, i, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = readHex(in, i, e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendRune(out, static_cast<char32_t>(*v));
        break;
      }
      default: {
        // An octal escape has exactly three digits, and e is the first. For example, \101 gives
        // 1*64 + 0*8 + 1 = 65 ('A'), while \400 gives 256 and is rejected by the 0xFF check below.
        if (e < '0' || e > '7' || in.size() - i < 2) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; ++k) {
          char d = in[i++];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(v));
        break;
      }
    }
  }
  return out;
}

// Rebuilds a slice through LineCursor and appendLine, so each part of a split gets the same
// per-line handling.
void appendNormalisedLines(std::string& out, std::string_view text) {
  LineCursor cursor(text);
  Line line;
  while (cursor.next(line)) profile_detail::appendLine(out, line);
}

}  // namespace

std::optional<std::string> yamlTopLevelKey(std::string_view line) {
  auto raw = profile_detail::rawTopLevelKey(line);
  if (!raw) return std::nullopt;
  // Callers compare this key against lowercase names, so "Port:" and "port:" both yield "port".
  return toLower(*raw);
}

std::string stripTopLevelKeys(std::string_view text, std::span<const std::string_view> keys) {
  std::string out;
  out.reserve(text.size());
  LineCursor cursor(text);
  Line line;
  // Set by each key line and kept for every following line up to the next key line, so the
  // indented children and blank lines of a dropped block are dropped with it. For example, with
  // keys {"port"}, "port: 1\n  x: 2\nmode: rule\n" yields "mode: rule\n".
  bool keep = true;
  bool started = false;  // the leading white space of the output is trimmed as it goes
  while (cursor.next(line)) {
    if (profile_detail::isDocumentMarker(line.content)) continue;
    if (auto key = profile_detail::rawTopLevelKey(line.content)) {
      keep = !profile_detail::keyIn(*key, keys.data(), keys.size());
    }
    if (!keep) continue;
    if (!started) {
      std::string_view rest = profile_detail::trimLeft(line.content);
      // Blank lines before the first kept content are skipped; the first kept line loses its
      // leading white space.
      if (rest.empty()) continue;
      started = true;
      out.append(rest);
      if (line.lf) out.push_back('\n');
      continue;
    }
    profile_detail::appendLine(out, line);
  }
  // Trailing white space and blank lines are trimmed and one LF is added, so an empty result stays
  // empty.
  out.resize(profile_detail::trimRight(out).size());
  if (!out.empty()) out.push_back('\n');
  return out;
}

std::string stripRuntimeKeys(std::string_view text, bool dropDNS) {
  // One spare slot so that "dns" can be added without a heap allocation.
  std::array<std::string_view, std::size(kRuntimeKeys) + 1> keys{};
  size_t n = 0;
  for (auto k : kRuntimeKeys) keys[n++] = k;
  if (dropDNS) keys[n++] = "dns";
  return stripTopLevelKeys(text, std::span(keys.data(), n));
}

TopLevelSplit splitTopLevelBlock(std::string_view text, std::string_view key) {
  LineCursor cursor(text);
  Line line;
  size_t blockStart = std::string_view::npos;
  size_t blockEnd = text.size();
  while (cursor.next(line)) {
    auto k = profile_detail::rawTopLevelKey(line.content);
    if (!k) continue;
    // The block starts at the first key line matching `key` and ends at the next key line of any
    // name; when no key line follows, blockEnd stays at the end of the text.
    if (blockStart == std::string_view::npos) {
      if (profile_detail::keyIs(*k, key)) blockStart = line.start;
    } else {
      blockEnd = line.start;
      break;
    }
  }
  TopLevelSplit split;
  if (blockStart == std::string_view::npos) {
    // When the key is absent, the text is returned untouched rather than rebuilt line by line.
    split.before = std::string(text);
    return split;
  }
  appendNormalisedLines(split.before, text.substr(0, blockStart));
  appendNormalisedLines(split.block, text.substr(blockStart, blockEnd - blockStart));
  appendNormalisedLines(split.after, text.substr(blockEnd));
  return split;
}

std::vector<std::string> extractTopLevelRules(std::string_view text) {
  std::string block = splitTopLevelBlock(text, "rules").block;
  std::vector<std::string> items;
  if (block.empty()) return items;
  auto pieces = splitString(block, "\n");
  // Index 0 is the "rules:" key line itself, so the items start at index 1.
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view t = trimSpace(pieces[i]);
    // Only lines that begin with a dash after trimming are items; nested mappings and comment
    // lines are skipped.
    if (!t.starts_with('-')) continue;
    t = trimSpace(t.substr(1));
    if (t.empty() || t.starts_with('#')) continue;
    // A value such as "'DOMAIN,a.com,DIRECT'" loses its quotes here, and values that are empty
    // after unquoting are dropped.
    std::string item = unquoteYAMLScalar(t);
    if (!item.empty()) items.push_back(std::move(item));
  }
  // The collected items are passed through normalizeRuleValues before they are returned.
  return normalizeRuleValues(items);
}

std::string unquoteYAMLScalar(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    // When decoding fails, the text falls through unchanged and is returned trimmed by the last
    // return; decoded text is trimmed again.
    if (auto decoded = decodeDoubleQuoted(t.substr(1, t.size() - 2))) return std::string(trimSpace(*decoded));
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string_view inner = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      // A doubled quote is kept once and its second half skipped; for example, inner it''s becomes
      // it's.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return std::string(trimSpace(out));
  }
  return std::string(t);
}

void appendQuotedYAMLScalar(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      // The remaining ASCII control bytes, and DEL, get \xNN; for example, 0x01 is written as
      // \x01.
      if (b < 0x20 || b == 0x7F) {
        appendHexEscape(out, 'x', b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // Valid UTF-8 that encodes U+FFFD consumes three bytes, so U+FFFD after a single byte marks an
    // invalid byte, and that byte b is escaped as it stood.
    if (r == 0xFFFD && i - start == 1) {  // not valid UTF-8: the raw byte
      appendHexEscape(out, 'x', b, 2);
    } else if (isPrintableRune(r)) {
      out.append(s.substr(start, i - start));
    } else if (r > 0xFFFF) {
      appendHexEscape(out, 'U', r, 8);
    } else {
      appendHexEscape(out, 'u', r, 4);
    }
  }
  out.push_back('"');
}

std::string quoteYAMLScalar(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuotedYAMLScalar(out, s);
  return out;
}

}  // namespace sr
