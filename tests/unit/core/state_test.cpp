/*
 * Checks the persisted state: its exact JSON bytes against golden files, and AppState, which reads
 * configuration and state at creation, resets state of a foreign brand, and writes each change
 * through an atomic owner-only file write. Every test runs against a StateRoot, a scratch root
 * with its own Layout. Several tests check file bytes, modes and leftover temporary files after a
 * write. The read-only tests need root and run inside a forked child with a private mount
 * namespace. The last group calls the low-level write helpers directly.
 */
#include "core/state.h"

#include "base/atomic_file.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "state_test_support.h"

namespace sr {
namespace {

using test::StateRoot;

// Golden files are read from the source tree, whose location comes from SR_TEST_SOURCE_DIR,
// defined by the build.
std::string golden(const std::string& name) { return StateRoot::readFile(std::string(SR_TEST_SOURCE_DIR) + "/tests/unit/core/golden/" + name); }

// Every field set; matches golden/full_state.json.
State fullState() {
  State s;
  s.Brand = "sorvantix";
  s.PanelURL = "https://panel.example.com";
  s.PanelType = "v2board";
  s.APIPrefix = "/api/v1";
  s.AuthToken = "token-abc";
  s.Email = "user@example.com";
  s.SubscribeURL = "https://sub.example.com/s?token=abc&flag=clash";
  s.PlanName = "标准套餐";
  s.ExpiredAt = 1767225600;
  s.TransferEnable = 107374182400;
  s.Uploaded = 1024;
  s.Downloaded = 2048;
  s.SubscriptionExpired = true;
  s.TrafficExhausted = true;
  s.ProfilePath = "/etc/sorvantix-router/runtime/config.yaml";
  s.ProfileReady = true;
  s.SubscriptionSyncing = true;
  s.RuntimeActive = true;
  s.SessionUploadBaseline = 111;
  // A negative baseline must round-trip as a signed number.
  s.SessionDownloadBaseline = -222;
  s.SessionTrafficReady = true;
  s.NeedsRestart = true;
  s.LastRefreshAt = WallTime{1709590028, 123456780, 8 * 3600};
  // Quotes, a line feed and a backslash check that the encoder escapes them exactly as the golden
  // file holds them.
  s.LastError = "面板返回 \"HTTP 500\"\n第二行\\";
  s.PanelCandidates = {
      {"https://a.example.com", "v2board", "线路一", 0, false, true},
      {"https://b.example.com", "", "", 87, true, false},
      {"https://c.example.com", "sspanel", "线路三", std::nullopt, false, false},
  };
  s.PanelStatus = "ok";
  // A zero latency is a present value, distinct from the absent latency the optional also allows.
  s.PanelLatency = 0;
  s.PanelLastChecked = WallTime{946684799, 0, 0};
  s.PanelError = "探测失败";
  s.PanelManualSelected = true;
  auto& p = s.RuntimePreferences;
  p = defaultRuntimePreferences();
  p.Mode = "global";
  p.BlockQUIC = false;
  p.DNSOverride = true;
  p.DNSMode = "redir-host";
  p.DNSNameservers = {"223.5.5.5"};
  p.DNSProxyServerNameservers = {"tls://1.1.1.1:853", "https://doh.example/dns-query"};
  p.IPv6 = true;
  p.DNSIPv6 = true;
  p.UnifiedDelay = false;
  p.TCPConcurrent = false;
  p.LogLevel = "debug";
  p.CustomRules = {true, "override", {"DOMAIN-SUFFIX,example.com,DIRECT"}, {"MATCH,DIRECT"}};
  return s;
}

// Layout::make("") gives the real absolute paths, which the default state's profile path carries.
TEST(StateFileTest, DefaultStateMatchesGolden) {
  Layout real = Layout::make("");
  EXPECT_EQ(encodeStateFile(emptyState(defaultConfig(), real)), golden("default_state.json"));
}

TEST(StateFileTest, FullStateMatchesGoldenAndReadsBack) {
  const std::string want = golden("full_state.json");
  EXPECT_EQ(encodeStateFile(fullState()), want);

  // Default preferences come first because decodeInto overwrites only the keys present.
  State read;
  read.RuntimePreferences = defaultRuntimePreferences();
  auto parsed = parseJson(want);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(decodeInto(*parsed, read).has_value());
  EXPECT_TRUE(read == fullState());
}

// Gives each test a fresh StateRoot, plus shortcuts to its layout and to the state file's bytes.
class AppStateTest : public ::testing::Test {
 protected:
  void writeState(const std::string& json) const { root.writeFile(layout().stateFile, json); }
  [[nodiscard]] const Layout& layout() const { return root.layout; }
  [[nodiscard]] std::string stateBytes() const { return StateRoot::readFile(layout().stateFile); }

