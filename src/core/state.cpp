/*
 * Stores and restores the daemon's State as JSON, applies the brand-ownership rules at load time,
 * and holds the live configuration and state behind one lock. loadState reads the state file and
 * decodes it over a State already seeded with default preferences. It then re-points a stale
 * profile path, normalizes the preferences, and lets applyBrandOwnership reset everything except
 * the preferences. AppState::create joins that result with the loaded config into one shared
 * object. Afterwards snapshots take the shared lock, and every change goes through updateState,
 * which rewrites the state file under the exclusive lock. toJson leaves out empty values, and
 * decodeInto leaves absent keys untouched, so a written file reads back to the same values.
 */
#include "core/state.h"

#include <mutex>

#include "base/atomic_file.h"
#include "core/json_decode.h"

namespace sr {
namespace {

// Writes the key only when `present` is true. Each caller picks its own emptiness test, so zero
// counts, false flags and empty strings stay out of the file, while keys set by plain assignment
// always appear.
template <class T>
void putIf(OrderedJson& j, const char* key, const T& value, bool present) {
  if (present) j[key] = value;
}

// An absent or null key leaves `out` unchanged, so a file without the timestamp keeps whatever
// WallTime the target already had. A non-string value, or a string that is not RFC 3339, returns
// an error, and the caller passes it to the decoder with failWith.
Result<void> decodeTime(FieldDecoder& d, std::string_view key, WallTime& out) {
  const Json* v = d.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail("json: cannot unmarshal into field " + std::string(key) + " of type time.Time");
  auto t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) return fail("parsing time \"" + v->get<std::string>() + "\" as RFC 3339 failed");
  out = *t;
  return {};
}

}  // namespace

// url, description and both flags are always written, and panel_type only when non-empty. Latency
// is judged by has_value rather than by its number, so a measured latency of 0 is still written as
// "latency": 0, while an unmeasured one omits the key.
OrderedJson toJson(const PanelCandidate& c) {
  OrderedJson j = OrderedJson::object();
  j["url"] = c.URL;
  putIf(j, "panel_type", c.PanelType, !c.PanelType.empty());
  j["description"] = c.Description;
  putIf(j, "latency", c.Latency.value_or(0), c.Latency.has_value());
  j["is_testing"] = c.IsTesting;
  j["is_selected"] = c.IsSelected;
  return j;
}

// The order of insertion here fixes the key order in the file. Account strings and counters appear
// only when non-empty or non-zero. The profile, runtime and session flags, both timestamps, and
// the preferences object are always written.
OrderedJson toJson(const State& s) {
  OrderedJson j = OrderedJson::object();
  putIf(j, "brand", s.Brand, !s.Brand.empty());
  putIf(j, "panel_url", s.PanelURL, !s.PanelURL.empty());
  putIf(j, "panel_type", s.PanelType, !s.PanelType.empty());
  putIf(j, "api_path_prefix", s.APIPrefix, !s.APIPrefix.empty());
  putIf(j, "auth_token", s.AuthToken, !s.AuthToken.empty());
  putIf(j, "email", s.Email, !s.Email.empty());
  putIf(j, "subscribe_url", s.SubscribeURL, !s.SubscribeURL.empty());
  putIf(j, "plan_name", s.PlanName, !s.PlanName.empty());
  putIf(j, "expired_at", s.ExpiredAt, s.ExpiredAt != 0);
  putIf(j, "transfer_enable", s.TransferEnable, s.TransferEnable != 0);
  putIf(j, "uploaded", s.Uploaded, s.Uploaded != 0);
  putIf(j, "downloaded", s.Downloaded, s.Downloaded != 0);
  putIf(j, "subscription_expired", s.SubscriptionExpired, s.SubscriptionExpired);
  putIf(j, "traffic_exhausted", s.TrafficExhausted, s.TrafficExhausted);
  putIf(j, "profile_path", s.ProfilePath, !s.ProfilePath.empty());
  j["profile_ready"] = s.ProfileReady;
  j["subscription_syncing"] = s.SubscriptionSyncing;
  j["runtime_active"] = s.RuntimeActive;
  putIf(j, "session_upload_baseline", s.SessionUploadBaseline, s.SessionUploadBaseline != 0);
  putIf(j, "session_download_baseline", s.SessionDownloadBaseline, s.SessionDownloadBaseline != 0);
  j["session_traffic_ready"] = s.SessionTrafficReady;
  j["needs_restart"] = s.NeedsRestart;
  j["last_refresh_at"] = formatRFC3339Nano(s.LastRefreshAt);
  putIf(j, "last_error", s.LastError, !s.LastError.empty());
  // An empty list omits the key entirely. On reading back, decodeInto then keeps whatever list the
  // target already holds, which for a fresh State is empty.
  if (!s.PanelCandidates.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : s.PanelCandidates) list.push_back(toJson(c));
    j["panel_candidates"] = std::move(list);
  }
  putIf(j, "panel_status", s.PanelStatus, !s.PanelStatus.empty());
  putIf(j, "panel_latency", s.PanelLatency.value_or(0), s.PanelLatency.has_value());
  j["panel_last_checked"] = formatRFC3339Nano(s.PanelLastChecked);
  putIf(j, "panel_error", s.PanelError, !s.PanelError.empty());
  j["panel_manual_selected"] = s.PanelManualSelected;
  j["runtime_preferences"] = toJson(s.RuntimePreferences);
  return j;
}

