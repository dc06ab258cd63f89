#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "core/layout.h"

namespace sr {

struct RemoteConfigSource {
  std::string URL;
  std::string EncryptionKey;  // Base64 AES key; empty for a plain document

  bool operator==(const RemoteConfigSource&) const = default;
};

// The installer's configuration: read once at start, never written.
struct Config {
  std::string AppName = "Tessra";
  std::string Provider;
  std::string PanelType = "auto";
  std::string PanelURL;
  std::vector<std::string> RemoteConfigURLs;
  std::vector<RemoteConfigSource> RemoteConfigSources;
  std::string APIPrefix = "/api/v1";
  std::string SubscriptionQuerySuffix = "clash=1";
  std::string SubscriptionUserAgent = "Clash Meta";
  std::string ExclusiveUserAgent = "TessraMihomo/1.0";
  bool UseExclusiveUserAgent = false;
  bool PreferEncrypt = false;
  std::string DecryptKey;
  bool AutoApplyProfile = true;
  bool AutoStartRuntime = false;
  bool AutoTestAfterLogin = true;
};

[[nodiscard]] Config defaultConfig();

struct LoadedConfig {
  Config config;
  std::optional<Error> error;  // part of the load-error notice
};

// Always yields a usable record; a missing file is the defaults without error.
[[nodiscard]] LoadedConfig loadConfig(const Layout& layout);
// Decodes the text of a configuration file over the defaults (the loader's rules).
[[nodiscard]] LoadedConfig parseConfig(std::string_view text);

// Keyed sources first (trimmed, repeats kept), then plain URLs not yet seen.
[[nodiscard]] std::vector<RemoteConfigSource> remoteConfigSources(const Config& cfg);
[[nodiscard]] bool isSSPanelPanelType(std::string_view text);
[[nodiscard]] Result<std::string> normalizePanelURL(std::string_view text);
[[nodiscard]] std::string normalizeAPIPrefix(std::string_view text);

// The configuration as the installer writes it (all keys, defaults included).
[[nodiscard]] OrderedJson toJson(const Config& cfg);

// JSON decoder errors in the platform's usual words ("unexpected end of JSON input").
[[nodiscard]] Error jsonSyntaxError(std::string_view text);

}  // namespace sr