  StateRoot root;
};

// Creation only reads: with no state file, the in-memory state is the empty state and no directory
// is created.
TEST_F(AppStateTest, MissingStateFileGivesDefaultsAndWritesNothing) {
  auto app = AppState::create(layout());
  EXPECT_TRUE(app->stateSnapshot() == emptyState(defaultConfig(), layout()));
  EXPECT_EQ(app->stateSnapshot().Brand, "sorvantix");
  EXPECT_EQ(app->loadErrorNotice(), "");
  EXPECT_EQ(app->foreignResetReason(), "");
  EXPECT_EQ(app->brandID(), "sorvantix");
  EXPECT_FALSE(std::filesystem::exists(layout().stateFile));
  EXPECT_FALSE(std::filesystem::exists(layout().configDir)) << "nothing is written before the first change";
}

TEST_F(AppStateTest, UpdateStateWritesTheExactBytesWithPrivateModes) {
  auto app = AppState::create(layout());
  State full = fullState();
  full.ProfilePath = layout().runtimeProfile;
  // The change sets another brand, yet both the stored and the remembered state carry the build
  // brand, so the brand is set after the lambda runs.
  ASSERT_TRUE(app->updateState([&](State& s) {
                   s = full;
                   s.Brand = "acme";  // the brand is stamped after the change
                 }).has_value());

  EXPECT_TRUE(app->stateSnapshot() == full);
  EXPECT_EQ(stateBytes(), encodeStateFile(full));
  // The state file is 0600, and each directory created along the way is 0700.
  EXPECT_EQ(StateRoot::modeOf(layout().stateFile), 0600u);
  EXPECT_EQ(StateRoot::modeOf(layout().configDir), 0700u);
  EXPECT_EQ(StateRoot::modeOf(root.dir.path() + "/etc"), 0700u);
  EXPECT_TRUE(root.tempFiles(layout().configDir).empty()) << "no temporary file after a clean write";

  // snapshot() returns configuration and state by value, so editing the copy leaves AppState
  // untouched.
  auto [cfg, copy] = app->snapshot();
  copy.AuthToken = "changed";
  EXPECT_EQ(app->stateSnapshot().AuthToken, "token-abc") << "a snapshot is a copy";
}

// Each case writes a state, with or without a brand field, and sometimes a brand marker file, then
// checks whether creation keeps or resets it. Brands are compared after normalizeBrandID. A
// foreign marker outranks a missing brand, and a marker that normalises to empty counts as no
// marker. A reset keeps only the normalised preferences and the layout's profile path and is
// written at once; a kept state stays on disk byte for byte.
TEST_F(AppStateTest, BrandOwnership) {
  const std::string prefsJSON = R"("runtime_preferences":{"mode":" Global ","dns_nameservers":[" 223.5.5.5 ","223.5.5.5"]})";
  RuntimePreferences prefs = defaultRuntimePreferences();
  prefs.Mode = "global";
  prefs.DNSNameservers = {"223.5.5.5"};

  struct Case {
    const char* name;
    std::string brandField;  // JSON member text, "" for none
    std::optional<std::string> marker;
    const char* reason;  // "" when the state is kept
  } cases[] = {
      {"same brand", R"("brand":"sorvantix",)", std::nullopt, ""},
      {"same brand in other case and with stray characters", R"("brand":" SorVantix! ",)", std::nullopt, ""},
      {"other brand", R"("brand":"Acme",)", std::nullopt, "历史状态属于品牌 acme，已按当前品牌 sorvantix 重置"},
      {"no brand", "", std::nullopt, "历史状态缺少品牌标识，已按来源不明重置"},
      {"brand of nothing but symbols", R"("brand":" !! ",)", std::nullopt, "历史状态缺少品牌标识，已按来源不明重置"},
      {"marker of another brand", R"("brand":"sorvantix",)", "Acme\n", "数据目录属于品牌 acme，当前程序品牌为 sorvantix"},
      {"marker of another brand beats no brand", "", " ACME ", "数据目录属于品牌 acme，当前程序品牌为 sorvantix"},
      {"marker of own brand", R"("brand":"sorvantix",)", " SorVantix\n", ""},
      {"empty marker", R"("brand":"sorvantix",)", "", ""},
      {"marker of symbols only", R"("brand":"sorvantix",)", "!!\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateRoot fresh;
    std::string original = "{" + c.brandField + R"("auth_token":"t","email":"a@b.c","profile_ready":true,)" +
                           R"("panel_url":"https://p.example",)" + prefsJSON + "}";
    fresh.writeFile(fresh.layout.stateFile, original);
    if (c.marker) fresh.writeFile(fresh.layout.brandMarker, *c.marker);

    auto app = AppState::create(fresh.layout);
    State s = app->stateSnapshot();
    EXPECT_EQ(app->foreignResetReason(), c.reason);
    EXPECT_EQ(app->loadErrorNotice(), "");
    EXPECT_EQ(s.Brand, "sorvantix");
    // Preferences survive both outcomes and are normalised in memory either way.
    EXPECT_TRUE(s.RuntimePreferences == prefs) << "preferences are kept and normalised";
    if (*c.reason) {
      State want;
      want.Brand = "sorvantix";
      want.ProfilePath = fresh.layout.runtimeProfile;
      want.RuntimePreferences = prefs;
      EXPECT_TRUE(s == want);
      EXPECT_EQ(StateRoot::readFile(fresh.layout.stateFile), encodeStateFile(want)) << "rewritten at start";
    } else {
      EXPECT_EQ(s.AuthToken, "t");
      EXPECT_TRUE(s.ProfileReady);
      EXPECT_EQ(StateRoot::readFile(fresh.layout.stateFile), original) << "a kept state is not rewritten at start";
    }
  }
}

// A marker path that cannot be read as a file is treated as no marker.
TEST_F(AppStateTest, MarkerUnreadableIsNoReason) {
  std::filesystem::create_directories(layout().brandMarker);
  writeState(R"({"brand":"sorvantix","auth_token":"t"})");
  auto app = AppState::create(layout());
  EXPECT_EQ(app->foreignResetReason(), "");
  EXPECT_EQ(app->stateSnapshot().AuthToken, "t");
}

// A kept brand in other case is rewritten only by the next write, and the stored time keeps its
// fractional digits and offset through that write.
TEST_F(AppStateTest, KeptBrandIsRewrittenNormalisedAtNextWrite) {
  writeState(R"({"brand":"SORVANTIX","last_refresh_at":"2024-03-05T06:07:08.12+08:00"})");
  auto app = AppState::create(layout());
  ASSERT_TRUE(app->updateState([](State&) {}).has_value());
  std::string bytes = stateBytes();
  EXPECT_NE(bytes.find(R"("brand": "sorvantix")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("last_refresh_at": "2024-03-05T06:07:08.12+08:00")"), std::string::npos)
      << "a stored time keeps its precision and offset";
}

// A profile path from another directory is replaced with this layout's, and the flags and
// baselines tied to the profile are cleared. Account and subscription fields stay, and no brand
// reset is reported.
TEST_F(AppStateTest, ProfilePathOfAnotherDirectoryClearsProfileFlagsOnly) {
  writeState(R"({"brand":"sorvantix","auth_token":"t","profile_path":"/etc/other-router/runtime/config.yaml",
    "profile_ready":true,"runtime_active":true,"session_traffic_ready":true,"needs_restart":true,
    "session_upload_baseline":5,"session_download_baseline":6,"plan_name":"P","subscription_expired":true})");
  auto app = AppState::create(layout());
  State s = app->stateSnapshot();
  EXPECT_EQ(s.ProfilePath, layout().runtimeProfile);
  EXPECT_FALSE(s.ProfileReady);
  EXPECT_FALSE(s.RuntimeActive);
  EXPECT_FALSE(s.SessionTrafficReady);
  EXPECT_FALSE(s.NeedsRestart);
  EXPECT_EQ(s.SessionUploadBaseline, 0);
  EXPECT_EQ(s.SessionDownloadBaseline, 0);
  EXPECT_EQ(s.AuthToken, "t");
  EXPECT_EQ(s.PlanName, "P");
  EXPECT_TRUE(s.SubscriptionExpired);
  EXPECT_EQ(app->foreignResetReason(), "");
}

// Whether the stored path is this layout's own or absent, the flags and baselines are kept and the
// path is set to the layout's.
TEST(AppStateProfilePathTest, SameOrAbsentProfilePathKeepsFlags) {
  for (bool withPath : {true, false}) {
    StateRoot fresh;
    std::string field = withPath ? R"("profile_path":")" + fresh.layout.runtimeProfile + R"(",)" : "";
    fresh.writeFile(fresh.layout.stateFile, "{" + field +
                                                R"("brand":"sorvantix","profile_ready":true,"runtime_active":true,)"
                                                R"("session_upload_baseline":5})");
    State s = AppState::create(fresh.layout)->stateSnapshot();
    EXPECT_EQ(s.ProfilePath, fresh.layout.runtimeProfile);
    EXPECT_TRUE(s.ProfileReady) << withPath;
    EXPECT_TRUE(s.RuntimeActive) << withPath;
    EXPECT_EQ(s.SessionUploadBaseline, 5) << withPath;
  }
}

// SubscriptionSyncing is cleared at load while the other fields stay.
TEST_F(AppStateTest, SyncingFlagDoesNotSurviveARestart) {
  writeState(R"({"brand":"sorvantix","subscription_syncing":true,"auth_token":"t"})");
  auto app = AppState::create(layout());
  EXPECT_FALSE(app->stateSnapshot().SubscriptionSyncing);
  EXPECT_EQ(app->stateSnapshot().AuthToken, "t");
}

// Null lists and a null latency read as empty. Preferences are normalised after reading, so an
// empty or null nameserver list returns to the defaults and an unknown log level falls back to the
// default.
TEST_F(AppStateTest, PreferencesReadPartlyAndNormalised) {
  writeState(R"({"brand":"sorvantix","panel_candidates":null,"panel_latency":null,
    "runtime_preferences":{"mode":" GLOBAL ","dns_nameservers":[],"dns_proxy_server_nameservers":null,
    "log_level":"trace","custom_rules":{"mode":"Override","added_rules":["- A","A"]}}})");
  auto app = AppState::create(layout());
  ASSERT_EQ(app->loadErrorNotice(), "");
  State s = app->stateSnapshot();
  RuntimePreferences want = defaultRuntimePreferences();
  want.Mode = "global";
  want.CustomRules.Mode = "override";
  want.CustomRules.AddedRules = {"A"};
  EXPECT_TRUE(s.RuntimePreferences == want);
  EXPECT_TRUE(s.PanelCandidates.empty());
  EXPECT_FALSE(s.PanelLatency.has_value());
}

// Each case places the config and state files as missing, as a directory or as given text, then
// checks the load notice. The notice has one piece per failing file, configuration first, joined
// by a full-width semicolon, and each piece starts with its read or decode prefix. The notice also
// becomes LastError. A broken state gives the empty state, a readable state is kept when only the
// configuration fails, and nothing is written at start.
TEST_F(AppStateTest, BrokenFilesGiveDefaultsAndOneNotice) {
  enum class Content { Missing, Directory, Text };
  struct Side {
    Content kind;
    std::string text;
  };
  struct Case {
    const char* name;
    Side config;
    Side state;
    std::vector<std::string> noticeParts;  // in order, joined by "；"
  } cases[] = {
      {"state unreadable", {Content::Missing, ""}, {Content::Directory, ""}, {"读取软路由状态失败: "}},
      {"state not JSON", {Content::Missing, ""}, {Content::Text, "{\"brand\":"}, {"解析软路由状态失败: "}},
      {"state empty", {Content::Missing, ""}, {Content::Text, ""},
       {"解析软路由状态失败: unexpected end of JSON input"}},
      {"state of wrong type", {Content::Missing, ""}, {Content::Text, "[]"}, {"解析软路由状态失败: "}},
      {"bool as text", {Content::Missing, ""}, {Content::Text, R"({"brand":"sorvantix","profile_ready":"yes"})"},
       {"解析软路由状态失败: "}},
      {"fractional number", {Content::Missing, ""}, {Content::Text, R"({"brand":"sorvantix","uploaded":1.5})"},
       {"解析软路由状态失败: "}},
      {"bad time", {Content::Missing, ""}, {Content::Text, R"({"brand":"sorvantix","last_refresh_at":"yesterday"})"},
       {"解析软路由状态失败: "}},
      {"candidates as object", {Content::Missing, ""}, {Content::Text, R"({"brand":"sorvantix","panel_candidates":{}})"},
       {"解析软路由状态失败: "}},
      {"candidate latency as text", {Content::Missing, ""},
       {Content::Text, R"({"brand":"sorvantix","panel_candidates":[{"url":"u","latency":"5"}]})"},
       {"解析软路由状态失败: "}},
      {"preferences of wrong type", {Content::Missing, ""},
       {Content::Text, R"({"brand":"sorvantix","runtime_preferences":{"ipv6":"on"}})"}, {"解析软路由状态失败: "}},
      {"both unreadable", {Content::Directory, ""}, {Content::Directory, ""},
       {"读取软路由配置失败: ", "读取软路由状态失败: "}},
      {"both undecodable", {Content::Text, "{"}, {Content::Text, "nope"},
       {"解析软路由配置失败: ", "解析软路由状态失败: "}},
      {"config broken, state fine", {Content::Text, R"({"auto_apply_profile":"yes"})"},
       {Content::Text, R"({"brand":"sorvantix","auth_token":"t"})"}, {"解析软路由配置失败: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateRoot fresh;
    auto place = [&](const Side& side, const std::string& path) {
      if (side.kind == Content::Directory) std::filesystem::create_directories(path);
      if (side.kind == Content::Text) fresh.writeFile(path, side.text);
    };
    place(c.config, fresh.layout.configFile);
    place(c.state, fresh.layout.stateFile);

    auto app = AppState::create(fresh.layout);
    const std::string notice = app->loadErrorNotice();
    // Splitting on the separator gives one piece per failing file.
    auto pieces = splitString(notice, "；");
    ASSERT_EQ(pieces.size(), c.noticeParts.size()) << notice;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i].starts_with(c.noticeParts[i])) << notice;
    }

    State s = app->stateSnapshot();
    EXPECT_EQ(s.LastError, notice);
    EXPECT_EQ(app->foreignResetReason(), "");
    // Only the last case has a readable state holding auth_token; every other case expects the
    // empty state plus the notice.
    if (c.state.text.find("auth_token") != std::string::npos) {
      EXPECT_EQ(s.AuthToken, "t") << "a readable state is kept when only the configuration is broken";
    } else {
      State want = emptyState(defaultConfig(), fresh.layout);
      want.LastError = notice;
      EXPECT_TRUE(s == want);
    }
    // Text states are compared byte for byte to show that creation did not rewrite the file.
    if (c.state.kind == Content::Text) {
      EXPECT_EQ(StateRoot::readFile(fresh.layout.stateFile), c.state.text) << "nothing is written at start";
    }
  }
}

