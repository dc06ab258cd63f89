// API request bodies: every route of the table, through the server's own decode
// path (decodeJSON with the route's record). The first byte of the input picks
// the route, the rest is the body. For each body:
//  - no exception leaves the decoder; a failure is exactly "请求数据格式无效";
//  - a decoded record encodes back to JSON and decodes to the same record
//    (decoded strings are valid UTF-8, so answers and log lines can carry them);
//  - the route's next checks of the fields hold (settings normalise to a fixed
//    point, a delay-test URL is written back out in a form that parses again).
// At start the fuzzer builds the real route table and stops when a route is
// neither listed below with its body record nor listed as taking no body.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "api/account.h"
#include "api/api_server.h"
#include "api/panel_lines.h"
#include "api/route_bodies.h"
#include "api/runtime_control.h"
#include "base/http_client.h"
#include "base/text.h"
#include "core/preferences.h"
#include "fuzz/check.h"
#include "runtime/runtime.h"

#include <unistd.h>

namespace {

using sr::HttpRequest;
using sr::Json;

Json encode(const sr::LoginRequest& r) {
  return {{"panel_url", r.PanelURL}, {"api_path_prefix", r.APIPrefix}, {"email", r.Email}, {"password", r.Password}};
}
Json encode(const sr::PanelIndexRequest& r) { return {{"id", r.ID}}; }
Json encode(const sr::ModeRequest& r) { return {{"mode", r.Mode}}; }
Json encode(const sr::NodeTestRequest& r) { return {{"name", r.Name}, {"url", r.URL}, {"timeout", r.Timeout}}; }
Json encode(const sr::NodeSelectRequest& r) { return {{"group", r.Group}, {"name", r.Name}}; }
Json encode(const sr::ConnectivityRequest& r) { return {{"id", r.ID}}; }
Json encode(const sr::geoDataUpdateRequest& r) { return {{"kind", r.Kind}}; }
Json encode(const sr::RuntimePreferences& p) { return Json::parse(sr::dumpCompact(sr::toJson(p))); }

bool same(const sr::LoginRequest& a, const sr::LoginRequest& b) {
  return a.PanelURL == b.PanelURL && a.APIPrefix == b.APIPrefix && a.Email == b.Email && a.Password == b.Password;
}
bool same(const sr::PanelIndexRequest& a, const sr::PanelIndexRequest& b) { return a.ID == b.ID; }
bool same(const sr::ModeRequest& a, const sr::ModeRequest& b) { return a.Mode == b.Mode; }
bool same(const sr::NodeTestRequest& a, const sr::NodeTestRequest& b) {
  return a.Name == b.Name && a.URL == b.URL && a.Timeout == b.Timeout;
}
bool same(const sr::NodeSelectRequest& a, const sr::NodeSelectRequest& b) { return a.Group == b.Group && a.Name == b.Name; }
bool same(const sr::ConnectivityRequest& a, const sr::ConnectivityRequest& b) { return a.ID == b.ID; }
bool same(const sr::geoDataUpdateRequest& a, const sr::geoDataUpdateRequest& b) { return a.Kind == b.Kind; }
bool same(const sr::RuntimePreferences& a, const sr::RuntimePreferences& b) { return a == b; }

// Decodes `body` as the route does; on success checks the round trip and
// returns the record through `out`.
template <class T>
bool decodeBody(const std::string& body, T& out, const T& start = T{}) {
  HttpRequest req;
  req.method = "POST";
  req.body = body;
  out = start;
  auto decoded = sr::decodeJSON(req, out);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message() == "请求数据格式无效");
    return false;
  }
  HttpRequest again;
  again.method = "POST";
  again.body = sr::dumpCompact(encode(out));  // throws on invalid UTF-8
  T second = start;
  FUZZ_CHECK(sr::decodeJSON(again, second).has_value());
  FUZZ_CHECK(same(out, second));
  return true;
}

