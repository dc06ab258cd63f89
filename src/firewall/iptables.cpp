/*
 * Installs and removes the iptables form of the transparent-proxy rules by running iptables once
 * per rule through the injected runner. An install first removes everything, then runs a list of
 * steps in order; any failing step triggers a full removal. Removal reads PREROUTING and FORWARD
 * back with -S, deletes only the rules that jump to the program's chains, and then flushes and
 * deletes those chains. The active check reads the same kind of listing.
 */
#include "firewall/iptables.h"

#include "base/text.h"
#include "firewall/excluded_ranges.h"
#include "firewall/lan.h"

namespace sr {
namespace {

// One command of an install with the text its failure is reported under.
struct InstallStep {
  std::vector<std::string> args;
  const char* failureText;
};

// The fields of each rule in an `iptables -S chain` listing that is appended to
// `chain` and jumps to `target` (the whole field must equal the chain name, so
// a jump to a longer name that begins with it does not count).
std::vector<std::vector<std::string>> jumpRules(std::string_view listing, std::string_view chain,
                                                std::string_view target) {
  std::vector<std::vector<std::string>> rules;
  for (auto line : splitString(listing, "\n")) {
    auto fields = splitFields(line);
    // A kept rule needs at least "-A", the chain, "-j" and the target, hence more than three
    // fields. For target X, a rule ending "-j X" is kept, but one ending "-j X2" is not.
    if (fields.size() <= 3 || fields[0] != "-A" || fields[1] != chain) continue;
    bool jumps = false;
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-j" && fields[i + 1] == target) jumps = true;
    }
    if (jumps) rules.emplace_back(fields.begin(), fields.end());
  }
  return rules;
}

}  // namespace

bool isMissingChainError(const Error& error) {
  std::string text = toLower(error.message());
  // Matches the lowercased text of the error, so the tool's wording decides. Any other failure
  // counts as real.
  return text.find("no chain") != std::string::npos || text.find("does a matching rule exist") != std::string::npos;
}

bool IptablesBackend::iptablesAvailable() const { return findExecutable("iptables").has_value(); }

Result<std::string> IptablesBackend::iptablesOutput(std::vector<std::string> args) const {
  return runFirewallTool(run_, "iptables", "系统未安装 iptables", std::move(args));
}

