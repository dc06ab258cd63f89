/*
 * Serves the runtime control endpoints: connecting and disconnecting the proxy core, its mode and
 * preferences, and its log, rules, traffic and nodes. Handlers call the runtime under a bounded
 * context from `limit` and record results through updateState. applyRuntime passes an optional
 * StateGuard to its writes, so a connect made for an account that went away meanwhile writes
 * nothing further and leaves no core running. Preference changes are saved first and then applied
 * on a detached thread, which drops its result when a newer change has replaced them. Handlers
 * that call sessionClient fail with its error before decoding anything.
 */
#include "api/runtime_control.h"

#include <mutex>
#include <thread>

#include "api/session.h"
#include "base/log.h"
#include "base/text.h"
#include "core/json_decode.h"

namespace sr {

// Each decoder rejects a body that is not a JSON object and returns the FieldDecoder's collected
// result.
Result<void> decodeInto(const Json& j, ModeRequest& into) {
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("mode", into.Mode);
  return d.result();
}

Result<void> decodeInto(const Json& j, NodeTestRequest& into) {
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("name", into.Name).field("url", into.URL).field("timeout", into.Timeout);
  return d.result();
}

Result<void> decodeInto(const Json& j, NodeSelectRequest& into) {
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("group", into.Group).field("name", into.Name);
  return d.result();
}

namespace {

// A counter of the traffic answer; anything but a number counts as 0.
int64_t counter(const OrderedJson& traffic, const char* key) {
  // A missing key or a non-number gives 0, unsigned values are clamped to INT64_MAX, and doubles
  // are truncated, so 2.7 gives 2.
  auto it = traffic.find(key);
  if (it == traffic.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return static_cast<int64_t>(it->get<double>());
}

// updateState with an optional guard: the change lands only while the guard holds.
Result<void> guardedUpdate(AppState& app, const StateGuard& guard, const std::function<void(State&)>& change) {
  return app.updateState([&](State& s) {
    // An empty guard always lets the change through. When the guard fails, the change is skipped,
    // and the call still returns the update's own result.
    if (!guard || guard(s)) change(s);
  });
}

Context limit(std::chrono::milliseconds d) { return Context::background().withTimeout(d); }

}  // namespace

// Never negative: with baseline 500 and total 1200 it gives 700, and with baseline 1200 and total
// 500 it gives 0.
int64_t trafficDelta(int64_t total, int64_t baseline) { return baseline < total ? total - baseline : 0; }

Result<void> applyRuntimePreferences(ApiServer& api, const RuntimePreferences& preferences) {
  // The lock keeps applies from the connect path and from the background thread from running at
  // the same time.
  std::lock_guard lock(api.preferenceApplyLock);
  return api.runtime().applyPreferences(preferences);
}

void syncRuntimePreferences(ApiServer& api) { api.runtime().storePreferences(api.app().stateSnapshot().RuntimePreferences); }

ApiResult applyRuntime(ApiServer& api, bool connect, const StateGuard& guard) {
  AppState& app = api.app();
  State st = app.stateSnapshot();
  if (!st.ProfileReady) return fail("请先刷新当前账户的订阅配置");
  // Pending preferences are applied before anything starts. On failure the restart flag stays set
  // and the error is recorded, so a later connect tries again.
  if (st.NeedsRestart) {
    if (auto applied = applyRuntimePreferences(api, st.RuntimePreferences); !applied) {
      (void)guardedUpdate(app, guard, [&](State& s) {
        s.NeedsRestart = true;
        s.LastError = applied.error().message();
      });
      return fail("应用待处理的软路由设置失败", applied.error());
    }
  }
  // The session is reset before the start: runtime inactive, baselines at zero, traffic not ready.
  // A failure further down therefore leaves no stale counters.
  auto begun = guardedUpdate(app, guard, [&](State& s) {
    s.ProfilePath = app.layout().runtimeProfile;
    s.ProfileReady = true;
    s.RuntimeActive = false;
    s.SessionUploadBaseline = 0;
    s.SessionDownloadBaseline = 0;
    s.SessionTrafficReady = false;
    s.NeedsRestart = false;
    s.LastError.clear();
  });
  if (!begun) return fail(begun.error());
  syncRuntimePreferences(api);

  MihomoRuntime& runtime = api.runtime();
  // Without connect only the controller starts, and RuntimeActive stays false.
  if (!connect) {
    if (auto started = runtime.startController(); !started) {
      (void)guardedUpdate(app, guard, [&](State& s) { s.LastError = started.error().message(); });
      return fail(started.error());
    }
    return OrderedJson{{"applied", true}, {"started", false}, {"controller_ready", true}};
  }

  // A failed start sets NeedsRestart, so the next connect applies the preferences again first.
  if (auto started = runtime.start(); !started) {
    (void)guardedUpdate(app, guard, [&](State& s) {
      s.RuntimeActive = false;
      s.NeedsRestart = true;
      s.LastError = started.error().message();
    });
    return fail(started.error());
  }
  // The current totals become the session baseline. If they cannot be read, the baseline is 0 and
  // SessionTrafficReady is false, so traffic() takes its next reading as the baseline.
  auto totals = runtime.traffic(limit(kConnectTrafficLimit));
  int64_t up = totals ? counter(*totals, "upload_total") : 0;
  int64_t down = totals ? counter(*totals, "download_total") : 0;
  bool landed = false;
  // The guard is checked inline here, rather than through guardedUpdate, to learn whether the
  // change landed.
  auto saved = app.updateState([&](State& s) {
    if (guard && !guard(s)) return;
    landed = true;
    s.RuntimeActive = true;
    s.SessionUploadBaseline = up;
    s.SessionDownloadBaseline = down;
    s.SessionTrafficReady = totals.has_value();
    s.NeedsRestart = false;
    s.LastError.clear();
  });
  // A failed save stops the core again, so the state never shows it inactive while it runs.
  if (!saved) {
    (void)runtime.stop();
    return fail(saved.error());
  }
  if (!landed) {
    // The account this connect was made for is gone: nothing may stay running for it.
    (void)runtime.stop();
    return fail("订阅同步已取消");
  }
  return OrderedJson{{"applied", true}, {"started", true}};
}

ApiResult disconnectRuntime(ApiServer& api) {
  if (auto removed = api.runtime().disconnect(); !removed) return fail("断开透明代理失败", removed.error());
  // State is cleared only after the runtime disconnected; a failed disconnect leaves RuntimeActive
  // as it was.
  auto saved = api.app().updateState([](State& s) {
    s.RuntimeActive = false;
    s.SessionUploadBaseline = 0;
    s.SessionDownloadBaseline = 0;
    s.SessionTrafficReady = false;
    s.NeedsRestart = false;
  });
  if (!saved) return fail(saved.error());
  return OrderedJson{{"stopped", true}};
}

ApiResult restoreRuntime(ApiServer& api) { return disconnectRuntime(api); }

ApiResult setRuntimeMode(ApiServer& api, const HttpRequest& request) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  ModeRequest req;
  if (auto d = decodeJSON(request, req); !d) return fail(d.error());
  // The mode is trimmed and lower-cased, so " Global " becomes "global"; only rule, global and
  // direct are accepted.
  std::string mode = toLower(trimSpace(req.Mode));
  if (mode != "rule" && mode != "global" && mode != "direct") return fail("代理模式无效");
  // The runtime is switched first and the mode stored after; a failed save leaves the runtime on
  // the new mode.
  if (auto set = api.runtime().setMode(limit(kModeLimit), mode); !set) return fail(set.error());
  auto saved = api.app().updateState([&](State& s) { s.RuntimePreferences.Mode = mode; });
  if (!saved) return fail(saved.error());
  syncRuntimePreferences(api);
  return OrderedJson{{"mode", mode}};
}

ApiResult updateRuntimePreferences(ApiServer& api, const HttpRequest& request) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  const State& snap = session->state;
  // Decoding starts from the defaults. The mode is always taken from the stored state, since it
  // changes only through setRuntimeMode.
  RuntimePreferences prefs = defaultRuntimePreferences();
  if (auto d = decodeJSON(request, prefs); !d) return fail(d.error());
  prefs.Mode = snap.RuntimePreferences.Mode;
  prefs = normalizeRuntimePreferences(std::move(prefs));
  if (auto valid = validateRuntimePreferences(prefs); !valid) return fail(valid.error());
  // Preferences are applied only when a profile is ready; otherwise they are just stored, with
  // NeedsRestart false.
  const bool applying = snap.ProfileReady;
  auto saved = api.app().updateState([&](State& s) {
    s.RuntimePreferences = prefs;
    s.NeedsRestart = applying;
    s.LastError.clear();
  });
  if (!saved) return fail(saved.error());
  if (applying) {
    // shared_from_this keeps the server alive for the detached thread. The answer goes out before
    // the apply ends, which is why it reports applied as false.
    std::thread([self = api.shared_from_this(), prefs] { applyRuntimePreferencesAsync(*self, prefs); }).detach();
  }
  return OrderedJson{{"runtime_preferences", toJson(prefs)},
                     {"applied", false},
                     {"applying", applying},
                     {"needs_restart", applying}};
}

