// Downloading and installing the geo files against a release host of the test
// on 127.0.0.1, with the core stopped (restarts are covered by the integration
// tests with the stand-in core).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../runtime/runtime_test_support.h"
#include "base/http_client.h"
#include "geo_test_server.h"
#include "geodata/geo_files.h"
#include "support/temp_dir.h"

namespace sr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Size limit for a download: 64 << 20 = 67108864 bytes, that is 64 MiB; a body of exactly this
// size passes, and one byte more fails.
constexpr int64_t kCap = 64 << 20;
// Local names of the four files in table order; they differ from some remote names, such as the
// asn file.
const std::vector<std::string> kInstalledNames = {"GeoIP.dat", "GeoSite.dat", "geoip.metadb", "ASN.mmdb"};

// Returns the file's bytes; a missing file gives an empty string, because nothing can be read from
// the failed stream.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The 07777 mask keeps the permission and setuid, setgid and sticky bits and drops the file type;
// a failed stat gives 0, which never equals 0644.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names of temporary files of geo updates left in `dir`.
std::vector<std::string> leftovers(const std::string& dir) {
  // Collects entries named with the .geo-update- prefix; an empty result means no temporary file
  // was left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".geo-update-")) out.push_back(e.path().filename());
  }
  return out;
}

class GeoUpdateTest : public ::testing::Test {
 protected:
  // Sets up the HTTP client library once for the whole suite, before any download.
  static void SetUpTestSuite() { ASSERT_TRUE(http::globalInit()); }

  // Both copies of each file start as "installed <name>", so any replacement shows; the table
  // points at the local server's base URL.
  void SetUp() override {
    layout_ = Layout::make(root_.path());
    for (const auto& name : kInstalledNames) {
      root_.write("usr/lib/sorvantix-router/" + name, "installed " + name);
      root_.write("tmp/sorvantix-router/" + name, "installed " + name);
    }
    // The runtime is given the recording firewall, so a test can check that no rule calls were
    // made.
    runtime_ = newMihomoRuntime(layout_, Config{}, firewall_);
    table_ = runtimeGeoDataSpecs(layout_, server_.baseURL());
  }

  // Installed and runtime copies of the four files, in table order.
  std::vector<std::string> installed() const {
    std::vector<std::string> out;
    for (const auto& name : kInstalledNames) out.push_back(readFile(layout_.assetsDir + "/" + name));
    return out;
  }
  std::vector<std::string> runtimeCopies() const {
    std::vector<std::string> out;
    for (const auto& name : kInstalledNames) out.push_back(readFile(layout_.tempDir + "/" + name));
    return out;
  }
  std::vector<std::string> untouched() const {
    std::vector<std::string> out;
    for (const auto& name : kInstalledNames) out.push_back("installed " + name);
    return out;
  }
  // Returns the entry with this key, or a default spec for an unknown key.
  runtimeGeoDataSpec spec(const std::string& key) const {
    for (const auto& s : table_) {
      if (s.key == key) return s;
    }
    return {};
  }

  // Members are destroyed in reverse order, so runtime_ and table_ go before server_, and the
  // server stops before root_ removes the directory.
  test::TempDir root_;
  Layout layout_;
  test::GeoReleaseServer server_;
  std::shared_ptr<test::RecordingFirewall> firewall_ = std::make_shared<test::RecordingFirewall>();
  std::shared_ptr<MihomoRuntime> runtime_;
  std::vector<runtimeGeoDataSpec> table_;
};

