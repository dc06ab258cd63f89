/*
 * Gives state tests a fresh temporary directory with the daemon's Layout on it, plus file helpers
 * for writing with parent directories created, reading whole files as bytes, finding leftover
 * atomic-write temporaries and reading permission bits.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/temp_dir.h"

namespace sr::test {

// A temporary root with the daemon's layout under it.
class StateRoot {
 public:
  // dir is declared before layout, so it is constructed first and Layout::make sees an existing
  // path.
  StateRoot() : layout(Layout::make(dir.path())) {}

  void writeFile(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  [[nodiscard]] static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in `directory` beginning with the atomic writers' temporary prefix.
  [[nodiscard]] std::vector<std::string> tempFiles(const std::string& directory) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(layout.tempFilePrefix())) out.push_back(name);
    }
    return out;
  }
  [[nodiscard]] static unsigned modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps permission bits only, e.g. a mode of 0100600 becomes 0600; if stat fails, st stays
    // zeroed and 0 comes back.
    return st.st_mode & 07777;
  }

  TempDir dir;
  Layout layout;
};

}  // namespace sr::test
