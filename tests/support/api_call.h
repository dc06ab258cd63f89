#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace sr::test {

struct ApiAnswer {
  int status = 0;  // 0 when no answer came
  nlohmann::json body = nlohmann::json::object();
};

// One request to the daemon's management API on 127.0.0.1:port, on a fresh
// connection. A null `body` sends none. The answer's body is parsed; it is an
// empty object when no answer came or it was not JSON, so that assertions on
// its fields fail with the whole answer printed instead of throwing.
ApiAnswer callApi(int port, const std::string& method, const std::string& path,
                  const nlohmann::json& body = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace sr::test
