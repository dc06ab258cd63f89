#pragma once

#include <memory>
#include <mutex>

#include "api/frame.h"
#include "core/state.h"
#include "geodata/update_jobs.h"
#include "runtime/runtime.h"

namespace sr {

// The management API handler: holds the shared objects the operations work on
// and the routing table that maps each path to its operation. Owned by a
// shared_ptr; background tasks it starts keep it alive.
class ApiServer : public std::enable_shared_from_this<ApiServer> {
 public:
  ApiServer(std::shared_ptr<AppState> app, std::shared_ptr<MihomoRuntime> runtime);

  [[nodiscard]] HttpResponse handle(const HttpRequest& request) const { return handleAPIRequest(routes_, request); }
  [[nodiscard]] const RouteTable& routes() const { return routes_; }

  [[nodiscard]] AppState& app() const { return *app_; }
  [[nodiscard]] const std::shared_ptr<AppState>& appPtr() const { return app_; }
  [[nodiscard]] MihomoRuntime& runtime() const { return *runtime_; }
  [[nodiscard]] const std::shared_ptr<MihomoRuntime>& runtimePtr() const { return runtime_; }
  // The geo data update jobs (at most one runs at a time).
  [[nodiscard]] GeoUpdateJobs& geoUpdates() const { return *geoUpdates_; }

  // Serialises applications of runtime preferences; always taken before the
  // runtime lock, never while the state lock is held.
  std::mutex preferenceApplyLock;

 private:
  std::shared_ptr<AppState> app_;
  std::shared_ptr<MihomoRuntime> runtime_;
  std::shared_ptr<GeoUpdateJobs> geoUpdates_;
  RouteTable routes_;
};

// Each group of operations registers its routes from its own file.
void addAccountRoutes(ApiServer& api, RouteTable& routes);       // sign-in, sign-out, state, refresh
void addRuntimeRoutes(ApiServer& api, RouteTable& routes);       // connect, settings, nodes, traffic, log
void addPanelLineRoutes(ApiServer& api, RouteTable& routes);     // /api/domain/*
void addConnectivityRoutes(ApiServer& api, RouteTable& routes);  // /api/connectivity/*
void addGeoRoutes(ApiServer& api, RouteTable& routes);           // /api/runtime/geo*

}  // namespace sr
