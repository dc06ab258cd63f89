/*
 * Runs geo updates as background jobs and keeps a single in-memory record, guarded by geoUpdateMu,
 * for polling. start validates the kind, returns the running job if there is one, records a new
 * numbered job and detaches a thread that keeps this object alive through a shared_ptr. The thread
 * runs updateGeoData, maps each progress report into the record through updateIfCurrent, and ends
 * the record as success or error. statusData and toJson render the record.
 */
#include "geodata/update_jobs.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "runtime/runtime.h"

namespace sr {

// Keys are emitted in insertion order; the optional ones are left out when empty or zero.
OrderedJson toJson(const geoUpdateState& s) {
  OrderedJson j = OrderedJson::object();
  j["job_id"] = s.JobID;
  j["state"] = s.State;
  j["kind"] = s.Kind;
  j["stage"] = s.Stage;
  if (!s.CurrentKey.empty()) j["current_key"] = s.CurrentKey;
  if (!s.CurrentLabel.empty()) j["current_label"] = s.CurrentLabel;
  j["percent"] = s.Percent;
  if (s.Downloaded != 0) j["downloaded_bytes"] = s.Downloaded;
  if (s.TotalBytes != 0) j["total_bytes"] = s.TotalBytes;
  j["completed_files"] = s.Completed;
  j["total_files"] = s.TotalFiles;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

// Counts finished files plus the fraction of the current one. For example, with 4 files, Completed
// 1 and 50 of 100 bytes downloaded, files is 1.5, and 95 × 1.5 / 4 = 35.625, which truncates to
// 35.
int geoProgressPercent(const geoDataProgress& report) {
  if (report.TotalFiles <= 0) return 0;
  double files = report.Completed;
  if (report.Total > 0 && report.Downloaded > 0) {
    files += std::min(1.0, static_cast<double>(report.Downloaded) / static_cast<double>(report.Total));
  }
  double value = 95.0 * files / report.TotalFiles;
  if (report.Stage == "installing") value = 97.0 * files / report.TotalFiles;
  if (report.Stage == "reloading") value = 98;
  // The clamp keeps 100 reserved for the success record set after the run.
  return std::clamp(static_cast<int>(value), 0, 99);
}

GeoUpdateJobs::GeoUpdateJobs(std::shared_ptr<MihomoRuntime> runtime, std::vector<runtimeGeoDataSpec> table)
    : runtime_(std::move(runtime)), table_(std::move(table)) {}

Result<geoUpdateState> GeoUpdateJobs::start(std::string_view kind) {
  // Normalized once, so the recorded Kind matches what the task runs. An invalid kind fails before
  // the lock is taken.
  std::string wanted = toLower(trimSpace(kind));
  auto specs = selectRuntimeGeoDataSpecs(table_, wanted);
  if (!specs) return fail(specs.error());

  geoUpdateState job;
  {
    std::lock_guard lock(geoUpdateMu);
    // Only one job may run at a time; a second request gets the running record whatever kind it
    // asked for.
    if (geoUpdate && geoUpdate->State == "running") return *geoUpdate;
    ++geoUpdateSequence;
    job = geoUpdateState{.JobID = "geo-" + std::to_string(geoUpdateSequence),
                         .State = "running",
                         .Kind = wanted,
                         .Stage = "queued",
                         .TotalFiles = static_cast<int>(specs->size())};
    geoUpdate = job;
  }
  try {
    // Capturing shared_from_this keeps the object alive for the task, which requires shared_ptr
    // ownership, as newGeoUpdateJobs provides.
    std::thread([self = shared_from_this(), id = job.JobID, wanted] { self->runRuntimeGeoDataUpdate(id, wanted); })
        .detach();
  } catch (const std::system_error& e) {
    // Without its task the job would stay "running" and block every later one.
    updateIfCurrent(job.JobID, [&](geoUpdateState& s) {
      s.State = s.Stage = "error";
      s.Message = e.what();
    });
  }
  return job;
}

std::optional<geoUpdateState> GeoUpdateJobs::current() const {
  std::lock_guard lock(geoUpdateMu);
  return geoUpdate;
}

OrderedJson GeoUpdateJobs::statusData() const {
  auto job = current();
  OrderedJson data = OrderedJson::object();
  if (!job) {
    data["job_id"] = "";
    data["state"] = "idle";
    data["percent"] = 0;
    return data;
  }
  data["job"] = toJson(*job);
  return data;
}

template <class Change>
void GeoUpdateJobs::updateIfCurrent(const std::string& jobID, Change&& change) {
  std::lock_guard lock(geoUpdateMu);
  // A record that belongs to another job is left untouched.
  if (geoUpdate && geoUpdate->JobID == jobID) change(*geoUpdate);
}

void GeoUpdateJobs::runRuntimeGeoDataUpdate(const std::string& jobID, const std::string& kind) {
  // updateGeoData calls this with the runtime mutex held, and it then takes geoUpdateMu. The lock
  // order is therefore runtime mutex first, then geoUpdateMu.
  auto updated = updateGeoData(*runtime_, table_, kind, [&](const geoDataProgress& report) {
    updateIfCurrent(jobID, [&](geoUpdateState& s) {
      s.Stage = report.Stage;
      s.CurrentKey = report.Spec.key;
      s.CurrentLabel = report.Spec.label;
      s.Downloaded = report.Downloaded;
      s.TotalBytes = report.Total;
      s.Completed = report.Completed;
      s.TotalFiles = report.TotalFiles;
      s.Percent = geoProgressPercent(report);
    });
  });
  updateIfCurrent(jobID, [&](geoUpdateState& s) {
    if (!updated) {
      s.State = s.Stage = "error";
      s.Message = updated.error().message();
      return;
    }
    s.State = s.Stage = "success";
    s.Percent = 100;
    s.Message = std::string(kGeoUpdateSucceeded);
  });
}

std::shared_ptr<GeoUpdateJobs> newGeoUpdateJobs(std::shared_ptr<MihomoRuntime> runtime) {
  // The base URL is read once, here; later changes to the environment do not affect this object.
  auto table = runtimeGeoDataSpecs(runtime->layout(), geoDataBaseURL());
  return std::make_shared<GeoUpdateJobs>(std::move(runtime), std::move(table));
}

}  // namespace sr
