// Rule-like parts of the geo data update: the file table and its selection,
// the download host setting, the job record's JSON form and the percent shown
// for each progress report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "geodata/geo_files.h"
#include "geodata/update_jobs.h"

namespace sr {
namespace {

using ::testing::ElementsAre;

// Four entries in fixed order, each holding key, label, remote URL under the release path of the
// given base, installed path under the assets directory and runtime copy under the temp directory;
// remote and local names differ for mmdb and asn, where geoip.metadb keeps its name but the asn
// file is installed as ASN.mmdb.
TEST(GeoFileTable, PathsAndAddresses) {
  Layout layout = Layout::make("/r");
  auto table = runtimeGeoDataSpecs(layout, "https://github.com");
  const std::string release = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
  const std::string assets = "/r/usr/lib/sorvantix-router/", temp = "/r/tmp/sorvantix-router/";
  EXPECT_THAT(table,
              ElementsAre(runtimeGeoDataSpec{"geoip", "GeoIP", release + "geoip.dat", assets + "GeoIP.dat",
                                             temp + "GeoIP.dat"},
                          runtimeGeoDataSpec{"geosite", "GeoSite", release + "geosite.dat", assets + "GeoSite.dat",
                                             temp + "GeoSite.dat"},
                          runtimeGeoDataSpec{"mmdb", "MMDB", release + "geoip.metadb", assets + "geoip.metadb",
                                             temp + "geoip.metadb"},
                          runtimeGeoDataSpec{"asn", "ASN", release + "GeoLite2-ASN.mmdb", assets + "ASN.mmdb",
                                             temp + "ASN.mmdb"}));
}

// Selection trims whitespace and ignores case: "all" gives the whole table in table order and one
// key gives its entry, while empty, blank, partial names and comma lists all fail with the same
// invalid-type error.
TEST(GeoFileTable, SelectionByKind) {
  auto table = runtimeGeoDataSpecs(Layout::make("/r"), "https://github.com");
  struct Case {
    std::string kind;
    std::vector<std::string> keys;  // empty: invalid
  };
  for (const Case& c : std::vector<Case>{
           {"all", {"geoip", "geosite", "mmdb", "asn"}},
           {"  ALL\t", {"geoip", "geosite", "mmdb", "asn"}},
           {"GeoIP", {"geoip"}},
           {" geosite ", {"geosite"}},
           {"MMDB", {"mmdb"}},
           {"asn", {"asn"}},
           {"geo", {}},
           {"", {}},
           {"   ", {}},
           {"geoip,asn", {}},
       }) {
    auto selected = selectRuntimeGeoDataSpecs(table, c.kind);
    // An empty key list marks a case that must fail, so its error text is checked instead.
    if (c.keys.empty()) {
      ASSERT_FALSE(selected) << c.kind;
      EXPECT_EQ(selected.error().message(), "GEO 数据类型无效");
      continue;
    }
    ASSERT_TRUE(selected) << c.kind;
    std::vector<std::string> keys;
    for (const auto& spec : *selected) keys.push_back(spec.key);
    EXPECT_EQ(keys, c.keys) << c.kind;
  }
}

// geoDataBaseURL reads kGeoBaseURLEnv: unset or empty gives the default; a value is trimmed and
// loses a trailing slash; a value with another scheme, no scheme, a query or a fragment falls back
// to the default.
TEST(GeoFileTable, DownloadHostSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, "https://github.com"},
           {"", "https://github.com"},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
           {" https://mirror.example/gh ", "https://mirror.example/gh"},
           {"ftp://127.0.0.1", "https://github.com"},
           {"127.0.0.1:8080", "https://github.com"},
           {"http://h/x?y=1", "https://github.com"},
           {"http://h/#f", "https://github.com"},
       }) {
    // Each case sets or clears the variable before the call; it is cleared again after the loop so
    // later tests see the default.
    if (c.value) {
      ::setenv(kGeoBaseURLEnv, c.value, 1);
    } else {
      ::unsetenv(kGeoBaseURLEnv);
    }
    EXPECT_EQ(geoDataBaseURL(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kGeoBaseURLEnv);
}

// Builds a report with an empty spec; the percent tests vary only stage, byte counts and file
// counts.
geoDataProgress report(std::string stage, int64_t downloaded, int64_t total, int completed, int files) {
  return geoDataProgress{.Stage = std::move(stage), .Spec = {}, .Downloaded = downloaded, .Total = total,
                         .Completed = completed, .TotalFiles = files};
}

// The download values match 95 × (completed + downloaded ÷ total) ÷ files, rounded down: 500 of
// 1000 bytes of one file gives 47.5, shown as 47; a finished download gives 95, installing 99 and
// reloading 98.
TEST(GeoProgressPercent, OneFile) {
  EXPECT_EQ(geoProgressPercent(report("downloading", 0, 0, 0, 1)), 0);
  EXPECT_EQ(geoProgressPercent(report("downloading", 500, 1000, 0, 1)), 47);
  EXPECT_EQ(geoProgressPercent(report("downloading", 1000, 1000, 0, 1)), 95);
  EXPECT_EQ(geoProgressPercent(report("installing", 1000, 1000, 1, 1)), 99);
  EXPECT_EQ(geoProgressPercent(report("reloading", 0, 0, 1, 1)), 98);
}

TEST(GeoProgressPercent, FourFilesInOrder) {
  // Per file: its first report, the end of its download, its installing report.
  std::vector<int> seen;
  for (int j = 0; j < 4; ++j) {
    seen.push_back(geoProgressPercent(report("downloading", 0, 0, j, 4)));
    seen.push_back(geoProgressPercent(report("downloading", 4096, 4096, j, 4)));
    seen.push_back(geoProgressPercent(report("installing", 4096, 4096, j + 1, 4)));
  }
  seen.push_back(geoProgressPercent(report("reloading", 0, 0, 4, 4)));
  // With four files each download spans about 24 points: 0→23, 23→47, 47→71, 71→95. The values are
  // not monotonic, since each installing report (48, 72, 97) is above the next file's first
  // download report.
  EXPECT_THAT(seen, ElementsAre(0, 23, 48, 23, 47, 72, 47, 71, 97, 71, 95, 99, 98));
}

TEST(GeoProgressPercent, UnknownSizesAndOddReports) {
  struct Case {
    geoDataProgress r;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {report("downloading", 5000, 0, 2, 4), 47},    // no expected size: completed files only
           {report("downloading", 5000, -1, 2, 4), 47},
           {report("downloading", 9000, 3000, 0, 1), 95},  // more than expected counts as whole
           {report("downloading", 10, 10, 0, 0), 0},       // no files
           {report("downloading", 10, 10, 0, -1), 0},
           {report("downloading", 0, 10, -3, 1), 0},       // below 0
       }) {
    EXPECT_EQ(geoProgressPercent(c.r), c.want) << c.r.Stage << " " << c.r.Downloaded << "/" << c.r.Total << " "
                                               << c.r.Completed << "/" << c.r.TotalFiles;
  }
}

