#pragma once

#include <string>

namespace sr::test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories.
  void write(const std::string& relative, const std::string& content) const;
  [[nodiscard]] std::string read(const std::string& relative) const;
  [[nodiscard]] bool exists(const std::string& relative) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int freeLoopbackPort();

}  // namespace sr::test