void applyRuntimePreferencesAsync(ApiServer& api, const RuntimePreferences& preferences) {
  State st = api.app().stateSnapshot();
  // Nothing is applied when signed out, or when a newer save has already replaced these
  // preferences.
  if (st.AuthToken.empty()) return;
  if (st.RuntimePreferences != preferences) return;
  auto applied = applyRuntimePreferences(api, preferences);
  if (!applied) logf("后台应用软路由设置失败: {}", applied.error().message());
  (void)api.app().updateState([&](State& s) {
    if (s.RuntimePreferences != preferences) return;  // a newer change owns these fields
    // A successful apply clears both the restart flag and the error.
    s.NeedsRestart = !applied;
    s.LastError = applied ? std::string() : "应用软路由设置失败: " + applied.error().message();
  });
}

ApiResult runtimeLog(ApiServer& api) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  auto tail = api.runtime().readRuntimeLog();
  if (!tail) return fail(tail.error());
  return OrderedJson{{"content", tail->content}, {"truncated", tail->truncated}};
}

ApiResult originalRules(ApiServer& api) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  auto rules = api.runtime().originalRules();
  if (!rules) return fail(rules.error());
  // A subscription without a rules list gives null.
  OrderedJson list = rules->empty() ? OrderedJson(nullptr) : OrderedJson(*rules);
  return OrderedJson{{"rules", std::move(list)}};
}

