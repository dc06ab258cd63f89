// Website connectivity checks of the API: through the core exactly when the
// stored state says the transparent proxy is active.
#include "api/api_server.h"
#include "api/route_bodies.h"
#include "core/json_decode.h"
#include "runtime/connectivity.h"

namespace sr {

Result<void> decodeInto(const Json& j, ConnectivityRequest& into) {
  // Only "id" is read. Anything other than an object fails, and decodeJSON reports that as the
  // generic format error.
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("id", into.ID);
  return d.result();
}

namespace {

ApiResult testOneSite(ApiServer& api, const HttpRequest& http) {
  ConnectivityRequest request;
  if (auto decoded = decodeJSON(http, request); !decoded) return fail(decoded.error());
  // Whether the check goes through the core is read once from the stored state. A change while the
  // check is running does not switch the route.
  const bool throughCore = api.app().stateSnapshot().RuntimeActive;
  auto result = testConnectivity(api.runtime(), Context::background().withTimeout(kConnectivityCheckLimit),
                                 request.ID, throughCore);
  if (!result) return fail(result.error());
  return OrderedJson(toJson(*result));
}

ApiResult testAllSites(ApiServer& api) {
  const bool throughCore = api.app().stateSnapshot().RuntimeActive;
  // One deadline covers every site in turn, so later sites get only the time the earlier ones
  // left.
  const Context ctx = Context::background().withTimeout(kConnectivityAllLimit);
  OrderedJson sites = OrderedJson::array();
  for (const auto& site : connectivitySites()) {
    auto result = testConnectivity(api.runtime(), ctx, site.ID, throughCore);
    // The first failing site ends the whole call, and the results gathered so far are dropped.
    if (!result) return fail(result.error());
    sites.push_back(toJson(*result));
  }
  return OrderedJson{{"sites", std::move(sites)}};
}

}  // namespace

void addConnectivityRoutes(ApiServer& api, RouteTable& routes) {
  routes["/api/connectivity/test"] = {"POST", [&api](const ApiRequest& r) { return testOneSite(api, r.http); }};
  routes["/api/connectivity/test-all"] = {"POST", [&api](const ApiRequest&) { return testAllSites(api); }};
}

}  // namespace sr