// A broken configuration and a foreign state both take effect: the notice names the configuration
// failure, the reason names the brand, and the reset state, carrying the notice as LastError, is
// what gets written.
TEST_F(AppStateTest, BrokenConfigAndForeignStateGiveNoticeAndReason) {
  root.writeFile(layout().configFile, "{");
  writeState(R"({"brand":"acme","auth_token":"t"})");
  auto app = AppState::create(layout());
  EXPECT_TRUE(app->loadErrorNotice().starts_with("解析软路由配置失败: ")) << app->loadErrorNotice();
  EXPECT_EQ(app->foreignResetReason(), "历史状态属于品牌 acme，已按当前品牌 sorvantix 重置");
  State s = app->stateSnapshot();
  EXPECT_EQ(s.LastError, app->loadErrorNotice());
  EXPECT_EQ(s.AuthToken, "");
  EXPECT_EQ(stateBytes(), encodeStateFile(s));
}

// clearSession keeps the panel address, API prefix, candidate lines, probe results and
// preferences. Everything else is reset, PanelType and the manual-selection flag included, and the
// result is written at once.
TEST_F(AppStateTest, ClearSessionKeepsPanelLinesAndPreferencesOnly) {
  auto app = AppState::create(layout());
  State full = fullState();
  ASSERT_TRUE(app->updateState([&](State& s) { s = full; }).has_value());
  ASSERT_TRUE(app->clearSession().has_value());

  State want;
  want.Brand = "sorvantix";
  want.ProfilePath = layout().runtimeProfile;
  want.PanelURL = full.PanelURL;
  want.APIPrefix = full.APIPrefix;
  want.PanelCandidates = full.PanelCandidates;
  want.PanelStatus = full.PanelStatus;
  want.PanelLatency = full.PanelLatency;
  want.PanelLastChecked = full.PanelLastChecked;
  want.PanelError = full.PanelError;
  want.RuntimePreferences = full.RuntimePreferences;
  State got = app->stateSnapshot();
  EXPECT_TRUE(got == want);
  EXPECT_EQ(got.PanelType, "");
  EXPECT_FALSE(got.PanelManualSelected);
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastRefreshAt.isZero());
  EXPECT_EQ(stateBytes(), encodeStateFile(want));
}