void checkSettings(const std::string& body) {
  sr::RuntimePreferences prefs;
  if (!decodeBody(body, prefs, sr::defaultRuntimePreferences())) return;
  // What the settings route does next: normalise (a fixed point), validate; a
  // valid record survives the state file's JSON form unchanged.
  sr::RuntimePreferences normal = sr::normalizeRuntimePreferences(prefs);
  FUZZ_CHECK(sr::normalizeRuntimePreferences(normal) == normal);
  auto valid = sr::validateRuntimePreferences(normal);
  if (!valid) {
    FUZZ_CHECK(!valid.error().message().empty());
    return;
  }
  sr::RuntimePreferences back = sr::defaultRuntimePreferences();
  FUZZ_CHECK(sr::decodeInto(Json::parse(sr::dumpCompact(sr::toJson(normal))), back).has_value());
  FUZZ_CHECK(sr::normalizeRuntimePreferences(back) == normal);
}

void checkNodeTest(const std::string& body) {
  sr::NodeTestRequest req;
  if (!decodeBody(body, req)) return;
  // The delay-test URL is checked before anything is sent to the core.
  auto url = sr::delayTestURL(req.URL);
  if (!url) {
    FUZZ_CHECK(url.error().message() == "测速地址无效");
    return;
  }
  auto again = sr::delayTestURL(*url);
  FUZZ_CHECK(again.has_value() && *again == *url);
  const int timeout = sr::clampDelayTimeout(static_cast<int>(std::clamp<int64_t>(req.Timeout, INT32_MIN, INT32_MAX)));
  FUZZ_CHECK(timeout >= sr::kMinDelayTimeoutMs && timeout <= sr::kMaxDelayTimeoutMs);
  std::string name(sr::trimSpace(req.Name));
  if (name.empty()) return;
  // The node name and the URL travel escaped in one request path.
  std::string path = sr::delayTestPath(name, *url, timeout);
  for (char c : path) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '#');
}

void checkNodeSelect(const std::string& body) {
  sr::NodeSelectRequest req;
  if (!decodeBody(body, req)) return;
  std::string escaped = sr::http::escapeComponent(req.Group);
  for (char c : escaped) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != '/' && c != '?' && c != '#');
}

template <class T>
void checkPlain(const std::string& body) {
  T req;
  decodeBody(body, req);
}

struct BodyRoute {
  const char* path;
  void (*check)(const std::string& body);
};

const BodyRoute kBodyRoutes[] = {
    {"/api/login", checkPlain<sr::LoginRequest>},
    {"/api/domain/test", checkPlain<sr::PanelIndexRequest>},
    {"/api/domain/select", checkPlain<sr::PanelIndexRequest>},
    {"/api/runtime/mode", checkPlain<sr::ModeRequest>},
    {"/api/runtime/settings", checkSettings},
    {"/api/nodes/test", checkNodeTest},
    {"/api/nodes/select", checkNodeSelect},
    {"/api/connectivity/test", checkPlain<sr::ConnectivityRequest>},
    {"/api/runtime/geo/update", checkPlain<sr::geoDataUpdateRequest>},
};

// Routes whose operation never reads the body.
const char* const kNoBodyRoutes[] = {
    "/api/state",           "/api/logout",           "/api/subscription/refresh", "/api/connectivity/test-all",
    "/api/runtime/geo/update/status", "/api/runtime/geoip/repair", "/api/domain/status", "/api/domain/refresh",
    "/api/domain/test-all", "/api/runtime/connect",  "/api/runtime/apply",        "/api/runtime/disconnect",
    "/api/runtime/restore", "/api/runtime/traffic",  "/api/runtime/log",          "/api/runtime/original-rules",
    "/api/nodes",
};

// Every route of the real table is accounted for above.
void checkRouteTable() {
  char dir[] = "/tmp/sr-api-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr);
  static const sr::Layout layout = sr::Layout::make(dir);
  auto app = sr::AppState::create(layout);
  auto runtime = sr::newMihomoRuntime(layout, app->config());
  auto api = std::make_shared<sr::ApiServer>(app, runtime);
  std::set<std::string> known;
  for (const auto& r : kBodyRoutes) known.insert(r.path);
  for (const char* r : kNoBodyRoutes) known.insert(r);
  for (const auto& [path, route] : api->routes()) {
    if (!known.contains(path)) {
      std::fprintf(stderr, "api_body_fuzz: route %s is not covered\n", path.c_str());
      std::abort();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkRouteTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BodyRoute& route = kBodyRoutes[data[0] % std::size(kBodyRoutes)];
  route.check(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
