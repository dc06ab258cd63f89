/*
 * Handles the account operations of the management API: sign-in, sign-out and the state report.
 * login decodes the body, resolves the panel line, signs in through a new client, stops the core
 * and then rewrites the stored session in one state update before starting the subscription
 * synchronisation. logout stops the core before clearing the session. state reads one snapshot of
 * configuration and state, may start a synchronisation for a signed-in account that has no profile
 * yet, and builds the report from that snapshot and a runtime status probe.
 */
#include "api/account.h"

#include <thread>

#include "api/session.h"
#include "api/subscription_sync.h"
#include "base/json_value.h"
#include "base/wall_time.h"
#include "core/json_decode.h"
#include "panel/discovery.h"

namespace sr {

Result<void> decodeInto(const Json& j, LoginRequest& into) {
  // A body that is not a JSON object fails here, and decodeJSON turns any failure into the generic
  // "请求数据格式无效".
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("panel_url", into.PanelURL)
      .field("api_path_prefix", into.APIPrefix)
      .field("email", into.Email)
      .field("password", into.Password);
  return d.result();
}

ApiResult login(ApiServer& api, const HttpRequest& request) {
  LoginRequest req;
  if (auto d = decodeJSON(request, req); !d) return fail(d.error());
  auto [cfg, st] = api.app().snapshot();
  // The panel address and the prefix are each looked up in the same order: the request body, then
  // the stored state, then the configuration.
  const std::string panelURL = firstNonEmpty({req.PanelURL, st.PanelURL, cfg.PanelURL});
  const std::string prefix = firstNonEmpty({req.APIPrefix, st.APIPrefix, cfg.APIPrefix});
  // One 35 s deadline (kLoginLimit) covers both the panel resolution and the sign-in below.
  const Context ctx = Context::background().withTimeout(kLoginLimit);

  auto line = resolvePanel(ctx, panelURL, cfg);
  if (!line) return fail(line.error());
  // A copy takes the resolved panel type, so the client sees it while the shared configuration
  // stays unchanged.
  Config copy = cfg;
  copy.PanelType = line->PanelType;
  auto made = newTessraClient(line->URL, prefix, copy);
  if (!made) return fail(made.error());
  // Shared ownership, so the same client can be handed on to startSubscriptionSync after this call
  // returns.
  std::shared_ptr<TessraClient> client(std::move(*made));
  auto session = client->login(ctx, req.Email, req.Password);
  if (!session) return fail(session.error());

  // The core is stopped only after the sign-in succeeded, so a wrong password leaves the running
  // core alone. If stopping fails, the new session is not stored.
  if (auto stopped = api.runtime().stop(); !stopped) return fail("停止当前私有 Mihomo 失败", stopped.error());
  // Everything tied to the previous account is reset in this single update: subscription data,
  // traffic counters and baselines, the readiness and runtime flags, and the last error. A report
  // can therefore never mix the two accounts.
  auto saved = api.app().updateState([&](State& s) {
    s.PanelURL = line->URL;
    s.PanelType = client->panelType();
    s.APIPrefix = effectiveAPIPrefix(prefix, client->panelType());
    s.AuthToken = session->Credential;
    s.Email = session->Email;
    s.SubscribeURL.clear();
    s.PlanName.clear();
    s.ExpiredAt = 0;
    s.TransferEnable = 0;
    s.Uploaded = 0;
    s.Downloaded = 0;
    s.SubscriptionExpired = false;
    s.TrafficExhausted = false;
    s.ProfileReady = false;
    s.SubscriptionSyncing = false;
    s.RuntimeActive = false;
    s.SessionUploadBaseline = 0;
    s.SessionDownloadBaseline = 0;
    s.SessionTrafficReady = false;
    s.NeedsRestart = false;
    s.LastError.clear();
  });
  if (!saved) return fail(saved.error());

  (void)startSubscriptionSync(api, client, api.app().stateSnapshot());
  return OrderedJson{{"email", session->Email}, {"subscription_ready", false}, {"syncing", true}};
}

ApiResult logout(ApiServer& api) {
  // The core is stopped before the session is cleared, so a failed stop leaves the account signed
  // in and the call can be retried.
  if (auto stopped = api.runtime().stop(); !stopped) return fail("停止软件内置 Mihomo 失败", stopped.error());
  if (auto cleared = api.app().clearSession(); !cleared) return fail(cleared.error());
  return std::nullopt;
}

ApiResult state(ApiServer& api, RuntimeStatusProbe& probe) {
  auto [cfg, st] = api.app().snapshot();
  bool syncing = st.SubscriptionSyncing;
  // A sync starts only for a signed-in account that has no profile, no sync running and no
  // recorded error. While LastError is set, no automatic retry happens here.
  if (!st.AuthToken.empty() && !st.ProfileReady && !st.SubscriptionSyncing && st.LastError.empty()) {
    if (st.PanelType.empty()) {
      // Learning the panel type of an older sign-in may fetch the remote
      // documents for up to 25 s: that lookup must not hold up the report.
      std::thread([self = api.shared_from_this()] {
        // The detached thread holds a shared_ptr to the server, so the server outlives the lookup.
        // This branch leaves the reported "subscription_syncing" as the snapshot had it.
        if (auto session = sessionClient(self->app()); session) {
          (void)startSubscriptionSync(*self, session->client, session->state);
        }
      }).detach();
    } else if (auto session = sessionClient(api.app()); session) {
      (void)startSubscriptionSync(api, session->client, session->state);
      // The snapshot was taken before the start, so the report is corrected to say syncing.
      syncing = true;
    }
  }

  // The probe gets at most 4 s (kStateStatusLimit), which bounds how long a report can wait on the
  // runtime.
  RuntimeStatus status = probe.status(kStateStatusLimit);
  status.NeedsRestart = st.NeedsRestart;
  // A pending restart from the stored state replaces the probe's own message.
  if (st.NeedsRestart) status.Message = "订阅配置已更新，等待重新连接";

  OrderedJson data = OrderedJson::object();
  data["app_name"] = cfg.AppName;
  data["auto_test_after_login"] = cfg.AutoTestAfterLogin;
  // A stored token still reports false when the last error reads as an ended session, for example
  // one containing "HTTP 401".
  data["authenticated"] = !st.AuthToken.empty() && !sessionExpired(st.LastError);
  data["email"] = st.Email;
  // Before any sign-in, the configured panel address is shown.
  data["panel_url"] = st.PanelURL.empty() ? cfg.PanelURL : st.PanelURL;
  data["plan_name"] = st.PlanName;
  data["expired_at"] = st.ExpiredAt;
  data["transfer_enable"] = st.TransferEnable;
  data["uploaded"] = st.Uploaded;
  data["downloaded"] = st.Downloaded;
  data["subscription_expired"] = st.SubscriptionExpired;
  data["traffic_exhausted"] = st.TrafficExhausted;
  data["profile_ready"] = st.ProfileReady;
  data["subscription_syncing"] = syncing;
  data["runtime_active"] = st.RuntimeActive;
  data["runtime_preferences"] = toJson(st.RuntimePreferences);
  data["runtime"] = toJson(status);
  data["last_refresh_at"] = formatRFC3339Nano(st.LastRefreshAt);
  data["last_error"] = st.LastError;
  return data;
}

}  // namespace sr
