#pragma once

#include <memory>
#include <mutex>

#include "api/frame.h"
#include "core/state.h"

namespace sr {

// The management API handler: holds the shared objects the operations work on
// and the routing table that maps each path to its operation.
class ApiServer : public std::enable_shared_from_this<ApiServer> {
 public:
  explicit ApiServer(std::shared_ptr<AppState> app);

  [[nodiscard]] HttpResponse handle(const HttpRequest& request) const { return handleAPIRequest(routes_, request); }
  [[nodiscard]] const RouteTable& routes() const { return routes_; }

 private:
  void addRoutes();

  std::shared_ptr<AppState> app_;
  RouteTable routes_;
};

}  // namespace sr
