// docs/api.md documents every route of the daemon and nothing else: each
// "### METHOD /path" heading against the routing table of a real ApiServer
// ("ANY" for a route that takes every method but OPTIONS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/api_server.h"
#include "core/layout.h"
#include "core/state.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace sr {
namespace {

// Collects every heading of the form "### METHOD /path" as "METHOD /path"; a multiset keeps
// duplicates so the test can report a route documented twice.
std::multiset<std::string> documentedRoutes() {
  std::ifstream in(std::string(SR_TEST_SOURCE_DIR) + "/docs/api.md");
  // EXPECT rather than ASSERT: a missing file yields an empty set, and the test then reports every
  // route as undocumented.
  EXPECT_TRUE(in) << "docs/api.md is missing";
  std::multiset<std::string> out;
  const std::regex heading(R"(^### (\S+) (\S+)\s*$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) out.insert(m[1].str() + " " + m[2].str());
  }
  return out;
}

TEST(ApiReference, HeadingsAreExactlyTheRoutingTable) {
  test::TempDir root;
  const Layout layout = Layout::make(root.path());
  auto app = AppState::create(layout);
  auto api = std::make_shared<ApiServer>(app, newMihomoRuntime(layout, app->config()));

  std::multiset<std::string> routed;
  // An empty method is spelled ANY so it compares equal to the heading text.
  for (const auto& [path, route] : api->routes()) routed.insert((route.method.empty() ? "ANY" : route.method) + " " + path);
  const auto documented = documentedRoutes();

  std::set<std::string> undocumented, unknown;
  for (const auto& r : routed) {
    if (!documented.contains(r)) undocumented.insert(r);
  }
  // contains only checks membership; the count check below catches duplicates and fires once per
  // copy.
  for (const auto& d : documented) {
    if (!routed.contains(d)) unknown.insert(d);
    EXPECT_EQ(documented.count(d), 1u) << d << " is documented twice";
  }
  EXPECT_THAT(undocumented, ::testing::IsEmpty()) << "routes without a section in docs/api.md";
  EXPECT_THAT(unknown, ::testing::IsEmpty()) << "sections of docs/api.md the daemon does not route";
  // Pins the table size as well, so adding or removing a route also means updating this count.
  EXPECT_EQ(routed.size(), 26u) << "the full table: account 4, lines 5, runtime 12, checks 2, geo 3";
}

}  // namespace
}  // namespace sr
