/*
 * Formats the daemon's answer payloads as readable text for the command-line tool. Local helpers
 * read JSON loosely: absent or mistyped numbers become 0, flags are false unless they are
 * literally true, and non-string text goes through stringValue. formatBytes is shared with the
 * progress bar. Each render function walks one answer's fields in a fixed order and builds lines
 * of the form label：value.
 */
#include "ctl/render.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <vector>

namespace sr::ctl {
namespace {

int64_t integer(const Json& v) { return numberValue(v).value_or(0); }
// Only a JSON true counts; a string "true" or the number 1 reads as false.
bool flag(const Json& v) { return v.is_boolean() && v.get<bool>(); }
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : stringValue(v); }

// The full-width colon matches the Chinese labels.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{}：{}\n", label, value);
}

// Any non-number, such as a missing latency, shows as a dash.
std::string latencyText(const Json& v) { return v.is_number() ? fmt::format("{} ms", integer(v)) : "—"; }

}  // namespace

std::string formatBytes(int64_t bytes) {
  // Negative sizes print as "0 B".
  if (bytes < 1024) return fmt::format("{} B", bytes < 0 ? 0 : bytes);
  static constexpr std::array<const char*, 4> units = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Dividing once before the loop makes KiB the first unit: 3221225472 → 3145728 → 3072 → 3, three
  // divisions in all, which gives "3.0 GiB". The loop stops at TiB, so larger values show as many
  // TiB.
  value /= 1024;
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string formatUnixTime(int64_t seconds) {
  // Zero or negative counts as unset.
  if (seconds <= 0) return "—";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // When the conversion to local time fails, the raw number of seconds is shown instead.
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

std::string formatStateTime(const Json& value) {
  std::string t = text(value);
  // A date in year 1 marks a time that was never set.
  if (t.empty() || t.starts_with("0001-01-01")) return "从未";
  // "2025-03-01T08:00:00.123+08:00" → "2025-03-01 08:00:00"
  if (t.size() >= 19 && t[10] == 'T') return t.substr(0, 10) + " " + t.substr(11, 8);
  // Text that is not in the expected shape is returned unchanged.
  return t;
}

// The account line tells apart three cases: no email, logged in, and a login that has lapsed. The
// plan and traffic lines appear only when an email is present.
std::string renderState(const Json& d) {
  std::string out = text(get(d, "app_name")) + "\n";
  std::string email = text(get(d, "email"));
  if (email.empty()) {
    line(out, "账户", "未登录");
  } else {
    line(out, "账户", email + (flag(get(d, "authenticated")) ? "（已登录）" : "（登录已失效，请重新登录）"));
  }
  std::string panel = text(get(d, "panel_url"));
  line(out, "面板", panel.empty() ? "自动发现" : panel);
  if (!email.empty()) {
    std::string plan = text(get(d, "plan_name"));
    std::string expiry = formatUnixTime(integer(get(d, "expired_at")));
    if (flag(get(d, "subscription_expired"))) expiry += "（已到期）";
    line(out, "套餐", fmt::format("{}，到期 {}", plan.empty() ? "—" : plan, expiry));
    // Used traffic is upload plus download, e.g. 1 GiB + 2 GiB shows "已用 3.0 GiB / 共 …".
    int64_t used = integer(get(d, "uploaded")) + integer(get(d, "downloaded"));
    int64_t total = integer(get(d, "transfer_enable"));
    std::string traffic = fmt::format("已用 {} / 共 {}", formatBytes(used), formatBytes(total));
    if (flag(get(d, "traffic_exhausted"))) traffic += "（已用完）";
    line(out, "流量", traffic);
  }
  // Syncing takes precedence over profile readiness.
  std::string sub = flag(get(d, "subscription_syncing")) ? "正在同步"
                    : flag(get(d, "profile_ready"))     ? "配置已就绪"
                                                        : "尚无配置";
  line(out, "订阅", sub);
  line(out, "透明代理", flag(get(d, "runtime_active")) ? "已连接" : "未连接");

  const Json& rt = get(d, "runtime");
  std::vector<std::string> parts;
  parts.push_back(flag(get(rt, "process_running")) ? "运行中" : "未运行");
  if (flag(get(rt, "controller_ready"))) parts.push_back("控制接口就绪");
  if (flag(get(rt, "firewall_ready"))) parts.push_back("防火墙规则已安装");
  std::string mode = text(get(rt, "mode"));
  // The runtime's own mode wins; the preferred mode fills in when the runtime reports none.
  if (mode.empty()) mode = text(get(get(d, "runtime_preferences"), "mode"));
  if (!mode.empty()) parts.push_back("模式 " + mode);
  std::string version = text(get(rt, "controller_version"));
  if (!version.empty()) parts.push_back("版本 " + version);
  // The running state always comes first; the optional parts follow, joined with a full-width
  // comma.
  line(out, "Mihomo", fmt::format("{}", fmt::join(parts, "，")));
  if (flag(get(rt, "needs_restart"))) line(out, "提示", "设置已更改，重新连接后生效");
  std::string message = text(get(rt, "message"));
  if (!message.empty()) line(out, "状态说明", message);
  line(out, "最近刷新", formatStateTime(get(d, "last_refresh_at")));
  std::string error = text(get(d, "last_error"));
  if (!error.empty()) line(out, "最近错误", error);
  return out;
}

// Prints one key = value line per setting in a fixed order. Flags print as true or false, and
// missing flags as false. Lists are comma-joined, and each custom rule is indented under a header
// that gives its count.
std::string renderSettings(const Json& p) {
  std::string out;
  auto list = [](const Json& v) {
    std::vector<std::string> items;
    if (v.is_array()) {
      for (const auto& e : v) items.push_back(text(e));
    }
    return items;
  };
  auto onOff = [](const Json& v) { return std::string(flag(v) ? "true" : "false"); };
  out += fmt::format("mode = {}\n", text(get(p, "mode")));
  for (const char* key : {"block_quic", "dns_override"}) out += fmt::format("{} = {}\n", key, onOff(get(p, key)));
  out += fmt::format("dns_mode = {}\n", text(get(p, "dns_mode")));
  for (const char* key : {"dns_nameservers", "dns_proxy_server_nameservers"}) {
    out += fmt::format("{} = {}\n", key, fmt::join(list(get(p, key)), ","));
  }
  for (const char* key : {"ipv6", "dns_ipv6", "unified_delay", "tcp_concurrent"}) {
    out += fmt::format("{} = {}\n", key, onOff(get(p, key)));
  }
  out += fmt::format("log_level = {}\n", text(get(p, "log_level")));
  const Json& custom = get(p, "custom_rules");
  out += fmt::format("custom_rules.enabled = {}\n", onOff(get(custom, "enabled")));
  out += fmt::format("custom_rules.mode = {}\n", text(get(custom, "mode")));
  for (const char* key : {"added_rules", "override_rules"}) {
    auto rules = list(get(custom, key));
    out += fmt::format("custom_rules.{} ({} 条)\n", key, rules.size());
    for (const auto& r : rules) out += "  " + r + "\n";
  }
  return out;
}

std::string renderNodes(const Json& data, const std::string& group) {
  const Json& proxies = get(data, "proxies");
  // Without a proxies object there is nothing to list.
  if (!proxies.is_object()) return "核心未返回节点列表\n";
  // Uses a member's latest history entry: a delay of 0 or a missing delay prints 超时, and no
  // history prints nothing.
  auto lastDelay = [&](const std::string& name) -> std::string {
    const Json& history = get(get(proxies, name), "history");
    if (!history.is_array() || history.empty()) return "";
    int64_t delay = integer(get(history.back(), "delay"));
    return delay > 0 ? fmt::format("  {} ms", delay) : "  超时";
  };
  std::string out;
  bool found = false;
  for (const auto& [name, entry] : proxies.items()) {
    const Json& all = get(entry, "all");
    if (!all.is_array()) continue;  // a node, not a group
    if (!group.empty() && name != group) continue;
    found = true;
    std::string now = text(get(entry, "now"));
    out += fmt::format("{} [{}]\n", name, text(get(entry, "type")));
    for (const auto& member : all) {
      std::string m = text(member);
      // "*" marks the member that the group's "now" names.
      out += fmt::format("  {} {}{}\n", m == now ? "*" : " ", m, lastDelay(m));
    }
  }
  // An empty result gets a different message depending on whether a group filter was given.
  if (!found) return group.empty() ? "没有代理组\n" : "没有名为 " + group + " 的代理组\n";
  return out;
}

std::string renderLines(const Json& d) {
  std::string status = text(get(d, "status"));
  // An unknown status is shown raw.
  std::string out = fmt::format("线路状态：{}", status == "available"     ? "可用"
                                                : status == "unavailable" ? "不可用"
                                                : status == "checking"    ? "检测中"
                                                                          : status);
  out += fmt::format("，延迟 {}，最近检测 {}\n", latencyText(get(d, "latency")),
                     get(d, "last_checked").is_string() ? formatStateTime(get(d, "last_checked")) : "从未");
  std::string error = text(get(d, "error"));
  if (!error.empty()) out += "错误：" + error + "\n";
  const Json& domains = get(d, "domains");
  // The status header is kept even when there are no domains to list.
  if (!domains.is_array() || domains.empty()) return out + "暂无线路\n";
  for (const auto& line : domains) {
    // Each domain line holds a selection mark, the id right-aligned in 3 columns, the description,
    // the latency and a testing marker.
    out += fmt::format("{} {:>3}  {}  {}{}\n", flag(get(line, "is_selected")) ? "*" : " ", integer(get(line, "id")),
                       text(get(line, "description")), latencyText(get(line, "latency")),
                       flag(get(line, "is_testing")) ? "（检测中）" : "");
  }
  return out;
}

std::string renderCheck(const Json& r) {
  // The name is padded to 8 characters so that the results line up.
  std::string out = fmt::format("{:<8} {}", text(get(r, "name")), flag(get(r, "success")) ? "可访问" : "不可访问");
  if (get(r, "latency").is_number()) out += fmt::format("  {} ms", integer(get(r, "latency")));
  if (get(r, "status_code").is_number()) out += fmt::format("  HTTP {}", integer(get(r, "status_code")));
  std::string message = text(get(r, "message"));
  // "HTTP 404" already shows as the status code.
  if (!message.empty() && !get(r, "status_code").is_number()) out += "  " + message;
  return out + "\n";
}

std::string renderTraffic(const Json& d) {
  // Missing totals show as "0 B".
  return fmt::format("上传：{}\n下载：{}\n本次连接合计：{}\n", formatBytes(integer(get(d, "upload_total"))),
                     formatBytes(integer(get(d, "download_total"))), formatBytes(integer(get(d, "session_total"))));
}

}  // namespace sr::ctl
