#pragma once

// Shared fixture pieces of the firewall tests: a temporary router root, a bin
// directory that is the whole PATH (stub uci/ubus, and the real nft/iptables
// when a test wants them), and answers for the stubs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/layout.h"

namespace sr::test {

namespace fs = std::filesystem;

// The rule set for br-lan with DNS port 17894, redir port 17893 and QUIC blocked.
inline constexpr const char* kBrLanRuleset =
    "table ip TSQ_SORVANTIX {\n"
    "\tchain prerouting {\n"
    "\t\ttype nat hook prerouting priority dstnat - 5; policy accept;\n"
    "\t\tiifname { \"br-lan\" } udp dport 53 redirect to :17894\n"
    "\t\tiifname { \"br-lan\" } tcp dport 53 redirect to :17894\n"
    "\t\tiifname { \"br-lan\" } udp dport 443 reject with icmp type port-unreachable\n"
    "\t\tiifname { \"br-lan\" } ip daddr 0.0.0.0/8 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 10.0.0.0/8 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 127.0.0.0/8 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 169.254.0.0/16 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 172.16.0.0/12 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 192.168.0.0/16 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 224.0.0.0/4 return\n"
    "\t\tiifname { \"br-lan\" } ip daddr 240.0.0.0/4 return\n"
    "\t\tiifname { \"br-lan\" } meta l4proto tcp redirect to :17893\n"
    "\t}\n"
    "}\n";

inline void writeFile(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The real system tool `name` (outside the test's PATH), or "" when not installed.
inline std::string systemTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A fresh router root with its own bin directory as the whole PATH; uci and
// ubus there are the stubs answering from bin/stub-data.
class FirewallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/sr-firewall-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr) << std::strerror(errno);
    root_ = templ;
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
    std::string stub = SR_STUB_TOOL;  // tests/fakes/uci_ubus/stub_tool
    ASSERT_EQ(::access(stub.c_str(), X_OK), 0) << "stub tool missing: " << stub;
    fs::create_symlink(stub, bin_ + "/uci");
    fs::create_symlink(stub, bin_ + "/ubus");
    layout_ = Layout::make(root_);
  }

  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The stub `tool` answers `key` (its arguments joined by "_") with `out` and `exit`.
  void answer(const std::string& tool, const std::string& key, const std::string& out, int exit = 0) {
    std::string base = bin_ + "/stub-data/" + tool + "/" + key;
    writeFile(base + ".out", out);
    writeFile(base + ".exit", std::to_string(exit));
  }
  void hang(const std::string& tool, const std::string& key) {
    writeFile(bin_ + "/stub-data/" + tool + "/" + key + ".hang", "");
  }
  // The router reports these names (ubus l3_device/device and uci device).
  void reportLan(const std::string& ubusJSON, const std::string& uciDevice) {
    if (!ubusJSON.empty()) answer("ubus", "call_network.interface.lan_status", ubusJSON);
    if (!uciDevice.empty()) answer("uci", "-q_get_network.lan.device", uciDevice + "\n");
  }

  // Puts the real system tool `name` on the test's PATH.
  void linkSystemTool(const std::string& name) {
    std::string real = systemTool(name);
    ASSERT_FALSE(real.empty()) << name << " is not installed (scripts/setup.sh installs it)";
    fs::create_symlink(real, bin_ + "/" + name);
  }
  // A stand-in program `name` on the test's PATH.
  void writeTool(const std::string& name, const std::string& script) {
    std::error_code ec;
    fs::remove(bin_ + "/" + name, ec);
    writeFile(bin_ + "/" + name, script, fs::perms(0755));
  }

  std::string root_, bin_, savedPath_;
  Layout layout_;
};

}  // namespace sr::test
