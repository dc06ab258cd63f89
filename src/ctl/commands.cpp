/*
 * Runs the command-line client. runCtl removes the global --json and help words, parses the rest
 * with parseArgs using each command's own option lists, and hands the result to Runner::run, which
 * dispatches to one method per command. Every method sends its requests through Runner::call,
 * which reports the failure, stores the exit status in status_ and returns nullopt, so methods
 * just return status_. Rendered text goes through say, because in --json mode the raw envelope is
 * printed instead. Command-line mistakes are thrown as UsageError and become kExitUsage in runCtl.
 */
#include "ctl/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>
#include <thread>

#include "base/text.h"
#include "ctl/api_client.h"
#include "ctl/log_follow.h"
#include "ctl/progress.h"
#include "ctl/render.h"
#include "ctl/settings_edit.h"

namespace sr::ctl {
namespace {

using namespace std::chrono_literals;

// A command line error: the text and the usage status.
struct UsageError {
  std::string text;
};

// Options of one subcommand: "--name value" pairs, "--flag" switches and the
// positional words, in order.
struct Args {
  // Positional words, in the order they were given.
  std::vector<std::string> words;
  // Keys keep their dashes, as in "--panel", and a repeated option keeps its last value.
  // std::less<> lets option() look up keys by string_view.
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> switches;

