/*
 * Implements FieldDecoder's typed reads: each overload looks its key up in the wrapped object,
 * leaves the target untouched when the key is absent, and on a type mismatch records an error
 * naming the key and the wanted type in Go notation. failWith keeps only the first error, so a
 * chain of field calls reports the earliest failure through result().
 */
#include "core/json_decode.h"

#include <cmath>

namespace sr {

const Json* FieldDecoder::find(std::string_view key) const {
  // For a non-object value every key counts as absent.
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end()) return nullptr;
  return &*it;
}

void FieldDecoder::typeError(std::string_view key, std::string_view want) {
  failWith(Error(std::string("json: cannot unmarshal into field ") + std::string(key) + " of type " +
                 std::string(want)));
}

FieldDecoder& FieldDecoder::field(std::string_view key, std::string& out) {
  const Json* v = find(key);
  // A null leaves the string as it was.
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) typeError(key, "string");
  else out = v->get<std::string>();
  return *this;
}

FieldDecoder& FieldDecoder::field(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) typeError(key, "bool");
  else out = v->get<bool>();
  return *this;
}

FieldDecoder& FieldDecoder::field(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    typeError(key, "int64");
  }
  return *this;
}

FieldDecoder& FieldDecoder::field(std::string_view key, std::optional<int64_t>& out) {
  const Json* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  int64_t value = 0;
  // Reuses the int64 overload for the type check; out is set only when no error has been recorded,
  // including one from an earlier field.
  field(key, value);
  if (!error_) out = value;
  return *this;
}

FieldDecoder& FieldDecoder::field(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    typeError(key, "[]string");
    return *this;
  }
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null element becomes an empty string.
      items.emplace_back();
    } else if (!item.is_string()) {
      typeError(key, "[]string");
      // On a non-string element out keeps its old content and the items gathered so far are
      // dropped.
      return *this;
    } else {
      items.push_back(item.get<std::string>());
    }
  }
  out = std::move(items);
  return *this;
}

}  // namespace sr
