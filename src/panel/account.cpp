/*
 * Handles panel sign-in and subscription lookup for two panel styles: a JSON API and SSPanel.
 * login and subscription dispatch on isSSPanel. The SSPanel path sends a form login and keeps the
 * returned cookies, reads user info, and derives the plan name and link URL through fallbacks.
 * Expiry strings are parsed into local-time Unix seconds, and the expiry and traffic helpers flag
 * the result. Password buffers are cleansed once they have been sent.
 */
#include "panel/account.h"

#include <openssl/crypto.h>

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace sr {
namespace {

// Wipes a buffer that held the password once it has been sent.
struct Wipe {
  // May be null. The destructor cleanses on every exit from the scope, early returns included.
  std::string* s;
  ~Wipe() {
    if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
  }
};

// Reads exactly n ASCII digits starting at `at`, with no sign. For example, "0042" gives 42. out
// may be partly written when this returns false.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Leap year rule: divisible by 4 but not by 100, or divisible by 400. Callers must check month is
// 1..12 first.
int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Parses "YYYY-MM-DD" followed by `sep` and "hh:mm:ss" (when sep is not 0)
// in the local time zone. A fraction of a second after the seconds is
// accepted and dropped.
std::optional<int64_t> parseLocal(std::string_view s, char sep) {
  // The time parts stay 0 (midnight) when only a date is parsed.
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  size_t end = 10;
  if (sep) {
    if (s.size() < 19 || s[10] != sep || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se)) {
      return std::nullopt;
    }
    end = 19;
    // A dot must be followed by at least one digit, so "…:05." is rejected.
    if (end < s.size() && s[end] == '.') {
      size_t i = end + 1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == end + 1) return std::nullopt;
      end = i;
    }
  }
  // Any trailing text rejects the whole string.
  if (end != s.size()) return std::nullopt;
  // Second 60 is rejected, and so is a day past the month's length.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 on failure, but -1 is also a real time one second before the epoch. That
  // value is therefore accepted only on the one local date where it can occur.
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

// Both inputs are trimmed and leading "?" or "&" are stripped from the suffix. The join uses "&"
// when the URL already has a query: "a/b?x=1" with "?y=2" gives "a/b?x=1&y=2". An empty suffix
// returns the trimmed URL.
std::string appendQuerySuffix(std::string_view url, std::string_view suffix) {
  std::string_view u = trimSpace(url);
  std::string_view s = trimSpace(suffix);
  while (!s.empty() && (s.front() == '?' || s.front() == '&')) s.remove_prefix(1);
  s = trimSpace(s);
  if (u.empty() || s.empty()) return std::string(u);
  return std::string(u) + (u.find('?') != std::string_view::npos ? "&" : "?") + std::string(s);
}

// Produces "<base>/link/<token>" plus the suffix. An empty base or token gives "".
std::string buildSSPanelLinkURL(std::string_view panelURL, std::string_view token, std::string_view suffix) {
  std::string_view base = trimSpace(panelURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view t = trimSpace(token);
  if (base.empty() || t.empty()) return "";
  return appendQuerySuffix(std::string(base) + "/link/" + std::string(t), suffix);
}

// The first usable value in argument order wins. Strings that are blank or start with "0000" are
// skipped. Otherwise a date-time with " " or "T" is tried, then a bare date (separator 0). An
// unparsable string is skipped. Positive numbers are returned as they are. The result is 0 when
// nothing qualifies.
int64_t sspanelExpiredAt(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (!v) continue;
    if (v->is_string()) {
      std::string_view s = trimSpace(v->get_ref<const std::string&>());
      if (s.empty() || s.starts_with("0000")) continue;
      for (char sep : {' ', 'T', '\0'}) {
        if (auto t = parseLocal(s, sep)) return *t;
      }
      continue;
    }
    if (auto n = numberValue(*v); n && *n > 0) return *n;
  }
  return 0;
}

// A value below 1 means no expiry.
bool subscriptionExpiredAt(int64_t t) { return t >= 1 && static_cast<int64_t>(std::time(nullptr)) >= t; }

// An allowance below 1 means unlimited traffic.
bool trafficExhausted(int64_t allowance, int64_t uploaded, int64_t downloaded) {
  return allowance >= 1 && uploaded + downloaded >= allowance;
}

Result<LoginResult> TessraClient::login(const Context& ctx, std::string_view email, std::string_view password) {
  std::string mail(trimSpace(email));
  // The email is trimmed but the password is used exactly as given.
  if (mail.empty() || password.empty()) return fail("请输入邮箱和密码");
  if (isSSPanel()) return loginSSPanel(ctx, mail, password);

  Json body = {{"email", mail}, {"password", std::string(password)}};
  auto answer = doJSON(ctx, "POST", "/passport/auth/login", "", &body);
  // The copy of the password inside the request body is cleansed after the request, whatever its
  // outcome.
  std::string& pw = body["password"].get_ref<std::string&>();
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!answer) return fail(answer.error());

  Json data = objectValue(get(*answer, "data"));
  // The token is taken from, in order: data.auth_data, data.token, then the same two keys at the
  // top level.
  std::string token = firstNonEmpty({stringValue(get(data, "auth_data")), stringValue(get(data, "token")),
                                     stringValue(get(*answer, "auth_data")), stringValue(get(*answer, "token"))});
  if (token.empty()) return fail("登录成功但面板没有返回认证令牌");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  return LoginResult{token, mail};
}

