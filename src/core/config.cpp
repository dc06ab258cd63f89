/*
 * Reads the installer's JSON configuration over built-in defaults, fills blank entries with fixed
 * fallbacks, and turns a record back into ordered JSON. loadConfig reads the file and hands the
 * text to parseConfig, which parses it and passes the object to decodeConfig; decodeConfig walks
 * each key through a FieldDecoder that keeps the first type mismatch. Any read, parse or decode
 * failure still yields defaultConfig, with a wrapped error for the caller to show. The remaining
 * helpers merge the two remote source lists and normalise a panel URL or API prefix typed by a
 * user.
 */
#include "core/config.h"

#include "base/atomic_file.h"
#include "base/text.h"
#include "core/json_decode.h"

namespace sr {
namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// A null document leaves every default; any other non-object top level fails with its JSON type
// name. Field calls after a failure still run, but failWith keeps only the first error.
Result<void> decodeConfig(const Json& j, Config& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Config");
  FieldDecoder d(j);
  d.field("app_name", c.AppName).field("provider", c.Provider).field("panel_type", c.PanelType);
  d.field("panel_url", c.PanelURL).field("remote_config_urls", c.RemoteConfigURLs);
  // Decoded by hand because FieldDecoder has no overload for lists of records: null clears the
  // list, a non-array fails, and otherwise the decoded list replaces the old one as a whole.
  if (const Json* sources = d.find("remote_config_sources")) {
    if (sources->is_null()) {
      c.RemoteConfigSources.clear();
    } else if (!sources->is_array()) {
      d.failWith(Error("json: cannot unmarshal into field remote_config_sources"));
    } else {
      std::vector<RemoteConfigSource> list;
      for (const auto& item : *sources) {
        RemoteConfigSource s;
        // A null element becomes a source with empty fields; any other non-object element stops
        // the loop with an error.
        if (!item.is_null() && !item.is_object()) {
          d.failWith(Error("json: cannot unmarshal into field remote_config_sources"));
          break;
        }
        FieldDecoder sd(item);
        sd.field("url", s.URL).field("encryption_key", s.EncryptionKey);
        // A type error inside one element is recorded on the outer decoder, so the whole decode
        // fails.
        if (auto r = sd.result(); !r) d.failWith(r.error());
        list.push_back(std::move(s));
      }
      c.RemoteConfigSources = std::move(list);
    }
  }
  d.field("api_path_prefix", c.APIPrefix).field("subscription_query_suffix", c.SubscriptionQuerySuffix);
  d.field("subscription_user_agent", c.SubscriptionUserAgent).field("exclusive_user_agent", c.ExclusiveUserAgent);
  d.field("use_exclusive_user_agent", c.UseExclusiveUserAgent).field("prefer_encrypt", c.PreferEncrypt);
  d.field("decrypt_key", c.DecryptKey).field("auto_apply_profile", c.AutoApplyProfile);
  d.field("auto_start_runtime", c.AutoStartRuntime).field("auto_test_after_login", c.AutoTestAfterLogin);
  return d.result();
}

}  // namespace

Error jsonSyntaxError(std::string_view text) {
  // Blank text gets this fixed message instead of the library's own wording.
  if (trimSpace(text).empty()) return Error("unexpected end of JSON input");
  try {
    Json ignored = Json::parse(text);
    (void)ignored;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Error(what);
  }
  // Fallback for the case where the library accepts the text.
  return Error("invalid JSON");
}

Config defaultConfig() { return Config{}; }

LoadedConfig parseConfig(std::string_view text) {
  auto parsed = parseJson(text);
  Config c = defaultConfig();
  // On failure every field reverts to its default, since c may already be partly filled.
  if (!parsed) return {defaultConfig(), Error::wrap("解析软路由配置失败", jsonSyntaxError(text))};
  if (auto r = decodeConfig(*parsed, c); !r) return {defaultConfig(), Error::wrap("解析软路由配置失败", r.error())};
  // Values decoded as empty are replaced here; AppName and PanelType are also replaced when only
  // white space, the other strings only when exactly empty.
  if (c.SubscriptionQuerySuffix.empty()) c.SubscriptionQuerySuffix = "clash=1";
  // For an sspanel panel an empty prefix stays empty; e.g. panel_type " SSPanel " with
  // api_path_prefix "" keeps "".
  if (c.APIPrefix.empty() && !isSSPanelPanelType(c.PanelType)) c.APIPrefix = "/api/v1";
  if (blank(c.AppName)) c.AppName = "Tessra";
  if (blank(c.PanelType)) c.PanelType = "auto";
  if (c.SubscriptionUserAgent.empty()) c.SubscriptionUserAgent = "Clash Meta";
  if (c.ExclusiveUserAgent.empty()) c.ExclusiveUserAgent = "TessraMihomo/1.0";
  return {std::move(c), std::nullopt};
}

