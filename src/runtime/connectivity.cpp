/*
 * Runs website connectivity checks: builds the fixed site table with environment URL overrides,
 * then sends one HEAD request for the chosen site. When the check goes through the core, it first
 * confirms under the runtime's lock that a core is running, then proxies the request through the
 * core's mixed port on 127.0.0.1. Network failures are logged and turned into results; only an
 * unknown site or an unparsable URL is an error.
 */
#include "runtime/connectivity.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"

namespace sr {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Whether the runtime owns a running core. The wait for the runtime lock (which
// a core start or a profile test may hold for many seconds) ends with the
// check's own limit: nullopt then.
std::optional<bool> ownCoreRunning(MihomoRuntime& runtime, const Context& ctx) {
  std::unique_lock lock(runtime.mutex(), std::defer_lock);
  // Polls the lock every 20 ms instead of blocking, so the check's context can end the wait;
  // sleepFor returns false once the context is done, and the caller then reports a deadline
  // failure.
  while (!lock.try_lock()) {
    if (!ctx.sleepFor(kLockPoll)) return std::nullopt;
  }
  return runtime.processRunningLocked();
}

int64_t elapsedMillis(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  // Clamped to at least 1 ms, so a request answered within a millisecond still gets a non-zero
  // Latency and keeps the "latency" key in the JSON.
  return ms < 1 ? 1 : ms;
}

ConnectivityResult failedToConnect(ConnectivityResult result, const std::string& cause) {
  // The detailed cause goes only to the log; the result carries a generic message.
  logf("网站连通性检测 {} 失败: {}", result.ID, cause);
  result.Message = "连接失败";
  return result;
}

}  // namespace

std::vector<ConnectivitySite> connectivitySites() {
  std::vector<ConnectivitySite> sites = {
      {"google", "Google", "https://www.google.com/generate_204"},
      {"youtube", "YouTube", "https://www.youtube.com/generate_204"},
      {"baidu", "Baidu", "https://www.baidu.com/"},
      {"github", "GitHub", "https://github.com/"},
  };
  for (auto& site : sites) {
    // For example, the id "github" gives the prefix followed by "GITHUB"; a variable that is unset
    // or empty leaves the default URL.
    std::string name = std::string(kConnectivityURLEnvPrefix) + toUpper(site.ID);
    if (const char* url = std::getenv(name.c_str()); url != nullptr && *url != '\0') site.URL = url;
  }
  return sites;
}

OrderedJson toJson(const ConnectivityResult& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["success"] = r.Success;
  // Zero and empty fields are left out of the JSON object.
  if (r.Latency != 0) j["latency"] = r.Latency;
  if (r.StatusCode != 0) j["status_code"] = r.StatusCode;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

Result<ConnectivityResult> testConnectivity(MihomoRuntime& runtime, const Context& ctx, std::string_view id,
                                            bool throughCore) {
  const std::string_view wanted = trimSpace(id);
  std::optional<ConnectivitySite> site;
  for (auto& s : connectivitySites()) {
    // The id is trimmed and compared exactly, so " google " matches but "Google" does not.
    if (s.ID == wanted) site = std::move(s);
  }
  if (!site) return fail("未知的连通性检测网站");

  ConnectivityResult result{.ID = site->ID, .Name = site->Name};
  // A transport of this check alone: no proxy unless through the core, and
  // never one from the environment. The context bounds the request.
  http::ClientOptions options{.timeout = kConnectivityAllLimit, .proxy = http::ProxyMode::None};
  if (throughCore) {
    auto running = ownCoreRunning(runtime, ctx);
    // The runtime lock could not be taken before the context ended; no request is sent.
    if (!running) return failedToConnect(std::move(result), std::string(http::kDeadlineText));
    if (!*running) {
      result.Message = "Mihomo 当前未运行";
      return result;
    }
    options.proxy = http::ProxyMode::Explicit;
    options.proxyURL = fmt::format("http://127.0.0.1:{}", runtime.layout().ports.mixed);
  }

  auto url = http::Url::parse(site->URL);
  if (!url) return fail(Error::wrap("创建网站连通性检测请求失败", url.error()));
  // A HEAD request with a body limit of 0, since only the status is used.
  http::Request request{.method = "HEAD", .url = url->str(), .maxBody = 0};
  request.headers = {{"User-Agent", std::string(kConnectivityUserAgent)}};

  const http::Client client(options);
  const auto sent = std::chrono::steady_clock::now();
  auto answer = client.send(ctx, request);
  // Latency is measured around send and is also set when the request fails.
  result.Latency = elapsedMillis(sent);
  if (!answer) return failedToConnect(std::move(result), answer.error().message());
  result.StatusCode = answer->status;
  // Any status from 200 to 399 counts as success, redirects included; other statuses add "HTTP
  // <code>" as the message.
  result.Success = answer->status >= 200 && answer->status <= 399;
  if (!result.Success) result.Message = fmt::format("HTTP {}", answer->status);
  return result;
}

}  // namespace sr
