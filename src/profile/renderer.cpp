#include "profile/renderer.h"

#include <array>
#include <optional>

#include "profile/line_scan.h"
#include "profile/yaml_lines.h"

namespace sr {

const std::string_view kSnifferBlock =
    "sniffer:\n"
    "  enable: true\n"
    "  override-destination: true\n"
    "  force-dns-mapping: true\n"
    "  parse-pure-ip: true\n"
    "  sniff:\n"
    "    TLS:\n"
    "      ports:\n"
    "        - 443\n"
    "        - 8443\n"
    "      override-destination: true\n"
    "    HTTP:\n"
    "      ports:\n"
    "        - 80\n"
    "        - \"8080-8880\"\n"
    "      override-destination: true\n";

namespace {

using profile_detail::keyIs;
using profile_detail::Line;
using profile_detail::LineCursor;
using profile_detail::rawTopLevelKey;

std::string_view boolText(bool v) { return v ? "true" : "false"; }

std::string listenAddress(int dnsPort) { return "0.0.0.0:" + std::to_string(dnsPort); }

bool dnsIPv6Value(const RuntimePreferences& p) { return p.DNSOverride ? p.DNSIPv6 : p.IPv6; }

void writeDefaultDNSBlock(std::string& out, bool ipv6, std::string_view listen) {
  out += "dns:\n  enable: true\n  ipv6: ";
  out += boolText(ipv6);
  out += "\n  listen: ";
  out += listen;
  out += "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  nameserver:\n    - \"223.5.5.5\"\n";
}

// The custom rules that replace or precede the subscription's rules, or nullptr
// when none apply.
const std::vector<std::string>* customRuleList(const RuntimePreferences& p) {
  if (!p.CustomRules.Enabled) return nullptr;
  const auto& list = p.CustomRules.Mode == "override" ? p.CustomRules.OverrideRules : p.CustomRules.AddedRules;
  return list.empty() ? nullptr : &list;
}

void appendRuleItem(std::string& out, std::string_view line) {
  std::string_view t = profile_detail::trim(line);
  if (!t.starts_with('-')) return;
  t = profile_detail::trim(t.substr(1));
  if (t.empty()) return;
  out += "  - ";
  out += t;
  out += '\n';
}

void writeRulesHead(std::string& out, const std::vector<std::string>& rules) {
  out += "rules:\n";
  for (const auto& rule : normalizeRuleValues(rules)) {
    out += "  - ";
    appendQuotedYAMLScalar(out, rule);
    out += '\n';
  }
}

// Copies the lines of a text to `out`, patching its first top-level `dns` block:
// `enable`, `ipv6` and `listen` lines at the block's indent are rewritten, and
// those missing are appended at the end of the block.
class DNSPatcher {
 public:
  DNSPatcher(std::string& out, bool ipv6, std::string_view listen) : out_(out), ipv6_(ipv6), listen_(listen) {}

  // Copies everything unchanged (the text already got a DNS block of its own).
  void disable() { state_ = State::kAfter; }

  void line(std::string_view content, bool lf, std::optional<std::string_view> key) {
    if (state_ == State::kAfter) {
      write(content, lf);
      return;
    }
    if (state_ == State::kInside) {
      if (!key) {
        patch(content, lf);
        return;
      }
      close();
    } else if (key && keyIs(*key, "dns")) {
      state_ = State::kInside;
    }
    write(content, lf);
  }

  void text(std::string_view text) {
    LineCursor cursor(text);
    Line l;
    while (cursor.next(l)) line(l.content, l.lf, rawTopLevelKey(l.content));
  }

  // The caller writes a top-level key line itself.
  void keyLineFollows() {
    if (state_ == State::kInside) close();
  }

  void finish() {
    if (state_ == State::kInside) close();
  }

  [[nodiscard]] bool found() const { return state_ != State::kBefore; }

 private:
  enum class State { kBefore, kInside, kAfter };

  void write(std::string_view content, bool lf) {
    out_ += content;
    if (lf) out_ += '\n';
  }