TEST_F(GeoUpdateTest, AllFourFilesAreDownloadedThenInstalledWithTheirRuntimeCopies) {
  server_.answerAll();
  // Byte-count reports within a download are kept apart in bytes, because their number depends on
  // how the body arrives.
  std::vector<std::string> steps;   // every report but the byte counts within a download
  std::vector<geoDataProgress> bytes;
  auto updated = updateGeoData(*runtime_, table_, "all", [&](geoDataProgress p) {
    if (p.Stage == "downloading" && p.Downloaded > 0) {
      bytes.push_back(p);
      return;
    }
    steps.push_back(p.Stage + " " + p.Spec.key + " " + std::to_string(p.Downloaded) + "/" +
                    std::to_string(p.Total) + " " + std::to_string(p.Completed) + "/" + std::to_string(p.TotalFiles));
  });
  ASSERT_TRUE(updated) << updated.error().message();

  // Each file gets a "downloading" report at 0 bytes with the count before it, then "installing"
  // with its full size and the count including it; a final "reloading" report with an empty key
  // ends the run. "new geoip.dat" is 4 + 9 = 13 bytes, shown as 13/13.
  EXPECT_THAT(steps, ElementsAre("downloading geoip 0/0 0/4", "installing geoip 13/13 1/4",
                                 "downloading geosite 0/0 1/4", "installing geosite 15/15 2/4",
                                 "downloading mmdb 0/0 2/4", "installing mmdb 16/16 3/4",
                                 "downloading asn 0/0 3/4", "installing asn 21/21 4/4", "reloading  0/0 4/4"));
  ASSERT_FALSE(bytes.empty());
  for (const auto& p : bytes) {
    // The expected size is the declared body length: the remote file name's length plus 4 for the
    // "new " prefix, so geoip.dat gives 9 + 4 = 13.
    EXPECT_EQ(p.Total, static_cast<int64_t>(p.Spec.url.size() - p.Spec.url.rfind('/') - 1 + 4))
        << "the declared length of \"new <name>\" is the expected size";
  }
  EXPECT_EQ(bytes.back().Spec.key, "asn");
  EXPECT_EQ(bytes.back().Downloaded, 21);

  std::vector<std::string> want = {"new geoip.dat", "new geosite.dat", "new geoip.metadb", "new GeoLite2-ASN.mmdb"};
  EXPECT_EQ(installed(), want);
  EXPECT_EQ(runtimeCopies(), want);
  for (const auto& name : kInstalledNames) {
    EXPECT_EQ(modeOf(layout_.assetsDir + "/" + name), 0644u) << name;
    EXPECT_EQ(modeOf(layout_.tempDir + "/" + name), 0644u) << name;
  }
  EXPECT_THAT(leftovers(layout_.assetsDir), IsEmpty());
  EXPECT_THAT(leftovers(layout_.tempDir), IsEmpty());
  // Each of the four requests sent the same User-Agent header.
  EXPECT_EQ(server_.userAgents(), std::vector<std::string>(4, "TessraMihomo/1.0"));

  // The core was stopped: nothing is started and the rules are not touched.
  EXPECT_THAT(firewall_->calls(), IsEmpty());
  // The check is made with the runtime's mutex held.
  std::lock_guard lock(runtime_->mutex());
  EXPECT_FALSE(runtime_->processRunningLocked());
}

// A 404 on the second file fails the run after only two requests; every file, including the GeoIP
// already downloaded, keeps its old content in both places, and no reloading report is sent.
TEST_F(GeoUpdateTest, AFailedSecondDownloadChangesNoFile) {
  server_.answerAll();
  server_.answer("geosite.dat", test::GeoAnswer{.status = 404, .body = "Not Found"});
  std::vector<std::string> stages;
  auto updated = updateGeoData(*runtime_, table_, "all", [&](geoDataProgress p) { stages.push_back(p.Stage); });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "下载 GeoSite 失败: HTTP 404");
  EXPECT_THAT(server_.requests(), ElementsAre("geoip.dat", "geosite.dat"));
  EXPECT_EQ(installed(), untouched());
  EXPECT_EQ(runtimeCopies(), untouched());
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "reloading"), 0);
}

