#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sr {

// The brand this build is made for; every path, chain and table name follows it.
inline constexpr std::string_view kBuildBrandConstant = "sorvantix";

// Environment variable that prefixes every absolute path below (tests, demo).
inline constexpr const char* kRootEnv = "SORVANTIX_ROUTER_ROOT";

struct Ports {
  int management = 39872;
  int controller = 19091;
  int mixed = 17892;
  int redir = 17893;
  int dns = 17894;
};

// Process-wide values fixed at start and never changed afterwards. Built once in
// main and handed by reference to whatever needs a path.
struct Layout {
  std::string root;  // prefix of every absolute path ("" on a router)
  std::string buildBrand;
  std::string productDir;  // P
  std::string configDir, tempDir, assetsDir, runtimeDir;
  std::string configFile, stateFile, brandMarker, portsFile;
  std::string runtimeProfile, subscriptionCopy, controllerSecret;
  std::string coreLog, pidFile, bridgeSaved, bridgeSwitch;
  std::string coreExecutable;
  std::string chainPrefix, redirectChain, dnsChain, quicChain, tableName;
  Ports ports;
  std::string controllerBaseURL;

  // Temporary names of atomic writes: "." + P + "-".
  [[nodiscard]] std::string tempFilePrefix() const { return "." + productDir + "-"; }
  [[nodiscard]] std::string managementAddress() const { return "127.0.0.1:" + std::to_string(ports.management); }

  // Builds the layout under `root`, reading the ports file there.
  [[nodiscard]] static Layout make(std::string_view root);
  // The layout under $SORVANTIX_ROUTER_ROOT (the real paths when unset).
  [[nodiscard]] static Layout fromEnvironment();
};

[[nodiscard]] std::string normalizeBrandID(std::string_view text);
// The build brand when non-empty; else the normalised provider; else "tessra".
[[nodiscard]] std::string currentBrandID(std::string_view provider);
[[nodiscard]] std::string firewallChainPrefix(std::string_view brand);
[[nodiscard]] std::string firewallTableNameFor(std::string_view brand);

// Parses the content of the ports file into name → port (rules of the file).
[[nodiscard]] std::map<std::string, int> parsePortAssignments(std::string_view content);
[[nodiscard]] std::map<std::string, int> loadPortAssignments(const std::string& portsFile);
[[nodiscard]] Ports portsFrom(const std::map<std::string, int>& assigned);

}  // namespace sr
