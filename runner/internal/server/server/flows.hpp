// The flows group's parts that do not need a request: the registry of live
// flow runs, the lane facts and plan view of a run, the fleet request an
// agent step or call becomes, and the hub claims of flow steps. The route
// handlers themselves live in flows_routes.cpp.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/flows/agentdef/agentdef.hpp"
#include "runner/internal/flows/flowfile/flowfile.hpp"
#include "runner/internal/flows/flowlanes/flowlanes.hpp"
#include "runner/internal/flows/flowrun/flowrun.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::workspace {
struct Manager;
}

namespace qvl::server {

// The working copy of a workspace and its flows folder.
struct FlowHome {
  std::string root{};
  std::string flows{};
};

// The working copy of workspace `ws`: the workspaces root for an empty id,
// else the workspace's folder with its links resolved. Answers 400
// "bad_request" (the id rule's text) or 404 "not_found" "workspace not found"
// itself and gives nothing then.
[[nodiscard]] std::optional<FlowHome> flowHome(net::ResponseWriter& w, const workspace::Manager& m,
                                               std::string_view ws);

// Where a lane's step data goes: "leaves" to `where`, or "stays".
struct FlowLaneFact {
  std::string egress;
  std::string where;
};
using FlowLaneFacts = std::map<std::string, FlowLaneFact>;

// One row of a run's plan view.
struct FlowPlanStep {
  std::string step;
  std::string lane;
  std::string blade;
  std::string kind;
  std::string egress;
  std::string where;  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const FlowPlanStep& s);

// The plan view: one row per plan step in plan order, with its body's lane,
// its block's blade and kind, and that lane's fact ("unknown" without one).
[[nodiscard]] std::vector<FlowPlanStep> flowPlanOf(const plan::Plan& p, const FlowLaneFacts& facts,
                                                   const flowfile::Pair& pair);

// A lane that cannot run here: every step fails with "the %q lane cannot
// run here: %s".
class LaneOutOfReach final : public flowrun::Lane {
 public:
  LaneOutOfReach(std::string id, std::string lack) : id_(std::move(id)), lack_(std::move(lack)) {}
  [[nodiscard]] std::string ID() const override { return id_; }
  [[nodiscard]] Result<flowrun::Out> Run(const Context& ctx, const flowrun::In& in) override;

 private:
  std::string id_;
  std::string lack_;
};

// The driver an agent definition's rail asks for: empty and "subscription"
// are "claude-cli"; "auto" is "auto" when the fleet can route, else
// "claude-cli"; "sdk" and "byok" are "api-sdk" and "api-byok" once the key
// rail's credential is there ("agent %q: %w" otherwise); any other rail is
// "agent %q asks for the unknown rail %q". `credential` checks a key rail.
[[nodiscard]] Result<std::string> railDriver(const agentdef::Def& def, bool can_route,
                                             const std::function<Result<>(std::string_view)>& credential);

// The fleet run request of an agent call for workspace `ws`.
[[nodiscard]] Result<workspace::RunRequest> fleetRequest(
    std::string_view ws, bool can_route, const flowlanes::AgentCall& call,
    const std::function<Result<>(std::string_view)>& credential);

// The first of `texts` that, trimmed, is neither empty nor "<nil>"; empty
// when none is.
[[nodiscard]] std::string firstWord(const std::vector<std::string>& texts);

// The instruction of a direct agent call: the trimmed prompt, and the
// trimmed task after it when there is one.
[[nodiscard]] std::string callPrompt(const agentdef::Def& def, std::string_view task);

// The slug of a name in claim ids: ASCII lower-case letters and digits
// kept, every other character one "-", outer hyphens cut; "step" when
// nothing is left.
[[nodiscard]] std::string safeSlug(std::string_view text);
// "flow-<flow slug>-<step slug>".
[[nodiscard]] std::string orderClaimID(std::string_view flow, std::string_view step);

// The project's office hub folder, or "no agent-hub in this project".
[[nodiscard]] Result<std::string> hubDirOf(const std::string& root);

// The hold hook of a run of flow `flow` in working copy `root`: refuses a
// step whose paths another live claim holds, else claims them for the
// step's time on its lane. Empty when the project has no hub.
[[nodiscard]] flowrun::Hold holdFor(const std::string& root, const std::string& flow);

// The acceptance hook of runs in working copy `root`: the step-acceptance
// judge's verdict on each agent step, none for other lanes. Empty when the
// judge cannot be made.
[[nodiscard]] flowrun::Accept acceptFor(const std::string& root);

// One live flow run.
struct FlowEntry {
  std::shared_ptr<flowrun::Run> run;
  std::string name;
  std::string ws;
  base::Time at;
  std::vector<FlowPlanStep> plan;
  Context ctx;                   // the run context, detached from any request
  std::function<void()> cancel;  // ends `ctx`

  // Ends the run context and marks the entry stopped; once only.
  void stop();
  [[nodiscard]] bool stopped() const;
  // Stopped, or the run settled.
  [[nodiscard]] bool over() const;
  // The run as the routes answer it.
  [[nodiscard]] base::Json state() const;

 private:
  mutable std::mutex mu_;
  bool gone_ = false;
};

// The live flow runs of one server, by run id.
class FlowRuns {
 public:
  // Sweeps, then stores `e`.
  void put(const std::string& id, std::shared_ptr<FlowEntry> e);
  [[nodiscard]] std::shared_ptr<FlowEntry> get(std::string_view id) const;
  // Sweeps, then every entry, oldest start first.
  [[nodiscard]] std::vector<std::shared_ptr<FlowEntry>> all();
  // Stops every entry; the entries stay registered.
  void closeAll();

  // Finished runs older than a day go, and past the newest 50 finished
  // ones the oldest go; a run that has not finished is never removed.
  static constexpr base::Duration kMaxAge = std::chrono::hours(24);
  static constexpr size_t kMaxFinished = 50;

 private:
  void sweepLocked(base::Time now);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FlowEntry>, std::less<>> entries_;
};

// The lock of one flow's pair in one flows folder, so that two writers of
// the same flow never leave a mix of both pairs.
[[nodiscard]] std::shared_ptr<std::mutex> flowWriteLock(const std::string& dir, const std::string& name);

}  // namespace qvl::server
