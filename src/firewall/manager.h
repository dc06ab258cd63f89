#pragma once

#include <cstdio>

#include "base/error.h"
#include "core/layout.h"
#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "firewall/tools.h"

namespace sr {

// Installs, removes and reports the transparent-proxy rules: LAN DNS to the
// DNS port, LAN TCP (except local, private, multicast and reserved ranges) to
// the redir port, optionally QUIC rejected. nftables is preferred; iptables is
// the fallback when nft is missing or refuses the rule set. Holds no state:
// what is installed is read back from the kernel each time. `layout` must
// outlive it. No lock of its own: every caller holds the runtime lock.
class FirewallManager {
 public:
  explicit FirewallManager(const Layout& layout, CommandRunner run = systemCommandRunner())
      : layout_(layout), nft_(layout, run), iptables_(layout, run) {}

  // Removes whatever is installed, then installs with nftables, falling back
  // to iptables. A failed install leaves none of that back end's rules.
  [[nodiscard]] Result<void> apply(bool blockQUIC) const;
  // Deletes the nft table, the iptables jumps and chains, and restores the
  // bridge netfilter switch; all three run, the first error is returned.
  // Succeeds when nothing is installed.
  [[nodiscard]] Result<void> remove() const;
  // True when either back end has the redirect to the current redir port in place.
  [[nodiscard]] bool rulesActive() const;

  [[nodiscard]] const NftBackend& nft() const { return nft_; }
  [[nodiscard]] const IptablesBackend& iptables() const { return iptables_; }

 private:
  const Layout& layout_;
  NftBackend nft_;
  IptablesBackend iptables_;
};

// The command-line printing mode: finds the LAN devices now and writes the nft
// rule set (QUIC blocking on) to `out` with no newline added. Loads no files,
// binds nothing, installs nothing. Returns the process exit status (0).
int printNftRuleset(const Layout& layout, std::FILE* out = stdout, const CommandRunner& run = systemCommandRunner());

}  // namespace sr
