#pragma once

// The progress of a geo data update job as a person watches it: a bar redrawn
// in place on a terminal, or one plain line per step otherwise.

#include <string>

#include "base/json_value.h"

namespace sr::ctl {

// One bar line for a job record: "[#####-----]  47%  下载 GeoIP  1.0 MiB / 2.0 MiB  (0/1)".
[[nodiscard]] std::string renderGeoProgressBar(const Json& job, int width = 30);

// The step a plain-text line is written for: stage, file and every tenth percent.
[[nodiscard]] std::string geoProgressStep(const Json& job);

class GeoProgressPrinter {
 public:
  explicit GeoProgressPrinter(bool terminal) : terminal_(terminal) {}

  // The text to write for a new record: the redrawn bar ("\r" + bar + blanks
  // over the rest of the previous one) on a terminal; a line when the step
  // changed otherwise; "" when there is nothing new.
  [[nodiscard]] std::string update(const Json& job);
  // The closing text for a finished record (ends the bar's line); the
  // outcome message is the caller's to write.
  [[nodiscard]] std::string finish(const Json& job);

 private:
  bool terminal_;
  std::string lastBar_;
  std::string lastStep_;
};

}  // namespace sr::ctl
