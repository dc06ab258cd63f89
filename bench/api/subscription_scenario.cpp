// Writes a fake_panel scenario with two accounts: "small@example.com" gets a
// generated 64 KiB subscription, "large@example.com" one of BYTES bytes (the
// memory benchmark's large install). Both passwords are "bench123".
//
//   api_subscription_scenario BYTES OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "unit/profile/generate_subscription.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BYTES OUT_FILE\n", argv[0]);
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10);
  auto account = [](const std::string& name) {
    return nlohmann::json{{"email", name + "@example.com"},
                          {"password", "bench123"},
                          {"token", name + "-token"},
                          {"subscribe",
                           {{"subscribe_url", "{base}/sub/" + name},
                            {"plan", {{"name", name}}},
                            {"expired_at", 4102444800LL}}}};
  };
  nlohmann::json scenario = {
      {"panel_type", "tessra"},
      {"api_prefix", "/api/v1"},
      {"accounts", {account("small"), account("large")}},
      {"routes",
       {{{"path", "/sub/small"}, {"body", sr::testing::generateSubscription(64 * 1024)}},
        {{"path", "/sub/large"}, {"body", sr::testing::generateSubscription(bytes)}}}},
  };
  auto written = sr::atomicWriteFile(argv[2], scenario.dump(), 0644, ".bench-");
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().cause.message().c_str());
    return 1;
  }
  return 0;
}