// Only the runtime profile, the subscription copy and the controller secret are removed, so other
// files in the runtime directory stay; a second call with them gone succeeds.
TEST_F(AppStateTest, PurgeForeignRuntimeDataRemovesTheThreeFiles) {
  auto app = AppState::create(layout());
  for (const auto* path : {&layout().runtimeProfile, &layout().subscriptionCopy, &layout().controllerSecret}) {
    root.writeFile(*path, "x");
  }
  const std::string other = layout().runtimeDir + "/keep.me";
  root.writeFile(other, "y");
  ASSERT_TRUE(app->purgeForeignRuntimeData().has_value());
  EXPECT_FALSE(std::filesystem::exists(layout().runtimeProfile));
  EXPECT_FALSE(std::filesystem::exists(layout().subscriptionCopy));
  EXPECT_FALSE(std::filesystem::exists(layout().controllerSecret));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(app->purgeForeignRuntimeData().has_value()) << "missing files are no error";

  // A removal that fails is reported, and the others are still tried.
  std::filesystem::create_directories(layout().runtimeProfile + "/inside");
  root.writeFile(layout().subscriptionCopy, "x");
  root.writeFile(layout().controllerSecret, "x");
  // The profile path is now a non-empty directory, so its removal fails and is named in the error,
  // while the other two files are still removed.
  auto failed = app->purgeForeignRuntimeData();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("删除残留运行时文件失败: ")) << failed.error().message();
  EXPECT_NE(failed.error().message().find(layout().runtimeProfile), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(layout().subscriptionCopy));
  EXPECT_FALSE(std::filesystem::exists(layout().controllerSecret));
}

