// Rule-like pieces of the command-line client: progress, settings edits, log
// following, byte and time forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl/log_follow.h"
#include "ctl/progress.h"
#include "ctl/render.h"
#include "ctl/settings_edit.h"

namespace sr::ctl {
namespace {

using ::testing::HasSubstr;

// formatBytes steps by 1024: values under 1024 print as whole bytes, 1536 is 1.5 × 1024 so it
// prints "1.5 KiB", and negatives print like zero. 3<<50 is 3 × 1024 TiB, so "3072.0 TiB" shows
// TiB as the largest unit these cases expect.
TEST(CtlRender, Bytes) {
  struct Case {
    int64_t in;
    const char* want;
  };
  for (const auto& c : {Case{0, "0 B"}, Case{-5, "0 B"}, Case{1023, "1023 B"}, Case{1536, "1.5 KiB"},
                        Case{int64_t{100} << 30, "100.0 GiB"}, Case{int64_t{3} << 50, "3072.0 TiB"}}) {
    EXPECT_EQ(formatBytes(c.in), c.want) << c.in;
  }
  // Zero Unix time prints a dash, and the year-1 stamp prints "从未" (never); a stamp with a
  // fraction and an offset keeps its own clock digits and drops the half second.
  EXPECT_EQ(formatUnixTime(0), "—");
  EXPECT_EQ(formatStateTime(Json("0001-01-01T00:00:00Z")), "从未");
  EXPECT_EQ(formatStateTime(Json("2025-03-01T08:00:00.5+08:00")), "2025-03-01 08:00:00");
}

// Filled cells are percent × width / 100 rounded down: 47 × 10 / 100 = 4.7 gives four '#'. The
// percent is right-aligned in three places, the stage becomes a short label, and the byte pair
// shows only while downloading.
TEST(CtlProgress, BarFollowsPercentStageAndBytes) {
  Json job = {{"job_id", "geo-1"},        {"state", "running"},  {"stage", "downloading"},
              {"current_label", "GeoIP"}, {"percent", 47},       {"downloaded_bytes", 1048576},
              {"total_bytes", 2097152},   {"completed_files", 0}, {"total_files", 1}};
  std::string bar = renderGeoProgressBar(job, 10);
  EXPECT_EQ(bar, "[####------]  47%  下载 GeoIP  1.0 MiB / 2.0 MiB  (0/1)");
  job["stage"] = "installing";
  job["percent"] = 99;
  EXPECT_EQ(renderGeoProgressBar(job, 10), "[#########-]  99%  安装 GeoIP  (0/1)");
  job["percent"] = 250;  // never past the end of the bar
  EXPECT_THAT(renderGeoProgressBar(job, 10), HasSubstr("[##########] 100%"));
}

// A terminal printer redraws one line: each frame begins with a carriage return, an unchanged job
// yields no text, and a shorter frame is padded with spaces so the longer one's leftover
// characters are overwritten.
TEST(CtlProgress, TerminalRedrawsPlainTextWritesSteps) {
  auto job = [](const char* stage, int percent, const char* label) {
    return Json{{"stage", stage}, {"percent", percent}, {"current_label", label},
                {"completed_files", 0}, {"total_files", 4}};
  };
  GeoProgressPrinter tty(true);
  std::string first = tty.update(job("downloading", 3, "GeoIP"));
  EXPECT_TRUE(first.starts_with("\r[")) << first;
  EXPECT_EQ(tty.update(job("downloading", 3, "GeoIP")), "");  // nothing new
  (void)tty.update(job("downloading", 5, "GeoSite"));
  std::string shorter = tty.update(job("queued", 98, ""));
  EXPECT_TRUE(shorter.ends_with(" ")) << "blanks cover the rest of the longer bar";
  EXPECT_TRUE(tty.finish(job("success", 100, "")).ends_with("\n"));

  // Without a terminal each printed step is its own line: 1, 5 and 9 are dropped while 10, 23 and
  // 47 print, the repeat of 23 prints nothing, and the stage change at 48 prints despite its
  // one-point step.
  GeoProgressPrinter plain(false);
  std::string out;
  for (int p : {0, 1, 5, 9, 10, 23, 23, 47}) out += plain.update(job("downloading", p, "GeoIP"));
  out += plain.update(job("installing", 48, "GeoIP"));
  out += plain.finish(job("success", 100, ""));
  EXPECT_EQ(out,
            "  0%  下载 GeoIP\n 10%  下载 GeoIP\n 23%  下载 GeoIP\n 47%  下载 GeoIP\n 48%  安装 GeoIP\n100%  完成\n");
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

// Each "key=value" edits a copy of current: values are trimmed, list values split on commas, "+="
// appends one whole item, dotted keys reach nested objects, a known key absent from current (ipv6)
// is added, and "@-" reads the last argument as lines, dropping blank ones.
TEST(CtlSettings, AssignmentsEditTheCurrentRecord) {
  const Json current = {{"mode", "global"},
                        {"block_quic", true},
                        {"dns_nameservers", {"https://a/dns-query", "https://b/dns-query"}},
                        {"log_level", "warning"},
                        {"custom_rules", {{"enabled", false}, {"mode", "added"}, {"added_rules", {"DOMAIN,x,DIRECT"}}}}};
  auto edited = applySettingAssignments(
      current, {"ipv6=on", "block_quic=false", "dns_nameservers=223.5.5.5, 119.29.29.29", "log_level= info ",
                "custom_rules.enabled=true", "custom_rules.added_rules+=DOMAIN-SUFFIX,example.com,DIRECT",
                "custom_rules.override_rules=@-"},
      "MATCH,DIRECT\n\n- GEOIP,CN,DIRECT\n");
  ASSERT_TRUE(edited) << edited.error().message();
  const Json& e = *edited;
  EXPECT_EQ(e["mode"], "global") << "the mode is kept";
  EXPECT_EQ(e["ipv6"], true);
  EXPECT_EQ(e["block_quic"], false);
  EXPECT_EQ(e["dns_nameservers"], Json({"223.5.5.5", "119.29.29.29"}));
  EXPECT_EQ(e["log_level"], "info");
  EXPECT_EQ(e["custom_rules"]["enabled"], true);
  EXPECT_EQ(e["custom_rules"]["added_rules"], Json({"DOMAIN,x,DIRECT", "DOMAIN-SUFFIX,example.com,DIRECT"}))
      << "a rule keeps its commas";
  EXPECT_EQ(e["custom_rules"]["override_rules"], Json({"MATCH,DIRECT", "- GEOIP,CN,DIRECT"}));
  EXPECT_EQ(applySettingAssignments(current, {"dns_nameservers="})->at("dns_nameservers"), Json::array());

  struct Bad {
    const char* assignment;
    const char* message;
  };
  // Each bad assignment fails on its own with an exact message: mode has its own command, unknown
  // keys, non-switch values, += on a non-list, a missing '=' and an unreadable @file.
  for (const auto& b : {Bad{"mode=direct", "代理模式请用 mode 命令切换"}, Bad{"colour=red", "未知的设置项: colour"},
                        Bad{"ipv6=maybe", "开关值只能是 true 或 false: maybe"},
                        Bad{"log_level+=x", "只有列表设置项可以用 += 追加: log_level"},
                        Bad{"ipv6", "设置项格式应为 键=值: ipv6"},
                        Bad{"custom_rules.added_rules=@/nonexistent/rules", "无法读取文件 /nonexistent/rules"}}) {
    auto r = applySettingAssignments(current, {b.assignment});
    ASSERT_FALSE(r) << b.assignment;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// newLogText returns what follows the point where previous's tail overlaps current's head; with no
// overlap, as after a restart, all of current is new. In "repeats" the overlap is the leading
// "b\n", so the later "a\nb\n" equal to all of previous must not be taken as the match, which
// would yield nothing.
TEST(CtlLogFollow, NewTextOfAMovingTail) {
  struct Case {
    const char* name;
    std::string previous, current, want;
  };
  const std::string window = "line 1\nline 2\nline 3\n";
  for (const auto& c : {
           Case{"first read", "", window, window},
           Case{"grew in place", window, window + "line 4\n", "line 4\n"},
           Case{"window moved", window, "line 2\nline 3\nline 4\nline 5\n", "line 4\nline 5\n"},
           Case{"nothing new", window, window, ""},
           Case{"log started again", window, "fresh 1\n", "fresh 1\n"},
           // A repeated line later in the new text does not hide what lies between.
           Case{"repeats", "a\nb\n", "b\nc\na\nb\n", "c\na\nb\n"},
       }) {
    EXPECT_EQ(newLogText(c.previous, c.current), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sr::ctl
