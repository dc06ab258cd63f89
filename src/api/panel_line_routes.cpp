// The panel line endpoints: none needs a signed-in account.
#include "api/api_server.h"
#include "api/panel_lines.h"

namespace sr {
namespace {

// Decodes the JSON body into an index request and passes it to `operation`; a body that fails to
// decode ends the request with the decoder's error before any state is read.
ApiResult withIndex(const HttpRequest& http, AppState& app,
                    Result<OrderedJson> (*operation)(AppState&, const PanelIndexRequest&)) {
  PanelIndexRequest request;
  if (auto decoded = decodeJSON(http, request); !decoded) return fail(decoded.error());
  return operation(app, request);
}

}  // namespace

// Each route pairs an HTTP method with its handler; the lambdas hold `app` by reference, so the
// application state must outlive the route table. Status, refresh and test-all ignore the request,
// while test and select read {"id": n} from its body.
void addPanelLineRoutes(ApiServer& api, RouteTable& routes) {
  AppState& app = api.app();
  routes["/api/domain/status"] = {"GET", [&app](const ApiRequest&) -> ApiResult { return domainStatus(app); }};
  routes["/api/domain/refresh"] = {"POST",
                                   [&app](const ApiRequest&) -> ApiResult { return refreshDomainStatus(app); }};
  routes["/api/domain/test-all"] = {"POST", [&app](const ApiRequest&) -> ApiResult { return testAllDomains(app); }};
  routes["/api/domain/test"] = {"POST",
                                [&app](const ApiRequest& r) { return withIndex(r.http, app, &testDomain); }};
  routes["/api/domain/select"] = {"POST",
                                  [&app](const ApiRequest& r) { return withIndex(r.http, app, &selectDomain); }};
}

}  // namespace sr
