#include "api/api_server.h"

namespace sr {

ApiServer::ApiServer(std::shared_ptr<AppState> app) : app_(std::move(app)) { addRoutes(); }

void ApiServer::addRoutes() {
  // Operations join this table as they are built; an unknown path answers
  // "接口不存在".
}

}  // namespace sr
