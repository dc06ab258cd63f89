/*
 * Combines the nft and iptables back ends. Every install starts by removing the rules of both, and
 * iptables is tried only when nft is missing or refuses the rule set.
 */
#include "firewall/manager.h"

#include "firewall/lan.h"

namespace sr {

Result<void> FirewallManager::apply(bool blockQUIC) const {
  if (auto removed = remove(); !removed) return removed;
  if (nft_.nftAvailable()) {
    auto applied = nft_.nftApply(blockQUIC);
    // When iptables is absent, the nft result is returned as it is. Otherwise an nft failure is
    // dropped in favour of the iptables attempt.
    if (applied || !iptables_.iptablesAvailable()) return applied;
  }
  return iptables_.iptablesApply(blockQUIC);
}

Result<void> FirewallManager::remove() const {
  auto table = nft_.nftDeleteTable();
  // All three steps run before any result is checked, so one failure skips none of the others.
  auto chains = iptables_.iptablesRemove();
  auto bridge = restoreBridgeNetfilter(layout_);
  if (!table) return table;
  if (!chains) return chains;
  return bridge;
}

bool FirewallManager::rulesActive() const { return nft_.nftRulesActive() || iptables_.iptablesRulesActive(); }

int printNftRuleset(const Layout& layout, std::FILE* out, const CommandRunner& run) {
  std::string ruleset = nftRuleset(layout, lanDevices(run), true);
  std::fwrite(ruleset.data(), 1, ruleset.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace sr
