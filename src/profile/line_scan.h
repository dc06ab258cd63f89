#pragma once

// Building blocks shared by the line editor and the renderer. Internal to
// sr_profile: everything here works on views into the caller's text and never
// allocates, so a scan over a 32 MiB subscription costs one pass and no heap.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace sr::profile_detail {

inline bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// trimSpace with an inline fast path for ASCII ends; the same result in every case.
inline std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isASCIISpace(static_cast<unsigned char>(s[i]))) ++i;
  s.remove_prefix(i);
  if (!s.empty() && static_cast<unsigned char>(s[0]) >= 0x80) return trimLeftSpace(s);
  return s;
}
inline std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isASCIISpace(static_cast<unsigned char>(s[n - 1]))) --n;
  s = s.substr(0, n);
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x80) return trimRightSpace(s);
  return s;
}
inline std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// One line of a document as it reads after CR LF normalisation: `content` is the
// line without its LF and without a CR directly before that LF; `lf` tells whether
// an LF followed. The normalised line is content + (lf ? "\n" : "").
struct Line {
  std::string_view content;
  bool lf = false;
  size_t start = 0;  // offset of the line in the original text
};

// Walks the lines of a text. The empty piece after a final LF is not reported (it
// contributes nothing to any result).
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  bool next(Line& line) {
    if (pos_ >= text_.size()) return false;
    const char* base = text_.data();
    const void* hit = std::memchr(base + pos_, '\n', text_.size() - pos_);
    line.start = pos_;
    if (hit == nullptr) {
      line.content = text_.substr(pos_);
      line.lf = false;
      pos_ = text_.size();
      return true;
    }
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - base);
    size_t end = nl;
    if (end > pos_ && base[end - 1] == '\r') --end;
    line.content = text_.substr(pos_, end - pos_);
    line.lf = true;
    pos_ = nl + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

inline void appendLine(std::string& out, const Line& line) {
  out.append(line.content);
  if (line.lf) out.push_back('\n');
}

// The key text of a top-level key line as written (trimmed, outer quotes stripped,
// not yet lowercased), or nullopt for any other line.
inline std::optional<std::string_view> rawTopLevelKey(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return std::nullopt;
  std::string_view t = trim(line);
  if (t.empty() || t[0] == '#' || t == "---" || t == "...") return std::nullopt;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view key = trim(t.substr(0, colon));
  while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
  if (key.empty() || key.find_first_of(" []{}") != std::string_view::npos) return std::nullopt;
  return key;
}

inline bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// True when `raw` (a key as written) lowercases to `lowerName`. ASCII keys are
// compared in place; others go through the Unicode lowercase mapping.
inline bool keyIs(std::string_view raw, std::string_view lowerName) {
  if (!isASCII(raw)) return toLower(raw) == lowerName;
  if (raw.size() != lowerName.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerName[i]) return false;
  }
  return true;
}

inline bool keyIn(std::string_view raw, const std::string_view* keys, size_t count) {
  if (!isASCII(raw)) {
    std::string lower = toLower(raw);
    for (size_t i = 0; i < count; ++i) {
      if (lower == keys[i]) return true;
    }
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (keyIs(raw, keys[i])) return true;
  }
  return false;
}

// A "---" or "..." line (after trimming).
inline bool isDocumentMarker(std::string_view content) {
  std::string_view t = trimLeft(content);
  if (t.size() < 3 || (t[0] != '-' && t[0] != '.')) return false;
  t = trimRight(t);
  return t == "---" || t == "...";
}

}  // namespace sr::profile_detail
