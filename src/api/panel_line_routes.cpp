#include "api/api_server.h"

namespace sr {

void addPanelLineRoutes(ApiServer& /*api*/, RouteTable& /*routes*/) {}

}  // namespace sr
