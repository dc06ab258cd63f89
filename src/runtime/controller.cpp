// The client of the core's REST controller, the controller secret and the
// heuristics that point GLOBAL at a real exit node.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "core/state.h"
#include "runtime/runtime.h"

namespace sr {
namespace {

// The three proxy modes accepted both when reading the mode from the controller and when setting
// it.
bool isValidMode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

std::string trimmedText(const Json& v) { return std::string(trimSpace(stringValue(v))); }

}  // namespace

// ---- Global-selector heuristics ---------------------------------------------

bool isProxyGroupEntry(const Json& entry) {
  // A group is recognised by an object with a non-empty "all" array; a plain node has no such
  // array.
  if (!entry.is_object()) return false;
  const Json& all = get(entry, "all");
  return all.is_array() && !all.empty();
}

// Compares the trimmed name against the listed prefixes and the two exact names;
// firstUsableGlobalCandidate skips any name that matches.
bool isInfoNodeName(std::string_view name) {
  std::string_view n = trimSpace(name);
  static constexpr std::string_view kPrefixes[] = {"剩余流量", "距离下次重置剩余", "套餐到期", "到期时间",
                                                   "流量重置", "客服",             "工单"};
  for (auto prefix : kPrefixes) {
    if (n.starts_with(prefix)) return true;
  }
  return n == "官网" || n == "公告";
}

// Returns the trimmed name with its original case, or an empty string for an empty name or a
// built-in policy compared in uppercase; for example, " direct " gives "".
std::string usableGlobalNode(std::string_view name) {
  std::string_view n = trimSpace(name);
  std::string upper = toUpper(n);
  static constexpr std::string_view kBuiltIn[] = {"DIRECT", "REJECT", "GLOBAL", "PASS", "MATCH", "COMPATIBLE"};
  if (upper.empty() || std::find(std::begin(kBuiltIn), std::end(kBuiltIn), upper) != std::end(kBuiltIn)) return "";
  return std::string(n);
}

// Names are sorted byte-wise so that the choice does not depend on the controller's key order.
// GLOBAL and entries that are not selector groups are skipped. The first name that contains one of
// the two marker substrings, or that equals one of the listed names after trimming and
// lowercasing, wins; otherwise the first selector in byte order is returned.
std::string findPrimarySelectorName(const Json& proxies) {
  if (!proxies.is_object()) return "";
  std::vector<std::string> names;
  for (const auto& [name, entry] : proxies.items()) names.push_back(name);
  std::sort(names.begin(), names.end());  // byte order
  std::string first;
  for (const auto& name : names) {
    if (name == "GLOBAL") continue;
    const Json& entry = proxies.at(name);
    if (!isProxyGroupEntry(entry) || asciiLower(stringValue(get(entry, "type"))) != "selector") continue;
    if (name.find("代理模式") != std::string::npos || name.find("主策略") != std::string::npos) return name;
    std::string key = toLower(trimSpace(name));
    if (key == "策略" || key == "proxy" || key == "proxy mode" || key == "policy") return name;
    if (first.empty()) first = name;
  }
  return first;
}

std::string resolvePrimaryExitNode(const Json& proxies) {
  std::string current = findPrimarySelectorName(proxies);
  std::set<std::string> visited;
  while (!current.empty() && !visited.contains(current)) {
    visited.insert(current);
    const Json& entry = get(proxies, current);
    if (!entry.is_object()) return "";
    std::string now = trimmedText(get(entry, "now"));
    if (now.empty() || now == current) return "";
    if (isProxyGroupEntry(get(proxies, now))) {
      current = now;
      continue;
    }
    return usableGlobalNode(now);
  }
  return "";
}

// Takes GLOBAL's members in order, skipping info names, names absent from proxies and groups, and
// returns the first one that usableGlobalNode accepts.
std::string firstUsableGlobalCandidate(const Json& global, const Json& proxies) {
  const Json& all = get(global, "all");
  if (!all.is_array()) return "";
  for (const auto& member : all) {
    std::string name = trimmedText(member);
    if (name.empty() || isInfoNodeName(name)) continue;
    const Json& entry = get(proxies, name);
    if (!entry.is_object() || isProxyGroupEntry(entry)) continue;
    if (std::string node = usableGlobalNode(name); !node.empty()) return node;
  }
  return "";
}

// ---- URL rules ---------------------------------------------------------------

std::string controllerURL(std::string_view baseURL, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes in path are removed before one slash is added, so "/version" and "version"
  // give the same URL; baseURL is used exactly as given.
  return std::string(baseURL) + "/" + std::string(path);
}

// A timeout below the minimum falls back to the default, not to the minimum; a timeout above the
// maximum is capped at the maximum.
int clampDelayTimeout(int timeoutMs) {
  if (timeoutMs < kMinDelayTimeoutMs) return kDefaultDelayTimeoutMs;
  return std::min(timeoutMs, kMaxDelayTimeoutMs);
}

Result<std::string> delayTestURL(std::string_view text) {
  // Blank input is replaced by the default test URL; any other input is validated exactly as
  // received.
  const std::string fallback = trimSpace(text).empty() ? defaultDelayTestURL() : "";
  if (!fallback.empty()) text = fallback;
  // Parsed exactly as received: white space or control bytes anywhere make it invalid.
  bool control = std::any_of(text.begin(), text.end(), [](char c) {
    // Space and anything below it, as well as DEL, count as invalid, so a URL with a leading or
    // embedded space is rejected rather than trimmed.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (control) return fail("测速地址无效");
  auto url = http::Url::parse(text);
  if (!url || url->host().empty()) return fail("测速地址无效");
  std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return fail("测速地址无效");
  // The URL comes back in its parsed form, and that string is what goes into the delay path.
  return url->str();
}

// Both the node name and the test URL are escaped as single path and query components, so slashes,
// spaces or '&' inside them cannot change the request's structure.
std::string delayTestPath(std::string_view name, std::string_view testURL, int timeoutMs) {
  return "/proxies/" + http::escapeComponent(name) + "/delay?url=" + http::escapeComponent(testURL) +
         "&timeout=" + std::to_string(timeoutMs);
}

// ---- Controller client -------------------------------------------------------

Result<std::string> MihomoRuntime::loadOrCreateSecret() const {
  // The file is read with a limit of 1 MiB. A non-empty trimmed secret is reused; a missing file
  // or a blank secret leads to a new one, and any other read error fails.
  auto read = readWholeFile(layout_.controllerSecret, 1 << 20);
  if (read) {
    std::string_view secret = trimSpace(*read);
    if (!secret.empty()) return std::string(secret);
  } else if (!read.error().missing) {
    return fail("读取 Mihomo 控制器密钥失败", read.error().cause);
  }
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail("生成 Mihomo 控制器密钥失败", Error(text));
  }
  std::string secret;
  // 32 random bytes become 64 lowercase hex characters, which are saved with a trailing LF and
  // returned without it.
  for (unsigned char b : bytes) secret += fmt::format("{:02x}", b);
  if (auto saved = writePrivateFile(layout_, layout_.controllerSecret, secret + "\n"); !saved) {
    return fail("保存 Mihomo 控制器密钥失败", saved.error());
  }
  return secret;
}

Result<std::string> MihomoRuntime::controllerSecretLocked() const { return loadOrCreateSecret(); }

Result<std::string> MihomoRuntime::controllerSecret() const { return loadOrCreateSecret(); }

// Every request re-reads the secret and uses a client with no proxy, no redirects and the
// runtime's request time limit; when `answer` is null or the body is blank, success leaves
// `answer` untouched.
Result<void> MihomoRuntime::controllerRequest(const Context& ctx, std::string_view method, std::string_view path,
                                              const Json* request, Json* answer) const {
  http::Request req;
  req.method = std::string(method);
  req.url = controllerURL(layout_.controllerBaseURL, path);
  req.maxBody = kControllerAnswerLimit;
  req.headers.emplace_back("Accept", "application/json");
  if (request != nullptr) {
    req.body = dumpCompact(*request);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto secret = controllerSecret();
  if (!secret) return fail(secret.error());
  req.headers.emplace_back("Authorization", bearerToken(*secret));

  http::Client client(http::ClientOptions{.timeout = timings_.requestLimit,
                                          .proxy = http::ProxyMode::None,
                                          .followRedirects = false});
  http::FailurePhase phase = http::FailurePhase::Request;
  auto sent = client.send(ctx, req, &phase);
  if (!sent) {
    // The failure phase reported by send separates a failed body read from a failed connection or
    // request, and each gets its own message.
    if (phase == http::FailurePhase::Body) return fail("读取 Mihomo 控制器响应失败", sent.error());
    return fail("连接 Mihomo 控制器失败", sent.error());
  }
  const http::Response& res = *sent;
  if (!res.ok()) {
    std::string_view body(res.body);
    // The error body is cut to kControllerErrorLimit bytes and compacted before it goes into the
    // message.
    body = body.substr(0, kControllerErrorLimit);
    return fail(fmt::format("Mihomo 控制器返回 HTTP {}: {}", res.status, compactMessage(body)));
  }
  if (answer == nullptr || trimSpace(res.body).empty()) return {};
  // A truncated body is never parsed, so it is reported as oversized rather than as invalid JSON.
  auto decoded = res.truncated ? std::nullopt : parseJson(res.body);
  if (!decoded) {
    std::string why = res.truncated ? "响应超过 8 MiB" : "无效的 JSON";
    return fail("解析 Mihomo 控制器响应失败", Error(why));
  }
  *answer = std::move(*decoded);
  return {};
}

Result<std::string> MihomoRuntime::controllerVersion(const Context& ctx) const {
  Json answer = Json::object();
  if (auto r = controllerRequest(ctx, "GET", "/version", nullptr, &answer); !r) return fail(r.error());
  std::string version = stringValue(get(answer, "version"));
  std::string meta = stringValue(get(answer, "meta"));
  std::string premium = stringValue(get(answer, "premium"));
  // The first non-empty of version, meta and premium is used; a fixed connected text is returned
  // when all three are empty.
  std::string text = firstNonEmpty({version, meta, premium});
  return text.empty() ? std::string("已连接") : text;
}

Result<std::string> MihomoRuntime::controllerMode(const Context& ctx) const {
  Json answer = Json::object();
  if (auto r = controllerRequest(ctx, "GET", "/configs", nullptr, &answer); !r) return fail(r.error());
  const Json& mode = get(answer, "mode");
  std::string text = mode.is_string() ? toLower(trimSpace(mode.get<std::string>())) : "";
  if (!isValidMode(text)) return fail("Mihomo 控制器未返回有效代理模式");
  return text;
}

// Probes the version with a per-probe limit of probeLimit, pausing probePause between probes,
// until a probe succeeds or the window passes; the daemon's exit token cancels the wait. After the
// deadline, the last probe error is reported.
Result<std::string> MihomoRuntime::waitControllerLocked(std::chrono::milliseconds window) const {
  auto deadline = Context::Clock::now() + window;
  const Context exit = Context::background().withStop(exitToken());
  while (true) {
    auto probe = controllerVersion(exit.withTimeout(timings_.probeLimit));
    if (probe) return probe;
    if (exit.cancelled()) return fail("软路由正在退出");
    if (Context::Clock::now() > deadline) return fail("软件内置 Mihomo 控制器未就绪", probe.error());
    if (!exit.sleepFor(timings_.probePause)) return fail("软路由正在退出");
  }
}

Result<Json> MihomoRuntime::proxies(const Context& ctx) const {
  Json answer = Json::object();
  if (auto r = controllerRequest(ctx, "GET", "/proxies", nullptr, &answer); !r) return fail(r.error());
  return answer;
}

Result<OrderedJson> MihomoRuntime::traffic(const Context& ctx) const {
  Json answer = Json::object();
  if (auto r = controllerRequest(ctx, "GET", "/connections", nullptr, &answer); !r) return fail(r.error());
  auto integer = [&](const char* key) -> int64_t {
    const Json& v = get(answer, key);
    // A missing or non-numeric total counts as 0, and session_total is the sum of upload and
    // download.
    return v.is_number() ? numberValue(v).value_or(0) : 0;
  };
  int64_t up = integer("uploadTotal");
  int64_t down = integer("downloadTotal");
  OrderedJson out = OrderedJson::object();
  out["upload_total"] = up;
  out["download_total"] = down;
  out["session_total"] = up + down;
  return out;
}

Result<int64_t> MihomoRuntime::testProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                                              int timeoutMs) const {
  std::string_view node = trimSpace(name);
  if (node.empty()) return fail("节点名称不能为空");
  auto testURL = delayTestURL(url);
  if (!testURL) return fail(testURL.error());
  Json answer = Json::object();
  auto r = controllerRequest(ctx, "GET", delayTestPath(node, *testURL, clampDelayTimeout(timeoutMs)), nullptr,
                             &answer);
  if (!r) return fail("节点测速失败", r.error());
  const Json& delay = get(answer, "delay");
  int64_t ms = delay.is_number() ? numberValue(delay).value_or(0) : 0;
  // A missing, non-numeric, zero or negative delay counts as a failed test.
  if (ms <= 0) return fail("节点未返回有效延迟");
  return ms;
}

Result<void> MihomoRuntime::selectProxy(const Context& ctx, std::string_view group, std::string_view name) const {
  std::string_view g = trimSpace(group);
  std::string_view n = trimSpace(name);
  if (g.empty() || n.empty()) return fail("节点组和节点名称不能为空");
  Json body = {{"name", std::string(n)}};
  Json ignored;
  // The group name is escaped as one path component, and the controller's answer body is
  // discarded.
  return controllerRequest(ctx, "PUT", "/proxies/" + http::escapeComponent(g), &body, &ignored);
}

Result<void> MihomoRuntime::setMode(const Context& ctx, std::string_view mode) const {
  std::string m = toLower(trimSpace(mode));
  if (!isValidMode(m)) return fail("代理模式无效");
  if (m == "global") {
    // A failure to sync GLOBAL is only logged; the mode is switched anyway.
    if (auto synced = syncGlobalSelector(ctx); !synced) logf("同步全局模式出口节点失败: {}", synced.error().message());
  }
  Json body = {{"mode", m}};
  Json ignored;
  if (auto r = controllerRequest(ctx, "PATCH", "/configs", &body, &ignored); !r) {
    return fail("切换 Mihomo 代理模式失败", r.error());
  }
  return {};
}

Result<void> MihomoRuntime::syncGlobalSelector(const Context& ctx) const {
  auto answer = proxies(ctx);
  if (!answer) return fail(answer.error());
  const Json& all = get(*answer, "proxies");
  if (!all.is_object() || all.empty()) return {};
  const Json& global = get(all, "GLOBAL");
  if (!global.is_object()) return {};
  // When GLOBAL's current choice is already a real node (not a built-in policy), it is left as it
  // is.
  if (!usableGlobalNode(stringValue(get(global, "now"))).empty()) return {};
  std::string target = resolvePrimaryExitNode(all);
  // The primary selector's exit node is tried first, then the first plain member of GLOBAL; when
  // neither is found, no request is sent and the call succeeds.
  if (target.empty()) target = firstUsableGlobalCandidate(global, all);
  if (target.empty()) return {};
  Json body = {{"name", target}};
  Json ignored;
  return controllerRequest(ctx, "PUT", "/proxies/GLOBAL", &body, &ignored);
}

}  // namespace sr
