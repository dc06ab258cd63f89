// Answers of the core's controller: the "/proxies" document and the way the
// daemon points GLOBAL at a real exit node (the steps of syncGlobalSelector),
// plus the fields read from "/version", "/configs", "/connections" and a delay
// test. Properties:
//  - no exception on any document (strings, numbers, nesting, cycles);
//  - the primary selector is a key of "proxies", a selector group, not GLOBAL;
//  - the exit node found by following the groups, and GLOBAL's first usable
//    member, are trimmed names the core accepts (not empty, not a built-in
//    target), the member being a plain node listed in GLOBAL's "all" that is
//    no panel information entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_value.h"
#include "base/text.h"
#include "fuzz/check.h"
#include "runtime/runtime.h"

namespace {

void checkNodeName(const std::string& name) {
  if (name.empty()) return;
  FUZZ_CHECK(sr::usableGlobalNode(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = sr::parseJson(text);
  if (!answer) return 0;
  // Scalar fields the runtime reads from its answers: any type must be harmless.
  (void)sr::firstNonEmpty({sr::stringValue(sr::get(*answer, "version")), sr::stringValue(sr::get(*answer, "meta"))});
  (void)sr::numberValue(sr::get(*answer, "uploadTotal"));
  (void)sr::numberValue(sr::get(*answer, "delay"));
  (void)sr::stringValue(sr::get(*answer, "mode"));

  const sr::Json& all = sr::get(*answer, "proxies");
  std::string primary = sr::findPrimarySelectorName(all);
  if (!primary.empty()) {
    FUZZ_CHECK(primary != "GLOBAL");
    FUZZ_CHECK(all.is_object() && all.contains(primary));
    FUZZ_CHECK(sr::isProxyGroupEntry(all.at(primary)));
  }
  checkNodeName(sr::resolvePrimaryExitNode(all));

  const sr::Json& global = sr::get(all, "GLOBAL");
  std::string member = sr::firstUsableGlobalCandidate(global, all);
  checkNodeName(member);
  if (!member.empty()) {
    FUZZ_CHECK(!sr::isInfoNodeName(member));
    const sr::Json& entry = sr::get(all, member);
    FUZZ_CHECK(entry.is_object() && !sr::isProxyGroupEntry(entry));
    bool listed = false;
    for (const auto& m : sr::get(global, "all")) listed = listed || std::string(sr::trimSpace(sr::stringValue(m))) == member;
    FUZZ_CHECK(listed);
  }
  return 0;
}
