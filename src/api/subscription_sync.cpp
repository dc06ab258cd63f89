/*
 * Synchronises an account's subscription on a detached task: it fetches the subscription info from
 * the panel, stores its figures, builds candidate download URLs, downloads one, installs it as the
 * runtime profile and may start the runtime. State changes go through changeOwnState, keyed on a
 * SyncIdentity of email and auth token, so a sign-out or another sign-in meanwhile stops the task
 * with the cancellation error and its later writes do not land. startSubscriptionSync sets
 * SubscriptionSyncing before making the thread, so a second start while a sync is flagged returns
 * false. runSubscriptionSync retries retryable failures up to timings.attempts under one overall
 * deadline.
 */
#include "api/subscription_sync.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "api/runtime_control.h"
#include "api/session.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "panel/discovery.h"

namespace sr {

namespace {

// ---- URL pieces (curl's URL API) ---------------------------------------------

// One parsed absolute URL; parts are read and written in their escaped form.
class RawUrl {
 public:
  // curl_url() can fail to allocate and leave h_ null; the text is copied because curl needs a
  // NUL-terminated string.
  static std::optional<RawUrl> parse(std::string_view text) {
    RawUrl u;
    if (!u.h_) return std::nullopt;
    std::string copy(text);
    if (curl_url_set(u.h_.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return u;
  }
  [[nodiscard]] std::string get(CURLUPart part) const {
    char* out = nullptr;
    // A missing part and a failed read both give an empty string, so callers cannot tell an absent
    // part from an empty one.
    if (curl_url_get(h_.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
  bool set(CURLUPart part, const std::string& value) {
    // An empty value passes nullptr, which makes curl clear the part; this is how fragments and
    // empty queries are removed below.
    return curl_url_set(h_.get(), part, value.empty() ? nullptr : value.c_str(), 0) == CURLUE_OK;
  }
  [[nodiscard]] std::string str() const { return get(CURLUPART_URL); }

 private:
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  // Private, so parse is the only way to get a RawUrl.
  RawUrl() : h_(curl_url()) {}
  std::unique_ptr<CURLU, Free> h_;
};

// Percent-decoding of one query component ("+" is a blank).
std::string unescapeQuery(std::string_view text) {
  // "+" becomes a blank before percent-decoding, so a literal plus must arrive as %2B; e.g.
  // "a+b%21" gives "a b!".
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  int length = 0;
  char* out = curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length);
  if (out == nullptr) return "";
  std::string s(out, static_cast<size_t>(length));
  curl_free(out);
  return s;
}

// Unlike query decoding, "+" stays a plus here.
std::string unescapePath(std::string_view text) {
  int length = 0;
  std::string copy(text);
  char* out = curl_easy_unescape(nullptr, copy.data(), static_cast<int>(copy.size()), &length);
  if (out == nullptr) return "";
  std::string s(out, static_cast<size_t>(length));
  curl_free(out);
  return s;
}

// A relative reference is usable when it has no blanks or control bytes and
// every "%" starts a valid escape.
bool validReference(std::string_view ref) {
  for (size_t i = 0; i < ref.size(); ++i) {
    auto c = static_cast<unsigned char>(ref[i]);
    // c <= 0x20 covers the blank and every control byte below it; e.g. "a%2Fb" passes while "a%2"
    // and "a%zz" fail.
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= ref.size() || !std::isxdigit(static_cast<unsigned char>(ref[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
        return false;
      }
    }
  }
  return true;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The endpoint of an element: "v2"/"v1" by preference, else one that matches
// the preference, else any non-empty object.
Json chooseEndpoint(const Json& element, bool preferEncrypt) {
  Json endpoints = objectValue(get(element, "endpoints"));
  // "v2" is the entry taken for an encrypted preference, "v1" for a plain one.
  const Json& named = get(endpoints, preferEncrypt ? "v2" : "v1");
  if (named.is_object() && !named.empty()) return named;
  for (const auto& [name, value] : endpoints.items()) {
    const Json& encrypt = get(value, "isEncrypt");
    // A missing or non-boolean isEncrypt counts as false, so such entries match a plain
    // preference.
    bool isEncrypt = encrypt.is_boolean() && encrypt.get<bool>();
    if (value.is_object() && !value.empty() && isEncrypt == preferEncrypt) return value;
  }
  // The last pass ignores the encryption flag; with no usable entry the empty object makes the
  // caller return the bare base URL.
  for (const auto& [name, value] : endpoints.items()) {
    if (value.is_object() && !value.empty()) return value;
  }
  return Json::object();
}

// ---- state changes of a task -------------------------------------------------

// Applies `change` only while the stored account is the task's. Gives whether
// it landed, or the write's error.
Result<bool> changeOwnState(AppState& app, const SyncIdentity& id, const std::function<void(State&)>& change) {
  bool landed = false;
  auto saved = app.updateState([&](State& s) {
    // The match is tested inside the update, so the check and the change form one state update.
    if (!id.matches(s)) return;
    landed = true;
    change(s);
  });
  if (!saved) return fail(saved.error());
  return landed;
}

// The session refresh: a renewed SSPanel cookie string replaces the stored one
// and stays the task's own.
void refreshSession(State& s, SyncIdentity& id, const std::string& fresh) {
  // An empty or unchanged token is ignored; updating `id` too keeps later changeOwnState calls
  // matching the account after its token changes.
  if (fresh.empty() || fresh == s.AuthToken) return;
  s.AuthToken = fresh;
  id.AuthToken = fresh;
}

Error cancelled() { return Error("订阅同步已取消"); }

// A snapshot check only; writes still go through changeOwnState, since the state can change right
// after.
bool belongs(AppState& app, const SyncIdentity& id) { return id.matches(app.stateSnapshot()); }

// Stores a failed step's error (LastError, SubscriptionSyncing false) and fails with it.
std::unexpected<Error> recordFailure(AppState& app, const SyncIdentity& id, const Error& error) {
  (void)changeOwnState(app, id, [&](State& s) {
    s.LastError = error.message();
    s.SubscriptionSyncing = false;
  });
  // The original error is returned whether or not the record landed, so the retry decision sees
  // it.
  return fail(error);
}

}  // namespace

// ---- candidates --------------------------------------------------------------

std::string subscriptionToken(std::string_view subscribeURL) {
  auto url = RawUrl::parse(trimSpace(subscribeURL));
  if (!url) return "";
  const std::string query = url->get(CURLUPART_QUERY);
  for (auto pair : splitString(query, "&")) {
    size_t eq = pair.find('=');
    if (unescapeQuery(pair.substr(0, eq)) != "token") continue;
    std::string value = eq == std::string_view::npos ? "" : unescapeQuery(pair.substr(eq + 1));
    std::string token(trimSpace(value));
    if (!token.empty()) return token;
    break;  // only the first value counts
  }
  // Reached when there is no token parameter or its first value is blank; the path is decoded
  // before splitting, so an escaped slash also separates segments.
  std::string path = unescapePath(url->get(CURLUPART_PATH));
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto segments = splitString(p, "/");
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "link" || segments[i] == "s") return std::string(trimSpace(segments[i + 1]));
  }
  return segments.empty() ? "" : std::string(trimSpace(segments.back()));
}

std::string replaceSubscriptionDomain(std::string_view subscribeURL, std::string_view lineURL) {
  auto sub = RawUrl::parse(trimSpace(subscribeURL));
  auto line = RawUrl::parse(trimSpace(lineURL));
  if (!sub || !line || sub->get(CURLUPART_HOST).empty() || line->get(CURLUPART_HOST).empty()) return "";
  if (!line->set(CURLUPART_SCHEME, sub->get(CURLUPART_SCHEME)) || !line->set(CURLUPART_PATH, sub->get(CURLUPART_PATH)) ||
      !line->set(CURLUPART_QUERY, sub->get(CURLUPART_QUERY)) || !line->set(CURLUPART_FRAGMENT, "")) {
    return "";
  }
  return line->str();
}

// An element is a bare URL (string, number or boolean) or an object with "url" and optional
// "endpoints"; the result is the base alone when the chosen endpoint has no path, else the base
// with that path appended.
std::string buildSubscriptionCandidate(const Json& element, std::string_view subscribeURL, const Config& cfg) {
  std::string base;
  if (element.is_object()) {
    const Json& url = get(element, "url");
    if (url.is_string() || url.is_number() || url.is_boolean()) base = trimSpace(stringValue(url));
  } else if (element.is_string() || element.is_number() || element.is_boolean()) {
    base = trimSpace(stringValue(element));
  }
  if (base.empty()) return "";

  Json endpoint = element.is_object() ? chooseEndpoint(element, cfg.PreferEncrypt) : Json::object();
  std::string path(trimSpace(stringValue(get(endpoint, "path"))));
  if (path.empty()) return base;

  const std::string token = subscriptionToken(subscribeURL);
  const std::string escaped = http::escapeComponent(token);
  // Each {token} placeholder gets the percent-escaped token; an empty token leaves the
  // placeholders empty.
  path = replaceAll(std::move(path), "{token}", escaped);
  const Json& needsToken = get(endpoint, "requiresToken");
  // The token is appended as a query parameter only when the endpoint requires it and the path
  // does not already contain it; e.g. path /sub with token ab becomes /sub?token=ab.
  if (needsToken.is_boolean() && needsToken.get<bool>() && !token.empty() && path.find(escaped) == std::string::npos) {
    path += path.find('?') == std::string::npos ? "?" : "&";
    path += "token=" + http::formEscape(token);
  }
  if (!path.starts_with('/')) path.insert(0, "/");
  // A leading /api/v1 is replaced by the normalized configured prefix with its trailing slashes
  // removed; if that prefix is "/p", then /api/v1/sub becomes /p/sub.
  if (path.starts_with("/api/v1")) {
    std::string prefix = normalizeAPIPrefix(cfg.APIPrefix);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    path.replace(0, 7, prefix);
  }

  auto url = RawUrl::parse(base);
  // The built path must pass validReference before it is split into path and query; its fragment
  // is dropped.
  if (!url || url->get(CURLUPART_HOST).empty() || !validReference(path)) return "";
  std::string_view ref = path;
  ref = ref.substr(0, ref.find('#'));
  size_t q = ref.find('?');
  std::string query(q == std::string_view::npos ? "" : ref.substr(q + 1));
  std::string_view refPath = ref.substr(0, q);
  while (!refPath.empty() && refPath.front() == '/') refPath.remove_prefix(1);
  std::string basePath = url->get(CURLUPART_PATH);
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  if (!url->set(CURLUPART_PATH, basePath + "/" + std::string(refPath)) || !url->set(CURLUPART_QUERY, query) ||
      !url->set(CURLUPART_FRAGMENT, "")) {
    return "";
  }
  return url->str();
}

// The order is the subscription URL itself, then candidates from the remote config documents in
// source order, and, only when no document gave any, the subscription URL moved onto each stored
// panel line; blanks and duplicates are dropped, keeping the first occurrence.
std::vector<std::string> subscriptionCandidates(const Context& ctx, std::string_view subscribeURL, const Config& cfg,
                                                const State& state) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view candidate) {
    std::string c(trimSpace(candidate));
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(subscribeURL);
  bool documentsGaveAny = false;
  for (const auto& source : remoteConfigSources(cfg)) {
    auto doc = fetchRemoteConfigDocument(ctx, source.URL, source.EncryptionKey);
    // A source that fails to fetch or lacks a subscription.urls array is skipped without an error.
    if (!doc) continue;
    const Json& section = get(*doc, "subscription");
    if (!section.is_object()) continue;
    const Json& urls = get(section, "urls");
    if (!urls.is_array()) continue;
    for (const auto& element : urls) {
      std::string c = buildSubscriptionCandidate(element, subscribeURL, cfg);
      if (trimSpace(c).empty()) continue;
      // Counts even when the candidate duplicates an earlier one, so a document that repeats the
      // subscription URL still suppresses the panel-line fallback.
      documentsGaveAny = true;
      add(c);
    }
  }
  if (!documentsGaveAny) {
    for (const auto& line : state.PanelCandidates) add(replaceSubscriptionDomain(subscribeURL, line.URL));
  }
  return out;
}

bool isRetryableSubscriptionError(const Error& error) {
  // Matching is by substring of the lower-cased message: panel, subscription download and read
  // failures, timeouts, connection reset or refused, EOF and "http 5", as in a 5xx status.
  const std::string text = toLower(error.message());
  for (const char* needle : {"连接面板失败", "连接订阅服务器失败", "下载订阅失败", "读取订阅失败", "读取面板响应失败", "超时",
                             "timeout", "deadline exceeded", "connection reset", "connection refused", "eof",
                             "http 5"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---- the task ----------------------------------------------------------------

void finishSubscriptionSync(AppState& app, const SyncIdentity& identity, const std::optional<Error>& error) {
  (void)changeOwnState(app, identity, [&](State& s) {
    s.SubscriptionSyncing = false;
    // An error recorded earlier takes precedence; the given error only fills an empty LastError.
    if (error && s.LastError.empty()) s.LastError = error->message();
  });
}

Result<void> syncSubscription(ApiServer& api, const Context& ctx, TessraClient& client, SyncIdentity& identity) {
  AppState& app = api.app();
  // Ownership is checked again after each slow step (panel request, download), so a task whose
  // account is gone stops with the cancellation error and records nothing.
  if (!belongs(app, identity)) return fail(cancelled());

  auto info = client.subscription(ctx, identity.AuthToken);
  if (!info) return recordFailure(app, identity, info.error());
  if (!belongs(app, identity)) return fail(cancelled());

  // An expired or exhausted subscription stores the new figures, marks the profile not ready and
  // ends the sync with its own error, whose message matches none of the retryable phrases, so no
  // retry follows.
  if (info->SubscriptionExpired || info->TrafficExhausted) {
    Error ended(info->SubscriptionExpired ? "订阅已到期，请续费后重新获取订阅" : "流量已用完，请购买流量包后重新获取订阅");
    // Read after the panel request, so a cookie the panel renewed is kept.
    const std::string fresh = client.sessionToken();
    (void)changeOwnState(app, identity, [&](State& s) {
      s.PlanName = info->PlanName;
      s.ExpiredAt = info->ExpiredAt;
      s.TransferEnable = info->TransferEnable;
      s.Uploaded = info->Uploaded;
      s.Downloaded = info->Downloaded;
      s.SubscriptionExpired = info->SubscriptionExpired;
      s.TrafficExhausted = info->TrafficExhausted;
      s.ProfileReady = false;
      s.SubscriptionSyncing = false;
      s.LastError = ended.message();
      refreshSession(s, identity, fresh);
    });
    return fail(ended);
  }

  // ProfileReady goes false and SubscriptionSyncing true before the download, so until
  // installation the state shows a sync in progress with no usable profile.
  auto figures = changeOwnState(app, identity, [&](State& s) {
    s.SubscribeURL = info->SubscribeURL;
    s.PlanName = info->PlanName;
    s.ExpiredAt = info->ExpiredAt;
    s.TransferEnable = info->TransferEnable;
    s.Uploaded = info->Uploaded;
    s.Downloaded = info->Downloaded;
    s.SubscriptionExpired = false;
    s.TrafficExhausted = false;
    s.ProfileReady = false;
    s.SubscriptionSyncing = true;
    s.LastError.clear();
  });
  if (!figures) return fail(figures.error());
  // False means the account changed between the checks and this write.
  if (!*figures) return fail(cancelled());

  // A fresh snapshot, so the panel lines stored by now feed the fallback candidates.
  auto [cfg, state] = app.snapshot();
  auto candidates = subscriptionCandidates(ctx, info->SubscribeURL, cfg, state);
  auto downloaded = client.downloadSubscriptionCandidates(ctx, candidates);
  if (!downloaded) return recordFailure(app, identity, downloaded.error());
  if (!belongs(app, identity)) return fail(cancelled());

  // The preferences are read after the download, so changes made meanwhile are installed with the
  // profile.
  State current = app.stateSnapshot();
  auto installed = api.runtime().installProfile(downloaded->Content, current.RuntimePreferences);
  // The subscription is on disk now; its memory goes back to the system
  // before the core starts.
  std::string().swap(downloaded->Content);
  ::malloc_trim(0);
  // Checked only after the download's memory is released, so a failed install frees it too.
  if (!installed) return recordFailure(app, identity, installed.error());

  const WallTime now = WallTime::now();
  const std::string fresh = client.sessionToken();
  auto ready = changeOwnState(app, identity, [&](State& s) {
    s.SubscribeURL = info->SubscribeURL;
    s.ProfilePath = app.layout().runtimeProfile;
    s.ProfileReady = true;
    s.SubscriptionSyncing = false;
    s.LastRefreshAt = now;
    s.LastError.clear();
    refreshSession(s, identity, fresh);
  });
  if (!ready) return fail(ready.error());
  if (!*ready) return fail(cancelled());

  // With AutoApplyProfile off the task ends after installation; AutoStartRuntime chooses the full
  // connect, otherwise only the controller starts.
  const Config& config = app.config();
  if (!config.AutoApplyProfile) return {};
  // Nothing is started for an account that is gone.
  if (!belongs(app, identity)) return fail(cancelled());
  Result<void> started;
  if (config.AutoStartRuntime) {
    // A copy taken after any session refresh above, so the guard matches the current token.
    SyncIdentity owner = identity;
    auto applied = applyRuntime(api, true, [owner](const State& s) { return owner.matches(s); });
    if (!applied) started = fail(applied.error());
  } else {
    started = api.runtime().startController();
  }
  if (!started) return recordFailure(app, identity, started.error());
  return {};
}

void runSubscriptionSync(ApiServer& api, const std::shared_ptr<TessraClient>& client, SyncIdentity identity,
                         const SyncTimings& timings) {
  AppState& app = api.app();
  // One deadline covers every attempt and every pause between them.
  const Context ctx = Context::background().withTimeout(timings.deadline);
  for (int n = 1; n <= timings.attempts; ++n) {
    if (!belongs(app, identity)) break;
    if (n > 1) {
      (void)changeOwnState(app, identity, [](State& s) {
        s.SubscriptionSyncing = true;
        s.LastError.clear();
      });
      // A deadline that ends the pause stops the task with a timeout error instead of another
      // attempt.
      if (!ctx.sleepFor(timings.pause)) {
        finishSubscriptionSync(app, identity, Error("订阅同步超时，请点击刷新订阅重试"));
        return;
      }
    }
    auto attempt = syncSubscription(api, ctx, *client, identity);
    // A successful attempt has already cleared SubscriptionSyncing in its own final write.
    if (attempt) return;
    // Only a retryable error with attempts left goes round again; the others are logged and end
    // the task here.
    if (!isRetryableSubscriptionError(attempt.error()) || n == timings.attempts) {
      logf("订阅同步失败（第 {}/{} 次）: {}", n, timings.attempts, attempt.error().message());
      return;
    }
    logf("订阅同步失败（第 {}/{} 次），准备重试: {}", n, timings.attempts, attempt.error().message());
  }
  // Reached only when the account stopped matching before an attempt, or when attempts is below 1;
  // finishSubscriptionSync writes only for a matching account.
  finishSubscriptionSync(app, identity, std::nullopt);
}

bool startSubscriptionSync(ApiServer& api, std::shared_ptr<TessraClient> client, const State& copy,
                           const SyncTimings& timings) {
  SyncIdentity identity{copy.Email, copy.AuthToken};
  bool started = false;
  // The in-memory change stays even when the write fails, so the task starts then too.
  (void)api.app().updateState([&](State& s) {
    // A sync already flagged, or another account now stored, leaves `started` false, and no thread
    // is made.
    if (s.SubscriptionSyncing || !identity.matches(s)) return;
    s.SubscriptionSyncing = true;
    started = true;
  });
  if (!started) return false;
  // The thread holds a shared pointer to the server, keeping it alive until the task ends.
  std::thread([self = api.shared_from_this(), client = std::move(client), identity, timings] {
    runSubscriptionSync(*self, client, identity, timings);
  }).detach();
  return true;
}

ApiResult refreshSubscription(ApiServer& api) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  (void)startSubscriptionSync(api, session->client, session->state);
  return OrderedJson{{"syncing", true}};
}

}  // namespace sr
