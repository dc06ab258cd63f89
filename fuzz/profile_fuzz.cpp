// Fuzz target for the profile renderer and the line editor: arbitrary text and
// preferences must never crash, and the properties below hold for every input.
// Its inputs are made by the custom mutator below, which writes mixtures of
// YAML-ish lines that reach the editor's corners (key lines in any case,
// markers, CR LF, indents, quotes, Unicode spaces, invalid UTF-8).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "base/text.h"
#include "profile/renderer.h"
#include "profile/yaml_lines.h"

namespace {

// Reports a broken property; the driver keeps the input for replay.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "profile fuzz: property broken: %s\n", what);
  std::abort();
}

const std::string_view kPieces[] = {
    "dns:", "DNS:", "  enable: false", "  ipv6: true", "  listen: 0.0.0.0:53", "    enable: x", "\tlisten: y",
    "rules:", "Rules: [A]", "- MATCH,DIRECT", "  - 'it''s'", "  - \"q\\\"x\"", "  - # c", "  -", "sniffer:",
    "sniffer: {}", "mode: rule", "Mode:x", "port: 1", "tun:", "  stack: system", "proxies:", "- {name: a}",
    "- IP-CIDR6,2001:db8::/32,DIRECT", "---", "...", "  ---", "# comment", "", " ", "\xc2\xa0", "\xe3\x80\x80x: 1",
    "\"dns\": 1", "'rules':", "[a]: b", "{a: b}: c", "\xff\xfe", "\"\\u00e9\\x41\\101\"", "\vkey: v",
    "secret: \"s\"", "profile:", "  store-selected: true", "external-controller: 1", "\r", ":",
};

std::string generate(std::mt19937& rng) {
  std::string out;
  out.push_back(static_cast<char>(rng()));
  out.push_back(static_cast<char>(rng()));
  const size_t lines = rng() % 24;
  for (size_t i = 0; i < lines; ++i) {
    switch (rng() % 8) {
      case 0: {  // random bytes
        for (size_t n = rng() % 8; n > 0; --n) out.push_back(static_cast<char>(rng()));
        break;
      }
      case 1: out += "  "; [[fallthrough]];
      default: out += kPieces[rng() % std::size(kPieces)]; break;
    }
    out += (rng() % 5 == 0) ? "\r\n" : "\n";
  }
  if (rng() % 3 == 0 && !out.empty()) out.pop_back();  // no final LF
  return out;
}


std::string normaliseCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool isRuntimeKey(std::string_view key) {
  for (auto k : sr::kRuntimeKeys) {
    if (k == key) return true;
  }
  return false;
}

void checkStrip(std::string_view text) {
  const std::string body = sr::stripRuntimeKeys(text, true);
  check(body.empty() || (body.back() == '\n' && sr::trimSpace(body).size() + 1 == body.size() &&
                         sr::trimSpace(body).data() == body.data()),
        "stripped text is empty or trimmed with one final LF");
  bool first = true;
  for (auto line : sr::splitString(body, "\n")) {
    auto t = sr::trimSpace(line);
    check(t != "---" && t != "...", "no document markers survive");
    auto key = sr::yamlTopLevelKey(line);
    // Only the first line can open a dropped key: it was indented in the input and
    // lost its indent to the trim.
    if (!first) check(!key || (!isRuntimeKey(*key) && *key != "dns"), "no dropped key line survives");
    first = false;
  }
}

void checkSplit(std::string_view text, std::string_view key) {
  const sr::TopLevelSplit split = sr::splitTopLevelBlock(text, key);
  if (split.block.empty()) {
    check(split.before == text && split.after.empty(), "absent key gives the text back");
    return;
  }
  check(split.before + split.block + split.after == normaliseCRLF(text), "parts join to the normalised text");
  auto blockKey = sr::yamlTopLevelKey(split.block.substr(0, split.block.find('\n')));
  check(blockKey && *blockKey == key, "block opens with the key line");
  if (!split.after.empty()) {
    check(sr::yamlTopLevelKey(split.after.substr(0, split.after.find('\n'))).has_value(),
          "after opens with a key line");
  }
}

void checkScalars(std::string_view s) {
  const std::string quoted = sr::quoteYAMLScalar(s);
  check(quoted.find_first_of("\n\r\t") == std::string::npos, "quoted scalar holds no raw line break or tab");
  if (sr::trimSpace(s).size() == s.size()) check(sr::unquoteYAMLScalar(quoted) == s, "quote/unquote round trip");
  (void)sr::unquoteYAMLScalar(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto flags = static_cast<uint8_t>(input[0]);
  const auto more = static_cast<uint8_t>(input[1]);
  const std::string_view text = input.substr(2);

  sr::RuntimePreferences prefs = sr::defaultRuntimePreferences();
  prefs.DNSOverride = flags & 1;
  prefs.IPv6 = flags & 2;
  prefs.DNSIPv6 = flags & 4;
  prefs.CustomRules.Enabled = flags & 8;
  prefs.CustomRules.Mode = (flags & 16) ? "override" : "added";
  prefs.Mode = (flags & 32) ? "Global" : "bogus";
  const std::string_view firstLine = text.substr(0, text.find('\n'));
  if (flags & 64) prefs.CustomRules.AddedRules = {std::string(firstLine), "- MATCH,DIRECT"};
  if (flags & 128) prefs.CustomRules.OverrideRules = {std::string(firstLine)};
  if (more & 1) prefs.DNSNameservers = {std::string(firstLine), " "};
  const std::string secret(firstLine.substr(0, more >> 2));

  sr::Ports ports;
  const std::string profile = sr::renderRuntimeProfile(text, secret, prefs, ports);

  // The streaming renderer agrees with the composition of the parts.
  const sr::RuntimePreferences p = sr::normalizeRuntimePreferences(prefs);
  std::string composed;
  sr::writeProfileHeader(composed, secret, p, ports);
  if (p.DNSOverride) sr::writeDNSPreferences(composed, p);
  composed += sr::renderSubscriptionWithRules(text, p);
  composed = sr::ensureRuntimeDNSProfile(composed, p, ports.dns);
  check(profile == composed, "streaming render equals the composed definition");
  check(sr::splitTopLevelBlock(profile, "dns").block.find("listen: 0.0.0.0:17894\n") != std::string::npos,
        "dns block listens on the local port");

  checkStrip(text);
  for (std::string_view key : {"rules", "dns", "sniffer"}) checkSplit(text, key);
  const auto rules = sr::extractTopLevelRules(text);
  for (size_t i = 0; i < rules.size(); ++i) {
    check(!rules[i].empty(), "no empty rule");
    for (size_t j = 0; j < i; ++j) check(rules[i] != rules[j], "no repeated rule");
  }
  checkScalars(text.substr(0, 64));
  (void)sr::yamlTopLevelKey(firstLine);
  return 0;
}

// libFuzzer's hook for inputs of a shape of the target's own: a fresh mixture of
// lines each time, from the seed the driver gives.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t /*size*/, size_t maxSize, unsigned int seed) {
  std::mt19937 rng(seed);
  std::string input = generate(rng);
  const size_t n = std::min(input.size(), maxSize);
  std::memcpy(data, input.data(), n);
  return n;
}
