#pragma once

// Sign-in, sign-out and the state report of the management API.

#include <chrono>
#include <memory>
#include <string>

#include "api/api_server.h"
#include "api/frame.h"
#include "api/runtime_status.h"

namespace sr {

// The body of POST "/api/login". The password is used for this one sign-in
// and never stored or logged.
struct LoginRequest {
  std::string PanelURL;
  std::string APIPrefix;
  std::string Email;
  std::string Password;
};
[[nodiscard]] Result<void> decodeInto(const Json& j, LoginRequest& into);

inline constexpr auto kLoginLimit = std::chrono::seconds(35);
inline constexpr auto kStateStatusLimit = std::chrono::seconds(4);

// Signs in, stops the core, stores the session and starts the subscription
// synchronisation: {"email", "subscription_ready": false, "syncing": true}.
[[nodiscard]] ApiResult login(ApiServer& api, const HttpRequest& request);
// Stops the core and forgets the account; no data.
[[nodiscard]] ApiResult logout(ApiServer& api);
// The 19-key report; starts a synchronisation when one is due. Never fails.
[[nodiscard]] ApiResult state(ApiServer& api, RuntimeStatusProbe& probe);

}  // namespace sr
