// The state file loader (loadState) over arbitrary file contents. Properties:
//  - no exception; a file that cannot be used gives the empty state and an
//    error under "解析软路由状态失败";
//  - a loaded state is written back out (encodeStateFile, the writer's exact
//    bytes) and loads again to the same record with no error and no reset, and
//    the second encoding is byte for byte the first (times, numbers and texts
//    survive the file unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/atomic_file.h"
#include "core/state.h"
#include "fuzz/check.h"

namespace {

struct Fixture {
  std::string root;
  sr::Layout layout;
  sr::Config config = sr::defaultConfig();
};

Fixture& fixture() {
  static Fixture* f = [] {
    char dir[] = "/tmp/sr-state-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr);
    auto* fx = new Fixture{dir, sr::Layout::make(dir)};
    std::filesystem::create_directories(std::filesystem::path(fx->layout.stateFile).parent_path());
    return fx;
  }();
  return *f;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  writeFile(fx.layout.stateFile, std::string_view(reinterpret_cast<const char*>(data), size));
  sr::LoadedState first = sr::loadState(fx.config, fx.layout);
  if (first.error) {
    FUZZ_CHECK(fuzz::startsWith(first.error->message(), "解析软路由状态失败"));
    FUZZ_CHECK(first.state == sr::emptyState(fx.config, fx.layout));
    return 0;
  }
  FUZZ_CHECK(first.state.ProfilePath == fx.layout.runtimeProfile);
  FUZZ_CHECK(first.state.RuntimePreferences == sr::normalizeRuntimePreferences(first.state.RuntimePreferences));
  const std::string encoded = sr::encodeStateFile(first.state);
  writeFile(fx.layout.stateFile, encoded);
  sr::LoadedState second = sr::loadState(fx.config, fx.layout);
  FUZZ_CHECK(!second.error);
  FUZZ_CHECK(second.resetReason.empty());
  FUZZ_CHECK(second.state == first.state);
  FUZZ_CHECK(sr::encodeStateFile(second.state) == encoded);
  return 0;
}
