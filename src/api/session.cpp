/*
 * Turns the stored sign-in into a Session: a state snapshot plus a new panel client. When the
 * stored state has no panel type, the panel URL is resolved (up to 25 seconds) to learn it, the
 * type is written back under a guard, and the client is built with it.
 */
#include "api/session.h"

#include "api/frame.h"
#include "base/text.h"
#include "panel/discovery.h"

namespace sr {

Result<Session> sessionClient(AppState& app) {
  auto [cfg, state] = app.snapshot();
  if (trimSpace(state.AuthToken).empty()) return fail(notSignedInError());
  if (state.PanelType.empty()) {
    auto line = resolvePanel(Context::background().withTimeout(std::chrono::seconds(25)), state.PanelURL, cfg);
    if (!line) return fail(line.error());
    auto type = normalizePanelType(line->PanelType);
    if (!type) return fail(type.error());
    const std::string token = state.AuthToken, url = state.PanelURL;
    auto saved = app.updateState([&](State& s) {
      // Only the sign-in this lookup started from; a sign-out or a new
      // sign-in meanwhile is never overwritten.
      if (s.AuthToken == token && s.PanelURL == url && s.PanelType.empty()) s.PanelType = *type;
    });
    if (!saved) return fail(saved.error());
    // The snapshot takes the type even when the guarded write did not land, so this client still
    // gets a panel type.
    state.PanelType = *type;
  }
  // A copy of the config carries the session's panel type into the client without changing the
  // shared config.
  Config copy = cfg;
  copy.PanelType = state.PanelType;
  auto client = newTessraClient(state.PanelURL, state.APIPrefix, copy);
  if (!client) return fail(client.error());
  return Session{std::move(state), std::shared_ptr<TessraClient>(std::move(*client))};
}

}  // namespace sr