  void writeEnable() { out_.append(indent()).append("enable: true\n"); }
  void writeIPv6() { out_.append(indent()).append("ipv6: ").append(boolText(ipv6_)).append("\n"); }
  void writeListen() { out_.append(indent()).append("listen: ").append(listen_).append("\n"); }
  std::string_view indent() const { return indentKnown_ ? indent_ : std::string_view("  "); }

  void patch(std::string_view content, bool lf) {
    size_t lead = 0;
    while (lead < content.size() && (content[lead] == ' ' || content[lead] == '\t')) ++lead;
    std::string_view t = profile_detail::trim(content);
    if (!indentKnown_ && lead > 0 && !t.empty()) {
      indent_.assign(content.substr(0, lead));
      indentKnown_ = true;
    }
    // Before the indent is known, every line is blank or starts at column 0, so
    // none can match it.
    if (indentKnown_ && lead == indent_.size()) {
      if (t.starts_with("enable:")) {
        writeEnable();
        enableDone_ = true;
        return;
      }
      if (t.starts_with("ipv6:")) {
        writeIPv6();
        ipv6Done_ = true;
        return;
      }
      if (t.starts_with("listen:")) {
        writeListen();
        listenDone_ = true;
        return;
      }
    }
    write(content, lf);
  }

  void close() {
    state_ = State::kAfter;
    if (enableDone_ && ipv6Done_ && listenDone_) return;
    // A block that ends the text without a final LF: keep its last line whole.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    if (!enableDone_) writeEnable();
    if (!ipv6Done_) writeIPv6();
    if (!listenDone_) writeListen();
  }

  std::string& out_;
  bool ipv6_;
  std::string_view listen_;
  State state_ = State::kBefore;
  std::string indent_;
  bool indentKnown_ = false;
  bool enableDone_ = false, ipv6Done_ = false, listenDone_ = false;
};

// One line of the body `stripRuntimeKeys` would give for a subscription, with the
// key it opens in that body.
struct BodyLine {
  std::string_view content;
  bool lf = false;
  std::optional<std::string_view> key;
};

// Walks the lines of stripRuntimeKeys(text, dropDNS) straight off the original
// text, skipping the leading white space of the body on the way. The trailing
// white space is left to the caller, who trims what it wrote.
class BodyReader {
 public:
  BodyReader(std::string_view text, bool dropDNS) : cursor_(text) {
    for (auto k : kRuntimeKeys) keys_[keyCount_++] = k;
    if (dropDNS) keys_[keyCount_++] = "dns";
  }

  bool next(BodyLine& out) {
    Line line;
    while (cursor_.next(line)) {
      std::string_view content = line.content;
      std::optional<std::string_view> key;
      if (!content.empty() && content[0] != ' ' && content[0] != '\t') {  // else neither marker nor key
        if (profile_detail::isDocumentMarker(content)) continue;
        key = rawTopLevelKey(content);
        if (key) keep_ = !profile_detail::keyIn(*key, keys_.data(), keyCount_);
      } else if (profile_detail::isDocumentMarker(content)) {
        continue;
      }
      if (!keep_) continue;
      if (!started_) {
        content = profile_detail::trimLeft(content);
        if (content.empty()) continue;
        started_ = true;
        // Without its indent the first line may open a key after all.
        if (content.size() != line.content.size()) key = rawTopLevelKey(content);
      }
      out = BodyLine{content, line.lf, key};
      return true;
    }
    return false;
  }

