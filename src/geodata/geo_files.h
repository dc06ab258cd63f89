#pragma once

// The four geo database files the core reads, their download from the public
// release of the MetaCubeX rule data, and their replacement on disk. The
// installed copies live in the installed assets directory; the runtime copies
// the core works with live in the temporary directory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/layout.h"

namespace sr {

class MihomoRuntime;

// One geo data file.
struct runtimeGeoDataSpec {
  std::string key{};          // kind name of the API ("geoip", "geosite", "mmdb", "asn")
  std::string label{};        // name in messages and progress
  std::string url{};          // download address
  std::string bundledPath{};  // installed copy
  std::string runtimePath{};  // runtime copy

  bool operator==(const runtimeGeoDataSpec&) const = default;
};

// Environment override of the download host: scheme and host (a path prefix
// is allowed), to which the release paths of the four files are appended.
inline constexpr const char* kGeoBaseURLEnv = "SORVANTIX_ROUTER_GEO_BASE_URL";
// The release download host of the public code-hosting service that publishes
// the MetaCubeX rule data.
inline constexpr std::string_view kDefaultGeoBaseURL = "https://github.com";

inline constexpr int64_t kGeoDownloadCap = 67108864;  // 64 MiB, per file
inline constexpr size_t kGeoReadPiece = 65536;
inline constexpr std::chrono::seconds kGeoDownloadLimit{90};
inline constexpr std::string_view kGeoUserAgent = "TessraMihomo/1.0";

// The download host in use: the override when it is an http or https URL
// without query or fragment (trailing "/" dropped), else the default.
[[nodiscard]] std::string geoDataBaseURL();

// The table of the four files in their fixed order (the order of "all").
[[nodiscard]] std::vector<runtimeGeoDataSpec> runtimeGeoDataSpecs(const Layout& layout, std::string_view baseURL);

// "all" (any case, blanks around it) gives the whole table in order; a key
// gives its entry; anything else fails with "GEO 数据类型无效".
[[nodiscard]] Result<std::vector<runtimeGeoDataSpec>> selectRuntimeGeoDataSpecs(
    const std::vector<runtimeGeoDataSpec>& table, std::string_view kind);

// Bytes of the current file received so far and its expected size (0 or less
// when unknown).
using GeoByteProgress = std::function<void(int64_t downloaded, int64_t expected)>;

// Downloads one file into memory within 90 s, following redirects, at most
// 64 MiB (a larger declared length fails before the body is read, a longer
// body at the read that crosses the limit). The expected size is the declared
// length, else the installed copy's size. `progress` may be empty; `stop`
// ends the transfer early (the daemon's exit).
[[nodiscard]] Result<std::string> downloadRuntimeGeoData(const GeoByteProgress& progress,
                                                         const runtimeGeoDataSpec& spec,
                                                         std::stop_token stop = {});

// Replaces `path` atomically with `content`, mode 0644, through a temporary
// file ".geo-update-<random>" in the same directory. Errors come back as the
// underlying failure.
[[nodiscard]] Result<void> replaceRuntimeGeoDataFile(const std::string& path, std::string_view content);

// What an update reports: the stage ("downloading", "installing",
// "reloading"), the file concerned (empty for "reloading"), bytes of the
// current file, files finished before this report and the files of the update.
struct geoDataProgress {
  std::string Stage{};
  runtimeGeoDataSpec Spec{};
  int64_t Downloaded = 0;
  int64_t Total = 0;
  int Completed = 0;
  int TotalFiles = 0;
};
using GeoProgressCallback = std::function<void(geoDataProgress)>;

// Updates one kind of geo file, or "all": every file is downloaded first (a
// failure there changes nothing), then the installed copies are replaced and
// the runtime copies refreshed, then a running core of this daemon is
// restarted the way it ran (with its rules, or controller only) so that it
// loads them. The runtime lock is held for the whole run; `progress` (may be
// empty) is called on the caller's thread with that lock held.
[[nodiscard]] Result<void> updateGeoData(MihomoRuntime& runtime, const std::vector<runtimeGeoDataSpec>& table,
                                         std::string_view kind, const GeoProgressCallback& progress);

}  // namespace sr
