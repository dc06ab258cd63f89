/*
 * Applies command-line assignments to a copy of the settings record and returns the edited copy,
 * or the first error. Each assignment is split at its first "=", its key is looked up in kKeys,
 * its JSON member is found by slot, and the value is parsed according to the key's kind. List
 * values come inline, or one per line from a file or standard input through readListFile.
 * Assignments run in order on the same copy, so a later one sees the result of an earlier one.
 */
#include "ctl/settings_edit.h"

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace sr::ctl {
namespace {

enum class Kind { Bool, Text, ServerList, RuleList };

struct Key {
  std::string_view name;
  Kind kind;
};

// Every key that can be set. The kind picks the parser, and only the two list kinds accept "+=".
constexpr Key kKeys[] = {
    {"block_quic", Kind::Bool},
    {"dns_override", Kind::Bool},
    {"dns_mode", Kind::Text},
    {"dns_nameservers", Kind::ServerList},
    {"dns_proxy_server_nameservers", Kind::ServerList},
    {"ipv6", Kind::Bool},
    {"dns_ipv6", Kind::Bool},
    {"unified_delay", Kind::Bool},
    {"tcp_concurrent", Kind::Bool},
    {"log_level", Kind::Text},
    {"custom_rules.enabled", Kind::Bool},
    {"custom_rules.mode", Kind::Text},
    {"custom_rules.added_rules", Kind::RuleList},
    {"custom_rules.override_rules", Kind::RuleList},
};

// Files given with "@" are settings, not data: a few hundred kilobytes at most.
constexpr size_t kMaxListFile = 256u << 10;

// Reads one byte more than the limit, so an oversized file is caught without asking for its size.
// With 262144 bytes as the limit, a file of exactly 262144 bytes passes and one of 262145 fails.
// "-" returns the given standard-input text without that check.
Result<std::string> readListFile(const std::string& name, const std::string& stdinText) {
  if (name == "-") return stdinText;
  std::ifstream in(name, std::ios::binary);
  if (!in) return fail("无法读取文件 " + name);
  std::string content;
  content.resize(kMaxListFile + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > kMaxListFile) return fail("文件 " + name + " 过大");
  return content;
}

// Trims and lowercases first, so " ON " gives true. The error quotes the value as it was given.
Result<bool> parseBool(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  if (v == "true" || v == "on" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "off" || v == "no" || v == "0") return false;
  return fail("开关值只能是 true 或 false: " + std::string(value));
}

Json& slot(Json& prefs, std::string_view key) {
  if (key.starts_with("custom_rules.")) {
    Json& custom = prefs["custom_rules"];
    if (!custom.is_object()) custom = Json::object();
    // 13 is the length of "custom_rules.", so "custom_rules.mode" addresses the member "mode" of
    // the nested object. That object is created, replacing any non-object, when needed.
    return custom[std::string(key.substr(13))];
  }
  return prefs[std::string(key)];
}

}  // namespace

Result<Json> applySettingAssignments(Json prefs, const std::vector<std::string>& assignments,
                                     const std::string& stdinText) {
  if (!prefs.is_object()) return fail("当前设置无法识别");
  for (const auto& assignment : assignments) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) return fail("设置项格式应为 键=值: " + assignment);
    const bool append = assignment[eq - 1] == '+';
    const std::string key = assignment.substr(0, append ? eq - 1 : eq);
    std::string value = assignment.substr(eq + 1);
    if (key == "mode") return fail("代理模式请用 mode 命令切换");
    const Key* known = nullptr;
    for (const auto& k : kKeys) {
      if (k.name == key) known = &k;
    }
    if (known == nullptr) return fail("未知的设置项: " + key);
    // slot may create the member before the checks below. prefs is a by-value copy and any failure
    // returns no record, so such a member never reaches the caller.
    Json& target = slot(prefs, key);
    const bool isList = known->kind == Kind::ServerList || known->kind == Kind::RuleList;
    if (append && !isList) return fail("只有列表设置项可以用 += 追加: " + key);
    switch (known->kind) {
      case Kind::Bool: {
        auto b = parseBool(value);
        if (!b) return fail(b.error());
        target = *b;
        break;
      }
      case Kind::Text:
        target = std::string(trimSpace(value));
        break;
      case Kind::ServerList:
      case Kind::RuleList: {
        std::vector<std::string> entries;
        // "@" is honoured only with "=", so "key+=@x" appends the text "@x" as written.
        if (!append && value.starts_with("@")) {
          auto content = readListFile(value.substr(1), stdinText);
          if (!content) return fail(content.error());
          for (const auto& line : splitString(*content, "\n")) {
            std::string entry(trimSpace(line));
            if (!entry.empty()) entries.push_back(entry);
          }
        } else if (known->kind == Kind::ServerList) {
          for (const auto& part : splitString(value, ",")) {
            std::string entry(trimSpace(part));
            if (!entry.empty()) entries.push_back(entry);
          }
        } else if (!trimSpace(value).empty()) {
          entries.emplace_back(trimSpace(value));
        }
        // A plain "=" or a non-array member starts from an empty array, while "+=" keeps the old
        // entries. With ["a"], "k+=b" gives ["a","b"], "k=b" gives ["b"] and "k=" gives [].
        if (!append || !target.is_array()) target = Json::array();
        for (auto& e : entries) target.push_back(std::move(e));
        break;
      }
    }
  }
  return prefs;
}

}  // namespace sr::ctl
