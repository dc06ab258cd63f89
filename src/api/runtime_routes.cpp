/*
 * Registers the runtime and node operations as API routes, each bound to one HTTP method. The
 * `plain` adapter drops the request and `withBody` passes only its HTTP part, so every handler
 * captures the server by reference and the server must outlive the route table.
 */
#include "api/api_server.h"
#include "api/runtime_control.h"

namespace sr {

void addRuntimeRoutes(ApiServer& api, RouteTable& routes) {
  // `op` is a plain function pointer copied into each handler, so any operation with the matching
  // signature fits without a wrapper of its own.
  auto plain = [&api](ApiResult (*op)(ApiServer&)) {
    return [&api, op](const ApiRequest&) { return op(api); };
  };
  auto withBody = [&api](ApiResult (*op)(ApiServer&, const HttpRequest&)) {
    return [&api, op](const ApiRequest& r) { return op(api, r.http); };
  };
  // Connect and apply share one operation and differ only in the connect flag.
  routes["/api/runtime/connect"] = {"POST", [&api](const ApiRequest&) { return applyRuntime(api, true); }};
  routes["/api/runtime/apply"] = {"POST", [&api](const ApiRequest&) { return applyRuntime(api, false); }};
  routes["/api/runtime/disconnect"] = {"POST", plain(disconnectRuntime)};
  routes["/api/runtime/restore"] = {"POST", plain(restoreRuntime)};
  routes["/api/runtime/mode"] = {"POST", withBody(setRuntimeMode)};
  routes["/api/runtime/settings"] = {"POST", withBody(updateRuntimePreferences)};
  routes["/api/runtime/traffic"] = {"GET", plain(traffic)};
  routes["/api/runtime/log"] = {"GET", plain(runtimeLog)};
  routes["/api/runtime/original-rules"] = {"GET", plain(originalRules)};
  routes["/api/nodes"] = {"GET", plain(nodes)};
  routes["/api/nodes/test"] = {"POST", withBody(testNode)};
  routes["/api/nodes/select"] = {"POST", withBody(selectNode)};
}

}  // namespace sr
