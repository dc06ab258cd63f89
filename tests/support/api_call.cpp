/*
 * Sends one raw HTTP request to the management API and turns the reply into a status and a JSON
 * body; on failure the status stays 0 and the body stays empty.
 */
#include "support/api_call.h"

#include "support/raw_http.h"

namespace sr::test {

ApiAnswer callApi(int port, const std::string& method, const std::string& path, const nlohmann::json& body,
                  std::chrono::milliseconds timeout) {
  ApiAnswer answer;
  auto res = request(port, method, path, body.is_null() ? "" : body.dump(), timeout);
  if (!res) return answer;
  answer.status = res->status;
  // Parsing with exceptions off yields a discarded value on invalid JSON, which keeps the default
  // empty object.
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (!parsed.is_discarded()) answer.body = std::move(parsed);
  return answer;
}

}  // namespace sr::test
