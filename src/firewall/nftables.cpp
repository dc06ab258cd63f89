/*
 * Builds the nft script for the program's table as text, and loads, lists or deletes that table
 * through the nft tool. Installing enables bridge netfilter, deletes any old table and feeds the
 * whole script to a single "nft -f -" run. If loading fails, the table is deleted again.
 */
#include "firewall/nftables.h"

#include <fmt/format.h>

#include "base/text.h"
#include "firewall/excluded_ranges.h"
#include "firewall/lan.h"

namespace sr {

std::string nftDeviceSet(const std::vector<std::string>& devices) {
  if (devices.empty()) return fmt::format("\"{}\"", kDefaultLanDevice);
  std::string out;
  for (const auto& name : devices) {
    if (!out.empty()) out += ", ";
    out += '"';
    for (char c : name) {
      // The escaping keeps a name from ending the quoted string: a"b becomes "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string nftRuleset(const Layout& layout, const std::vector<std::string>& devices, bool blockQUIC) {
  // Every rule line starts with this LAN match. With devices {"br-lan"} and DNS port 1053, the
  // first rule reads iifname { "br-lan" } udp dport 53 redirect to :1053.
  const std::string lan = "\t\tiifname { " + nftDeviceSet(devices) + " } ";
  const int dns = layout.ports.dns;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("table ip {} {{", layout.tableName));
  line("\tchain prerouting {");
  line("\t\ttype nat hook prerouting priority dstnat - 5; policy accept;");
  line(fmt::format("{}udp dport 53 redirect to :{}", lan, dns));
  line(fmt::format("{}tcp dport 53 redirect to :{}", lan, dns));
  // Rule order decides the outcome: DNS is hijacked and QUIC rejected before the excluded ranges
  // return, and only the remaining TCP reaches the final redirect.
  if (blockQUIC) line(lan + "udp dport 443 reject with icmp type port-unreachable");
  for (auto range : kExcludedIPv4Ranges) line(fmt::format("{}ip daddr {} return", lan, range));
  line(fmt::format("{}meta l4proto tcp redirect to :{}", lan, layout.ports.redir));
  line("\t}");
  line("}");
  return out;
}

bool isMissingNFTableError(const Error& error) {
  std::string text = toLower(error.message());
  return text.find("no such file or directory") != std::string::npos ||
         text.find("does not exist") != std::string::npos;
}

bool NftBackend::nftAvailable() const { return findExecutable("nft").has_value(); }

Result<std::string> NftBackend::nftRun(std::string_view input, std::vector<std::string> args) const {
  return runFirewallTool(run_, "nft", "系统未安装 nft", std::move(args), input);
}

Result<void> NftBackend::nftDeleteTable() const {
  if (!nftAvailable()) return {};
  auto deleted = nftRun({}, {"delete", "table", "ip", layout_.tableName});
  if (!deleted && !isMissingNFTableError(deleted.error())) {
    return fail("删除透明代理 nft 表失败", deleted.error());
  }
  return {};
}

Result<void> NftBackend::nftApply(bool blockQUIC) const {
  // The bridge switch is enabled first and stays on if loading fails; FirewallManager::remove
  // restores it.
  if (auto enabled = enableBridgeNetfilter(layout_); !enabled) return enabled;
  if (auto deleted = nftDeleteTable(); !deleted) return deleted;
  std::string ruleset = nftRuleset(layout_, lanDevices(run_), blockQUIC);
  auto loaded = nftRun(ruleset, {"-f", "-"});
  if (!loaded) {
    (void)nftDeleteTable();
    return fail("写入透明代理 nft 规则失败", loaded.error());
  }
  return {};
}

bool NftBackend::nftRulesActive() const {
  if (!nftAvailable()) return false;
  auto listing = nftRun({}, {"list", "table", "ip", layout_.tableName});
  // This is a substring test on the listing, so with redir port 7892 the table must contain
  // "redirect to :7892".
  return listing && listing->find("redirect to :" + std::to_string(layout_.ports.redir)) != std::string::npos;
}

}  // namespace sr