ApiResult traffic(ApiServer& api) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  auto totals = api.runtime().traffic(limit(kTrafficLimit));
  if (!totals) return fail(totals.error());
  // Negative counters are clamped to 0.
  int64_t up = std::max<int64_t>(counter(*totals, "upload_total"), 0);
  int64_t down = std::max<int64_t>(counter(*totals, "download_total"), 0);
  auto zeros = [] { return OrderedJson{{"upload_total", 0}, {"download_total", 0}, {"session_total", 0}}; };

  State st = api.app().stateSnapshot();
  if (!st.RuntimeActive) return zeros();
  // The first reading after a connect without a baseline becomes the baseline, and zeros are
  // reported for it.
  if (!st.SessionTrafficReady) {
    auto saved = api.app().updateState([&](State& s) {
      s.SessionUploadBaseline = up;
      s.SessionDownloadBaseline = down;
      s.SessionTrafficReady = true;
    });
    if (!saved) return fail(saved.error());
    return zeros();
  }
  int64_t upBase = st.SessionUploadBaseline, downBase = st.SessionDownloadBaseline;
  if (up < upBase || down < downBase) {
    // The core's counters started again.
    (void)api.app().updateState([](State& s) {
      s.SessionUploadBaseline = 0;
      s.SessionDownloadBaseline = 0;
    });
    // With the baselines reset, the whole current totals count: baseline 5000 and a restarted core
    // reporting 300 give a session value of 300.
    upBase = downBase = 0;
  }
  int64_t sessionUp = trafficDelta(up, upBase), sessionDown = trafficDelta(down, downBase);
  return OrderedJson{
      {"upload_total", sessionUp}, {"download_total", sessionDown}, {"session_total", sessionUp + sessionDown}};
}

ApiResult nodes(ApiServer& api) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  auto answer = api.runtime().proxies(limit(kNodesLimit));
  if (!answer) return fail(answer.error());
  return OrderedJson(*answer);
}

ApiResult testNode(ApiServer& api, const HttpRequest& request) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  NodeTestRequest req;
  if (auto d = decodeJSON(request, req); !d) return fail(d.error());
  std::string name(trimSpace(req.Name));
  if (name.empty()) return fail("节点名称不能为空");
  // A timeout outside the allowed range falls back to the default. The context gets
  // kNodeTestExtraMs more than the delay timeout, so the runtime's own timeout runs out first.
  int timeout = (req.Timeout >= kMinDelayTimeoutMs && req.Timeout <= kMaxDelayTimeoutMs)
                    ? static_cast<int>(req.Timeout)
                    : kDefaultDelayTimeoutMs;
  auto delay = api.runtime().testProxyDelay(limit(std::chrono::milliseconds(timeout + kNodeTestExtraMs)), name,
                                            req.URL, timeout);
  if (!delay) return fail(delay.error());
  // The URL in the answer is the trimmed request URL, or the default test URL when it is empty;
  // the runtime was given req.URL untrimmed.
  std::string url(trimSpace(req.URL));
  if (url.empty()) url = defaultDelayTestURL();
  return OrderedJson{{"name", name}, {"url", url}, {"delay", *delay}};
}

ApiResult selectNode(ApiServer& api, const HttpRequest& request) {
  auto session = sessionClient(api.app());
  if (!session) return fail(session.error());
  NodeSelectRequest req;
  if (auto d = decodeJSON(request, req); !d) return fail(d.error());
  // Group and name are passed exactly as decoded, with no trimming or empty check.
  if (auto r = api.runtime().selectProxy(limit(kSelectLimit), req.Group, req.Name); !r) return fail(r.error());
  return OrderedJson{{"selected", true}};
}

}  // namespace sr
