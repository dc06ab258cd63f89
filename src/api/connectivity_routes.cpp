#include "api/api_server.h"

namespace sr {

void addConnectivityRoutes(ApiServer& /*api*/, RouteTable& /*routes*/) {}

}  // namespace sr