// A null value leaves the candidate as it was, and a non-object fails. Errors from the individual
// fields are gathered by FieldDecoder and returned by d.result().
Result<void> decodeInto(const Json& j, PanelCandidate& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal into PanelCandidate");
  FieldDecoder d(j);
  d.field("url", c.URL).field("panel_type", c.PanelType).field("description", c.Description);
  d.field("latency", c.Latency).field("is_testing", c.IsTesting).field("is_selected", c.IsSelected);
  return d.result();
}

// Decodes over `s`, so keys missing from the file keep the values `s` already has. loadState
// relies on this by putting default preferences into `s` before calling.
Result<void> decodeInto(const Json& j, State& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into State");
  FieldDecoder d(j);
  d.field("brand", s.Brand).field("panel_url", s.PanelURL).field("panel_type", s.PanelType);
  d.field("api_path_prefix", s.APIPrefix).field("auth_token", s.AuthToken).field("email", s.Email);
  d.field("subscribe_url", s.SubscribeURL).field("plan_name", s.PlanName).field("expired_at", s.ExpiredAt);
  d.field("transfer_enable", s.TransferEnable).field("uploaded", s.Uploaded).field("downloaded", s.Downloaded);
  d.field("subscription_expired", s.SubscriptionExpired).field("traffic_exhausted", s.TrafficExhausted);
  d.field("profile_path", s.ProfilePath).field("profile_ready", s.ProfileReady);
  d.field("subscription_syncing", s.SubscriptionSyncing).field("runtime_active", s.RuntimeActive);
  d.field("session_upload_baseline", s.SessionUploadBaseline);
  d.field("session_download_baseline", s.SessionDownloadBaseline);
  d.field("session_traffic_ready", s.SessionTrafficReady).field("needs_restart", s.NeedsRestart);
  // Timestamps, the candidate list and the preferences are decoded by hand. Their errors are fed
  // into the same decoder, so d.result() reports them together with the plain fields.
  if (auto r = decodeTime(d, "last_refresh_at", s.LastRefreshAt); !r) d.failWith(r.error());
  d.field("last_error", s.LastError);
  // A null list clears the candidates and a non-array fails. An array is decoded into a fresh
  // vector that replaces the old list as a whole, so old and new entries are never mixed.
  if (const Json* list = d.find("panel_candidates")) {
    if (list->is_null()) {
      s.PanelCandidates.clear();
    } else if (!list->is_array()) {
      d.failWith(Error("json: cannot unmarshal into field panel_candidates"));
    } else {
      std::vector<PanelCandidate> items;
      for (const auto& item : *list) {
        PanelCandidate c;
        if (auto r = decodeInto(item, c); !r) d.failWith(r.error());
        items.push_back(std::move(c));
      }
      s.PanelCandidates = std::move(items);
    }
  }
  d.field("panel_status", s.PanelStatus).field("panel_latency", s.PanelLatency);
  if (auto r = decodeTime(d, "panel_last_checked", s.PanelLastChecked); !r) d.failWith(r.error());
  d.field("panel_error", s.PanelError).field("panel_manual_selected", s.PanelManualSelected);
  // The preferences decode over the ones already in `s`, so keys missing from the stored object
  // keep their current values.
  if (const Json* prefs = d.find("runtime_preferences")) {
    if (auto r = decodeInto(*prefs, s.RuntimePreferences); !r) d.failWith(r.error());
  }
  return d.result();
}

std::string encodeStateFile(const State& s) { return dumpIndented(toJson(s)); }

