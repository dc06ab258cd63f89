#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_server.h"
#include "base/error.h"
#include "base/json_value.h"

namespace sr {

// The not-signed-in error: answered with 401 wherever it sits in a cause chain.
[[nodiscard]] const Error& notSignedInError();
[[nodiscard]] Error methodNotAllowed();

// What an operation returns: the envelope's "data", or nothing (no "data" key).
using ApiResult = Result<std::optional<OrderedJson>>;

struct ApiRequest {
  const HttpRequest& http;
};

struct Route {
  std::string method;  // "" = any method but OPTIONS
  std::function<ApiResult(const ApiRequest&)> operation;
};
using RouteTable = std::map<std::string, Route, std::less<>>;

// Removes every trailing "/"; nothing left means "/api/state".
[[nodiscard]] std::string normalizeAPIPath(std::string_view path);

// One request through the frame: OPTIONS 204, the request log line, routing,
// the envelope and the status (401 for the not-signed-in error, else 400).
[[nodiscard]] HttpResponse handleAPIRequest(const RouteTable& routes, const HttpRequest& request);

// The envelope: {"ok":…,"data":…,"message":…} as compact JSON and one line feed.
[[nodiscard]] HttpResponse writeAPIJSON(int status, bool ok, const std::optional<OrderedJson>& data,
                                        std::string_view message);
[[nodiscard]] HttpResponse writeAPIError(int status, const Error& error);

// Decodes exactly one JSON value from the (already capped) body; any failure is
// "请求数据格式无效". Content after the first value is ignored.
[[nodiscard]] Result<Json> decodeJSONBody(const HttpRequest& request);

// Decodes the body into a record through its `decodeInto(const Json&, T&)`.
template <class T>
[[nodiscard]] Result<void> decodeJSON(const HttpRequest& request, T& destination) {
  auto value = decodeJSONBody(request);
  if (!value) return fail(value.error());
  if (auto r = decodeInto(*value, destination); !r) return fail("请求数据格式无效");
  return {};
}

// True when an error text says the panel session is over.
[[nodiscard]] bool sessionExpired(std::string_view text);

}  // namespace sr
