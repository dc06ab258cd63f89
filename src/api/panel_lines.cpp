/*
 * Implements the panel line operations behind the domain endpoints. Each reads a snapshot of
 * config and state, probes lines under its own timeout, then writes the panel fields back in one
 * state update and answers with panelStatusData built from the state right after that update.
 * Indices come from the snapshot, so the commit steps check them again against the current list.
 * Refresh replaces the list and the selection from discovery, test-all and test keep the
 * selection, and select pins a line only after it answered a probe.
 */
#include "api/panel_lines.h"

#include <string>
#include <vector>

#include "base/context.h"
#include "base/wall_time.h"
#include "core/json_decode.h"
#include "panel/discovery.h"

namespace sr {
namespace {

// Messages for the user: the first is used when no line answered a probe, the second when there is
// no line at all, and the third when an id is out of range.
constexpr std::string_view kAllLinesDown = "所有线路均不可用";
constexpr std::string_view kNoLines = "暂无可用线路";
constexpr std::string_view kBadIndex = "线路编号无效";

// A missing latency becomes JSON null rather than being left out, so the key is always present in
// the answer.
OrderedJson optionalNumber(const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// A line counts as reachable when it holds a latency; testDomain sets it on a successful probe and
// resets it on a failed one.
bool hasReachablePanel(const std::vector<PanelCandidate>& lines) {
  for (const auto& line : lines) {
    if (line.Latency) return true;
  }
  return false;
}

// Commits `change` and returns the state right after it, for the answer.
Result<State> commit(AppState& app, const std::function<void(State&)>& change) {
  // `after` is copied inside the update, so the answer shows exactly the committed state and not a
  // later snapshot that other writers could have changed.
  State after;
  auto saved = app.updateState([&](State& s) {
    change(s);
    after = s;
  });
  if (!saved) return fail(saved.error());
  return after;
}

Result<OrderedJson> answer(const Result<State>& committed) {
  if (!committed) return fail(committed.error());
  return panelStatusData(*committed);
}

// The index as a position in `lines`, or nothing when out of range.
std::optional<size_t> lineIndex(int64_t id, const std::vector<PanelCandidate>& lines) {
  // Negative ids are rejected before the unsigned cast, which would otherwise turn -1 into a huge
  // value. With 3 lines, id 2 gives position 2, while id 3 or -1 gives nothing.
  if (id < 0 || static_cast<uint64_t>(id) >= lines.size()) return std::nullopt;
  return static_cast<size_t>(id);
}

// One line's probe under its own deadline, with the line's panel type.
Result<int64_t> probeLine(const Config& cfg, const PanelCandidate& line) {
  // The copy keeps the line's panel type local to this one probe; a line with an empty type falls
  // back to the configured one.
  Config copy = cfg;
  copy.PanelType = firstNonEmpty({line.PanelType, cfg.PanelType});
  return probePanel(Context::background().withTimeout(kPanelTestLimit), line.URL, copy);
}

}  // namespace

Result<void> decodeInto(const Json& j, PanelIndexRequest& into) {
  if (!j.is_object()) return fail("not an object");
  FieldDecoder d(j);
  d.field("id", into.ID);
  return d.result();
}

OrderedJson panelStatusData(const State& s) {
  OrderedJson domains = OrderedJson::array();
  // The id is the line's position in the list, the same index that test and select take.
  for (size_t i = 0; i < s.PanelCandidates.size(); ++i) {
    const PanelCandidate& line = s.PanelCandidates[i];
    domains.push_back(OrderedJson{{"id", i},
                                  {"description", line.Description},
                                  {"latency", optionalNumber(line.Latency)},
                                  {"is_testing", line.IsTesting},
                                  {"is_selected", line.IsSelected}});
  }
  OrderedJson data = OrderedJson::object();
  // An empty stored status reads as "checking", and last_checked is null until a first check has
  // run.
  data["status"] = s.PanelStatus.empty() ? std::string("checking") : s.PanelStatus;
  data["latency"] = optionalNumber(s.PanelLatency);
  data["error"] = s.PanelError;
  data["last_checked"] = s.PanelLastChecked.isZero() ? OrderedJson(nullptr)
                                                     : OrderedJson(formatRFC3339Nano(s.PanelLastChecked));
  data["domains"] = std::move(domains);
  return data;
}

Result<OrderedJson> domainStatus(AppState& app) {
  State s = app.stateSnapshot();
  // Without lines or a first check, the call runs a full refresh, so it can take up to
  // kPanelRefreshLimit.
  if (s.PanelCandidates.empty() || s.PanelLastChecked.isZero()) return refreshDomainStatus(app);
  return panelStatusData(s);
}

Result<OrderedJson> refreshDomainStatus(AppState& app) {
  const Context ctx = Context::background().withTimeout(kPanelRefreshLimit);
  auto [cfg, snapshot] = app.snapshot();
  std::string discoveryError;
  std::vector<PanelCandidate> lines;
  // When discovery fails, the stored lines are probed instead, and its message is kept to report
  // in case nothing is reachable.
  if (auto found = discoverPanelCandidates(ctx, cfg)) {
    lines = std::move(*found);
  } else {
    discoveryError = found.error().message();
    lines = snapshot.PanelCandidates;
  }

  // With no line to probe, the status becomes unavailable and the error is the discovery error, or
  // the no-lines message when discovery succeeded but found nothing.
  if (lines.empty()) {
    State after;
    // Nothing to probe: the result is reported even when it cannot be saved.
    (void)app.updateState([&](State& s) {
      s.PanelStatus = "unavailable";
      s.PanelLatency.reset();
      s.PanelLastChecked = WallTime::now();
      s.PanelError = firstNonEmpty({discoveryError, kNoLines});
      after = s;
    });
    return panelStatusData(after);
  }

  ProbeBatch batch = probePanels(ctx, lines, cfg);
  // Exactly the best line is marked selected; a best of -1 leaves every line unselected.
  for (size_t i = 0; i < batch.lines.size(); ++i) batch.lines[i].IsSelected = static_cast<int>(i) == batch.best;
  return answer(commit(app, [&](State& s) {
    s.PanelCandidates = batch.lines;
    s.PanelLastChecked = WallTime::now();
    s.PanelLatency = batch.bestLatency;
    // Clearing the manual flag means a refresh overrides a line pinned by selectDomain.
    s.PanelManualSelected = false;
    s.PanelError.clear();
    if (batch.best >= 0) {
      // The panel URL moves only when some line answered; otherwise the previous URL stays stored.
      s.PanelURL = batch.lines[static_cast<size_t>(batch.best)].URL;
      s.PanelStatus = "available";
    } else {
      s.PanelStatus = "unavailable";
      s.PanelError = firstNonEmpty({discoveryError, kAllLinesDown});
    }
  }));
}

Result<OrderedJson> testAllDomains(AppState& app) {
  const Context ctx = Context::background().withTimeout(kPanelTestAllLimit);
  auto [cfg, snapshot] = app.snapshot();
  // Without stored lines there is nothing to test, so a full refresh runs instead.
  if (snapshot.PanelCandidates.empty()) return refreshDomainStatus(app);

  ProbeBatch batch = probePanels(ctx, snapshot.PanelCandidates, cfg);
  return answer(commit(app, [&](State& s) {
    // The choice of line stays: a selection made meanwhile on the same lines
    // is carried over onto the probed list.
    bool sameLines = s.PanelCandidates.size() == batch.lines.size();
    // URLs are compared position by position. A different count or order means the list changed
    // meanwhile, and the probed list then keeps the selection flags it was probed with.
    for (size_t i = 0; sameLines && i < batch.lines.size(); ++i) sameLines = s.PanelCandidates[i].URL == batch.lines[i].URL;
    if (sameLines) {
      for (size_t i = 0; i < batch.lines.size(); ++i) batch.lines[i].IsSelected = s.PanelCandidates[i].IsSelected;
    }
    s.PanelCandidates = batch.lines;
    s.PanelLastChecked = WallTime::now();
    s.PanelLatency = batch.bestLatency;
    s.PanelError.clear();
    if (batch.best >= 0) {
      s.PanelStatus = "available";
    } else {
      s.PanelStatus = "unavailable";
      // Unlike refresh, there is no discovery error here, so the message is always the
      // all-lines-down one.
      s.PanelError = kAllLinesDown;
    }
  }));
}

Result<OrderedJson> testDomain(AppState& app, const PanelIndexRequest& request) {
  auto [cfg, snapshot] = app.snapshot();
  auto index = lineIndex(request.ID, snapshot.PanelCandidates);
  if (!index) return fail(kBadIndex);
  const size_t i = *index;

  // The testing flag is written in its own update so that a status read during the probe shows it;
  // the bound check covers a list that shrank meanwhile.
  auto marked = app.updateState([&](State& s) {
    if (i < s.PanelCandidates.size()) s.PanelCandidates[i].IsTesting = true;
  });
  if (!marked) return fail(marked.error());

  // The probe uses the snapshot's line and runs outside any state update.
  auto latency = probeLine(cfg, snapshot.PanelCandidates[i]);

  bool replaced = false;
  auto committed = commit(app, [&](State& s) {
    // If the list became shorter than i meanwhile, nothing is written and the call fails with the
    // bad-index message.
    if (i >= s.PanelCandidates.size()) {
      replaced = true;
      return;
    }
    s.PanelLastChecked = WallTime::now();
    PanelCandidate& line = s.PanelCandidates[i];
    line.IsTesting = false;
    if (latency) {
      line.Latency = *latency;
      s.PanelStatus = "available";
      s.PanelError.clear();
      // The panel latency follows only the selected line's result.
      if (line.IsSelected) s.PanelLatency = *latency;
    } else {
      line.Latency.reset();
      // A failed probe marks the panel unavailable only when no line has a latency left.
      if (!hasReachablePanel(s.PanelCandidates)) {
        s.PanelStatus = "unavailable";
        s.PanelError = kAllLinesDown;
      }
    }
  });
  // A failed probe still commits the cleared testing flag and the reset latency before its error
  // is returned.
  if (replaced) return fail(kBadIndex);
  if (!committed) return fail(committed.error());
  if (!latency) return fail(latency.error());
  return panelStatusData(*committed);
}

Result<OrderedJson> selectDomain(AppState& app, const PanelIndexRequest& request) {
  auto [cfg, snapshot] = app.snapshot();
  auto index = lineIndex(request.ID, snapshot.PanelCandidates);
  if (!index) return fail(kBadIndex);
  const size_t chosen = *index;

  // The probe runs before any write, so a dead line returns the probe's error and the stored
  // choice stays as it was.
  auto latency = probeLine(cfg, snapshot.PanelCandidates[chosen]);
  if (!latency) return fail(latency.error());

  // The committed list is the snapshot's list with the selection moved to `chosen`, every testing
  // flag cleared and the new latency on the chosen line.
  std::vector<PanelCandidate> lines = snapshot.PanelCandidates;
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].IsSelected = i == chosen;
    lines[i].IsTesting = false;
  }
  lines[chosen].Latency = *latency;
  return answer(commit(app, [&](State& s) {
    s.PanelCandidates = lines;
    s.PanelURL = lines[chosen].URL;
    // The manual flag stays set until a later refresh clears it.
    s.PanelManualSelected = true;
    s.PanelStatus = "available";
    s.PanelLatency = *latency;
    s.PanelLastChecked = WallTime::now();
    s.PanelError.clear();
  }));
}

}  // namespace sr
