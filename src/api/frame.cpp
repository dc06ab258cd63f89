/*
 * Implements the frame shared by every API route: path normalisation, routing, the JSON envelope
 * with its status, body decoding and recognising texts that mean the session has ended.
 * handleAPIRequest ties these together. It normalises and logs the path, finds the route, checks
 * the method, runs the operation with exceptions caught, and wraps the result or the error in the
 * envelope.
 */
#include "api/frame.h"

#include <sstream>

#include "base/log.h"
#include "base/text.h"

namespace sr {

const Error& notSignedInError() {
  // Built once on first use, so every call returns the same object.
  static const Error kNotSignedIn("请先登录");
  return kNotSignedIn;
}

Error methodNotAllowed() { return Error("请求方法不支持"); }

std::string normalizeAPIPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For example, "/api/login/" becomes "/api/login", while "/" and "" both become "/api/state".
  if (path.empty()) return "/api/state";
  return std::string(path);
}

HttpResponse writeAPIJSON(int status, bool ok, const std::optional<OrderedJson>& data, std::string_view message) {
  OrderedJson envelope = OrderedJson::object();
  envelope["ok"] = ok;
  if (data) envelope["data"] = *data;
  if (!message.empty()) envelope["message"] = std::string(message);
  HttpResponse resp;
  resp.status = status;
  resp.contentType = "application/json; charset=utf-8";
  resp.body = dumpCompact(envelope);
  resp.body.push_back('\n');
  return resp;
}

HttpResponse writeAPIError(int status, const Error& error) { return writeAPIJSON(status, false, std::nullopt, error.message()); }

HttpResponse handleAPIRequest(const RouteTable& routes, const HttpRequest& request) {
  // OPTIONS is answered with an empty 204 before routing and logging, whatever the path.
  if (request.method == "OPTIONS") {
    HttpResponse resp;
    resp.status = 204;
    return resp;
  }
  std::string path = normalizeAPIPath(request.path);
  logf("{} {}", request.method, path);
  ApiResult result = [&]() -> ApiResult {
    auto it = routes.find(path);
    if (it == routes.end()) return fail("接口不存在");
    if (!it->second.method.empty() && it->second.method != request.method) return fail(methodNotAllowed());
    try {
      return it->second.operation(ApiRequest{request});
    } catch (const std::exception& e) {
      // Never expected; a bug must not take the daemon down or leak details.
      logf("接口处理异常: {}", e.what());
      return fail("服务内部错误");
    }
  }();
  // Only the not-signed-in error gives 401. Unknown paths, wrong methods and every other failure
  // give 400.
  if (!result) return writeAPIError(result.error().is(notSignedInError()) ? 401 : 400, result.error());
  // An operation that returns no value gives {"ok":true} with no "data" key.
  return writeAPIJSON(200, true, *result, "");
}

Result<Json> decodeJSONBody(const HttpRequest& request) {
  std::istringstream in(request.body);
  Json value;
  try {
    in >> value;
  } catch (const Json::exception&) {
    return fail("请求数据格式无效");
  }
  return value;
}

bool sessionExpired(std::string_view text) {
  // The text is lowercased first, so "HTTP 401" and "Token Expired" also match.
  std::string lower = toLower(text);
  for (std::string_view needle : {"未登录", "登录已过期", "http 401", "http 403", "token expired"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sr
