#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace sr {

// Strict field decoding of JSON objects into records, the way a typed decoder
// does: a key absent (or null, for strings, lists and numbers) keeps the field,
// a value of another type is an error naming the key.
class FieldDecoder {
 public:
  explicit FieldDecoder(const Json& obj) : obj_(obj) {}

  FieldDecoder& field(std::string_view key, std::string& out);
  FieldDecoder& field(std::string_view key, bool& out);
  FieldDecoder& field(std::string_view key, int64_t& out);
  FieldDecoder& field(std::string_view key, std::optional<int64_t>& out);
  FieldDecoder& field(std::string_view key, std::vector<std::string>& out);

  // Records a failure found by the caller for a nested value.
  void failWith(Error e) {
    if (!error_) error_ = std::move(e);
  }
  [[nodiscard]] Result<void> result() const {
    if (error_) return fail(*error_);
    return {};
  }
  [[nodiscard]] const Json* find(std::string_view key) const;

 private:
  void typeError(std::string_view key, std::string_view want);
  const Json& obj_;
  std::optional<Error> error_;
};

}  // namespace sr
