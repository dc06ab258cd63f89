/*
 * Sends one HTTP request to the daemon's management port on the loopback address and turns the
 * answer into an Envelope. call builds a new client for each request, with no proxy and no
 * redirects, caps the body at kMaxAnswer, and hands the status and body to parseEnvelope.
 * parseEnvelope accepts any JSON object whose "ok" is a boolean.
 */
#include "ctl/api_client.h"

#include "base/http_client.h"

namespace sr::ctl {

// A "message" that is not a string leaves message empty. The body is moved into raw only after
// parsing, so --json output repeats it unchanged.
std::optional<Envelope> parseEnvelope(int status, std::string body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& ok = get(*parsed, "ok");
  if (!ok.is_boolean()) return std::nullopt;
  Envelope e;
  e.status = status;
  e.ok = ok.get<bool>();
  e.data = get(*parsed, "data");
  const Json& message = get(*parsed, "message");
  if (message.is_string()) e.message = message.get<std::string>();
  e.raw = std::move(body);
  return e;
}

Result<Envelope> ApiClient::call(std::string_view method, std::string_view path,
                                 const std::optional<Json>& body) const {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  http::Client client(http::ClientOptions{.timeout = limit_, .proxy = http::ProxyMode::None,
                                          .followRedirects = false});
  http::Request request;
  request.method = std::string(method);
  request.url = "http://" + address + std::string(path);
  request.maxBody = kMaxAnswer;
  // Every non-GET request carries a JSON body and its content type. A GET sends no body even when
  // one is passed.
  if (method != "GET") {
    request.body = body ? dumpCompact(*body) : std::string("{}");
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto response = client.send(Context::background(), request);
  if (!response) return fail("无法连接软路由管理接口（" + address + "）", response.error());
  // A cut-off body is rejected before any parsing is tried.
  if (response->truncated) return fail("软路由管理接口的应答过大");
  auto envelope = parseEnvelope(static_cast<int>(response->status), std::move(response->body));
  if (!envelope) {
    return fail("软路由管理接口的应答无法识别（HTTP " + std::to_string(response->status) + "）");
  }
  return *envelope;
}

}  // namespace sr::ctl