// The state used when no usable file exists. Only the brand, the profile path and the default
// preferences are set; everything else keeps the State defaults.
State emptyState(const Config& cfg, const Layout& layout) {
  State s;
  s.Brand = currentBrandID(cfg.Provider);
  s.ProfilePath = layout.runtimeProfile;
  s.RuntimePreferences = defaultRuntimePreferences();
  return s;
}

// Runs two checks in order. First, when the build carries a brand, a marker file naming a
// different brand forces a reset. Otherwise the normalized stored brand must equal the current
// one, and on a match it is replaced by the current ID and "" is returned. An empty stored brand
// gets its own reason. On any reset only the runtime preferences survive, the profile path is set
// from the layout, and the returned text is shown to the user.
std::string applyBrandOwnership(State& s, const Config& cfg, const Layout& layout) {
  const std::string current = currentBrandID(cfg.Provider);
  std::string reason;
  if (!layout.buildBrand.empty()) {
    // The marker is read with a 4096-byte limit. A missing or unreadable marker, or one that
    // normalizes to empty, skips this check.
    if (auto marker = readWholeFile(layout.brandMarker, 4096)) {
      std::string m = normalizeBrandID(*marker);
      if (!m.empty() && m != layout.buildBrand) {
        reason = "数据目录属于品牌 " + m + "，当前程序品牌为 " + layout.buildBrand;
      }
    }
  }
  if (reason.empty()) {
    std::string stored = normalizeBrandID(s.Brand);
    if (stored == current) {
      s.Brand = current;
      return "";
    }
    reason = stored.empty() ? "历史状态缺少品牌标识，已按来源不明重置"
                            : "历史状态属于品牌 " + stored + "，已按当前品牌 " + current + " 重置";
  }
  State reset;
  reset.Brand = current;
  reset.ProfilePath = layout.runtimeProfile;
  reset.RuntimePreferences = std::move(s.RuntimePreferences);
  s = std::move(reset);
  return reason;
}

// A missing file is not an error: it gives an empty state with no reason and no error. A read,
// syntax or decode failure also gives an empty state, but with the error set so AppState::create
// can report it. At most 16 MiB (16u << 20) is read.
LoadedState loadState(const Config& cfg, const Layout& layout) {
  auto text = readWholeFile(layout.stateFile, 16u << 20);
  if (!text) {
    if (text.error().missing) return {emptyState(cfg, layout), "", std::nullopt};
    return {emptyState(cfg, layout), "", Error::wrap("读取软路由状态失败", text.error().cause)};
  }
  auto parsed = parseJson(*text);
  State s;
  // Defaults must be set before decoding, because decodeInto keeps the existing value for every
  // absent key.
  s.RuntimePreferences = defaultRuntimePreferences();
  if (!parsed) return {emptyState(cfg, layout), "", Error::wrap("解析软路由状态失败", jsonSyntaxError(*text))};
  if (auto r = decodeInto(*parsed, s); !r) {
    return {emptyState(cfg, layout), "", Error::wrap("解析软路由状态失败", r.error())};
  }
  if (s.ProfilePath.empty()) s.ProfilePath = layout.runtimeProfile;
  // A stored profile path that differs from the layout's no longer matches the profile in use.
  // Readiness, the runtime flags and both session traffic baselines are cleared along with the
  // path change.
  if (s.ProfilePath != layout.runtimeProfile) {
    s.ProfilePath = layout.runtimeProfile;
    s.ProfileReady = false;
    s.RuntimeActive = false;
    s.SessionTrafficReady = false;
    s.NeedsRestart = false;
    s.SessionUploadBaseline = 0;
    s.SessionDownloadBaseline = 0;
  }
  // Preferences are normalized before the brand check, so a brand reset carries over the
  // normalized values.
  s.RuntimePreferences = normalizeRuntimePreferences(std::move(s.RuntimePreferences));
  std::string reason = applyBrandOwnership(s, cfg, layout);
  return {std::move(s), std::move(reason), std::nullopt};
}

// Writes through atomicWriteFile with mode 0600. On failure, kTexts is indexed by the failing
// step's enum value, so its seven entries must stay in that enum's order.
Result<void> saveJSON(const Layout& layout, const std::string& path, const OrderedJson& value) {
  std::string bytes = dumpIndented(value);
  auto written = atomicWriteFile(path, bytes, 0600, layout.tempFilePrefix());
  if (written) return {};
  static constexpr const char* kTexts[] = {"创建配置目录失败", "创建临时状态文件失败", "设置状态文件权限失败",
                                           "写入状态文件失败", "同步状态文件失败",     "关闭状态文件失败",
                                           "替换状态文件失败"};
  return fail(kTexts[static_cast<int>(written.error().step)], written.error().cause);
}

