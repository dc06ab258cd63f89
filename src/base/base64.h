#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sr {

// Standard Base64 alphabet ("+" and "/") only; the URL-safe alphabet is refused.
enum class Base64Padding { Padded, Unpadded };

[[nodiscard]] std::string encodeBase64(std::string_view bytes, Base64Padding padding = Base64Padding::Padded);

// Decodes standard Base64. Carriage returns and line feeds are skipped, as the
// platform's decoder does; any other byte outside the alphabet fails with
// "illegal base64 data at input byte N". Padded: the length must be a multiple
// of four, with "=" only as the last one or two bytes. Unpadded: no "=" at all.
// Unused bits of the last symbol are not checked.
[[nodiscard]] Result<std::string> decodeBase64Std(std::string_view text, Base64Padding padding);

}  // namespace sr
