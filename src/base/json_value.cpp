/*
 * Reads loosely typed JSON answers without throwing. Lookups fall back to one shared null,
 * conversions to text or int64 accept several JSON types, and parsing and dumping use
 * nlohmann::json's non-throwing modes. stringValue sends every number through formatShortestFloat,
 * and firstInt64 builds on numberValue, whose number path also goes through double first.
 */
#include "base/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace sr {

// A missing key and a non-object both yield a reference to one function-local static null, so the
// result can be kept by reference and chained: get(get(o, "a"), "b") is null unless both levels
// exist.
const Json& get(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Takes the shortest round-trip digits from std::to_chars in scientific form, then lays them out
// by decimal exponent. For example, 123.45 gives digits "12345" and exp 2, so intLen is 3 and the
// result is "123.45"; 1500 gives "15" and exp 3, padded to "1500"; 0.00012 gives exp -4, so "0."
// plus three zeros plus "12"; 1234567 gives exp 6 and "1.234567e+06".
std::string formatShortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. -1.2345e+06
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is parsed as part of the exponent.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // The exponent always has at least two digits, as in "e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

std::string stringValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers also pass through double, so 1000000 becomes "1e+06", and integers beyond 2^53
      // lose precision.
      return formatShortestFloat(v.get<double>());
    default:
      return dumpCompact(v);
  }
}

std::optional<int64_t> numberValue(const Json& v) {
  if (v.is_number()) {
    // The bounds are 2^63 as a double; any value at or past either one saturates instead of
    // reaching an overflowing cast.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = trimSpace(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t out = 0;
  // from_chars accepts '-' but not '+', so only a plus sign is stripped. A digit string too large
  // for int64, such as "9223372036854775808", fails with out_of_range and gives nullopt.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  auto res = std::from_chars(body.data(), body.data() + body.size(), out);
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = trimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

Json objectValue(const Json& v) { return v.is_object() ? v : Json::object(); }

int64_t firstInt64(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (v == nullptr) continue;
    // Null pointers and values numberValue rejects, such as "12a" or true, are passed over; the
    // first accepted value wins even when it is 0.
    if (auto n = numberValue(*v)) return *n;
  }
  return 0;
}

std::optional<Json> parseJson(std::string_view text) {
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// Indent -1 writes no newlines, ensure_ascii false keeps UTF-8 as it is, and replace substitutes
// U+FFFD for invalid bytes.
std::string dumpCompact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpCompact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dumpIndented(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace sr
