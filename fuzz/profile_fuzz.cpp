// Fuzz target for the profile renderer and the line editor: arbitrary text and
// preferences must never crash, and the properties below hold for every input.
// Built as a libFuzzer target by a clang that can compile the project, otherwise
// linked with fuzz_driver_main.cpp into a plain driver run under ASan/UBSan.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "profile/renderer.h"
#include "profile/yaml_lines.h"

namespace {

// Reports a broken property and keeps the input in "profile-fuzz-failure" for replay.
void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "profile fuzz: property broken: %s (input kept in profile-fuzz-failure)\n", what);
  if (std::FILE* f = std::fopen("profile-fuzz-failure", "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::abort();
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

void checkStrip(std::string_view text, std::string_view input) {
  const std::string body = sr::stripRuntimeKeys(text, true);
  check(body.empty() || (body.back() == '\n' && sr::trimSpace(body).size() + 1 == body.size() &&
                         sr::trimSpace(body).data() == body.data()),
        "stripped text is empty or trimmed with one final LF", input);
  bool first = true;
  for (auto line : sr::splitString(body, "\n")) {
    auto t = sr::trimSpace(line);
    check(t != "---" && t != "...", "no document markers survive", input);
    auto key = sr::yamlTopLevelKey(line);
    // Only the first line can open a dropped key: it was indented in the input and
    // lost its indent to the trim.
    if (!first) check(!key || (!isRuntimeKey(*key) && *key != "dns"), "no dropped key line survives", input);
    first = false;
  }
}

void checkSplit(std::string_view text, std::string_view key, std::string_view input) {
  const sr::TopLevelSplit split = sr::splitTopLevelBlock(text, key);
  if (split.block.empty()) {
    check(split.before == text && split.after.empty(), "absent key gives the text back", input);
    return;
  }
  check(split.before + split.block + split.after == normaliseCRLF(text), "parts join to the normalised text", input);
  auto blockKey = sr::yamlTopLevelKey(split.block.substr(0, split.block.find('\n')));
  check(blockKey && *blockKey == key, "block opens with the key line", input);
  if (!split.after.empty()) {
    check(sr::yamlTopLevelKey(split.after.substr(0, split.after.find('\n'))).has_value(),
          "after opens with a key line", input);
  }
}

void checkScalars(std::string_view s, std::string_view input) {
  const std::string quoted = sr::quoteYAMLScalar(s);
  check(quoted.find_first_of("\n\r\t") == std::string::npos, "quoted scalar holds no raw line break or tab", input);
  if (sr::trimSpace(s).size() == s.size()) check(sr::unquoteYAMLScalar(quoted) == s, "quote/unquote round trip", input);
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
  check(profile == composed, "streaming render equals the composed definition", input);
  check(sr::splitTopLevelBlock(profile, "dns").block.find("listen: 0.0.0.0:17894\n") != std::string::npos,
        "dns block listens on the local port", input);

  checkStrip(text, input);
  for (std::string_view key : {"rules", "dns", "sniffer"}) checkSplit(text, key, input);
  const auto rules = sr::extractTopLevelRules(text);
  for (size_t i = 0; i < rules.size(); ++i) {
    check(!rules[i].empty(), "no empty rule", input);
    for (size_t j = 0; j < i; ++j) check(rules[i] != rules[j], "no repeated rule", input);
  }
  checkScalars(text.substr(0, 64), input);
  (void)sr::yamlTopLevelKey(firstLine);
  return 0;
}
