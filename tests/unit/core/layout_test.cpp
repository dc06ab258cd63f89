/*
 * Checks how brand text becomes identifiers, how the ports file is parsed into port numbers, and
 * how Layout places every path under a root directory. Brand text is reduced to lower-case letters
 * and decimal digits plus '-' and '_'. Firewall chain and table names are derived from the brand
 * under fixed length limits. Layout::make reads the ports file when it builds the layout, and
 * Layout::fromEnvironment takes its root from the variable named by kRootEnv.
 */
#include "core/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace sr {
namespace {

// Letters and decimal digits of any script survive, lower-cased, along with '-' and '_'. Dots,
// blanks, symbols, emoji, combining marks and superscripts are dropped.
TEST(BrandTest, NormalizeBrandID) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sorvantix", "sorvantix"},
      {"  SorVantix \n", "sorvantix"},
      {"Sor.Van Tix!", "sorvantix"},
      {"my-brand_2", "my-brand_2"},
      {"ÄÖÜ-品牌_1", "äöü-品牌_1"},      // Unicode letters, lower-cased
      {"Ωmega", "ωmega"},
      {"brand٣", "brand٣"},              // Arabic-Indic digit three is a decimal digit
      {"x²", "x"},                        // superscript two is no decimal digit
      {"e\u0301", "e"},                   // combining accent is no letter
      {"🚀rocket", "rocket"},
      {"a\u3000b", "ab"},
      {"-_.", "-_"},
      {"", ""},
      {"  !!  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeBrandID(c.in), c.want) << "input: " << c.in;
  }
}

// The provider argument makes no difference; both calls return the build brand.
TEST(BrandTest, CurrentBrandIsTheBuildBrandWhateverTheProvider) {
  EXPECT_EQ(currentBrandID(""), "sorvantix");
  EXPECT_EQ(currentBrandID("Acme"), "sorvantix");
}

// The brand is cleaned to upper-case ASCII letters and digits, then '_' is appended, and an empty
// result falls back to TESSRA_. Up to 13 cleaned bytes are kept whole. Longer text keeps its first
// 8 bytes followed by five CRC-derived characters, so "abcdefghijklmn" gives ABCDEFGH, then 5EF45,
// then '_', 14 bytes in all.
TEST(BrandTest, FirewallChainPrefix) {
  struct Case {
    const char* brand;
    const char* want;
  } cases[] = {
      {"sorvantix", "SORVANTIX_"},
      {"", "TESSRA_"},
      {"-_. ", "TESSRA_"},
      {"a-b_c.d e", "ABCDE_"},
      {"abcdefghijklm", "ABCDEFGHIJKLM_"},         // 13 bytes: kept whole
      {"abc-def_ghi.jk lm", "ABCDEFGHIJKLM_"},     // 13 bytes once cleaned
      {"abcdefghijklmn", "ABCDEFGH5EF45_"},        // 14 bytes: 8 + CRC digits
      {"abcdefghijklmnop", "ABCDEFGH8FF4D_"},
      {"ABCD-EFGH-IJKL-MNOP", "ABCDEFGH8FF4D_"},   // the CRC is over the cleaned text
  };
  for (const auto& c : cases) {
    std::string got = firewallChainPrefix(c.brand);
    EXPECT_EQ(got, c.want) << "brand: " << c.brand;
    // The 14-byte bound is checked on every case, the hashed ones included.
    EXPECT_LE(got.size(), 14u);
  }
}

