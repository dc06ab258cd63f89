#pragma once

#include <memory>

#include "base/error.h"
#include "core/state.h"
#include "panel/client.h"

namespace sr {

// What an operation that needs a signed-in account works with.
struct Session {
  State state;                           // snapshot, panel type filled in
  std::shared_ptr<TessraClient> client;  // a new client for the stored line and credentials
};

// The session lookup: the not-signed-in error when no account is stored; learns
// and stores the panel type of an older sign-in that lacks it; builds a client.
// Makes no panel request.
[[nodiscard]] Result<Session> sessionClient(AppState& app);

}  // namespace sr
