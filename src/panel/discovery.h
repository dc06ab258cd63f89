#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "core/config.h"
#include "core/state.h"

namespace sr {

// Largest remote configuration document (4 MiB).
inline constexpr size_t kRemoteDocumentLimit = 4194304;
// Limit of each remote document request, and of a whole probe batch.
inline constexpr auto kRemoteDocumentRequestLimit = std::chrono::seconds(8);
inline constexpr auto kProbeBatchLimit = std::chrono::seconds(12);

// The fixed panel URL of the configuration, or the lines of the first remote
// document that lists any. Never an empty list without an error.
[[nodiscard]] Result<std::vector<PanelCandidate>> discoverPanelCandidates(const Context& ctx, const Config& cfg);
// The lines of one remote document, read as plain JSON.
[[nodiscard]] Result<std::vector<PanelCandidate>> fetchPanelCandidates(const Context& ctx, std::string_view sourceURL,
                                                                       const std::string& provider);
// The line for a sign-in: the first discovered line, or the one equal to the
// wanted URL after normalisation.
[[nodiscard]] Result<PanelCandidate> resolvePanel(const Context& ctx, std::string_view wantedURL, const Config& cfg);
// One remote document as a JSON object, decrypted when `key` is non-empty.
[[nodiscard]] Result<Json> fetchRemoteConfigDocument(const Context& ctx, std::string_view sourceURL,
                                                     std::string_view key);
// Base64(nonce16 + AES-GCM ciphertext + tag16) with a Base64 AES key → plaintext.
[[nodiscard]] Result<std::string> decryptRemoteConfig(std::string_view body, std::string_view key);
// The panel-list part of a document body (the "data" rule, "panelType",
// "panels" and the provider's entries), without any network access.
[[nodiscard]] Result<std::vector<PanelCandidate>> parsePanelCandidates(std::string_view body,
                                                                       const std::string& provider);

// Latency in milliseconds of one line; cfg.PanelType must hold its type.
[[nodiscard]] Result<int64_t> probePanel(const Context& ctx, std::string_view lineURL, const Config& cfg);

struct ProbeBatch {
  std::vector<PanelCandidate> lines;  // the probed copy
  int best = -1;                      // index of the best line, -1 when none answered
  std::optional<int64_t> bestLatency{};
};
// Probes every line at once under a 12 s deadline; the best is the strictly
// fastest, ties going to the probe that finished first.
[[nodiscard]] ProbeBatch probePanels(const Context& ctx, const std::vector<PanelCandidate>& lines, const Config& cfg);

}  // namespace sr
