#pragma once

#include <string>

#include "base/error.h"
#include "base/json_value.h"

namespace sr {

// The body of POST "/api/connectivity/test": {"id": site}.
struct ConnectivityRequest {
  std::string ID;
};
[[nodiscard]] Result<void> decodeInto(const Json& j, ConnectivityRequest& into);

// The body of POST "/api/runtime/geo/update": {"kind": …} or null.
struct geoDataUpdateRequest {
  std::string Kind{};
};
[[nodiscard]] Result<void> decodeInto(const Json& j, geoDataUpdateRequest& into);

}  // namespace sr
