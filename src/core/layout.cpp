/*
 * Derives every file path, firewall chain and table name and listening port of a build from its
 * brand constant and an optional root prefix. Layout::make normalises the brand, builds the
 * directories from the product name, derives the firewall names through firewallChainPrefix and
 * firewallTableNameFor, and reads the ports file to override default ports. fromEnvironment only
 * supplies the root from the environment. The same brand helpers serve currentBrandID, which falls
 * back to the provider and then to a fixed name.
 */
#include "core/layout.h"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/text.h"

namespace sr {

std::string normalizeBrandID(std::string_view text) {
  std::string lowered = toLower(trimSpace(text));
  std::string out;
  for (size_t i = 0; i < lowered.size();) {
    size_t start = i;
    char32_t r = decodeRune(lowered, i);
    // decodeRune gives U+FFFD for a bad byte; a one-byte advance from a byte of 0x80 or above
    // marks that case, while a real U+FFFD in the text takes three bytes and is dropped anyway as
    // it is not a letter.
    bool invalid = r == 0xFFFD && i - start == 1 && static_cast<unsigned char>(lowered[start]) >= 0x80;
    if (invalid) continue;
    // The original bytes of each kept character are copied; e.g. " Acme Co." gives "acmeco".
    if (isLetterRune(r) || isDigitRune(r) || r == '-' || r == '_') out.append(lowered, start, i - start);
  }
  return out;
}

std::string currentBrandID(std::string_view provider) {
  std::string build = normalizeBrandID(kBuildBrandConstant);
  if (!build.empty()) return build;
  std::string fromProvider = normalizeBrandID(provider);
  if (!fromProvider.empty()) return fromProvider;
  return "tessra";
}

std::string firewallChainPrefix(std::string_view brand) {
  std::string upper = toUpper(brand);
  std::string cleaned;
  for (char c : upper) {
    // Works on bytes; bytes of multi-byte UTF-8 characters never equal these four and pass
    // through.
    if (c != '-' && c != '_' && c != '.' && c != ' ') cleaned.push_back(c);
  }
  if (cleaned.empty()) return "TESSRA_";
  // Names over 13 bytes become their first 8 bytes plus 5 hex digits of the low 20 bits of their
  // CRC-32, so the prefix with its underscore is at most 14 bytes; "SORVANTIX" has 9 bytes and
  // gives "SORVANTIX_".
  if (cleaned.size() > 13) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(cleaned.data()), static_cast<uInt>(cleaned.size()));
    cleaned = cleaned.substr(0, 8) + fmt::format("{:05X}", crc & 0xFFFFF);
  }
  return cleaned + "_";
}

std::string firewallTableNameFor(std::string_view brand) {
  std::string mapped;
  for (char c : brand) {
    // Only ASCII letters and digits are kept, lower case raised; at most 16 follow "TSQ_", so
    // "sorvantix" gives "TSQ_SORVANTIX".
    if (c >= 'a' && c <= 'z') mapped.push_back(static_cast<char>(c - 32));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) mapped.push_back(c);
  }
  if (mapped.empty()) return "TSQ_ROUTER";
  return "TSQ_" + mapped.substr(0, 16);
}

std::map<std::string, int> parsePortAssignments(std::string_view content) {
  std::map<std::string, int> out;
  // Each line holds a name and a number; lines with fewer than two fields or a first field
  // starting with '#' are skipped, extra fields are ignored, and a later line for the same name
  // wins.
  for (auto line : splitString(content, "\n")) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0].starts_with("#")) continue;
    std::string_view num = fields[1];
    bool negative = false;
    if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
      negative = num[0] == '-';
      num.remove_prefix(1);
    }
    // Digits only after the one optional sign ("--40000" is no number).
    if (num.empty() || num[0] < '0' || num[0] > '9') continue;
    long long value = 0;
    // The sign is already removed, so from_chars sees digits; overflow sets ec, and trailing text
    // such as "40000x" fails the ptr check.
    auto res = std::from_chars(num.data(), num.data() + num.size(), value);
    if (res.ec != std::errc() || res.ptr != num.data() + num.size()) continue;
    if (negative) value = -value;
    // A negative value is always below 1024 and so dropped; "+40000" is accepted as 40000.
    if (value < 1024 || value > 65535) continue;
    out[std::string(fields[0])] = static_cast<int>(value);
  }
  return out;
}

std::map<std::string, int> loadPortAssignments(const std::string& portsFile) {
  auto content = readWholeFile(portsFile, 1 << 20);
  // Any read failure, a missing file included, leaves every default port.
  if (!content) return {};
  return parsePortAssignments(*content);
}

Ports portsFrom(const std::map<std::string, int>& assigned) {
  Ports p;
  auto take = [&](const char* name, int& port) {
    // Names the file has but this list lacks are ignored.
    if (auto it = assigned.find(name); it != assigned.end()) port = it->second;
  };
  take("management", p.management);
  take("controller", p.controller);
  take("mixed", p.mixed);
  take("redir", p.redir);
  take("dns", p.dns);
  return p;
}

Layout Layout::make(std::string_view rootIn) {
  Layout l;
  std::string root(rootIn);
  while (!root.empty() && root.back() == '/') root.pop_back();
  l.root = root;
  l.buildBrand = normalizeBrandID(kBuildBrandConstant);
  l.productDir = l.buildBrand.empty() ? "tessra-router" : l.buildBrand + "-router";
  const std::string& p = l.productDir;
  l.configDir = root + "/etc/" + p;
  l.tempDir = root + "/tmp/" + p;
  l.assetsDir = root + "/usr/lib/" + p;
  l.runtimeDir = l.configDir + "/runtime";
  l.configFile = l.configDir + "/config.json";
  l.stateFile = l.configDir + "/state.json";
  l.brandMarker = l.configDir + "/installed-brand";
  l.portsFile = l.configDir + "/ports";
  l.runtimeProfile = l.runtimeDir + "/config.yaml";
  l.subscriptionCopy = l.runtimeDir + "/subscription.yaml";
  l.controllerSecret = l.runtimeDir + "/controller.secret";
  l.coreLog = l.tempDir + "/mihomo.log";
  l.pidFile = root + "/var/run/" + p + "-mihomo.pid";
  l.bridgeSaved = root + "/var/run/" + p + "-bridge-nf";
  l.bridgeSwitch = root + "/proc/sys/net/bridge/bridge-nf-call-iptables";
  l.coreExecutable = l.assetsDir + "/mihomo";
  l.chainPrefix = firewallChainPrefix(l.buildBrand);
  l.redirectChain = l.chainPrefix + "MIHOMO";
  l.dnsChain = l.chainPrefix + "MIHOMO_DNS";
  l.quicChain = l.chainPrefix + "MIHOMO_Q";
  l.tableName = firewallTableNameFor(l.buildBrand);
  // Needs portsFile set above, and controllerBaseURL needs the ports, so these two steps keep this
  // order.
  l.ports = portsFrom(loadPortAssignments(l.portsFile));
  l.controllerBaseURL = "http://127.0.0.1:" + std::to_string(l.ports.controller);
  return l;
}

Layout Layout::fromEnvironment() {
  // An unset variable gives an empty root.
  const char* root = std::getenv(kRootEnv);
  return make(root ? root : "");
}

}  // namespace sr