Result<void> saveStateFile(const Layout& layout, const std::string& path, const State& s) {
  return saveJSON(layout, path, toJson(s));
}

// Uses the same atomic write as saveJSON but returns only the underlying cause, without a
// step-specific message.
Result<void> writePrivateFile(const Layout& layout, const std::string& path, std::string_view bytes) {
  auto written = atomicWriteFile(path, bytes, 0600, layout.tempFilePrefix());
  if (!written) return fail(written.error().cause);
  return {};
}

AppState::AppState(const Layout& layout, Config cfg, State state, std::string brandID, std::string foreignReset,
                   std::string loadError)
    : layout_(layout),
      cfg_(std::move(cfg)),
      state_(std::move(state)),
      brandID_(std::move(brandID)),
      foreignReset_(std::move(foreignReset)),
      loadError_(std::move(loadError)) {}

// Creation never fails. A state load error replaces the state with emptyState and joins the config
// and state messages into the notice. Otherwise the config message alone is the notice, and the
// brand-reset reason is kept.
std::shared_ptr<AppState> AppState::create(const Layout& layout) {
  auto [cfg, cfgError] = loadConfig(layout);
  auto loaded = loadState(cfg, layout);
  std::string notice;
  std::string reason;
  State state;
  if (loaded.error) {
    state = emptyState(cfg, layout);
    notice = appendMessage(cfgError ? cfgError->message() : "", loaded.error->message());
  } else {
    state = std::move(loaded.state);
    notice = cfgError ? cfgError->message() : "";
    reason = std::move(loaded.resetReason);
  }
  // Cleared on every start, so a stored true does not leave the state reporting a sync that is not
  // running.
  state.SubscriptionSyncing = false;
  if (!notice.empty()) state.LastError = notice;
  std::string brand = currentBrandID(cfg.Provider);
  // The file is rewritten only after a brand reset, so the reset reaches the disk at once. A write
  // failure is appended to the notice rather than stopping creation.
  if (!reason.empty()) {
    if (auto saved = saveStateFile(layout, layout.stateFile, state); !saved) {
      notice = appendMessage(notice, saved.error().message());
    }
  }
  return std::make_shared<AppState>(layout, std::move(cfg), std::move(state), std::move(brand), std::move(reason),
                                    std::move(notice));
}

// Returns copies, so callers can use them without holding the lock.
std::pair<Config, State> AppState::snapshot() const {
  std::shared_lock lock(mu_);
  return {cfg_, state_};
}

State AppState::stateSnapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

// The brand is stamped after `change`, so no change can alter it. The lock stays held across the
// file write, so concurrent updates reach the disk in the same order they were applied in memory.
Result<void> AppState::updateState(const std::function<void(State&)>& change) {
  std::unique_lock lock(mu_);
  change(state_);
  state_.Brand = brandID_;
  return saveStateFile(layout_, layout_.stateFile, state_);
}

std::string AppState::loadErrorNotice() const {
  std::shared_lock lock(mu_);
  return loadError_;
}

std::string AppState::foreignResetReason() const {
  std::shared_lock lock(mu_);
  return foreignReset_;
}

// Keeps only the panel address, prefix, line candidates, panel check results and runtime
// preferences. Account, subscription, runtime flags and errors return to their defaults, and
// updateState restores the brand afterwards.
Result<void> AppState::clearSession() {
  return updateState([this](State& s) {
    State cleared;
    cleared.PanelURL = s.PanelURL;
    cleared.APIPrefix = s.APIPrefix;
    cleared.PanelCandidates = s.PanelCandidates;
    cleared.PanelStatus = s.PanelStatus;
    cleared.PanelLatency = s.PanelLatency;
    cleared.PanelLastChecked = s.PanelLastChecked;
    cleared.PanelError = s.PanelError;
    cleared.RuntimePreferences = s.RuntimePreferences;
    cleared.ProfilePath = layout_.runtimeProfile;
    s = std::move(cleared);
  });
}

// Tries to remove all three files even after one removal fails, and reports only the first error.
Result<void> AppState::purgeForeignRuntimeData() {
  std::optional<Error> first;
  for (const auto* path : {&layout_.runtimeProfile, &layout_.subscriptionCopy, &layout_.controllerSecret}) {
    if (auto r = removeIfExists(*path); !r && !first) first = r.error();
  }
  if (first) return fail("删除残留运行时文件失败", *first);
  return {};
}

}  // namespace sr
