/*
 * Registers the account routes. A single status probe is shared by every "/api/state" call, and
 * "/api/state" accepts any method. The lambdas hold the server by reference, which works because
 * the server owns this table.
 */
#include "api/account.h"
#include "api/api_server.h"
#include "api/subscription_sync.h"

namespace sr {

void addAccountRoutes(ApiServer& api, RouteTable& routes) {
  auto probe = std::make_shared<RuntimeStatusProbe>(api.runtimePtr());
  routes["/api/state"] = {"", [&api, probe](const ApiRequest&) { return state(api, *probe); }};
  routes["/api/login"] = {"POST", [&api](const ApiRequest& r) { return login(api, r.http); }};
  routes["/api/logout"] = {"POST", [&api](const ApiRequest&) { return logout(api); }};
  routes["/api/subscription/refresh"] = {"POST", [&api](const ApiRequest&) { return refreshSubscription(api); }};
}

}  // namespace sr
