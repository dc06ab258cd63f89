#pragma once

// The runtime profile renderer: turns a subscription (Clash-format YAML as the
// panel delivers it) into the complete profile the Mihomo core runs. It works on
// lines only (see yaml_lines.h): the runtime's own keys are removed from the
// subscription and written in a header with the local ports, the controller
// address and secret and the user's settings; a sniffer block is added when the
// subscription has none; the custom rules are applied; and the profile always has
// a DNS block listening on the local DNS port, where the firewall sends LAN DNS.
//
// Nothing here fails or reads a file: everything the runtime knows (ports,
// controller secret) comes in as arguments. Whether the result is a valid profile
// is decided by the core's own validation. All functions are pure and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "core/preferences.h"

namespace sr {

// The whole profile for `subscription`. `preferences` need not be normalised.
// Works in two passes over the subscription (no intermediate copies): the result
// is the only allocation proportional to the input.
[[nodiscard]] std::string renderRuntimeProfile(std::string_view subscription, std::string_view controllerSecret,
                                               const RuntimePreferences& preferences, const Ports& ports);

// The subscription body for the profile: runtime keys removed (and `dns` when the
// user overrides DNS), a sniffer block in front when it has none, custom rules
// applied. `preferences` must be normalised.
[[nodiscard]] std::string renderSubscriptionWithRules(std::string_view subscription,
                                                      const RuntimePreferences& preferences);

// A new `rules` block: `rules` (normalised once more, quoted), then, when
// `keepOriginal`, the items of the subscription's `rules` block as written.
[[nodiscard]] std::string renderRulesBlock(const std::vector<std::string>& rules, std::string_view subscriptionBlock,
                                           bool keepOriginal);

// Appends "  - <item>" for every list item of a `rules` block (its key line
// skipped), copied as written: quotes and comments stay.
void appendOriginalRuleItems(std::string& out, std::string_view subscriptionBlock);

// Appends the DNS block written when the user overrides DNS (without `listen`,
// which `ensureRuntimeDNSProfile` adds). `preferences` must be normalised.
void writeDNSPreferences(std::string& out, const RuntimePreferences& preferences);

// Appends "  <name>:" and one quoted "    - <server>" line per server; nothing for
// an empty list.
void writeDNSList(std::string& out, std::string_view name, const std::vector<std::string>& servers);

// The profile with its first top-level `dns` block enabled, its IPv6 value set and
// listening on 0.0.0.0:`dnsPort`; a default DNS block in front when it has none.
[[nodiscard]] std::string ensureRuntimeDNSProfile(std::string_view profile, const RuntimePreferences& preferences,
                                                  int dnsPort);

// The 15 header lines of the profile (ports, controller, user's settings).
void writeProfileHeader(std::string& out, std::string_view controllerSecret, const RuntimePreferences& preferences,
                        const Ports& ports);

// The sniffer block put in front of a subscription that has none.
extern const std::string_view kSnifferBlock;

}  // namespace sr