// Four threads each add 1 to Uploaded 25 times. With updates serialised the total is 100, the file
// holds the final state, and no temporary file is left.
TEST_F(AppStateTest, ConcurrentUpdatesAreSerialised) {
  auto app = AppState::create(layout());
  constexpr int kThreads = 4, kEach = 25;
  {
    // The jthreads join when the vector leaves this scope, so every update has finished before the
    // checks run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(app->updateState([](State& s) { s.Uploaded += 1; }).has_value());
          (void)app->snapshot();
        }
      });
    }
  }
  EXPECT_EQ(app->stateSnapshot().Uploaded, kThreads * kEach);
  EXPECT_EQ(stateBytes(), encodeStateFile(app->stateSnapshot()));
  EXPECT_TRUE(root.tempFiles(layout().configDir).empty());
}

// The lambda's change stays in memory even though creating the configuration directory fails, and
// the error carries the mkdir message.
TEST_F(AppStateTest, FailedWriteKeepsTheChangeInMemory) {
  auto app = AppState::create(layout());
  // The configuration directory's place is taken by a regular file.
  root.writeFile(root.dir.path() + "/etc/sorvantix-router", "not a directory");
  auto r = app->updateState([](State& s) { s.Email = "kept@example.com"; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "创建配置目录失败: mkdir " + layout().configDir + ": Not a directory");
  EXPECT_EQ(app->stateSnapshot().Email, "kept@example.com");
}

// Runs `body` in a child process in which `dir` is mounted read-only inside a
// private mount namespace, and returns what the body returned.
std::string inReadOnlyMount(const std::string& dir, const std::function<std::string()>& body) {
  // The pipe carries the body's result text out of the child; a leading '!' marks a namespace or
  // mount failure instead of a result.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Making / recursively private keeps the later bind mount out of the parent namespace; binding
    // dir onto itself and remounting the bind read-only then limits the read-only view to dir.
    if (::unshare(CLONE_NEWNS) != 0) {
      out = std::string("!unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
               ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      out = std::string("!mount: ") + std::strerror(errno);
    } else {
      // body runs in the forked child, so any state it changes stays in the child.
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the child's end closes when it exits, then reaps the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return out;
}

// The child's update fails when it opens the temporary file, yet the child's memory holds the new
// email while the file keeps the old one.
TEST_F(AppStateTest, WriteOnReadOnlyFileSystemFailsAndKeepsMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private read-only mount needs root";
  writeState(R"({"brand":"sorvantix","email":"old@example.com"})");
  auto app = AppState::create(layout());
  std::string report = inReadOnlyMount(layout().configDir, [&] {
    auto r = app->updateState([](State& s) { s.Email = "new@example.com"; });
    return (r ? std::string("written") : r.error().message()) + "|" + app->stateSnapshot().Email;
  });
  ASSERT_FALSE(report.starts_with("!")) << report;
  // The temporary file is named with the layout's temp prefix inside the configuration directory.
  const std::string want = "创建临时状态文件失败: open " + layout().configDir + "/.sorvantix-router-";
  EXPECT_TRUE(report.starts_with(want)) << report;
  EXPECT_NE(report.find("Read-only file system|new@example.com"), std::string::npos) << report;
  EXPECT_NE(stateBytes().find("old@example.com"), std::string::npos) << "the file keeps the last good state";
}

// Here creation itself runs read-only: the foreign-state reset cannot be written, so the write
// error becomes the notice, while the reset reason is still reported and the token is cleared in
// memory.
TEST_F(AppStateTest, ResetThatCannotBeWrittenAddsToTheNotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private read-only mount needs root";
  writeState(R"({"brand":"acme","auth_token":"t"})");
  std::string report = inReadOnlyMount(layout().configDir, [&] {
    auto app = AppState::create(layout());
    return app->loadErrorNotice() + "|" + app->foreignResetReason() + "|" + app->stateSnapshot().AuthToken;
  });
  ASSERT_FALSE(report.starts_with("!")) << report;
  EXPECT_TRUE(report.starts_with("创建临时状态文件失败: ")) << report;
  EXPECT_NE(report.find("|历史状态属于品牌 acme，已按当前品牌 sorvantix 重置|"), std::string::npos) << report;
  // An empty token at the end shows that the reset took effect in memory.
  EXPECT_TRUE(report.ends_with("|")) << "the reset holds in memory: " << report;
}

// writePrivateFile replaces an existing file, even one set to 0644, with a 0600 file inside a 0700
// directory. Its own errors are bare mkdir messages, while saveJSON adds the
// configuration-directory prefix.
TEST(AtomicWriteTest, WritePrivateFileReplacesWithOwnerOnlyModeAndUnwrappedErrors) {
  StateRoot root;
  const std::string secret = root.layout.runtimeDir + "/controller.secret";
  ASSERT_TRUE(writePrivateFile(root.layout, secret, "first").has_value());
  root.writeFile(secret, "");
  ::chmod(secret.c_str(), 0644);
  ASSERT_TRUE(writePrivateFile(root.layout, secret, "second\n").has_value());
  EXPECT_EQ(StateRoot::readFile(secret), "second\n");
  EXPECT_EQ(StateRoot::modeOf(secret), 0600u);
  EXPECT_EQ(StateRoot::modeOf(root.layout.runtimeDir), 0700u);
  EXPECT_TRUE(root.tempFiles(root.layout.runtimeDir).empty());

  root.writeFile(root.layout.runtimeDir + "/file", "x");
  auto failed = writePrivateFile(root.layout, root.layout.runtimeDir + "/file/secret", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "mkdir " + root.layout.runtimeDir + "/file: Not a directory");

  auto saveFailed = saveJSON(root.layout, root.layout.runtimeDir + "/file/state.json", OrderedJson::object());
  ASSERT_FALSE(saveFailed.has_value());
  EXPECT_EQ(saveFailed.error().message(), "创建配置目录失败: mkdir " + root.layout.runtimeDir + "/file: Not a directory");
}

// A directory at the target makes the rename fail. The error names the temporary file, which is
// then removed, and the directory is left alone.
TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
  StateRoot root;
  std::filesystem::create_directories(root.layout.stateFile + "/occupied");  // a directory in the way
  auto r = saveStateFile(root.layout, root.layout.stateFile, emptyState(defaultConfig(), root.layout));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("替换状态文件失败: rename " + root.layout.configDir + "/.sorvantix-router-"))
      << r.error().message();
  EXPECT_TRUE(root.tempFiles(root.layout.configDir).empty());
  EXPECT_TRUE(std::filesystem::is_directory(root.layout.stateFile + "/occupied"));
}

// Only hidden files that start with the exact temp prefix are swept, two here. A missing directory
// counts zero, and removeIfExists treats a missing file as success.
TEST(AtomicWriteTest, RemoveIfExistsAndStaleTemporaryFiles) {
  StateRoot root;
  const std::string dir = root.layout.configDir;
  root.writeFile(dir + "/.sorvantix-router-a1B2c3", "partial");
  root.writeFile(dir + "/.sorvantix-router-zzzzzz", "");
  root.writeFile(dir + "/.other-router-a1B2c3", "foreign");
  root.writeFile(dir + "/sorvantix-router-a1B2c3", "not hidden");
  root.writeFile(dir + "/state.json", "{}");

  // The returned count equals the number of files removed.
  EXPECT_EQ(removeStaleTempFiles(dir, root.layout.tempFilePrefix()), 2u);
  EXPECT_TRUE(root.tempFiles(dir).empty());
  EXPECT_TRUE(std::filesystem::exists(dir + "/.other-router-a1B2c3"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/sorvantix-router-a1B2c3"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/state.json"));
  EXPECT_EQ(removeStaleTempFiles(dir + "/missing", root.layout.tempFilePrefix()), 0u);

  EXPECT_TRUE(removeIfExists(dir + "/state.json").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir + "/state.json"));
  EXPECT_TRUE(removeIfExists(dir + "/state.json").has_value()) << "a missing file is no error";
}

}  // namespace
}  // namespace sr
