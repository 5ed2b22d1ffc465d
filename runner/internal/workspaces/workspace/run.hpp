// The fleet run: one piece of background agent work, the request that
// starts one, and their JSON forms (the history checkpoint and the body and
// replies of the run routes).
//
//   workspace::Run run;
//   run.RepoID = "proj";
//   run.Isolation = "worktree";
//   std::string wire = base::Marshal(workspace::ToJSON(run));   // keys in field order
//   workspace::Run back;
//   if (auto r = workspace::FromJSON(*base::Unmarshal(wire), back); !r) ...
//
// Keys marked "omitted when empty" are left out for an empty text, a false
// flag, an absent record and an empty object, so a record read back and
// written again gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/marked.hpp"
#include "runner/internal/capacity/accounts/store.hpp"

namespace qvl::workspace {

// The status of a run: "queued", "running", "succeeded", "failed",
// "cancelled".
using RunStatus = std::string;

inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

// What a run is to do.
struct Scope {
  std::vector<std::string> BlockIDs;  // `blockIds`, omitted when empty
  std::vector<std::string> Paths;     // `paths`, omitted when empty
  std::string Instruction;            // `instruction`
};

// The place of a run in a tree of runs; depth 0 is a top-level run.
struct RunNode {
  std::string ParentRunID;  // `parentRunId`, omitted when empty
  int Depth = 0;            // `depth`
};

// The size of a run's committed change.
struct RunChanges {
  int Files = 0;
  int Added = 0;
  int Deleted = 0;
};

// Whether the task sandbox was in force for a run.
struct SandboxNotice {
  std::string State{};                 // `state`: "on", "unavailable", ...
  std::vector<std::string> Missing{};  // `missing`, omitted when empty
  std::string Reason{};                // `reason`, omitted when empty
};

// Token use observed for one run.
struct UsageSummary {
  std::string Model;                           // `model`, omitted when empty
  std::optional<int64_t> InputTokens;          // omitted when unknown
  std::optional<int64_t> OutputTokens;         // omitted when unknown
  std::optional<int64_t> CachedInputTokens;    // omitted when unknown
  int64_t DurationMs = 0;                      // `durationMs`
  std::string Source;                          // `source`
};

// One fleet run, as kept in the history and served by the run routes.
struct Run {
  std::string AccountID;
  std::string MachineID;
  std::string ID;
  std::string OrgID;
  std::string RepoID;
  workspace::Scope Scope;
  std::string Isolation;  // "worktree", "inplace" or "container"
  std::string Driver;
  std::string Branch;
  std::string WorktreePath;
  std::string TaskID;
  std::string TaskSource;  // "board", "orchestrator" or empty
  std::string VariantOf;
  RunStatus Status;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string ConnectionID;
  std::optional<UsageSummary> Usage;
  std::string RouteDecisionID;
  std::optional<RunNode> Node;
  std::string Continues;
  std::string BaseCommit;
  std::optional<RunChanges> Changes;
  std::optional<SandboxNotice> Sandbox;
  bool Interrupted = false;
  bool DriverExited = false;
  std::optional<base::Time> InterruptionReviewedAt;
  // The process group of the run's agent program as it started; kept only
  // in the history checkpoint (never served), so a restart after a crash
  // can end what the crash left running.
  std::optional<proc::GroupMark> AgentGroup;
  // Never stored: filled into the copies the registry hands out while the
  // history is broken.
  std::string HistoryError;
  // The driver's result without its `logs` key, plus what execution adds;
  // an object (or null when there is none).
  base::Json Result;
};

// True for the isolations whose runs are kept in the history.
[[nodiscard]] bool Archived(std::string_view isolation);

// A routing wish: "auto" asks the router to pick the driver.
struct RouteSpec {
  std::string Mode;
  // `latency`, `providerAllowlist`, `overage`; each omitted when empty.
  std::string Latency;
  std::vector<std::string> ProviderAllowlist;
  std::string Overage;
};

// The reviewed state of an interrupted run being continued.
struct RunReview {
  std::string ID;
  base::Time UpdatedAt;
};

// A hub room to run in.
struct RunRoom {
  std::string Topic;
  std::string Participant;
};

// A stored provider account a run is billed to.
using ProviderAccount = accounts::ProviderAccount;

// What a caller asks of the dispatcher's `Start`, and the body of POST /runs.
struct RunRequest {
  std::string AccountID;
  std::string MachineID;
  // The account record `Start` bound; not serialised.
  std::optional<ProviderAccount> boundAccount;
  std::string RepoID;
  workspace::Scope Scope;
  std::string Isolation;  // "worktree" (default), "inplace", "container"
  std::string Driver;     // a driver name, "auto", or empty for "claude-cli"
  bool ReadOnly = false;
  std::string Model;
  std::optional<RouteSpec> Route;
  std::string Branch;
  std::string Base;
  std::string Continue;
  std::optional<RunReview> ReviewedRun;
  std::string TaskID;
  std::string TaskSource;
  std::string VariantOf;
  std::optional<RunNode> Node;
  std::optional<RunRoom> Room;
  // Tool definitions the caller's window serves during the run (an array).
  base::Json ClientTools;
  // Set by `Start` for read-only runs that get a throw-away worktree; not
  // serialised.
  bool disposeWorktree = false;
};

// The JSON forms, keys in field order with the omissions above. Times are
// RFC 3339 in UTC with up to nine fractional digits.
[[nodiscard]] base::Json ToJSON(const Run& run);
[[nodiscard]] base::Json ToJSON(const RunRequest& req);
[[nodiscard]] base::Json ToJSON(const UsageSummary& u);
[[nodiscard]] base::Json ToJSON(const Scope& s);

// Readers; a member of the wrong type is an error naming it.
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, Run& run);
// The checkpoint form of a run's agent group, and its reading.
[[nodiscard]] base::Json AgentGroupJSON(const proc::GroupMark& group);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, proc::GroupMark& group);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RunRequest& req);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, Scope& s);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RunNode& n);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RunChanges& c);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, SandboxNotice& s);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, UsageSummary& u);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RouteSpec& r);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RunReview& r);
[[nodiscard]] qvl::Result<> FromJSON(const base::Json& v, RunRoom& r);

}  // namespace qvl::workspace
