/*
 * Fills the route table from each group. geoUpdates_ is built from runtime_, which is declared
 * before it and is therefore already set.
 */
#include "api/api_server.h"

namespace sr {

ApiServer::ApiServer(std::shared_ptr<AppState> app, std::shared_ptr<MihomoRuntime> runtime)
    : app_(std::move(app)), runtime_(std::move(runtime)), geoUpdates_(newGeoUpdateJobs(runtime_)) {
  addAccountRoutes(*this, routes_);
  addRuntimeRoutes(*this, routes_);
  addPanelLineRoutes(*this, routes_);
  addConnectivityRoutes(*this, routes_);
  addGeoRoutes(*this, routes_);
}

}  // namespace sr
