#include "api/api_server.h"

namespace sr {

void addGeoRoutes(ApiServer& /*api*/, RouteTable& /*routes*/) {}

}  // namespace sr
