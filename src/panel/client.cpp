/*
 * Builds and sends requests to a panel's JSON API. newTessraClient checks the configured panel
 * type and URL and fixes the client's settings. endpoint joins the panel path, the API prefix and
 * a request path. doJSON sends one request with a Cookie header on SSPanel and an Authorization
 * header otherwise, then passes the answer through parsePanelAnswer and judgePanelEnvelope. On
 * SSPanel, the cookies sent and the Set-Cookie values received are merged into the client's
 * session string under its mutex, so later calls reuse the session.
 */
#include "panel/client.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/text.h"
#include "core/config.h"

namespace sr {
namespace {

// Matched case-sensitively, trailing space included, so "bearer x" or "Bearer" alone gets a second
// prefix from bearerToken.
constexpr std::string_view kBearer = "Bearer ";

// Double-quoted text with quotes, backslashes, control characters and invalid
// bytes escaped, as the platform's %q writes it.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // A replacement rune that consumed a single byte marks an invalid byte, written as e.g. \xff;
    // a real U+FFFD in the text spans three bytes and falls through to be copied.
    if (r == 0xFFFD && i - start == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Controls without a named escape and DEL become \xNN, e.g. 0x01 becomes \x01.
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r)) : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      // Every other rune is copied as its original bytes, so printable non-ASCII stays readable.
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

Result<std::string> normalizePanelType(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  if (t.empty() || t == "auto") return fail("请在远程配置中设置 panelType，或在本地配置中指定 panel_type");
  if (t == "tessra" || t == "v2board" || t == "sspanel") return t;
  // The quoted text is the trimmed, lowercased one, so " V2 " is reported as "v2".
  return fail("当前软路由版本不支持面板类型 " + goQuote(t));
}

std::string effectiveAPIPrefix(std::string_view prefix, std::string_view panelType) {
  // Trims and lowercases the type itself, so an unnormalised " SSPanel " still drops the prefix.
  if (toLower(trimSpace(panelType)) == "sspanel") return "";
  return normalizeAPIPrefix(prefix);
}

std::string bearerToken(std::string_view token) {
  if (token.starts_with(kBearer)) return std::string(token);
  return std::string(kBearer) + std::string(token);
}

std::optional<std::string> cookiePair(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  // Only the text before the first ';' counts, so " sid=abc; Path=/" gives "sid=abc"; an empty
  // name or value such as "sid=" still passes.
  t = trimSpace(t.substr(0, t.find(';')));
  if (t.find('=') == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// Names compare exactly, case included; e.g. cookies "a=1; b=2" with Set-Cookie values "b=3;
// Path=/" and "c=4" give "a=1; b=3; c=4".
std::string mergeSetCookies(std::string_view cookies, const std::vector<std::string>& setCookies) {
  std::vector<std::pair<std::string, std::string>> entries;  // name, pair, in position order
  auto feed = [&](std::string_view text) {
    auto pair = cookiePair(text);
    if (!pair) return;
    std::string name = pair->substr(0, pair->find('='));
    for (auto& e : entries) {
      if (e.first == name) {
        e.second = std::move(*pair);
        return;
      }
    }
    entries.emplace_back(std::move(name), std::move(*pair));
  };
  // The existing cookies are fed first so that their order is kept and response values overwrite
  // them in place.
  for (std::string_view piece : splitString(cookies, "; ")) feed(piece);
  for (const auto& value : setCookies) feed(value);
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    out += e.second;
  }
  return out;
}

bool isSSPanelSessionMessage(std::string_view text) {
  for (std::string_view m : {"请登录", "未登录", "登录已过期"}) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

Result<Json> parsePanelAnswer(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return fail("面板响应不是有效 JSON", jsonSyntaxError(body));
  // A null body becomes an empty object, which then passes every envelope check.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) {
    return fail("面板响应不是有效 JSON",
                Error(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                  parsed->is_array() ? "array" : parsed->is_string() ? "string"
                                                               : parsed->is_boolean() ? "bool" : "number")));
  }
  return std::move(*parsed);
}

// The checks run in order. A non-empty string "message" with a nonzero numeric "code" fails first,
// then "success": false, and only then SSPanel's "ret". For example, {"ret":0,"msg":"未登录"} fails
// with the re-login text, while {"ret":1} passes.
Result<Json> judgePanelEnvelope(Json answer, bool sspanel) {
  const Json& message = get(answer, "message");
  if (message.is_string() && !message.get_ref<const std::string&>().empty()) {
    auto code = numberValue(get(answer, "code"));
    if (code && *code != 0) return fail(message.get_ref<const std::string&>());
  }
  const Json& success = get(answer, "success");
  if (success.is_boolean() && !success.get<bool>()) {
    return fail(firstNonEmpty({stringValue(message), "面板请求失败"}));
  }
  if (sspanel) {
    auto ret = numberValue(get(answer, "ret"));
    if (ret && *ret != 1) {
      std::string text = firstNonEmpty({stringValue(get(answer, "msg")), "面板请求失败"});
      if (isSSPanelSessionMessage(text)) return fail("登录已过期，请重新登录");
      return fail(text);
    }
  }
  return answer;
}

Result<std::unique_ptr<TessraClient>> newTessraClient(std::string_view panelURL, std::string_view apiPrefix,
                                                      const Config& cfg) {
  auto type = normalizePanelType(cfg.PanelType);
  if (!type) return fail(type.error());
  auto url = normalizePanelURL(panelURL);
  if (!url) return fail(url.error());
  std::unique_ptr<TessraClient> c(new TessraClient());
  c->panelType_ = *type;
  c->panelURL_ = *url;
  // Without an exclusive agent, subscriptions use the same agent as API calls.
  c->userAgent_ = firstNonEmpty({cfg.SubscriptionUserAgent, "Clash Meta"});
  c->subscriptionUserAgent_ =
      cfg.UseExclusiveUserAgent ? firstNonEmpty({cfg.ExclusiveUserAgent, "TessraMihomo/1.0"}) : c->userAgent_;
  // SSPanel paths sit directly under the panel URL, so any configured prefix is dropped.
  c->apiPrefix_ = *type == "sspanel" ? "" : normalizeAPIPrefix(apiPrefix);
  c->decryptKey_ = std::string(trimSpace(cfg.DecryptKey));
  c->subscriptionQuerySuffix_ = firstNonEmpty({cfg.SubscriptionQuerySuffix, "clash=1"});
  c->useBearer_ = *type == "tessra";
  return c;
}

std::string TessraClient::authorizationToken(std::string_view token) const {
  if (useBearer_) return bearerToken(token);
  // Non-Bearer panels get the raw token, with one stored "Bearer " prefix stripped, so "Bearer
  // abc" becomes "abc".
  if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  return std::string(token);
}

std::string TessraClient::sessionToken() const {
  std::lock_guard lock(sessionMu_);
  return sessionCookies_;
}

void TessraClient::setSessionCookies(std::string_view cookies) {
  if (trimSpace(cookies).empty()) return;
  std::lock_guard lock(sessionMu_);
  sessionCookies_ = std::string(cookies);
}

// Only leading and trailing slashes are trimmed. For example, a panel path "/base/", prefix
// "/api/v1/" and path "/user/info" give "/base/api/v1/user/info". The panel URL's fragment is
// removed.
Result<std::string> TessraClient::endpoint(std::string_view path) const {
  auto url = http::Url::parse(panelURL_);
  if (!url || url->host().empty()) return fail("面板地址无效");
  std::string base = url->decodedPath();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view prefix = apiPrefix_;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rest = prefix.empty() ? std::string(path) : std::string(prefix) + "/" + std::string(path);
  if (!url->setDecodedPath(base + "/" + rest)) return fail("面板地址无效");
  url->clearFragment();
  return url->str();
}

Result<Json> TessraClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                  std::string_view token, const Json* body) {
  auto url = endpoint(path);
  if (!url) return fail(url.error());

  http::Request req{.method = std::string(method), .url = std::move(*url), .maxBody = kPanelAnswerLimit};
  if (body) req.body = dumpCompact(*body);  // invalid UTF-8 is replaced, so encoding cannot fail
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", userAgent_);
  if (body) req.headers.emplace_back("Content-Type", "application/json");

  std::string cookies;
  if (isSSPanel()) {
    // The session string held by the client wins over the credential passed in.
    cookies = firstNonEmpty({sessionToken(), token});
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
  } else if (!token.empty()) {
    req.headers.emplace_back("Authorization", authorizationToken(token));
  }

  http::FailurePhase phase;
  auto res = client_.send(ctx, req, &phase);
  // The body may hold a password (sign-in): do not leave it in freed memory.
  if (req.body) OPENSSL_cleanse(req.body->data(), req.body->size());
  // The phase reported by send tells a failed body read apart from a failed connection or send.
  if (!res) return fail(phase == http::FailurePhase::Body ? "读取面板响应失败" : "连接面板失败", res.error());
  if (!res->ok()) return fail(fmt::format("面板返回 HTTP {}: {}", res->status, compactMessage(res->body)));

  if (isSSPanel()) {
    // Cookies are stored before the envelope is judged, so a session set by an answer that reports
    // failure is still kept.
    std::string merged = mergeSetCookies(cookies, res->headerValues("Set-Cookie"));
    if (!merged.empty()) setSessionCookies(merged);
  }
  auto answer = parsePanelAnswer(res->body);
  if (!answer) return fail(answer.error());
  return judgePanelEnvelope(std::move(*answer), isSSPanel());
}

}  // namespace sr
