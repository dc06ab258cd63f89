#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sr {

// Largest subscription accepted (32 MiB); one byte more is refused.
inline constexpr size_t kSubscriptionLimit = 33554432;

// Standard Base64 with every space, tab, CR and LF removed first: the padded
// form, then the unpadded form (whose error is kept when both fail).
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);
// Base64( XOR( Base64(YAML), key ) ) back to the YAML; a third Base64 layer is
// taken off when what it gives is Clash YAML.
[[nodiscard]] Result<std::string> decryptSubscription(std::string_view text, std::string_view key);
// No NUL byte, and a line starting (after trimming) with "proxies:" or
// "proxy-providers:", or "mixed-port:", "redir-port:" or "tproxy-port:" anywhere.
[[nodiscard]] bool looksLikeClashConfig(std::string_view text);
// Rewrites unindented "proxies: {}", "proxy-groups: {}" and "rules: {}" lines
// (blanks inside the braces allowed) to "key: []".
[[nodiscard]] std::string normalizeClashEmptyCollections(std::string_view text);

}  // namespace sr
