/*
 * Builds the table of geo database files from a base URL and the directory layout, picks entries
 * by kind, downloads each into memory under a size cap with byte progress, then writes over the
 * installed copies atomically and refreshes the runtime copies. updateGeoData chains these steps
 * under the runtime lock: every download finishes before any file is written, and a core process
 * owned by this daemon is restarted afterwards so it loads the new files. The helpers above it
 * only feed that path.
 */
#include "geodata/geo_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/text.h"
#include "runtime/runtime.h"

namespace sr {
namespace {

// Sits between the base URL and each row's remote name, so the download URL is base + this path +
// remoteName.
constexpr std::string_view kReleasePath = "/MetaCubeX/meta-rules-dat/releases/download/latest/";

// remoteName is the asset name in the release; localName is the file name used in both the assets
// directory and the temp directory.
struct GeoFileRow {
  std::string_view key, label, remoteName, localName;
};
constexpr GeoFileRow kGeoFiles[] = {
    {"geoip", "GeoIP", "geoip.dat", "GeoIP.dat"},
    {"geosite", "GeoSite", "geosite.dat", "GeoSite.dat"},
    {"mmdb", "MMDB", "geoip.metadb", "geoip.metadb"},
    {"asn", "ASN", "GeoLite2-ASN.mmdb", "ASN.mmdb"},
};

std::optional<std::string> usableBaseURL(std::string_view text) {
  std::string trimmed(trimSpace(text));
  while (trimmed.ends_with('/')) trimmed.pop_back();
  if (trimmed.empty() || trimmed.find_first_of("?#") != std::string::npos) return std::nullopt;
  auto url = http::Url::parse(trimmed);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) return std::nullopt;
  return trimmed;
}

// The installed copy's size, when it can be examined.
std::optional<int64_t> installedSize(const std::string& path) {
  struct stat st{};
  // Any stat failure, such as a missing file, gives nullopt; the size only serves as a progress
  // denominator.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Reads the environment on each call. Unset, empty and unusable values all fall back to the
// default without any error.
std::string geoDataBaseURL() {
  const char* text = std::getenv(kGeoBaseURLEnv);
  if (text == nullptr || *text == '\0') return std::string(kDefaultGeoBaseURL);
  if (auto usable = usableBaseURL(text)) return *usable;
  return std::string(kDefaultGeoBaseURL);
}

// Rows keep the order of kGeoFiles, and that order is what "all" yields. The installed and runtime
// copies share localName but live in assetsDir and tempDir.
std::vector<runtimeGeoDataSpec> runtimeGeoDataSpecs(const Layout& layout, std::string_view baseURL) {
  std::vector<runtimeGeoDataSpec> table;
  for (const auto& row : kGeoFiles) {
    table.push_back(runtimeGeoDataSpec{
        .key = std::string(row.key),
        .label = std::string(row.label),
        .url = fmt::format("{}{}{}", baseURL, kReleasePath, row.remoteName),
        .bundledPath = fmt::format("{}/{}", layout.assetsDir, row.localName),
        .runtimePath = fmt::format("{}/{}", layout.tempDir, row.localName),
    });
  }
  return table;
}

Result<std::vector<runtimeGeoDataSpec>> selectRuntimeGeoDataSpecs(const std::vector<runtimeGeoDataSpec>& table,
                                                                  std::string_view kind) {
  // "all" is checked before the lookup; keys are compared after lowercasing and trimming. The
  // entry is returned as a copy in a one-element vector.
  std::string wanted = toLower(trimSpace(kind));
  if (wanted == "all") return table;
  auto found = std::find_if(table.begin(), table.end(), [&](const auto& spec) { return spec.key == wanted; });
  if (wanted.empty() || found == table.end()) return fail("GEO 数据类型无效");
  return std::vector<runtimeGeoDataSpec>{*found};
}

Result<std::string> downloadRuntimeGeoData(const GeoByteProgress& progress, const runtimeGeoDataSpec& spec,
                                           std::stop_token stop) {
  // The context carries both the caller's stop token and the 90 s limit, so daemon exit or timeout
  // ends the transfer.
  const Context ctx = Context::background().withStop(std::move(stop)).withTimeout(kGeoDownloadLimit);
  // A malformed spec.url fails here with the request-creation message, before any network
  // activity.
  if (auto url = http::Url::parse(spec.url); !url) {
    return fail(fmt::format("创建 {} 下载请求失败", spec.label), url.error());
  }
  const Error sizeInvalid(fmt::format("下载的 {} 数据大小无效", spec.label));

  std::string content;
  int64_t expected = 0;
  // An error of the checks below, which ends the transfer and is returned as is.
  std::optional<Error> refused;
  http::Request request{.url = spec.url, .headers = {{"User-Agent", std::string(kGeoUserAgent)}}};
  request.readPiece = kGeoReadPiece;
  // Runs once, on the response headers. A non-OK status is stored in refused so that the outer
  // error path returns this message rather than the client's generic failure. A declared length
  // below 1 means unknown; the installed copy's size then stands in as the progress denominator
  // only.
  request.onHead = [&](const http::Response& head) -> Result<void> {
    if (!head.ok()) {
      refused = Error(fmt::format("下载 {} 失败: HTTP {}", spec.label, head.status));
      return fail(*refused);
    }
    int64_t declared = head.declaredLength();
    expected = declared;
    if (declared < 1) {
      if (auto size = installedSize(spec.bundledPath)) expected = *size;
    }
    if (declared > kGeoDownloadCap) {
      refused = sizeInvalid;
      return fail(*refused);
    }
    // Reserving is only done for a length already known to be within the cap.
    if (declared > 0) content.reserve(static_cast<size_t>(declared));
    return {};
  };
  // The cap is checked before appending, so content never exceeds kGeoDownloadCap. For example,
  // 67,100,000 bytes held plus a 65,536-byte piece gives 67,165,536, which is over 67,108,864, so
  // the piece is refused. Progress is reported after each append.
  request.onBody = [&](std::string_view piece) -> Result<void> {
    if (piece.empty()) return {};
    if (content.size() + piece.size() > static_cast<size_t>(kGeoDownloadCap)) {
      refused = sizeInvalid;
      return fail(*refused);
    }
    content.append(piece);
    if (progress) progress(static_cast<int64_t>(content.size()), expected);
    return {};
  };

  const http::Client client(http::ClientOptions{
      .timeout = kGeoDownloadLimit, .proxy = http::ProxyMode::Environment, .followRedirects = true});
  http::FailurePhase phase = http::FailurePhase::Request;
  auto answer = client.send(ctx, request, &phase);
  if (!answer) {
    // Callback refusals surface as a client failure, so the recorded reason takes precedence over
    // the phase-based messages.
    if (refused) return fail(*refused);
    if (phase == http::FailurePhase::Body) {
      return fail(fmt::format("读取 {} 下载内容失败", spec.label), answer.error());
    }
    return fail(fmt::format("下载 {} 失败", spec.label), answer.error());
  }
  // The final status is checked again after the send completes.
  if (!answer->ok()) return fail(fmt::format("下载 {} 失败: HTTP {}", spec.label, answer->status));
  // A successful response with no body counts as an invalid size.
  if (content.empty()) return fail(sizeInvalid);
  return content;
}

Result<void> replaceRuntimeGeoDataFile(const std::string& path, std::string_view content) {
  // Only the underlying cause of the write error is passed on.
  if (auto written = atomicWriteFile(path, content, 0644, ".geo-update-"); !written) {
    return fail(written.error().cause);
  }
  return {};
}

Result<void> updateGeoData(MihomoRuntime& runtime, const std::vector<runtimeGeoDataSpec>& table,
                           std::string_view kind, const GeoProgressCallback& progress) {
  // Held for downloads, writes and restart together; the progress callback runs under it.
  std::lock_guard lock(runtime.mutex());
  auto specs = selectRuntimeGeoDataSpecs(table, kind);
  if (!specs) return fail(specs.error());
  const int total = static_cast<int>(specs->size());
  auto report = [&](std::string_view stage, const runtimeGeoDataSpec& spec, int64_t downloaded, int64_t size,
                    int completed) {
    if (progress) {
      progress(geoDataProgress{.Stage = std::string(stage), .Spec = spec, .Downloaded = downloaded,
                               .Total = size, .Completed = completed, .TotalFiles = total});
    }
  };

  // Everything is downloaded before anything is written.
  std::vector<std::string> contents;
  for (int j = 0; j < total; ++j) {
    const auto& spec = (*specs)[static_cast<size_t>(j)];
    report("downloading", spec, 0, 0, j);
    GeoByteProgress bytes;
    if (progress) {
      // The byte callback is set only when progress is given, so the download does no per-piece
      // reporting otherwise.
      bytes = [&](int64_t downloaded, int64_t expected) { report("downloading", spec, downloaded, expected, j); };
    }
    // The daemon's exit token aborts the download. Any failure returns here, before the write
    // loop, so no installed file has changed.
    auto content = downloadRuntimeGeoData(bytes, spec, runtime.exitToken());
    if (!content) return fail(content.error());
    auto size = static_cast<int64_t>(content->size());
    report("installing", spec, size, size, j + 1);
    contents.push_back(std::move(*content));
  }

  // Each file is handled in turn: replace the installed copy, delete the runtime copy, then copy
  // installed to runtime. A failure partway leaves the earlier files already replaced.
  for (int j = 0; j < total; ++j) {
    const auto& spec = (*specs)[static_cast<size_t>(j)];
    if (auto replaced = replaceRuntimeGeoDataFile(spec.bundledPath, contents[static_cast<size_t>(j)]); !replaced) {
      return fail(fmt::format("更新 {} 数据失败", spec.label), replaced.error());
    }
    if (auto removed = removeIfExists(spec.runtimePath); !removed) {
      return fail(fmt::format("清理 {} 运行数据失败", spec.label), removed.error());
    }
    if (auto copied = runtime.ensureBundledRuntimeAssetLocked(spec.bundledPath, spec.runtimePath, spec.label,
                                                              ".geo-update-*");
        !copied) {
      return fail(fmt::format("部署 {} 运行数据失败", spec.label), copied.error());
    }
  }

  report("reloading", runtimeGeoDataSpec{}, 0, 0, total);
  // With no core process owned by this daemon there is nothing to reload.
  if (!runtime.ownedPIDLocked()) return {};
  // Read before stopping so that the restart can match how the core ran.
  const bool rulesWereActive = runtime.firewall().rulesActive();
  if (auto stopped = runtime.stopLocked(); !stopped) {
    return fail("重载 GEO 数据前停止 Mihomo 失败", stopped.error());
  }
  if (rulesWereActive) {
    if (auto started = runtime.startLocked(); !started) {
      // At least the controller comes back; its own outcome is not reported.
      (void)runtime.startControllerLocked();
      return fail("重载 GEO 数据并恢复透明代理失败", started.error());
    }
    return {};
  }
  if (auto started = runtime.startControllerLocked(); !started) {
    return fail("重载 GEO 数据并恢复控制器失败", started.error());
  }
  return {};
}

}  // namespace sr