// toJson leaves out current_key, current_label, downloaded_bytes, total_bytes and message when
// they are empty or zero, but writes percent and completed_files even at 0.
TEST(GeoUpdateRecord, JsonLeavesOutEmptyOptionalMembers) {
  geoUpdateState queued{.JobID = "geo-2", .State = "running", .Kind = "all", .Stage = "queued", .TotalFiles = 4};
  EXPECT_EQ(dumpCompact(toJson(queued)),
            R"({"job_id":"geo-2","state":"running","kind":"all","stage":"queued","percent":0,)"
            R"("completed_files":0,"total_files":4})");
  geoUpdateState downloading{.JobID = "geo-3", .State = "running", .Kind = "mmdb", .Stage = "downloading",
                             .CurrentKey = "mmdb", .CurrentLabel = "MMDB", .Percent = 47, .Downloaded = 512,
                             .TotalBytes = 1024, .Completed = 0, .TotalFiles = 1, .Message = "x"};
  EXPECT_EQ(dumpCompact(toJson(downloading)),
            R"({"job_id":"geo-3","state":"running","kind":"mmdb","stage":"downloading","current_key":"mmdb",)"
            R"("current_label":"MMDB","percent":47,"downloaded_bytes":512,"total_bytes":1024,)"
            R"("completed_files":0,"total_files":1,"message":"x"})");
}

}  // namespace
}  // namespace sr
