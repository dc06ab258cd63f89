// Geo data endpoints: start an update job, read its record, repair the runtime
// copy of the MMDB database. Every one needs a signed-in account; the job logic
// itself lives in geodata/update_jobs.
#include "api/api_server.h"
#include "api/route_bodies.h"
#include "api/session.h"
#include "core/json_decode.h"

namespace sr {

Result<void> decodeInto(const Json& j, geoDataUpdateRequest& into) {
  // A JSON null body is accepted and leaves Kind at its default.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("kind", into.Kind);
  return d.result();
}

namespace {

OrderedJson jobData(const geoUpdateState& job) {
  OrderedJson data = OrderedJson::object();
  data["job"] = toJson(job);
  return data;
}

ApiResult updateRuntimeGeoData(ApiServer& api, const ApiRequest& request) {
  // The session check comes before the body is decoded, so a signed-out caller gets the session
  // error even for a malformed body.
  if (auto session = sessionClient(api.app()); !session) return fail(session.error());
  geoDataUpdateRequest body;
  if (auto decoded = decodeJSON(request.http, body); !decoded) return fail(decoded.error());
  // start can refuse, for example while another job is running. Its error is passed on unchanged.
  auto job = api.geoUpdates().start(body.Kind);
  if (!job) return fail(job.error());
  return jobData(*job);
}

ApiResult runtimeGeoDataStatus(ApiServer& api, const ApiRequest&) {
  if (auto session = sessionClient(api.app()); !session) return fail(session.error());
  // The job record from statusData is returned as it is.
  return api.geoUpdates().statusData();
}

ApiResult repairRuntimeGeoIP(ApiServer& api, const ApiRequest&) {
  if (auto session = sessionClient(api.app()); !session) return fail(session.error());
  // The repair runs directly on the runtime, outside the update jobs.
  if (auto repaired = api.runtime().repairGeoIPDatabase(); !repaired) return fail(repaired.error());
  OrderedJson data = OrderedJson::object();
  data["repaired"] = true;
  return data;
}

}  // namespace

void addGeoRoutes(ApiServer& api, RouteTable& routes) {
  // Turns a plain operation function into a route operation that holds the server by reference.
  auto bind = [&api](ApiResult (*operation)(ApiServer&, const ApiRequest&)) {
    return [&api, operation](const ApiRequest& request) { return operation(api, request); };
  };
  routes["/api/runtime/geo/update"] = Route{"POST", bind(updateRuntimeGeoData)};
  // The status route takes GET only, and the other two take POST only.
  routes["/api/runtime/geo/update/status"] = Route{"GET", bind(runtimeGeoDataStatus)};
  routes["/api/runtime/geoip/repair"] = Route{"POST", bind(repairRuntimeGeoIP)};
}

}  // namespace sr
