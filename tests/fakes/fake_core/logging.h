#pragma once

#include <string>

namespace fake_core {

// One log line on standard output in the core's own format:
// time="2024-05-01T10:00:00.123456+08:00" level=info msg="..."
void logLine(const std::string& level, const std::string& message);

}  // namespace fake_core
