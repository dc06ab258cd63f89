#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sr {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Generic JSON value helpers for answers of panels and the core. A missing key
// is passed as a null value (`get(obj, "key")`). Numbers count as doubles.

// Returns obj[key] when obj is an object holding it, else null.
[[nodiscard]] const Json& get(const Json& obj, std::string_view key);

// null → ""; string → itself; number → shortest round-trip decimal (exponent form
// when the decimal exponent is below -4 or at least 6); bool → "true"/"false";
// arrays and objects → their compact JSON text.
[[nodiscard]] std::string stringValue(const Json& v);
// number → value truncated toward zero; string → trimmed base-10 int64 (optional
// sign, digits only); anything else fails.
[[nodiscard]] std::optional<int64_t> numberValue(const Json& v);
// The first text non-empty after trimming, trimmed; "" when none.
[[nodiscard]] std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The value when it is an object, else an empty object.
[[nodiscard]] Json objectValue(const Json& v);
// The number of the first value numberValue accepts; 0 when none does.
[[nodiscard]] int64_t firstInt64(std::initializer_list<const Json*> values);

// Formats a double as Go's strconv.FormatFloat(v, 'g', -1, 64) does.
[[nodiscard]] std::string formatShortestFloat(double v);

// Parses one JSON document; nullopt on any syntax error (no exceptions escape).
[[nodiscard]] std::optional<Json> parseJson(std::string_view text);

// Compact / indented (two spaces) text; invalid UTF-8 is replaced, never thrown.
[[nodiscard]] std::string dumpCompact(const Json& v);
[[nodiscard]] std::string dumpCompact(const OrderedJson& v);
[[nodiscard]] std::string dumpIndented(const OrderedJson& v);

}  // namespace sr