 private:
  LineCursor cursor_;
  std::array<std::string_view, std::size(kRuntimeKeys) + 1> keys_{};
  size_t keyCount_ = 0;
  bool keep_ = true;
  bool started_ = false;
};

// What the writing pass must know before it starts.
struct BodyFacts {
  bool hasSniffer = false;
  bool hasDNS = false;
  bool hasRules = false;
  size_t growableLines = 0;  // lines that patching or rule copying may lengthen
};

// A light pass over the subscription: only lines at column 0 can open a key, and
// keys outside the runtime set are all kept, so the body's `sniffer` and `dns`
// keys are the subscription's own, plus the body's first line, which may have
// lost its indent.
BodyFacts scanBody(std::string_view text, bool dropDNS) {
  BodyFacts facts;
  auto note = [&](std::string_view key) {
    if (keyIs(key, "sniffer")) facts.hasSniffer = true;
    if (!dropDNS && keyIs(key, "dns")) facts.hasDNS = true;
    if (keyIs(key, "rules")) facts.hasRules = true;
  };
  BodyReader reader(text, dropDNS);
  BodyLine first;
  if (reader.next(first) && first.key) note(*first.key);

  LineCursor cursor(text);
  Line line;
  bool growable = true;  // lines ahead of the first key, the first `dns` and the first `rules` block
  bool dnsSeen = false, rulesSeen = false;
  while (cursor.next(line)) {
    std::optional<std::string_view> key;
    if (!line.content.empty() && line.content[0] != ' ' && line.content[0] != '\t') key = rawTopLevelKey(line.content);
    if (!key) {
      if (growable) ++facts.growableLines;
      continue;
    }
    note(*key);
    growable = false;
    if (!dnsSeen && keyIs(*key, "dns")) growable = dnsSeen = true;
    if (!rulesSeen && keyIs(*key, "rules")) growable = rulesSeen = true;
  }
  return facts;
}

size_t quotedBound(std::string_view s) { return 4 * s.size() + 8; }

}  // namespace

void writeProfileHeader(std::string& out, std::string_view controllerSecret, const RuntimePreferences& p,
                        const Ports& ports) {
  out += "mixed-port: " + std::to_string(ports.mixed) + "\n";
  out += "redir-port: " + std::to_string(ports.redir) + "\n";
  out += "allow-lan: true\n";
  out += "bind-address: \"*\"\n";
  out.append("mode: ").append(p.Mode).append("\n");
  out.append("log-level: ").append(p.LogLevel).append("\n");
  out += "geodata-mode: false\n";
  out.append("unified-delay: ").append(boolText(p.UnifiedDelay)).append("\n");
  out.append("tcp-concurrent: ").append(boolText(p.TCPConcurrent)).append("\n");
  out.append("ipv6: ").append(boolText(p.IPv6)).append("\n");
  out += "external-controller: 127.0.0.1:" + std::to_string(ports.controller) + "\n";
  out += "secret: ";
  appendQuotedYAMLScalar(out, controllerSecret);
  out += "\n";
  out += "profile:\n";
  out += "  store-selected: true\n";
  out += "  store-fake-ip: true\n";
}

void writeDNSList(std::string& out, std::string_view name, const std::vector<std::string>& servers) {
  if (servers.empty()) return;
  out.append("  ").append(name).append(":\n");
  for (const auto& server : servers) {
    out += "    - ";
    appendQuotedYAMLScalar(out, server);
    out += '\n';
  }
}

void writeDNSPreferences(std::string& out, const RuntimePreferences& p) {
  out += "dns:\n";
  out += "  enable: true\n";
  out.append("  ipv6: ").append(boolText(p.DNSIPv6)).append("\n");
  out += "  prefer-h3: false\n";
  out += "  use-hosts: false\n";
  out += "  use-system-hosts: false\n";
  out += "  respect-rules: false\n";
  out.append("  enhanced-mode: ").append(p.DNSMode).append("\n");
  out += "  fake-ip-range: 198.18.0.1/16\n";
  out += "  default-nameserver:\n";
  out += "    - \"223.5.5.5\"\n";
  writeDNSList(out, "nameserver", p.DNSNameservers);
  writeDNSList(out, "proxy-server-nameserver", p.DNSProxyServerNameservers);
}

void appendOriginalRuleItems(std::string& out, std::string_view subscriptionBlock) {
  LineCursor cursor(subscriptionBlock);
  Line line;
  if (!cursor.next(line)) return;  // the `rules:` key line
  while (cursor.next(line)) appendRuleItem(out, line.content);
}

std::string renderRulesBlock(const std::vector<std::string>& rules, std::string_view subscriptionBlock,
                             bool keepOriginal) {
  std::string out;
  writeRulesHead(out, rules);
  if (keepOriginal) appendOriginalRuleItems(out, subscriptionBlock);
  return out;
}

std::string renderSubscriptionWithRules(std::string_view subscription, const RuntimePreferences& p) {
  std::string text = stripRuntimeKeys(subscription, p.DNSOverride);
  if (splitTopLevelBlock(text, "sniffer").block.empty()) text.insert(0, kSnifferBlock);
  const auto* custom = customRuleList(p);
  if (custom == nullptr) return text;
  TopLevelSplit split = splitTopLevelBlock(text, "rules");
  return split.before + renderRulesBlock(*custom, split.block, p.CustomRules.Mode == "added") + split.after;
}

std::string ensureRuntimeDNSProfile(std::string_view profile, const RuntimePreferences& p, int dnsPort) {
  std::string listen = listenAddress(dnsPort);
  std::string out;
  out.reserve(profile.size() + 256);
  DNSPatcher dns(out, dnsIPv6Value(p), listen);
  dns.text(profile);
  dns.finish();
  if (dns.found()) return out;
  out.clear();
  writeDefaultDNSBlock(out, dnsIPv6Value(p), listen);
  out += profile;
  return out;
}

std::string renderRuntimeProfile(std::string_view subscription, std::string_view controllerSecret,
                                 const RuntimePreferences& preferences, const Ports& ports) {
  const RuntimePreferences p = normalizeRuntimePreferences(preferences);
  const std::string listen = listenAddress(ports.dns);
  const auto* custom = customRuleList(p);
  const BodyFacts facts = scanBody(subscription, p.DNSOverride);

  // One allocation for the whole result: the body plus what may be added to it.
  size_t reserve = subscription.size() + 2048 + quotedBound(controllerSecret) + 32 * facts.growableLines;
  for (const auto* list : {&p.DNSNameservers, &p.DNSProxyServerNameservers}) {
    for (const auto& s : *list) reserve += quotedBound(s) + 8;
  }
  if (custom != nullptr) {
    for (const auto& rule : *custom) reserve += quotedBound(rule) + 8;
  }
  std::string out;
  out.reserve(reserve);

  const bool hasDNS = p.DNSOverride || facts.hasDNS;
  if (!hasDNS) writeDefaultDNSBlock(out, p.IPv6, listen);
  writeProfileHeader(out, controllerSecret, p, ports);
  DNSPatcher dns(out, dnsIPv6Value(p), listen);
  if (!hasDNS) dns.disable();
  if (p.DNSOverride) {
    std::string block;
    writeDNSPreferences(block, p);
    dns.text(block);
  }
  if (!facts.hasSniffer) dns.text(kSnifferBlock);

  enum class Rules { kUnused, kLooking, kInside, kDone } rules = custom ? Rules::kLooking : Rules::kUnused;
  const bool keepOriginal = p.CustomRules.Mode == "added";
  auto writeCustomRules = [&] {
    dns.keyLineFollows();  // the `rules:` line ends a DNS block still open
    writeRulesHead(out, *custom);
  };

  // Splitting at the rules block and patching a DNS block each normalise CR LF over
  // the text once more, so a line that ended in several CRs loses one per pass.
  const int extraCRPasses = (custom != nullptr && facts.hasRules ? 1 : 0) + (hasDNS ? 1 : 0);
  const size_t bodyStart = out.size();
  BodyReader reader(subscription, p.DNSOverride);
  BodyLine line;
  while (reader.next(line)) {
    if (rules == Rules::kInside) {
      if (!line.key) {
        if (keepOriginal) appendRuleItem(out, line.content);
        continue;
      }
      rules = Rules::kDone;
    }
    if (rules == Rules::kLooking && line.key && keyIs(*line.key, "rules")) {
      rules = Rules::kInside;
      writeCustomRules();
      continue;
    }
    if (line.lf) {
      for (int i = 0; i < extraCRPasses && line.content.ends_with('\r'); ++i) line.content.remove_suffix(1);
    }
    dns.line(line.content, line.lf, line.key);
  }
  // The body ends trimmed with one LF. Trimming what was written is the same:
  // trailing blank lines are never patched, and rule items are trimmed already.
  out.resize(bodyStart + profile_detail::trimRight(std::string_view(out).substr(bodyStart)).size());
  if (out.size() > bodyStart) out += '\n';
  if (rules == Rules::kLooking) writeCustomRules();
  dns.finish();
  return out;
}

}  // namespace sr
