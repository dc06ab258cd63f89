// The OpenWrt package's service script and default files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/process.h"
#include "base/text.h"
#include "core/config.h"
#include "core/layout.h"

namespace sr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPackageDir = std::string(SR_TEST_SOURCE_DIR) + "/packaging/openwrt";

std::string readSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sources the init script under /bin/sh with procd's shell functions replaced
// by recorders, runs start_service and prints every call, one per line:
// "open", "param <name> <arg>|<arg>...", "close", and the script's variables.
std::vector<std::string> runStartService() {
  const std::string harness = R"(
set -e
procd_open_instance() { echo open; }
procd_close_instance() { echo close; }
procd_set_param() {
  name=$1; shift
  args=""
  for a in "$@"; do args="$args|$a"; done
  echo "param $name ${args#|}"
}
. "$1"
start_service
echo "START=$START STOP=$STOP USE_PROCD=$USE_PROCD"
)";
  Command command;
  command.argv = {"/bin/sh", "-c", harness, "sh", kPackageDir + "/files/sorvantix-router.init"};
  auto r = runCommand(command, Context::background());
  EXPECT_TRUE(r.ok()) << r.output;
  std::vector<std::string> lines;
  for (auto line : splitString(r.output, "\n")) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

TEST(ProcdService, StartServiceParameters) {
  auto calls = runStartService();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "open");
  EXPECT_EQ(calls[calls.size() - 2], "close");

  std::map<std::string, std::string> params;
  for (const auto& c : calls) {
    if (c.starts_with("param ")) {
      auto rest = c.substr(6);
      auto space = rest.find(' ');
      params[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
    }
  }
  // The daemon in the foreground and in daemon mode: no argument at all (a
  // first argument could select the rule-set printing mode).
  EXPECT_EQ(params["command"], "/usr/bin/sorvantix-router");
  EXPECT_EQ(params["stderr"], "1");
  // Respawn: threshold, pause, retries — bounded, not forever.
  auto respawn = splitString(params["respawn"], "|");
  ASSERT_EQ(respawn.size(), 3u) << params["respawn"];
  EXPECT_GE(std::stoi(std::string(respawn[0])), 60);
  EXPECT_GE(std::stoi(std::string(respawn[1])), 1);
  EXPECT_GE(std::stoi(std::string(respawn[2])), 1);
  EXPECT_LE(std::stoi(std::string(respawn[2])), 10);
  // Shutdown: up to about 4 s for the core, then 5 s for the HTTP server, with
  // room to spare before procd's SIGKILL.
  EXPECT_GE(std::stoi(params["term_timeout"]), 15);
  // A changed installer file restarts the daemon on reload.
  EXPECT_THAT(params["file"], HasSubstr("/etc/sorvantix-router/config.json"));
  EXPECT_THAT(params["file"], HasSubstr("/etc/sorvantix-router/ports"));
  // The daemon runs on the real paths: the environment only turns glibc's
  // thread-stack cache off.
  EXPECT_EQ(params["env"], "GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0");
  EXPECT_THAT(params["env"], Not(HasSubstr("SORVANTIX_ROUTER_ROOT")));

  // After the network (20) and the firewall (19).
  const std::string& vars = calls.back();
  int start = std::stoi(vars.substr(vars.find("START=") + 6));
  EXPECT_GT(start, 20) << vars;
  EXPECT_THAT(vars, HasSubstr("USE_PROCD=1"));
  EXPECT_TRUE(readSource(kPackageDir + "/files/sorvantix-router.init").starts_with("#!/bin/sh /etc/rc.common\n"));
}

TEST(PackageFiles, DefaultsAreTheDaemonsOwn) {
  // config.json: every key, each at the value the daemon takes when it is absent.
  const std::string text = readSource(kPackageDir + "/files/config.json");
  auto loaded = parseConfig(text);
  ASSERT_FALSE(loaded.error) << loaded.error->message();
  const Config& c = loaded.config;
  const Config d = defaultConfig();
  EXPECT_EQ(c.AppName, d.AppName);
  EXPECT_EQ(c.Provider, d.Provider);
  EXPECT_EQ(c.PanelType, d.PanelType);
  EXPECT_EQ(c.PanelURL, d.PanelURL);
  EXPECT_EQ(c.RemoteConfigURLs, d.RemoteConfigURLs);
  EXPECT_EQ(c.RemoteConfigSources, d.RemoteConfigSources);
  EXPECT_EQ(c.APIPrefix, d.APIPrefix);
  EXPECT_EQ(c.SubscriptionQuerySuffix, d.SubscriptionQuerySuffix);
  EXPECT_EQ(c.SubscriptionUserAgent, d.SubscriptionUserAgent);
  EXPECT_EQ(c.ExclusiveUserAgent, d.ExclusiveUserAgent);
  EXPECT_EQ(c.UseExclusiveUserAgent, d.UseExclusiveUserAgent);
  EXPECT_EQ(c.PreferEncrypt, d.PreferEncrypt);
  EXPECT_EQ(c.DecryptKey, d.DecryptKey);
  EXPECT_EQ(c.AutoApplyProfile, d.AutoApplyProfile);
  EXPECT_EQ(c.AutoStartRuntime, d.AutoStartRuntime);
  EXPECT_EQ(c.AutoTestAfterLogin, d.AutoTestAfterLogin);
  auto json = parseJson(text);
  ASSERT_TRUE(json && json->is_object());
  EXPECT_EQ(json->size(), 16u) << "every configuration key, so the installer's file documents them all";

  // ports: all five names at their defaults, none ignored by the parser.
  auto assigned = parsePortAssignments(readSource(kPackageDir + "/files/ports"));
  EXPECT_EQ(assigned, (std::map<std::string, int>{
                          {"management", 39872}, {"controller", 19091}, {"mixed", 17892}, {"redir", 17893}, {"dns", 17894}}));

  // installed-brand: this build's brand.
  EXPECT_EQ(normalizeBrandID(readSource(kPackageDir + "/files/installed-brand")), kBuildBrandConstant);
}

TEST(PackageFiles, MakefileInstallsWhatTheServiceAndDaemonUse) {
  const std::string mk = readSource(kPackageDir + "/Makefile");
  for (const char* needle : {"include $(TOPDIR)/rules.mk", "include $(INCLUDE_DIR)/package.mk",
                             "$(eval $(call BuildPackage,sorvantix-router))",
                             "files/sorvantix-router.init $(1)/etc/init.d/sorvantix-router",
                             "$(PKG_BUILD_DIR)/src/ctl/sorvantix-routerctl $(1)/usr/bin/", "$(INSTALL_BIN) $(PKG_BUILD_DIR)/sorvantix-router $(1)/usr/bin/",
                             "chmod 0700 $(1)/etc/sorvantix-router",
                             "+libstdcpp", "+libcurl", "+libopenssl", "+ca-bundle", "nftables", "iptables"}) {
    EXPECT_THAT(mk, HasSubstr(needle));
  }
  // The conffiles block lists exactly config.json and ports.
  auto begin = mk.find("define Package/sorvantix-router/conffiles\n");
  ASSERT_NE(begin, std::string::npos);
  begin = mk.find('\n', begin) + 1;
  auto end = mk.find("endef", begin);
  const std::string block = mk.substr(begin, end - begin);
  std::vector<std::string> conffiles;
  for (auto line : splitString(block, "\n")) {
    if (!trimSpace(line).empty()) conffiles.emplace_back(trimSpace(line));
  }
  EXPECT_THAT(conffiles, ElementsAre("/etc/sorvantix-router/config.json", "/etc/sorvantix-router/ports"));
}

}  // namespace
}  // namespace sr