Result<void> IptablesBackend::iptablesApply(bool blockQUIC) const {
  // Removing first lets "-N" succeed on a rerun and keeps rules from being added twice.
  if (auto removed = iptablesRemove(); !removed) return removed;
  if (auto enabled = enableBridgeNetfilter(layout_); !enabled) return enabled;

  const std::string& redirect = layout_.redirectChain;
  const std::string& dnsChain = layout_.dnsChain;
  const std::string& quicChain = layout_.quicChain;
  const std::string dnsPort = std::to_string(layout_.ports.dns);
  const std::string redirPort = std::to_string(layout_.ports.redir);

  // Chains are created before rules are appended to them. The RETURN rules for excluded ranges
  // come before the catch-all REDIRECT because the first matching rule wins. Jumps from PREROUTING
  // and FORWARD are added last, so LAN traffic reaches the chains only once they are complete.
  std::vector<InstallStep> steps = {
      {{"-t", "nat", "-N", redirect}, "创建透明代理链失败"},
      {{"-t", "nat", "-N", dnsChain}, "创建 DNS 劫持链失败"},
  };
  for (const char* proto : {"udp", "tcp"}) {
    steps.push_back({{"-t", "nat", "-A", dnsChain, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports", dnsPort},
                     "添加 DNS 劫持规则失败"});
  }
  for (auto range : kExcludedIPv4Ranges) {
    steps.push_back({{"-t", "nat", "-A", redirect, "-d", std::string(range), "-j", "RETURN"}, "添加透明代理排除规则失败"});
  }
  steps.push_back({{"-t", "nat", "-A", redirect, "-p", "tcp", "-j", "REDIRECT", "--to-ports", redirPort},
                   "添加透明代理转发规则失败"});
  if (blockQUIC) {
    steps.push_back({{"-t", "filter", "-N", quicChain}, "创建 QUIC 阻断链失败"});
    steps.push_back({{"-t", "filter", "-A", quicChain, "-j", "REJECT", "--reject-with", "icmp-port-unreachable"},
                     "添加 QUIC 阻断规则失败"});
  }
  // Each device adds two DNS jumps, one TCP jump and, with blockQUIC, one QUIC jump. One device
  // with blockQUIC makes 2+2+8+1+2+4 = 19 commands in all.
  for (const auto& device : lanDevices(run_)) {
    for (const char* proto : {"udp", "tcp"}) {
      steps.push_back({{"-t", "nat", "-A", "PREROUTING", "-i", device, "-p", proto, "--dport", "53", "-j", dnsChain},
                       "挂载 DNS 劫持入口规则失败"});
    }
    steps.push_back({{"-t", "nat", "-A", "PREROUTING", "-i", device, "-p", "tcp", "-j", redirect}, "挂载透明代理规则失败"});
    if (blockQUIC) {
      steps.push_back(
          {{"-t", "filter", "-I", "FORWARD", "-i", device, "-p", "udp", "--dport", "443", "-j", quicChain},
           "挂载 QUIC 阻断规则失败"});
    }
  }

  for (auto& step : steps) {
    auto ran = iptablesOutput(std::move(step.args));
    if (!ran) {
      (void)iptablesRemove();
      return fail(step.failureText, ran.error());
    }
  }
  return {};
}

Result<void> IptablesBackend::deleteJumps(const std::string& table, const std::string& chain,
                                          const std::string& target, const char* failureText,
                                          bool tolerateMissing) const {
  auto listing = iptablesOutput({"-t", table, "-S", chain});
  // A listing that fails, for example because iptables or the chain is missing, is taken as
  // nothing to delete.
  if (!listing) return {};
  for (auto& fields : jumpRules(*listing, chain, target)) {
    // Turning "-A chain spec" into "-D chain spec" deletes the identical rule by its
    // specification.
    fields[0] = "-D";
    std::vector<std::string> args = {"-t", table};
    args.insert(args.end(), fields.begin(), fields.end());
    auto deleted = iptablesOutput(std::move(args));
    if (!deleted && !(tolerateMissing && isMissingChainError(deleted.error()))) {
      return fail(failureText, deleted.error());
    }
  }
  return {};
}

Result<void> IptablesBackend::dropChain(const std::string& table, const std::string& chain, const char* flushText,
                                        const char* deleteText) const {
  // -F comes before -X because iptables deletes only an empty chain. A missing chain at either
  // step counts as already removed.
  if (auto flushed = iptablesOutput({"-t", table, "-F", chain}); !flushed && !isMissingChainError(flushed.error())) {
    return fail(flushText, flushed.error());
  }
  if (auto deleted = iptablesOutput({"-t", table, "-X", chain}); !deleted && !isMissingChainError(deleted.error())) {
    return fail(deleteText, deleted.error());
  }
  return {};
}

Result<void> IptablesBackend::iptablesRemove() const {
  if (!iptablesAvailable()) return {};
  // The jumps go first because iptables refuses to delete a chain that rules still reference. The
  // first error stops the removal.
  for (const auto* target : {&layout_.dnsChain, &layout_.redirectChain}) {
    auto deleted = deleteJumps("nat", "PREROUTING", *target, "删除透明代理入口规则失败", false);
    if (!deleted) return deleted;
  }
  if (auto quic = removeQUICRules(); !quic) return quic;
  for (const auto* chain : {&layout_.dnsChain, &layout_.redirectChain}) {
    auto dropped = dropChain("nat", *chain, "清理透明代理链失败", "删除透明代理链失败");
    if (!dropped) return dropped;
  }
  return {};
}

Result<void> IptablesBackend::removeQUICRules() const {
  auto deleted = deleteJumps("filter", "FORWARD", layout_.quicChain, "删除 QUIC 阻断入口规则失败", true);
  if (!deleted) return deleted;
  return dropChain("filter", layout_.quicChain, "清理 QUIC 阻断链失败", "删除 QUIC 阻断链失败");
}

bool IptablesBackend::iptablesRulesActive() const {
  if (!iptablesAvailable()) return false;
  auto chain = iptablesOutput({"-t", "nat", "-S", layout_.redirectChain});
  // Both checks are substring tests. With redir port 7892, the chain must contain "REDIRECT
  // --to-ports 7892" and PREROUTING must contain "-j " followed by the chain name.
  if (!chain || chain->find("REDIRECT --to-ports " + std::to_string(layout_.ports.redir)) == std::string::npos) {
    return false;
  }
  auto prerouting = iptablesOutput({"-t", "nat", "-S", "PREROUTING"});
  return prerouting && prerouting->find("-j " + layout_.redirectChain) != std::string::npos;
}

}  // namespace sr
