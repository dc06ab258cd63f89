#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "panel/client.h"

namespace sr {

// "<panel URL>/link/<token>" with the query suffix; "" when either is blank.
// The token is inserted verbatim.
[[nodiscard]] std::string buildSSPanelLinkURL(std::string_view panelURL, std::string_view token,
                                              std::string_view suffix);
// Appends the suffix (stripped of leading "?" and "&") with "?" or "&".
[[nodiscard]] std::string appendQuerySuffix(std::string_view url, std::string_view suffix);
// The first usable expiry among `values` as Unix seconds: date texts in the
// local time zone ("2006-01-02 15:04:05", "2006-01-02T15:04:05",
// "2006-01-02"), zero dates skipped, or a positive number; 0 when none.
[[nodiscard]] int64_t sspanelExpiredAt(std::initializer_list<const Json*> values);
// t ≥ 1 and now ≥ t.
[[nodiscard]] bool subscriptionExpiredAt(int64_t t);
// allowance ≥ 1 and uploaded + downloaded ≥ allowance.
[[nodiscard]] bool trafficExhausted(int64_t allowance, int64_t uploaded, int64_t downloaded);

}  // namespace sr