// A table name is TSQ_ followed by the cleaned upper-case ASCII brand, cut to 16 bytes, with
// ROUTER when nothing is left. Unlike normalizeBrandID, non-ASCII letters are dropped here.
TEST(BrandTest, FirewallTableName) {
  struct Case {
    const char* brand;
    const char* want;
  } cases[] = {
      {"sorvantix", "TSQ_SORVANTIX"},
      {"my-brand.2", "TSQ_MYBRAND2"},
      {"-_", "TSQ_ROUTER"},
      {"", "TSQ_ROUTER"},
      {"品牌x", "TSQ_X"},
      {"abcdefghijklmnop", "TSQ_ABCDEFGHIJKLMNOP"},
      {"abcdefghijklmnopqrstu", "TSQ_ABCDEFGHIJKLMNOP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewallTableNameFor(c.brand), c.want) << "brand: " << c.brand;
  }
}

// Each line holds a name and a port separated by blanks or tabs; later fields and carriage returns
// are ignored, and lines starting with '#' are comments. Only whole decimal numbers from 1024 to
// 65535, with at most one leading '+', are accepted. Names are case-sensitive, and a repeated name
// takes its last value.
TEST(PortsTest, PortsFileLines) {
  using Map = std::map<std::string, int>;
  struct Case {
    const char* name;
    std::string content;
    Map want;
  } cases[] = {
      {"plain", "management 40000\ncontroller 20000\n", {{"management", 40000}, {"controller", 20000}}},
      {"windows line endings", "mixed 30001\r\ndns 30002\r\n", {{"mixed", 30001}, {"dns", 30002}}},
      {"tabs and blanks", "\t redir \t 30003  \n", {{"redir", 30003}}},
      {"third field ignored", "dns 30004 extra words\n", {{"dns", 30004}}},
      {"lower bound", "a 1023\nb 1024\n", {{"b", 1024}}},
      {"upper bound", "a 65535\nb 65536\n", {{"a", 65535}}},
      {"plus sign", "management +40000\n", {{"management", 40000}}},
      {"minus sign", "management -40000\n", {}},
      {"double sign", "management --40000\nmixed +-40000\nredir ++40000\n", {}},
      {"not a number", "management 4e4\nmixed 0x9c40\nredir forty\ndns 40000x\n", {}},
      {"huge number", "management 99999999999999999999\n", {}},
      {"later line wins", "dns 30005\ndns 30006\n", {{"dns", 30006}}},
      {"comment", "# management 40000\n#dns 30007\n", {}},
      {"hash inside is a name", "dns# 30008\n", {{"dns#", 30008}}},
      {"one field", "management\n40000\n", {}},
      {"low port", "management 80\n", {}},
      {"case-sensitive names", "Management 40000\n", {{"Management", 40000}}},
      {"no final line feed", "dns 30009", {{"dns", 30009}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePortAssignments(c.content), c.want) << c.name;
  }
}

// portsFrom picks only the known lower-case names, so Management and web are ignored and every
// field except redir keeps its default.
TEST(PortsTest, UnknownNamesIgnoredAndDefaultsKept) {
  Ports p = portsFrom(parsePortAssignments("Management 40000\nredir 30000\nweb 8080\n"));
  EXPECT_EQ(p.management, 39872);
  EXPECT_EQ(p.controller, 19091);
  EXPECT_EQ(p.mixed, 17892);
  EXPECT_EQ(p.redir, 30000);
  EXPECT_EQ(p.dns, 17894);
}

// The root's trailing slash must not double up in joined paths. The ports file, written with CRLF
// endings, overrides two ports, which also changes controllerBaseURL and managementAddress().
TEST(LayoutTest, PathsUnderRootAndPortsFileHonoured) {
  test::TempDir root;
  root.write("etc/sorvantix-router/ports", "management 40000\r\ncontroller 20000\r\n");
  Layout l = Layout::make(root.path() + "/");
  const std::string r = root.path();

  EXPECT_EQ(l.productDir, "sorvantix-router");
  EXPECT_EQ(l.configFile, r + "/etc/sorvantix-router/config.json");
  EXPECT_EQ(l.stateFile, r + "/etc/sorvantix-router/state.json");
  EXPECT_EQ(l.brandMarker, r + "/etc/sorvantix-router/installed-brand");
  EXPECT_EQ(l.runtimeProfile, r + "/etc/sorvantix-router/runtime/config.yaml");
  EXPECT_EQ(l.subscriptionCopy, r + "/etc/sorvantix-router/runtime/subscription.yaml");
  EXPECT_EQ(l.controllerSecret, r + "/etc/sorvantix-router/runtime/controller.secret");
  EXPECT_EQ(l.coreLog, r + "/tmp/sorvantix-router/mihomo.log");
  EXPECT_EQ(l.pidFile, r + "/var/run/sorvantix-router-mihomo.pid");
  EXPECT_EQ(l.bridgeSaved, r + "/var/run/sorvantix-router-bridge-nf");
  EXPECT_EQ(l.bridgeSwitch, r + "/proc/sys/net/bridge/bridge-nf-call-iptables");
  EXPECT_EQ(l.coreExecutable, r + "/usr/lib/sorvantix-router/mihomo");
  // Chain names are the build brand's chain prefix followed by a fixed suffix.
  EXPECT_EQ(l.redirectChain, "SORVANTIX_MIHOMO");
  EXPECT_EQ(l.dnsChain, "SORVANTIX_MIHOMO_DNS");
  EXPECT_EQ(l.quicChain, "SORVANTIX_MIHOMO_Q");
  EXPECT_EQ(l.tableName, "TSQ_SORVANTIX");
  EXPECT_EQ(l.tempFilePrefix(), ".sorvantix-router-");

  EXPECT_EQ(l.ports.management, 40000);
  EXPECT_EQ(l.ports.controller, 20000);
  EXPECT_EQ(l.ports.mixed, 17892);
  EXPECT_EQ(l.controllerBaseURL, "http://127.0.0.1:20000");
  EXPECT_EQ(l.managementAddress(), "127.0.0.1:40000");
}

// A directory in the ports file's place reads as no assignments, so every port and the controller
// URL fall back to defaults; a root with no ports file at all does the same.
TEST(LayoutTest, UnreadablePortsFileGivesDefaults) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() + "/etc/sorvantix-router/ports");  // a directory
  Layout l = Layout::make(root.path());
  EXPECT_EQ(l.ports.management, 39872);
  EXPECT_EQ(l.controllerBaseURL, "http://127.0.0.1:19091");

  test::TempDir bare;
  EXPECT_EQ(Layout::make(bare.path()).ports.dns, 17894);
}

// The variable is saved and restored around the test. With it unset, every path is absolute from
// '/'.
TEST(LayoutTest, EnvironmentRootPrefixesEveryPath) {
  test::TempDir root;
  const char* old = ::getenv(kRootEnv);
  std::string saved = old ? old : "";
  ::setenv(kRootEnv, root.path().c_str(), 1);
  Layout under = Layout::fromEnvironment();
  ::unsetenv(kRootEnv);
  Layout real = Layout::fromEnvironment();
  // The variable is restored only if it was set before; otherwise it stays unset.
  if (old) ::setenv(kRootEnv, saved.c_str(), 1);

  EXPECT_EQ(under.stateFile, root.path() + "/etc/sorvantix-router/state.json");
  EXPECT_EQ(real.stateFile, "/etc/sorvantix-router/state.json");
  EXPECT_EQ(real.pidFile, "/var/run/sorvantix-router-mihomo.pid");
  EXPECT_EQ(real.bridgeSwitch, "/proc/sys/net/bridge/bridge-nf-call-iptables");
}

}  // namespace
}  // namespace sr
