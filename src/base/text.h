#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sr {

// Unicode white space as Go's unicode.IsSpace: ASCII \t \n \v \f \r and blank,
// U+0085, U+00A0 and the Unicode space separators.
[[nodiscard]] bool isSpaceRune(char32_t r);
// Trims Unicode white space at both ends of UTF-8 text.
[[nodiscard]] std::string_view trimSpace(std::string_view s);
[[nodiscard]] std::string_view trimLeftSpace(std::string_view s);
[[nodiscard]] std::string_view trimRightSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
[[nodiscard]] std::vector<std::string_view> splitFields(std::string_view s);
// Splits at every occurrence of `sep` (an empty input gives one empty piece).
[[nodiscard]] std::vector<std::string_view> splitString(std::string_view s, std::string_view sep);

// Unicode-aware case mapping of UTF-8 text (invalid bytes are kept as they are).
[[nodiscard]] std::string toLower(std::string_view s);
[[nodiscard]] std::string toUpper(std::string_view s);
[[nodiscard]] std::string asciiLower(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// An invalid byte gives U+FFFD and advances by one, as Go's range loop does.
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t r);

[[nodiscard]] bool isLetterRune(char32_t r);
[[nodiscard]] bool isDigitRune(char32_t r);

// The text trimmed; longer than 240 bytes: its first 240 bytes and "..."
// (the cut may fall inside a multi-byte character).
[[nodiscard]] std::string compactMessage(std::string_view text);

}  // namespace sr