// The kind is trimmed and case-folded as in selection, a null progress callback is accepted, and
// only the metadb file is fetched and replaced in both places; an invalid kind fails without a
// request, since the count stays at 1.
TEST_F(GeoUpdateTest, OneKindReplacesOnlyItsFile) {
  server_.answerAll();
  auto updated = updateGeoData(*runtime_, table_, " MMDB ", nullptr);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_THAT(server_.requests(), ElementsAre("geoip.metadb"));
  auto want = untouched();
  want[2] = "new geoip.metadb";
  EXPECT_EQ(installed(), want);
  EXPECT_EQ(runtimeCopies(), want);

  auto invalid = updateGeoData(*runtime_, table_, "geo", nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "GEO 数据类型无效");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A directory where the installed GeoSite.dat should be makes its install fail; the GeoIP file
// before it stays replaced in both copies, the files after it keep their old content, and no
// temporary file remains.
TEST_F(GeoUpdateTest, AnInstallFailureKeepsTheFilesInstalledBeforeIt) {
  server_.answerAll();
  // The installed GeoSite.dat cannot be replaced: a directory stands in its place.
  fs::remove(layout_.assetsDir + "/GeoSite.dat");
  fs::create_directories(layout_.assetsDir + "/GeoSite.dat/inside");
  auto updated = updateGeoData(*runtime_, table_, "all", nullptr);
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().message(), StartsWith("更新 GeoSite 数据失败: "));
  EXPECT_EQ(readFile(layout_.assetsDir + "/GeoIP.dat"), "new geoip.dat");
  EXPECT_EQ(readFile(layout_.tempDir + "/GeoIP.dat"), "new geoip.dat");
  EXPECT_EQ(readFile(layout_.assetsDir + "/geoip.metadb"), "installed geoip.metadb");
  EXPECT_EQ(readFile(layout_.assetsDir + "/ASN.mmdb"), "installed ASN.mmdb");
  EXPECT_THAT(leftovers(layout_.assetsDir), IsEmpty());
}

// A body of `size` bytes served in 64 KiB pieces, generated as it is sent.
void serveGenerated(httplib::Server& server, const std::string& path, int64_t size, bool declared) {
  server.Get(path, [size, declared](const httplib::Request&, httplib::Response& res) {
    auto provide = [size](size_t offset, httplib::DataSink& sink) {
      static const std::string piece(65536, 'g');
      // At or past size the body ends; a size of 0 ends it at once.
      if (static_cast<int64_t>(offset) >= size) {
        sink.done();
        return true;
      }
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), size - static_cast<int64_t>(offset)));
      return sink.write(piece.data(), n);
    };
    if (declared) {
      // The provider's length argument is not used; the offset alone sets each piece.
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provide);
    }
  });
}

TEST_F(GeoUpdateTest, TheSizeLimitHoldsWithAndWithoutADeclaredLength) {
  serveGenerated(server_.server(), "/declared-over", kCap + 1, true);
  serveGenerated(server_.server(), "/chunked-over", kCap + 1, false);
  serveGenerated(server_.server(), "/chunked-at", kCap, false);
  auto mmdb = spec("mmdb");

  // A declared length over the limit fails before any of the body is read.
  mmdb.url = server_.baseURL() + "/declared-over";
  int calls = 0;
  // A call count of 0 shows the declared length was rejected before any body byte was reported.
  auto declared = downloadRuntimeGeoData([&](int64_t, int64_t) { ++calls; }, mmdb);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message(), "下载的 MMDB 数据大小无效");
  EXPECT_EQ(calls, 0);

  // Without one, the read that would cross the limit fails.
  mmdb.url = server_.baseURL() + "/chunked-over";
  int64_t last = 0;
  auto chunked = downloadRuntimeGeoData([&](int64_t done, int64_t) { last = done; }, mmdb);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().message(), "下载的 MMDB 数据大小无效");
  // The last count reported is at most the limit and within one 64 KiB piece of it, so the read
  // that failed is the one that would have crossed it.
  EXPECT_LE(last, kCap);
  EXPECT_GT(last, kCap - 65536);

  mmdb.url = server_.baseURL() + "/chunked-at";
  // A body of exactly the limit passes, here with no progress callback.
  auto atLimit = downloadRuntimeGeoData(nullptr, mmdb);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(static_cast<int64_t>(atLimit->size()), kCap);
}

