#pragma once

// Subscription synchronisation: a background task per account that fetches the
// account information and the subscription from the panel, installs it as the
// runtime profile and (per configuration) starts the core. It reports only
// through the state (SubscriptionSyncing, LastError, ProfileReady).
//
// The task belongs to the account it was started for: the stored Email and
// AuthToken must still be the task's (its own session refresh counts as its
// own). Every state change the task makes is tested for that inside the
// change, under the state lock, so nothing of an old task ever lands in the
// state of a later sign-in or after a sign-out.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_server.h"
#include "base/context.h"
#include "base/json_value.h"
#include "core/config.h"
#include "core/state.h"
#include "panel/client.h"

namespace sr {

// Retry policy of one task. The product uses the defaults; tests may shorten
// the pause and the deadline.
struct SyncTimings {
  int attempts = 3;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds deadline{90000};
};

// The account a task works for. `AuthToken` follows the task's own session
// refreshes.
struct SyncIdentity {
  std::string Email;
  std::string AuthToken;

  // The stored state is still this account's (`syncSessionActive`).
  [[nodiscard]] bool matches(const State& s) const {
    return !AuthToken.empty() && s.AuthToken == AuthToken && s.Email == Email;
  }
};

// Starts the task for the account of `copy` unless one is already running
// (test-and-set of SubscriptionSyncing in one state change; nothing starts when
// the stored account is no longer that of `copy`). True when this call set the
// flag and started a task.
bool startSubscriptionSync(ApiServer& api, std::shared_ptr<TessraClient> client, const State& copy,
                           const SyncTimings& timings = {});

// POST "/api/subscription/refresh": {"syncing": true}, also when a task runs.
[[nodiscard]] ApiResult refreshSubscription(ApiServer& api);

// The whole task on the calling thread.
void runSubscriptionSync(ApiServer& api, const std::shared_ptr<TessraClient>& client, SyncIdentity identity,
                         const SyncTimings& timings = {});

// One attempt; `identity` is updated by the task's own session refresh.
[[nodiscard]] Result<void> syncSubscription(ApiServer& api, const Context& ctx, TessraClient& client,
                                            SyncIdentity& identity);

// The final change of a task that ends without a step's own change: clears
// SubscriptionSyncing and stores `error` when no error is stored yet; nothing
// when the stored account is no longer the task's.
void finishSubscriptionSync(AppState& app, const SyncIdentity& identity, const std::optional<Error>& error);

[[nodiscard]] bool isRetryableSubscriptionError(const Error& error);

// Candidate subscription addresses, without repeats: the account's own, those
// of the remote configuration documents, and (only when the documents give
// none) the account's address moved onto each known panel line.
[[nodiscard]] std::vector<std::string> subscriptionCandidates(const Context& ctx, std::string_view subscribeURL,
                                                              const Config& cfg, const State& state);
// The candidate of one "subscription"."urls" element; "" when none.
[[nodiscard]] std::string buildSubscriptionCandidate(const Json& element, std::string_view subscribeURL,
                                                     const Config& cfg);
// The account token in a subscription address; "" when none.
[[nodiscard]] std::string subscriptionToken(std::string_view subscribeURL);
// The address with user information, host and port taken from `lineURL`; "" when
// either does not parse or has no host.
[[nodiscard]] std::string replaceSubscriptionDomain(std::string_view subscribeURL, std::string_view lineURL);

}  // namespace sr
