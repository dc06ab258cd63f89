#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "core/layout.h"
#include "firewall/tools.h"

namespace sr {

// True when the error says that a chain or rule is not there (already removed).
[[nodiscard]] bool isMissingChainError(const Error& error);

// The iptables back end: the redirect and DNS hijack chains in nat, jumped to
// from PREROUTING per LAN device, and the QUIC block chain in filter, jumped to
// from the head of FORWARD. Removal touches only jumps to the program's own
// chains. Holds no state; `layout` must outlive it. Not thread-safe: callers
// serialise (the runtime lock).
class IptablesBackend {
 public:
  IptablesBackend(const Layout& layout, CommandRunner run) : layout_(layout), run_(std::move(run)) {}

  // True when an executable named iptables is on PATH.
  [[nodiscard]] bool iptablesAvailable() const;
  // Removes, switches the bridge netfilter on and installs the chains; any
  // failing command removes everything installed so far before it is returned.
  [[nodiscard]] Result<void> iptablesApply(bool blockQUIC) const;
  // Deletes the program's jumps and chains; nothing to do without iptables.
  [[nodiscard]] Result<void> iptablesRemove() const;
  [[nodiscard]] Result<void> removeQUICRules() const;
  // True when the redirect chain redirects to the current redir port and
  // PREROUTING jumps to it.
  [[nodiscard]] bool iptablesRulesActive() const;
  // Runs iptables (8 s limit); the combined output, or its failure text.
  [[nodiscard]] Result<std::string> iptablesOutput(std::vector<std::string> args) const;

 private:
  // Deletes each rule of `chain` in `table` that jumps to `target`.
  [[nodiscard]] Result<void> deleteJumps(const std::string& table, const std::string& chain,
                                         const std::string& target, const char* failureText,
                                         bool tolerateMissing) const;
  // -F then -X of `chain` in `table`, a missing chain counting as removed.
  [[nodiscard]] Result<void> dropChain(const std::string& table, const std::string& chain, const char* flushText,
                                       const char* deleteText) const;

  const Layout& layout_;
  CommandRunner run_;
};

}  // namespace sr
