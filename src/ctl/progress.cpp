/*
 * Turns a geo update job record into progress text, reading absent or mistyped fields as 0 or
 * empty. renderGeoProgressBar builds the one-line bar, and geoProgressStep reduces a record to a
 * coarse step key. GeoProgressPrinter remembers the last bar and step it returned, so update gives
 * text only when something visible changed, and finish adds the newline that ends the bar's line.
 */
#include "ctl/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "ctl/render.h"

namespace sr::ctl {
namespace {

int64_t integer(const Json& v) { return numberValue(v).value_or(0); }
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Unknown stage names pass through unchanged; downloading and installing get the current label
// appended when there is one, e.g. "下载 GeoIP".
std::string stageText(const Json& job) {
  const std::string stage = text(get(job, "stage"));
  const std::string label = text(get(job, "current_label"));
  auto withLabel = [&](std::string_view verb) { return label.empty() ? std::string(verb) : fmt::format("{} {}", verb, label); };
  if (stage == "queued") return "排队";
  if (stage == "downloading") return withLabel("下载");
  if (stage == "installing") return withLabel("安装");
  if (stage == "reloading") return "重新加载核心";
  if (stage == "success") return "完成";
  if (stage == "error") return "失败";
  return stage;
}

// Clamping to 0–100 keeps the fill counts below between 0 and width.
int percentOf(const Json& job) { return static_cast<int>(std::clamp<int64_t>(integer(get(job, "percent")), 0, 100)); }

// Terminal columns a text takes: CJK characters take two.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xE0 ? 2 : 1;  // three- and four-byte sequences here are wide characters
  }
  return n;
}

}  // namespace

std::string renderGeoProgressBar(const Json& job, int width) {
  const int percent = percentOf(job);
  // With width 30 and 47%, 30*47/100 = 14 '#' followed by 16 '-'.
  const int filled = width * percent / 100;
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about "[" + std::string.
  std::string out = "[";
  out.append(static_cast<size_t>(filled), '#');
  out.append(static_cast<size_t>(width - filled), '-');
  out += ']';
  out += fmt::format(" {:>3}%  {}", percent, stageText(job));
  const int64_t done = integer(get(job, "downloaded_bytes"));
  const int64_t total = integer(get(job, "total_bytes"));
  // Byte counts appear only while downloading, and only the downloaded amount when the total is
  // not known.
  if (done > 0 && text(get(job, "stage")) == "downloading") {
    out += total > 0 ? fmt::format("  {} / {}", formatBytes(done), formatBytes(total)) : "  " + formatBytes(done);
  }
  out += fmt::format("  ({}/{})", integer(get(job, "completed_files")), integer(get(job, "total_files")));
  return out;
}

std::string geoProgressStep(const Json& job) {
  // Rounds down to tens: 47% gives "40% 下载 GeoIP", so plain output gets a new line per ten percent
  // or per stage or label change.
  return fmt::format("{}% {}", percentOf(job) / 10 * 10, stageText(job));
}

std::string GeoProgressPrinter::update(const Json& job) {
  if (terminal_) {
    std::string bar = renderGeoProgressBar(job);
    if (bar == lastBar_) return "";
    std::string out = "\r" + bar;
    // Widths are measured in columns, not bytes, so that a shorter redraw is padded with enough
    // blanks to cover what is left of the previous bar, even with CJK stage text.
    size_t now = columns(bar), before = columns(lastBar_);
    if (before > now) out += std::string(before - now, ' ');
    lastBar_ = std::move(bar);
    return out;
  }
  std::string step = geoProgressStep(job);
  if (step == lastStep_) return "";
  lastStep_ = step;
  // The key only decides whether to print; the line itself shows the exact percent.
  return fmt::format("{:>3}%  {}\n", percentOf(job), stageText(job));
}

std::string GeoProgressPrinter::finish(const Json& job) {
  std::string out = update(job);
  if (terminal_) out += "\n";
  return out;
}

}  // namespace sr::ctl