// With a chunked body there is no declared length, so the expected size passed to the callback is
// the installed file's size, 12345, even though 200000 bytes arrive; with no installed copy it is
// -1.
TEST_F(GeoUpdateTest, ExpectedSizeWithoutADeclaredLengthIsTheInstalledCopysSize) {
  server_.answer("geoip.metadb", test::GeoAnswer{.body = std::string(200000, 'm'), .chunked = true});
  root_.write("usr/lib/sorvantix-router/geoip.metadb", std::string(12345, 'i'));
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto withInstalled = downloadRuntimeGeoData([&](int64_t d, int64_t e) { seen.emplace_back(d, e); }, spec("mmdb"));
  ASSERT_TRUE(withInstalled) << withInstalled.error().message();
  ASSERT_FALSE(seen.empty());
  for (const auto& [done, expected] : seen) EXPECT_EQ(expected, 12345);
  EXPECT_EQ(seen.back().first, 200000);

  fs::remove(layout_.assetsDir + "/geoip.metadb");
  seen.clear();
  ASSERT_TRUE(downloadRuntimeGeoData([&](int64_t d, int64_t e) { seen.emplace_back(d, e); }, spec("mmdb")));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{200000, -1})) << "no declared length and no installed copy";
}

TEST_F(GeoUpdateTest, DownloadFailuresNameTheFile) {
  // An empty body counts as an invalid size.
  server_.answer("geoip.dat", test::GeoAnswer{.body = ""});
  // The redirect to the geosite path is followed, and its body is returned.
  server_.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(std::string(test::GeoReleaseServer::kPath) + "geosite.dat");
  });
  server_.answer("geosite.dat", test::GeoAnswer{.body = "redirected"});
  server_.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Declares 1000 bytes but sends 10, and the second provider call returns false and ends the
    // response, so the download fails as a read error and not as a size error.
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection ends after 10 of 1000 bytes
      return sink.write("0123456789", 10);
    });
  });

  auto empty = downloadRuntimeGeoData(nullptr, spec("geoip"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "下载的 GeoIP 数据大小无效");

  auto moved = spec("geosite");
  moved.url = server_.baseURL() + "/moved";
  auto redirected = downloadRuntimeGeoData(nullptr, moved);
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(*redirected, "redirected");

  auto cut = spec("asn");
  cut.url = server_.baseURL() + "/cut";
  auto cutShort = downloadRuntimeGeoData(nullptr, cut);
  ASSERT_FALSE(cutShort);
  EXPECT_THAT(cutShort.error().message(), StartsWith("读取 ASN 下载内容失败: "));

  auto refused = spec("geoip");
  // A port with no listener makes the request itself fail, with the download-failed prefix.
  refused.url = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/geoip.dat";
  auto noServer = downloadRuntimeGeoData(nullptr, refused);
  ASSERT_FALSE(noServer);
  EXPECT_THAT(noServer.error().message(), StartsWith("下载 GeoIP 失败: "));

  auto bad = spec("geoip");
  // A malformed URL fails while the request is being built, with its own message prefix.
  bad.url = "not a url";
  auto badURL = downloadRuntimeGeoData(nullptr, bad);
  ASSERT_FALSE(badURL);
  EXPECT_THAT(badURL.error().message(), StartsWith("创建 GeoIP 下载请求失败: "));
}

// Missing parent directories are created with mode 0700, the file itself gets 0644, and no
// temporary file is left in the directory.
TEST_F(GeoUpdateTest, ReplacingAFileCreatesItsDirectory) {
  std::string path = root_.path() + "/new/dir/GeoIP.dat";
  ASSERT_TRUE(replaceRuntimeGeoDataFile(path, "content"));
  EXPECT_EQ(readFile(path), "content");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(root_.path() + "/new/dir"), 0700u);
  EXPECT_THAT(leftovers(root_.path() + "/new/dir"), IsEmpty());
}

}  // namespace
}  // namespace sr