Result<LoginResult> TessraClient::loginSSPanel(const Context& ctx, std::string_view email, std::string_view password) {
  auto url = endpoint("/auth/login");
  if (!url) return fail(url.error());
  http::Request req{.method = "POST", .url = std::move(*url), .maxBody = kPanelAnswerLimit};
  // Wipe cleanses this form body, which holds the escaped password, when the function returns.
  req.body = "email=" + http::formEscape(email) + "&passwd=" + http::formEscape(password) + "&remember_me=7d";
  Wipe wipe{&*req.body};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"User-Agent", userAgent()}};

  http::FailurePhase phase;
  auto res = httpClient().send(ctx, req, &phase);
  if (!res) return fail(phase == http::FailurePhase::Body ? "读取面板响应失败" : "连接面板失败", res.error());
  if (!res->ok()) return fail(fmt::format("面板返回 HTTP {}: {}", res->status, compactMessage(res->body)));
  auto answer = parsePanelAnswer(res->body);
  if (!answer) return fail(answer.error());
  // A missing "ret" is accepted; any other value than 1 fails with the panel's msg or a default.
  if (auto ret = numberValue(get(*answer, "ret")); ret && *ret != 1) {
    return fail(firstNonEmpty({stringValue(get(*answer, "msg")), "登录失败"}));
  }
  // The merged Set-Cookie values act as the session and are also returned as the credential.
  std::string cookies = mergeSetCookies("", res->headerValues("Set-Cookie"));
  if (cookies.empty()) return fail("登录成功但面板没有返回会话 Cookie");
  setSessionCookies(cookies);
  return LoginResult{cookies, std::string(email)};
}

Result<SubscriptionInfo> TessraClient::subscription(const Context& ctx, std::string_view credential) {
  if (isSSPanel()) return subscriptionSSPanel(ctx, credential);
  auto answer = doJSON(ctx, "GET", "/user/getSubscribe", credential);
  if (!answer) return fail(answer.error());
  const Json& top = *answer;
  Json data = objectValue(get(top, "data"));
  Json plan = objectValue(get(data, "plan"));
  SubscriptionInfo info;
  info.SubscribeURL = firstNonEmpty({stringValue(get(data, "subscribe_url")), stringValue(get(top, "subscribe_url"))});
  info.PlanName = firstNonEmpty({stringValue(get(plan, "name")), stringValue(get(data, "plan_name"))});
  // Each number is looked up in data first, then at the top level.
  auto pick = [&](std::string_view key) { return firstInt64({&get(data, key), &get(top, key)}); };
  info.ExpiredAt = pick("expired_at");
  info.TransferEnable = pick("transfer_enable");
  info.Uploaded = pick("u");
  info.Downloaded = pick("d");
  if (info.SubscribeURL.empty()) return fail("面板没有返回订阅地址");
  info.SubscriptionExpired = subscriptionExpiredAt(info.ExpiredAt);
  info.TrafficExhausted = trafficExhausted(info.TransferEnable, info.Uploaded, info.Downloaded);
  return info;
}

