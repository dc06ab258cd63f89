#include "api/api_server.h"

namespace sr {

void addAccountRoutes(ApiServer& /*api*/, RouteTable& /*routes*/) {}

}  // namespace sr