LoadedConfig loadConfig(const Layout& layout) {
  // The read limit is 4 MiB (4 << 20 bytes).
  auto text = readWholeFile(layout.configFile, 4u << 20);
  if (!text) {
    // A missing file gives the defaults with no error.
    if (text.error().missing) return {defaultConfig(), std::nullopt};
    return {defaultConfig(), Error::wrap("读取软路由配置失败", text.error().cause)};
  }
  return parseConfig(*text);
}

std::vector<RemoteConfigSource> remoteConfigSources(const Config& cfg) {
  std::vector<RemoteConfigSource> out;
  std::vector<std::string> seen;
  // Keyed sources keep repeats among themselves, but each of their URLs is marked as seen; e.g.
  // sources [a with key k] and urls [" a ", "b"] give [(a, k), (b, "")].
  for (const auto& s : cfg.RemoteConfigSources) {
    std::string url(trimSpace(s.URL));
    if (url.empty()) continue;
    out.push_back({url, std::string(trimSpace(s.EncryptionKey))});
    seen.push_back(std::move(url));
  }
  for (const auto& raw : cfg.RemoteConfigURLs) {
    std::string url(trimSpace(raw));
    if (url.empty() || std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
    out.push_back({url, ""});
    seen.push_back(std::move(url));
  }
  return out;
}

bool isSSPanelPanelType(std::string_view text) { return toLower(trimSpace(text)) == "sspanel"; }

Result<std::string> normalizePanelURL(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view t = trimSpace(text);
  if (t.empty()) return fail("请输入面板地址");
  if (!t.starts_with("https://") && !t.starts_with("http://")) return fail("面板地址必须以 http:// 或 https:// 开头");
  // A CR or LF anywhere inside the URL is rejected.
  if (t.find_first_of("\r\n") != std::string_view::npos) return fail("面板地址格式无效");
  return std::string(t);
}

std::string normalizeAPIPrefix(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Otherwise slashes are stripped at both ends and one leading slash added: " api/v2/ " gives
  // "/api/v2", and "/" strips to "" and returns "/".
  if (t.empty()) return "/api/v1";
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return "/" + std::string(t);
}

// OrderedJson keeps insertion order, so keys come out in the order written here; encryption_key is
// left out when empty.
OrderedJson toJson(const Config& c) {
  OrderedJson j = OrderedJson::object();
  j["app_name"] = c.AppName;
  j["provider"] = c.Provider;
  j["panel_type"] = c.PanelType;
  j["panel_url"] = c.PanelURL;
  j["remote_config_urls"] = c.RemoteConfigURLs;
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : c.RemoteConfigSources) {
    OrderedJson o = {{"url", s.URL}};
    if (!s.EncryptionKey.empty()) o["encryption_key"] = s.EncryptionKey;
    sources.push_back(std::move(o));
  }
  j["remote_config_sources"] = std::move(sources);
  j["api_path_prefix"] = c.APIPrefix;
  j["subscription_query_suffix"] = c.SubscriptionQuerySuffix;
  j["subscription_user_agent"] = c.SubscriptionUserAgent;
  j["exclusive_user_agent"] = c.ExclusiveUserAgent;
  j["use_exclusive_user_agent"] = c.UseExclusiveUserAgent;
  j["prefer_encrypt"] = c.PreferEncrypt;
  j["decrypt_key"] = c.DecryptKey;
  j["auto_apply_profile"] = c.AutoApplyProfile;
  j["auto_start_runtime"] = c.AutoStartRuntime;
  j["auto_test_after_login"] = c.AutoTestAfterLogin;
  return j;
}

}  // namespace sr
