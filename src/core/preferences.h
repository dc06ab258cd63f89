#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace sr {

struct CustomRulePreferences {
  bool Enabled = false;
  std::string Mode = "added";
  std::vector<std::string> AddedRules;
  std::vector<std::string> OverrideRules;

  bool operator==(const CustomRulePreferences&) const = default;
};

// The user's settings for the core, stored in the state and rendered into the profile.
struct RuntimePreferences {
  std::string Mode = "rule";
  bool BlockQUIC = true;
  bool DNSOverride = false;
  std::string DNSMode = "fake-ip";
  std::vector<std::string> DNSNameservers;
  std::vector<std::string> DNSProxyServerNameservers;
  bool IPv6 = false;
  bool DNSIPv6 = false;
  bool UnifiedDelay = true;
  bool TCPConcurrent = true;
  std::string LogLevel = "warning";
  CustomRulePreferences CustomRules;

  bool operator==(const RuntimePreferences&) const = default;
};

// The two public DNS-over-HTTPS resolvers used when the user lists none.
[[nodiscard]] std::vector<std::string> defaultNameservers();

[[nodiscard]] RuntimePreferences defaultRuntimePreferences();
[[nodiscard]] RuntimePreferences normalizeRuntimePreferences(RuntimePreferences p);
[[nodiscard]] std::vector<std::string> normalizeNameservers(const std::vector<std::string>& list);
[[nodiscard]] CustomRulePreferences normalizeCustomRulePreferences(CustomRulePreferences c);
[[nodiscard]] std::vector<std::string> normalizeRuleValues(const std::vector<std::string>& list);
[[nodiscard]] Result<void> validateRuntimePreferences(const RuntimePreferences& p);

// JSON form: every key always written, in field order.
[[nodiscard]] OrderedJson toJson(const RuntimePreferences& p);
[[nodiscard]] OrderedJson toJson(const CustomRulePreferences& c);
// Decodes keys present in `j` over `into` (absent keys keep their value; null
// lists become empty). Fails with a short reason on a value of the wrong type.
[[nodiscard]] Result<void> decodeInto(const Json& j, RuntimePreferences& into);
[[nodiscard]] Result<void> decodeInto(const Json& j, CustomRulePreferences& into);

}  // namespace sr
