#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/layout.h"
#include "firewall/tools.h"

namespace sr {

// The device names, each between double quotes (a quote or backslash inside a
// name escaped by a backslash), joined by ", "; "\"br-lan\"" for an empty list.
[[nodiscard]] std::string nftDeviceSet(const std::vector<std::string>& devices);

// The nft script of the program's table (layout.tableName): one nat chain on
// prerouting that hijacks DNS to the DNS port, optionally rejects QUIC, skips the
// excluded ranges and redirects other TCP to the redir port, all limited to the
// LAN devices. Every line ends with LF.
[[nodiscard]] std::string nftRuleset(const Layout& layout, const std::vector<std::string>& devices, bool blockQUIC);

// True when the error says that the table does not exist.
[[nodiscard]] bool isMissingNFTableError(const Error& error);

// The nftables back end: all of the program's rules live in one table of its
// own, so installing is delete + load and removing is delete. Holds no state;
// `layout` must outlive it. Not thread-safe: callers serialise (the runtime lock).
class NftBackend {
 public:
  NftBackend(const Layout& layout, CommandRunner run) : layout_(layout), run_(std::move(run)) {}

  // True when an executable named nft is on PATH.
  [[nodiscard]] bool nftAvailable() const;
  // Runs nft (8 s limit) with `args`, `input` on standard input when not empty.
  [[nodiscard]] Result<std::string> nftRun(std::string_view input, std::vector<std::string> args) const;
  // Deletes the table; a missing table or a missing nft counts as success.
  [[nodiscard]] Result<void> nftDeleteTable() const;
  // Switches the bridge netfilter on and loads a fresh table for the LAN
  // devices; a refused rule set is deleted again before the error is returned.
  [[nodiscard]] Result<void> nftApply(bool blockQUIC) const;
  // True when the table exists and redirects to the current redir port.
  [[nodiscard]] bool nftRulesActive() const;

 private:
  const Layout& layout_;
  CommandRunner run_;
};

}  // namespace sr