  [[nodiscard]] bool has(std::string_view s) const {
    return std::find(switches.begin(), switches.end(), s) != switches.end();
  }
  // An absent option reads as "", the same as an empty value. For example, login then sends "" for
  // --panel.
  [[nodiscard]] std::string option(std::string_view name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

// Upper limit on what is read from stdin for a "key=@-" settings assignment (256 KiB).
constexpr size_t kMaxStdin = 256u << 10;
// Delay between polls in waitForSync and in the geo-update progress loop.
constexpr auto kPollInterval = 300ms;

class Runner {
 public:
  Runner(Io& io, int port, bool json) : io_(io), api_(port), json_(json) {}

  int run(const std::string& command, const Args& a);

 private:
  // Sends a request; on success returns the envelope (already printed raw in
  // --json mode when `print`), otherwise reports and returns nullopt with the
  // exit status in `status_`.
  std::optional<Envelope> call(std::string_view method, std::string_view path,
                               const std::optional<Json>& body = std::nullopt, bool print = true);
  // Strips every trailing line feed and adds exactly one, so the output ends the same way whatever
  // the daemon sent.
  void printRaw(const Envelope& e) {
    std::string raw = e.raw;
    while (!raw.empty() && raw.back() == '\n') raw.pop_back();
    io_.out << raw << "\n";
  }
  // Writes `text` unless the raw envelope was written instead.
  void say(const std::string& text) {
    if (!json_) io_.out << text;
  }
  // Uses the injected io_.sleep when there is one, so the polling loops can run without real
  // waiting.
  void sleep(std::chrono::milliseconds d) {
    if (io_.sleep) {
      io_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  int state();
  int login(const Args& a);
  int simplePost(std::string_view path, const std::string& done, bool waitSync);
  int waitForSync();
  int mode(const Args& a);
  int settings(const Args& a);
  int nodes(const Args& a);
  int testNode(const Args& a);
  int selectNode(const Args& a);
  int lines(const Args& a);
  int check(const Args& a);
  int log(const Args& a);
  int geoUpdate(const Args& a);
  int rules();
  int show(std::string_view method, std::string_view path, std::string (*render)(const Json&));

  Io& io_;
  ApiClient api_;
  bool json_;
  int status_ = kExitOK;
};

// If the daemon cannot be reached, or its answer is not an envelope, the status is
// kExitUnreachable; if "ok" is false, it is kExitFailed. In --json mode with `print` set, the raw
// envelope already holds the message, so nothing more is written. When `print` is false, the
// caller prints later, so the message goes to err here.
std::optional<Envelope> Runner::call(std::string_view method, std::string_view path,
                                     const std::optional<Json>& body, bool print) {
  auto answer = api_.call(method, path, body);
  if (!answer) {
    io_.err << answer.error().message() << "\n";
    status_ = kExitUnreachable;
    return std::nullopt;
  }
  if (json_ && print) printRaw(*answer);
  if (!answer->ok) {
    if (!json_ || !print) io_.err << (answer->message.empty() ? "操作失败" : answer->message) << "\n";
    status_ = kExitFailed;
    return std::nullopt;
  }
  return std::move(*answer);
}

int Runner::show(std::string_view method, std::string_view path, std::string (*render)(const Json&)) {
  auto e = call(method, path);
  if (!e) return status_;
  say(render(e->data));
  return kExitOK;
}

int Runner::state() { return show("GET", "/api/state", &renderState); }

// The whole text must be a base-10 int. "12a", an empty string or an out-of-range value throws
// UsageError, while "5000" gives 5000.
int parseIndex(const std::string& text, std::string_view what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{std::string(what) + "应为整数: " + text};
  return value;
}

// The password never comes from the arguments, since parseArgs refuses password options. On a
// terminal with hidden input it is prompted for; otherwise it is the first stdin line, with a
// trailing CR removed so that "secret\r\n" becomes "secret".
int Runner::login(const Args& a) {
  if (a.words.size() != 1) throw UsageError{"用法: login 邮箱 [--panel 面板地址] [--api-prefix 前缀] [--wait]"};
  std::optional<std::string> password;
  if (io_.inIsTerminal && io_.readHidden) {
    password = io_.readHidden("密码: ");
  } else {
    std::string line;
    if (std::getline(io_.in, line)) password = line;
  }
  if (password && !password->empty() && password->back() == '\r') password->pop_back();
  if (!password || password->empty()) {
    io_.err << "未读到密码：请在提示时输入，或从标准输入传入一行\n";
    return kExitUsage;
  }
  Json body = {{"panel_url", a.option("--panel")},
               {"api_path_prefix", a.option("--api-prefix")},
               {"email", a.words[0]},
               {"password", *password}};
  auto e = call("POST", "/api/login", body);
  if (!e) return status_;
  say(fmt::format("已登录 {}，正在同步订阅\n", stringValue(get(e->data, "email"))));
  return a.has("--wait") ? waitForSync() : kExitOK;
}

// Polls the state until the subscription is no longer being fetched; fails
// with the stored error when the fetch failed.
int Runner::waitForSync() {
  // Each poll passes print false, so --json prints only the final state, not every poll.
  for (;;) {
    auto e = call("GET", "/api/state", std::nullopt, false);
    if (!e) return status_;
    const Json& d = e->data;
    // A missing or non-boolean subscription_syncing counts as finished.
    if (!get(d, "subscription_syncing").is_boolean() || !get(d, "subscription_syncing").get<bool>()) {
      std::string error = stringValue(get(d, "last_error"));
      if (json_) printRaw(*e);
      // A non-empty last_error once syncing has ended is treated as a failed sync.
      if (!error.empty()) {
        io_.err << error << "\n";
        return kExitFailed;
      }
      say(get(d, "profile_ready") == true ? "订阅已同步，配置已就绪\n" : "订阅同步已结束\n");
      return kExitOK;
    }
    sleep(kPollInterval);
  }
}

int Runner::simplePost(std::string_view path, const std::string& done, bool waitSync) {
  auto e = call("POST", path);
  if (!e) return status_;
  say(done);
  return waitSync ? waitForSync() : kExitOK;
}

int Runner::mode(const Args& a) {
  if (a.words.empty()) {
    auto e = call("GET", "/api/state");
    if (!e) return status_;
    say(fmt::format("代理模式：{}\n", stringValue(get(get(e->data, "runtime_preferences"), "mode"))));
    return kExitOK;
  }
  if (a.words.size() != 1) throw UsageError{"用法: mode [rule|global|direct]"};
  auto e = call("POST", "/api/runtime/mode", Json{{"mode", a.words[0]}});
  if (!e) return status_;
  say(fmt::format("代理模式：{}\n", stringValue(get(e->data, "mode"))));
  return kExitOK;
}

int Runner::settings(const Args& a) {
  if (a.words.empty() || (a.words[0] == "show" && a.words.size() == 1)) {
    auto e = call("GET", "/api/state");
    if (!e) return status_;
    say(renderSettings(get(e->data, "runtime_preferences")));
    return kExitOK;
  }
  if (a.words[0] != "set" || a.words.size() < 2) {
    throw UsageError{"用法: settings [show] | settings set 键=值 [键+=值 | 键=@文件 ...]"};
  }
  // The operation replaces the whole record: start from the current one.
  auto current = call("GET", "/api/state", std::nullopt, false);
  if (!current) return status_;
  // The assignments are applied locally to the fetched record, and the full edited record is
  // posted back.
  std::vector<std::string> assignments(a.words.begin() + 1, a.words.end());
  std::string stdinText;
  // Stdin is read at most once, up to kMaxStdin bytes, and only when some assignment ends in
  // "=@-". gcount then shrinks the buffer to the bytes actually read.
  for (const auto& s : assignments) {
    if (s.ends_with("=@-")) {
      stdinText.resize(kMaxStdin);
      io_.in.read(stdinText.data(), static_cast<std::streamsize>(kMaxStdin));
      stdinText.resize(static_cast<size_t>(io_.in.gcount()));
      break;
    }
  }
  auto edited = applySettingAssignments(get(current->data, "runtime_preferences"), assignments, stdinText);
  // A bad assignment is reported as a usage error, and nothing is posted.
  if (!edited) {
    io_.err << edited.error().message() << "\n";
    return kExitUsage;
  }
  auto e = call("POST", "/api/runtime/settings", *edited);
  if (!e) return status_;
  // The daemon reports whether it is applying the settings to the running configuration now; the
  // message tells the user which case applies.
  const bool applying = get(e->data, "applying") == true;
  say(renderSettings(get(e->data, "runtime_preferences")));
  say(applying ? "设置已保存，正在后台应用到运行中的配置\n" : "设置已保存，下次生成配置时生效\n");
  return kExitOK;
}

int Runner::nodes(const Args& a) {
  if (a.words.size() > 1) throw UsageError{"用法: nodes [代理组]"};
  auto e = call("GET", "/api/nodes");
  if (!e) return status_;
  say(renderNodes(e->data, a.words.empty() ? "" : a.words[0]));
  return kExitOK;
}

int Runner::testNode(const Args& a) {
  if (a.words.size() != 1) throw UsageError{"用法: test-node 节点名 [--url 地址] [--timeout 毫秒]"};
  Json body = {{"name", a.words[0]}, {"url", a.option("--url")}};
  // --timeout is sent only when given, as an integer; otherwise the key is left out.
  if (std::string t = a.option("--timeout"); !t.empty()) body["timeout"] = parseIndex(t, "--timeout ");
  auto e = call("POST", "/api/nodes/test", body);
  if (!e) return status_;
  say(fmt::format("{}：{} ms（{}）\n", stringValue(get(e->data, "name")), stringValue(get(e->data, "delay")),
                  stringValue(get(e->data, "url"))));
  return kExitOK;
}

int Runner::selectNode(const Args& a) {
  if (a.words.size() != 2) throw UsageError{"用法: select-node 代理组 节点名"};
  auto e = call("POST", "/api/nodes/select", Json{{"group", a.words[0]}, {"name", a.words[1]}});
  if (!e) return status_;
  say(fmt::format("已在 {} 中选择 {}\n", a.words[0], a.words[1]));
  return kExitOK;
}

// Dispatches on the subcommand and the word count. No word or "status" reads the status. "test"
// alone tests all lines and "test N" tests one. "select N" picks a line, with N parsed as an int
// and sent as id. Any other shape throws a usage error.
int Runner::lines(const Args& a) {
  const std::string sub = a.words.empty() ? "status" : a.words[0];
  std::optional<Envelope> e;
  if (sub == "status" && a.words.size() <= 1) {
    e = call("GET", "/api/domain/status");
  } else if (sub == "refresh" && a.words.size() == 1) {
    e = call("POST", "/api/domain/refresh");
  } else if (sub == "test" && a.words.size() == 1) {
    e = call("POST", "/api/domain/test-all");
  } else if ((sub == "test" || sub == "select") && a.words.size() == 2) {
    // Builds "/api/domain/test" or "/api/domain/select" from the subcommand word.
    e = call("POST", "/api/domain/" + sub, Json{{"id", parseIndex(a.words[1], "线路编号")}});
  } else {
    throw UsageError{"用法: lines [status] | lines refresh | lines test [编号] | lines select 编号"};
  }
  if (!e) return status_;
  say(renderLines(e->data));
  return kExitOK;
}

int Runner::check(const Args& a) {
  if (a.words.size() > 1) throw UsageError{"用法: check [google|youtube|baidu|github]"};
  if (a.words.size() == 1) {
    auto e = call("POST", "/api/connectivity/test", Json{{"id", a.words[0]}});
    if (!e) return status_;
    say(renderCheck(e->data));
    return kExitOK;
  }
  // With no site given, all sites are tested and each entry of data.sites is rendered in turn. A
  // sites value that is not an array prints nothing.
  auto e = call("POST", "/api/connectivity/test-all");
  if (!e) return status_;
  const Json& sites = get(e->data, "sites");
  if (sites.is_array()) {
    for (const auto& site : sites) say(renderCheck(site));
  }
  return kExitOK;
}

// Follow mode fetches the whole tail again at each interval and prints only what newLogText finds
// new compared with the last content. The loop ends only when a request fails.
int Runner::log(const Args& a) {
  if (!a.words.empty()) throw UsageError{"用法: log [--follow] [--interval 秒]"};
  auto e = call("GET", "/api/runtime/log");
  if (!e) return status_;
  std::string shown = stringValue(get(e->data, "content"));
  say(shown);
  if (!a.has("--follow")) {
    // The truncation note appears only for a one-time read outside --json.
    if (!json_ && get(e->data, "truncated") == true) io_.err << "（只显示日志的最后一部分）\n";
    return kExitOK;
  }
  int seconds = 1;
  if (std::string s = a.option("--interval"); !s.empty()) seconds = parseIndex(s, "--interval ");
  // The default is 1 second, and values outside 1 to 3600 are usage errors.
  if (seconds < 1 || seconds > 3600) throw UsageError{"--interval 应在 1 到 3600 秒之间"};
  for (;;) {
    // Flushes before sleeping, so new lines appear while the loop waits.
    io_.out.flush();
    sleep(std::chrono::seconds(seconds));
    auto next = call("GET", "/api/runtime/log");
    if (!next) return status_;
    std::string content = stringValue(get(next->data, "content"));
    say(newLogText(shown, content));
    shown = std::move(content);
  }
}

int Runner::rules() {
  auto e = call("GET", "/api/runtime/original-rules");
  if (!e) return status_;
  const Json& list = get(e->data, "rules");
  if (!list.is_array() || list.empty()) {
    say("订阅中没有规则列表\n");
    return kExitOK;
  }
  for (const auto& rule : list) say(stringValue(rule) + "\n");
  return kExitOK;
}

int Runner::geoUpdate(const Args& a) {
  if (a.words.size() > 1) throw UsageError{"用法: geo-update [all|geoip|geosite|mmdb|asn]"};
  const std::string kind = a.words.empty() ? "all" : a.words[0];
  auto started = call("POST", "/api/runtime/geo/update", Json{{"kind", kind}}, false);
  if (!started) return status_;
  Json job = get(started->data, "job");
  const std::string id = stringValue(get(job, "job_id"));
  if (id.empty()) {
    io_.err << "软路由没有返回更新任务\n";
    return kExitUnreachable;
  }
  GeoProgressPrinter printer(io_.outIsTerminal && !json_);
  // The requested kind is trimmed and lowercased before the comparison, so a request for "GeoIP "
  // matches a job of kind "geoip". Any other mismatch means the daemon returned a job that was
  // already running.
  if (stringValue(get(job, "kind")) != toLower(trimSpace(kind))) {
    // A job that was already running is reported instead of a new one.
    if (!json_) io_.err << fmt::format("已有 GEO 数据更新任务（{}）正在进行，显示它的进度\n", id);
  }
  Envelope last = *started;
  // Polls until the state leaves "running". Every poll must report the same job_id; otherwise a
  // newer job has replaced it, and the result of this one cannot be known.
  while (stringValue(get(job, "state")) == "running") {
    say(printer.update(job));
    io_.out.flush();
    sleep(kPollInterval);
    auto e = call("GET", "/api/runtime/geo/update/status", std::nullopt, false);
    if (!e) return status_;
    last = *e;
    job = get(e->data, "job");
    if (stringValue(get(job, "job_id")) != id) {
      io_.err << "更新任务的记录已被新的任务替换，无法得知结果\n";
      return kExitFailed;
    }
  }
  // Every poll used print false, so in --json mode only the final envelope is printed.
  if (json_) printRaw(last);
  say(printer.finish(job));
  const std::string message = stringValue(get(job, "message"));
  // Any final state other than "success" counts as a failure.
  if (stringValue(get(job, "state")) != "success") {
    io_.err << (message.empty() ? "GEO 数据更新失败" : message) << "\n";
    return kExitFailed;
  }
  say(message + "\n");
  return kExitOK;
}

// A word starting with '-' and followed by a non-digit is an option, so "-5" stays positional.
// "--name=value" is split only for double-dash words; other valued options take the next word. A
// flag written with "=value", or any unknown option, throws a usage error.
Args parseArgs(const std::vector<std::string>& in, std::initializer_list<std::string_view> valued,
               std::initializer_list<std::string_view> flags) {
  Args a;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s == "--password" || s.starts_with("--password=") || s == "-p") {
      throw UsageError{"密码不能写在命令行上：请在提示时输入，或从标准输入传入"};
    }
    if (s.size() > 1 && s[0] == '-' && !(s[1] >= '0' && s[1] <= '9')) {
      std::string name = s, value;
      bool inlineValue = false;
      if (auto eq = s.find('='); eq != std::string::npos && s.starts_with("--")) {
        name = s.substr(0, eq);
        value = s.substr(eq + 1);
        inlineValue = true;
      }
      if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
        if (!inlineValue) {
          if (i + 1 >= in.size()) throw UsageError{name + " 需要一个值"};
          value = in[++i];
        }
        a.options[name] = value;
      } else if (std::find(flags.begin(), flags.end(), name) != flags.end() && !inlineValue) {
        a.switches.push_back(name);
      } else {
        throw UsageError{"未知的选项: " + s};
      }
      continue;
    }
    a.words.push_back(s);
  }
  return a;
}

// none() throws when a command that takes no arguments received words. In `return none(), x()`,
// the comma operator runs that check before the request is sent.
int Runner::run(const std::string& command, const Args& a) {
  auto none = [&] {
    if (!a.words.empty()) throw UsageError{command + " 不需要参数"};
  };
  if (command == "state") return none(), state();
  if (command == "login") return login(a);
  if (command == "logout") return none(), simplePost("/api/logout", "已退出登录\n", false);
  if (command == "refresh") {
    return none(), simplePost("/api/subscription/refresh", "正在同步订阅\n", a.has("--wait"));
  }
  if (command == "connect") return none(), simplePost("/api/runtime/connect", "已连接，局域网流量经由 Mihomo 转发\n", false);
  if (command == "apply") {
    return none(), simplePost("/api/runtime/apply", "Mihomo 已启动（仅控制接口，不接管局域网流量）\n", false);
  }
  if (command == "disconnect") return none(), simplePost("/api/runtime/disconnect", "已断开透明代理\n", false);
  if (command == "mode") return mode(a);
  if (command == "settings") return settings(a);
  if (command == "nodes") return nodes(a);
  if (command == "test-node") return testNode(a);
  if (command == "select-node") return selectNode(a);
  if (command == "lines") return lines(a);
  if (command == "check") return check(a);
  if (command == "log") return log(a);
  if (command == "traffic") return none(), show("GET", "/api/runtime/traffic", &renderTraffic);
  if (command == "rules") return none(), rules();
  if (command == "geo-update") return geoUpdate(a);
  if (command == "geoip-repair") return none(), simplePost("/api/runtime/geoip/repair", "GeoIP 数据库已修复\n", false);
  throw UsageError{"未知的命令: " + command};
}

}  // namespace

std::string usageText() {
  return "用法: sorvantix-routerctl [--json] 命令 [参数]\n"
         "\n"
         "  state                         账户、订阅与运行状态\n"
         "  login 邮箱 [--panel 地址] [--api-prefix 前缀] [--wait]\n"
         "                                登录；密码在提示时输入（不回显），或从标准输入读一行\n"
         "  logout                        退出登录并停止 Mihomo\n"
         "  refresh [--wait]              重新同步订阅\n"
         "  connect | disconnect          连接 / 断开透明代理\n"
         "  apply                         只启动 Mihomo 的控制接口，不接管局域网流量\n"
         "  mode [rule|global|direct]     查看或切换代理模式\n"
         "  settings [show]               查看运行设置\n"
         "  settings set 键=值 ...        修改运行设置（列表: 键+=值 追加，键=@文件 按行替换）\n"
         "  nodes [代理组]                代理组与节点\n"
         "  test-node 节点 [--url 地址] [--timeout 毫秒]\n"
         "  select-node 代理组 节点\n"
         "  lines [status|refresh|test [编号]|select 编号]\n"
         "                                面板线路\n"
         "  check [网站]                  网站连通性（google、youtube、baidu、github）\n"
         "  log [--follow] [--interval 秒] Mihomo 日志\n"
         "  traffic                       本次连接的流量\n"
         "  rules                         订阅自带的规则\n"
         "  geo-update [all|geoip|geosite|mmdb|asn]\n"
         "                                更新 GEO 数据并显示进度\n"
         "  geoip-repair                  重建运行中的 GeoIP 数据库副本\n"
         "\n"
         "退出状态: 0 成功，1 软路由返回失败，2 命令行有误，3 无法连接软路由\n";
}

// --json and the help words are recognized anywhere, before the command is identified. So "state
// --json" works, and "login help" prints the usage text with status 0.
int runCtl(const std::vector<std::string>& args, Io& io, int managementPort) {
  std::vector<std::string> rest;
  bool json = false;
  for (const auto& s : args) {
    if (s == "--json") {
      json = true;
    } else if (s == "-h" || s == "--help" || s == "help") {
      io.out << usageText();
      return kExitOK;
    } else {
      rest.push_back(s);
    }
  }
  if (rest.empty()) {
    io.err << usageText();
    return kExitUsage;
  }
  try {
    const std::string command = rest[0];
    std::vector<std::string> tail(rest.begin() + 1, rest.end());
    Args a;
    if (command == "login") {
      a = parseArgs(tail, {"--panel", "--api-prefix"}, {"--wait"});
    } else if (command == "refresh") {
      a = parseArgs(tail, {}, {"--wait"});
    } else if (command == "test-node") {
      a = parseArgs(tail, {"--url", "--timeout"}, {});
    } else if (command == "log") {
      a = parseArgs(tail, {"--interval"}, {"--follow", "-f"});
      // -f is an alias: adding --follow to the switches is what log() checks.
      if (a.has("-f")) a.switches.emplace_back("--follow");
    } else {
      a = parseArgs(tail, {}, {});
    }
    Runner runner(io, managementPort, json);
    return runner.run(command, a);
  } catch (const UsageError& e) {
    io.err << e.text << "\n";
    return kExitUsage;
  }
}

}  // namespace sr::ctl
