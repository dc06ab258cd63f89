// The configuration file decoder (parseConfig, what loadConfig applies to the
// file's text). Properties:
//  - no exception; a file that cannot be used gives the defaults and an error
//    under "解析软路由配置失败";
//  - a decoded configuration always has the values the daemon relies on
//    (application name, panel type, query suffix, user agents, an API prefix
//    unless the panel is SSPanel);
//  - written out the way the installer writes it, it decodes to the same record;
//  - the remote document sources are trimmed, non-empty, each URL once among the
//    plain ones, and the panel URL either normalises to a trimmed http(s)
//    address without line breaks or fails with a message.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/text.h"
#include "core/config.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sr::LoadedConfig loaded = sr::parseConfig(text);
  const std::string defaults = sr::dumpCompact(sr::toJson(sr::defaultConfig()));
  const std::string mine = sr::dumpCompact(sr::toJson(loaded.config));
  if (loaded.error) {
    FUZZ_CHECK(fuzz::startsWith(loaded.error->message(), "解析软路由配置失败"));
    FUZZ_CHECK(mine == defaults);
    return 0;
  }
  const sr::Config& c = loaded.config;
  FUZZ_CHECK(!sr::trimSpace(c.AppName).empty());
  FUZZ_CHECK(!sr::trimSpace(c.PanelType).empty());
  FUZZ_CHECK(!c.SubscriptionQuerySuffix.empty());
  FUZZ_CHECK(!c.SubscriptionUserAgent.empty() && !c.ExclusiveUserAgent.empty());
  FUZZ_CHECK(!c.APIPrefix.empty() || sr::isSSPanelPanelType(c.PanelType));

  sr::LoadedConfig again = sr::parseConfig(sr::dumpIndented(sr::toJson(c)));
  FUZZ_CHECK(!again.error);
  FUZZ_CHECK(sr::dumpCompact(sr::toJson(again.config)) == mine);

  std::set<std::string> plain;
  for (const auto& source : sr::remoteConfigSources(c)) {
    FUZZ_CHECK(!source.URL.empty() && sr::trimSpace(source.URL) == source.URL);
    FUZZ_CHECK(sr::trimSpace(source.EncryptionKey) == source.EncryptionKey);
    if (source.EncryptionKey.empty()) FUZZ_CHECK(plain.insert(source.URL).second);
  }
  auto url = sr::normalizePanelURL(c.PanelURL);
  if (url) {
    FUZZ_CHECK(sr::trimSpace(*url) == *url);
    FUZZ_CHECK(url->starts_with("http://") || url->starts_with("https://"));
    FUZZ_CHECK(url->find_first_of("\r\n") == std::string::npos);
  } else {
    FUZZ_CHECK(!url.error().message().empty());
  }
  std::string prefix = sr::normalizeAPIPrefix(c.APIPrefix);
  FUZZ_CHECK(sr::normalizeAPIPrefix(prefix) == prefix);
  return 0;
}