Result<SubscriptionInfo> TessraClient::subscriptionSSPanel(const Context& ctx, std::string_view credential) {
  auto answer = doJSON(ctx, "GET", "/getuserinfo", credential);
  if (!answer) return fail(answer.error());
  Json info = objectValue(get(*answer, "info"));
  Json user = objectValue(get(info, "user"));
  // Some answers have no nested user object, so info itself is read as the user.
  if (user.empty()) user = info;

  int64_t cls = firstInt64({&get(user, "class")});
  SubscriptionInfo out;
  out.PlanName = firstNonEmpty({stringValue(get(user, "class_name")), stringValue(get(user, "plan_name")),
                                stringValue(get(info, "class_name")), stringValue(get(info, "plan_name"))});
  out.ExpiredAt = sspanelExpiredAt({&get(user, "expire_in"), &get(user, "class_expire")});
  out.TransferEnable = firstInt64({&get(user, "transfer_enable")});
  out.Uploaded = firstInt64({&get(user, "u")});
  out.Downloaded = firstInt64({&get(user, "d")});
  // Falls back to the shop whose settings carry the same class, then to "等级 N" or the free-user
  // label.
  if (out.PlanName.empty()) {
    auto names = fetchSSPanelShopNames(ctx, credential);
    if (auto it = names.find(cls); it != names.end() && !it->second.empty()) out.PlanName = it->second;
  }
  if (out.PlanName.empty()) out.PlanName = cls > 0 ? fmt::format("等级 {}", cls) : "免费用户";

  // Builds the link from ssrSubToken when present, else uses subInfo.subscribe_url with the same
  // suffix.
  out.SubscribeURL = buildSSPanelLinkURL(panelURL(), trimSpace(stringValue(get(info, "ssrSubToken"))),
                                         subscriptionQuerySuffix());
  if (out.SubscribeURL.empty()) {
    Json sub = objectValue(get(info, "subInfo"));
    std::string u(trimSpace(stringValue(get(sub, "subscribe_url"))));
    if (!u.empty()) out.SubscribeURL = appendQuerySuffix(u, subscriptionQuerySuffix());
  }
  if (out.SubscribeURL.empty()) return fail("面板没有返回订阅地址");
  // Each date is checked on its own, so passing either one marks the subscription expired, even
  // though ExpiredAt prefers expire_in.
  out.SubscriptionExpired = subscriptionExpiredAt(sspanelExpiredAt({&get(user, "class_expire")})) ||
                            subscriptionExpiredAt(sspanelExpiredAt({&get(user, "expire_in")}));
  out.TrafficExhausted = trafficExhausted(out.TransferEnable, out.Uploaded, out.Downloaded);
  return out;
}

std::map<int64_t, std::string> TessraClient::fetchSSPanelShopNames(const Context& ctx, std::string_view credential) {
  std::map<int64_t, std::string> names;
  auto answer = doJSON(ctx, "GET", "/getusershops", credential);
  // Errors yield an empty map, and the plan name then uses the later fallbacks.
  if (!answer) return names;
  Json arr = objectValue(get(*answer, "arr"));
  const Json& shops = get(arr, "shops");
  if (!shops.is_array()) return names;
  for (const Json& shop : shops) {
    Json s = objectValue(shop);
    std::string name = stringValue(get(s, "name"));
    std::string content = stringValue(get(s, "content"));
    if (name.empty() || content.empty()) continue;
    auto settings = parseJson(content);
    if (!settings || !settings->is_object()) continue;
    int64_t c = firstInt64({&get(*settings, "class")});
    // Only positive classes are kept, and the first shop listed for a class wins.
    if (c > 0 && !names.contains(c)) names.emplace(c, name);
  }
  return names;
}

}  // namespace sr
