#pragma once

#include <nlohmann/json.hpp>

namespace fake_panel {

// The probe path of a panel line of the "tessra" family.
inline constexpr const char* kLineProbePath = "/api/v1/guest/comm/config";

// A scenario for one panel line whose probe answers after `delayMs` with
// `status` (200: the line is up; anything else: the line is down).
inline nlohmann::json lineScenario(int delayMs = 0, int status = 200) {
  return {{"panel_type", "tessra"},
          {"routes", nlohmann::json::array({{{"path", kLineProbePath},
                                             {"delay_ms", delayMs},
                                             {"status", status},
                                             {"json", {{"data", nlohmann::json::object()}}}}})}};
}

}  // namespace fake_panel
