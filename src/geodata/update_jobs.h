#pragma once

// Geo data updates as background jobs with a record the front end polls. At
// most one job runs at a time; records live in memory only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "geodata/geo_files.h"

namespace sr {

class MihomoRuntime;

// The job record (JSON keys in field order; the marked ones are left out
// when empty or 0).
struct geoUpdateState {
  std::string JobID{};         // "job_id": "geo-<number>"
  std::string State{};         // "state": "running", "success", "error"
  std::string Kind{};          // "kind": lowercased, trimmed
  std::string Stage{};         // "stage": "queued", "downloading", "installing", "reloading", "success", "error"
  std::string CurrentKey{};    // "current_key" (omitted when empty)
  std::string CurrentLabel{};  // "current_label" (omitted when empty)
  int Percent = 0;           // "percent": 0 to 100
  int64_t Downloaded = 0;    // "downloaded_bytes" (omitted when 0): bytes of the current file
  int64_t TotalBytes = 0;    // "total_bytes" (omitted when 0): expected size of the current file
  int Completed = 0;         // "completed_files"
  int TotalFiles = 0;        // "total_files"
  std::string Message{};       // "message" (omitted when empty)

  bool operator==(const geoUpdateState&) const = default;
};
[[nodiscard]] OrderedJson toJson(const geoUpdateState& s);

// The percent shown for a progress report: 95 % spread over the downloads,
// 97 % scale at "installing", 98 at "reloading", never above 99 (only a
// finished job shows 100).
[[nodiscard]] int geoProgressPercent(const geoDataProgress& report);

inline constexpr std::string_view kGeoUpdateSucceeded = "GEO 数据更新成功";

// The jobs of one API server. Shared with the background task of a running
// job, so it is owned by a shared_ptr.
class GeoUpdateJobs : public std::enable_shared_from_this<GeoUpdateJobs> {
 public:
  // `table`: the four geo files (runtimeGeoDataSpecs).
  GeoUpdateJobs(std::shared_ptr<MihomoRuntime> runtime, std::vector<runtimeGeoDataSpec> table);

  // A start request (after the sign-in check): an invalid kind fails with
  // "GEO 数据类型无效"; a running job is returned as it is, whatever kind was
  // asked for; otherwise a new job is recorded and started in the background.
  [[nodiscard]] Result<geoUpdateState> start(std::string_view kind);

  // A copy of the current record; nullopt before the first job.
  [[nodiscard]] std::optional<geoUpdateState> current() const;

  // The data of the status answer: {"job": record}, or before the first job
  // {"job_id": "", "state": "idle", "percent": 0}.
  [[nodiscard]] OrderedJson statusData() const;

  [[nodiscard]] const std::vector<runtimeGeoDataSpec>& table() const { return table_; }

 private:
  // The body of the background task of job `jobID`.
  void runRuntimeGeoDataUpdate(const std::string& jobID, const std::string& kind);
  // Applies `change` to the current record when it is still job `jobID`'s.
  template <class Change>
  void updateIfCurrent(const std::string& jobID, Change&& change);

  const std::shared_ptr<MihomoRuntime> runtime_;
  const std::vector<runtimeGeoDataSpec> table_;

  mutable std::mutex geoUpdateMu;          // guards the two fields below
  std::optional<geoUpdateState> geoUpdate;  // the current (or last) job
  uint64_t geoUpdateSequence = 0;           // number of the last job
};

// The jobs of the daemon: the geo files of `runtime`'s layout, downloaded from
// geoDataBaseURL().
[[nodiscard]] std::shared_ptr<GeoUpdateJobs> newGeoUpdateJobs(std::shared_ptr<MihomoRuntime> runtime);

}  // namespace sr
