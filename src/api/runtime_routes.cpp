#include "api/api_server.h"

namespace sr {

void addRuntimeRoutes(ApiServer& /*api*/, RouteTable& /*routes*/) {}

}  // namespace sr
