// The compute planner: decides where one job of model work runs. The
// places are rails (the person's own hardware, a paid subscription window,
// a prepaid balance, a per-call service); given a job and the rails that
// exist now, `PlanJob` picks the rail that suits the job's kind best and
// still has room and speed to finish before the deadline, splits the job
// over several rails when no single one can take it or when that is
// cheaper, and says in one sentence what it did and why.
//
//   compute::Rail local{.ID = "local", .Label = "qwen3:8b", .Kind = "local_hardware", .Owner = "person",
//                       .Provider = "local", .PricePer1k = compute::Price{0, 0}, .TokensPerSecond = 20,
//                       .Good = {"background"}, .State = "ready"};
//   auto plan = compute::PlanJob({.ID = "run-step", .Kind = "background", .Owner = "person",
//                                 .Tokens = 4000, .Urgency = "whenever"}, {local}, nullptr);
//   if (!plan) show(plan.error().Words);     // what to do instead
//   else show(plan->Words);                  // "qwen3:8b took background work: free on your hardware"
//
// The planner is pure: it reads no files, calls nothing and keeps no
// state. The caller hands in the rails and the tokens already promised on
// each.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::compute {

// A price per 1,000 tokens.
struct Price {
  double Input = 0;
  double Output = 0;
};
// The price's JSON: {"input", "output"}.
[[nodiscard]] base::Json ToJSON(const Price& p);

// One place a job can run.
struct Rail {
  std::string ID{};        // unique; the tie-break of last resort
  std::string Label{};     // the name people see, used in the sentences
  std::string Kind{};      // "local_hardware", "subscription_window", "prepaid_balance", ...
  std::string Owner{};     // whose rail it is; must be the job's owner
  std::string Provider{};  // who serves it; "mox" is the typed-answer service
  std::optional<int64_t> LeftTokens{};  // absent: no limit
  std::optional<Price> PricePer1k{};
  std::optional<double> TokensPerSecond{};  // absent or 0: the speed sets no limit
  std::vector<std::string> Good{};          // the job kinds it is good for
  std::string State{};                      // "ready" and "low" are usable
};

// The rail's JSON (keys `id`, `label`, `kind`, `owner`, `provider`,
// `leftTokens`, `pricePer1k`, `tokensPerSecond`, `good`, `state`; the
// optional ones left out when absent).
[[nodiscard]] base::Json ToJSON(const Rail& r);

// One rail's share of a plan.
struct Slice {
  std::string RailID{};
  std::string Label{};
  int64_t Tokens = 0;
};

// The refusal when no plan exists; `Words` says what to do.
struct NoPlan {
  std::string Words{};
  [[nodiscard]] const std::string& Error() const { return Words; }
};

// One job of model work.
struct ComputeJob {
  std::string ID{};
  std::string Kind{};     // "person_turn", "analysis", "bulk", "indexing", "decide", "background", ...
  std::string Owner{};
  int64_t Tokens = 0;     // the job's size
  std::string Urgency{};  // "now" (60 s), "soon" (900 s), "whenever" (a day); anything else 0 s
  std::optional<double> DeadlineSecs{};  // replaces the urgency's seconds
  std::optional<bool> MaySplit{};        // absent: every kind but "person_turn" may split
};

// Where the job runs: its slices in order, whether it is split over more
// than one rail, and the sentence.
struct ComputePlan {
  std::string JobID{};
  std::vector<Slice> Slices{};
  bool Split = false;
  std::string Words{};
};

// Tokens already promised, by rail id.
using Promised = std::map<std::string, int64_t>;

// The rails that may take `job`, best first: the job owner's rails in
// state "ready" or "low" that are good for its kind and have room left.
// `promised` may be null.
[[nodiscard]] std::vector<Rail> Candidates(const ComputeJob& job, const std::vector<Rail>& rails,
                                           const Promised* promised);

// The plan for `job` over `rails`, or the refusal. `promised` may be null.
[[nodiscard]] std::expected<ComputePlan, NoPlan> PlanJob(const ComputeJob& job, const std::vector<Rail>& rails,
                                                         const Promised* promised);

}  // namespace qvl::compute
