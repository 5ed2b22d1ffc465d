// Plans: a flow or a block graph as ordered steps, each with its decision.
//
// Pure steps always run. An effect step runs only when the policy lets every
// one of its capabilities run; it is gated for a person's approval
// otherwise, and denied when the policy denies a capability or no lane of
// the lane table covers one of its class needs. Plans are default-closed:
// an effect that no rule allows is gated, never run. Every step also carries
// its seam wiring, its cache verdict and, with a lane table, the placement
// of each of its needs. Every effect step is `gated`: automatic execution
// stops there whatever the decision.
//
//   qvl::plan::Planned p = qvl::plan::BuildWith(flow, &policy, &table.lanes, table.Preference());
//   if (p.error && p.plan.steps.empty()) return qvl::Fail(*p.error);  // planning ended
//   Print(p.plan);
//   if (p.error) return qvl::Fail(*p.error);   // "unresolved seams:\n  b.x: ..."
//
// Pure functions: no state, safe to call from any thread. The planners do
// not judge the laws; they report only what stops them from ordering and
// wiring the steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache/cache.hpp"
#include "core/lane/lane.hpp"
#include "core/model/model.hpp"
#include "core/resolve/resolve.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::plan {

using base::Json;

// Decisions of a step.
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kGated = "gated";
inline constexpr std::string_view kDenied = "denied";

// One block of a plan.
struct Step {
  std::string block{};     // the flow block's name, or the graph block's id
  std::string blade{};     // the block's side
  bool gated = false;      // true exactly when the blade is "effect"
  std::string decision{};  // kRun, kGated or kDenied
  std::string reason{};    // why ("pure", "effect requires approval", "policy: x=gate", ...)
  resolve::Wiring wiring{};
  ::qvl::cache::Result cache{};
  std::vector<lane::Placement> placements{};  // one per need; empty without a lane table

  friend bool operator==(const Step&, const Step&) = default;
};

// A flow or graph as ordered steps.
struct Plan {
  std::string flow{};  // the flow's name, or the graph's id
  std::vector<Step> steps{};

  friend bool operator==(const Plan&, const Plan&) = default;
};

// What a planner gives: the plan and an error. An error that ended planning
// comes with a plan that carries only the name; an "unresolved seams:"
// error comes with the complete plan, which callers print before reporting
// the error.
struct Planned {
  Plan plan{};
  std::optional<Error> error{};
};

// JSON forms. Step keys: block, blade, gated, decision, reason, wiring,
// cache, placements (left out when empty). Plan keys: flow, steps.
[[nodiscard]] Json ToJSON(const Step& s);
[[nodiscard]] Json ToJSON(const Plan& p);

// `BuildWith` without a policy and without a lane table.
[[nodiscard]] Planned Build(const schema::Flow& flow);

// Plans a flow: each block wired to every earlier block (in flow order),
// decided under `policy` (null: every effect gated), its cache verdict
// folded over the producers its seams are wired to, and, when `offers` is
// not null, its needs placed under `pref` (its `prefer` passed unchanged).
// Errors: "policy rules for undeclared capabilities: %s (a dead rule is a
// typo by another name)" ends planning; "unresolved seams:\n  <block>.<input>:
// <reason>..." comes with the complete plan.
[[nodiscard]] Planned BuildWith(const schema::Flow& flow, const schema::Policy* policy,
                                const std::vector<lane::Offer>* offers, const lane::Preference& pref);

// Plans a block graph: the blocks the root reaches through "uses"
// references, each after the blocks it uses, wired by the graph's "uses"
// references, with the graph's cache verdicts over those blocks. Errors
// that end planning: "root %q is not among the blocks", dead rules,
// "dependency cycle: a → b → a", "block %q uses missing dependency %q",
// "dependency %q is not among the blocks", and a cache cycle; unresolved
// seams come with the complete plan as for flows.
[[nodiscard]] Planned BuildGraphWith(const model::BlockGraph& graph, const schema::Policy* policy,
                                     const std::vector<lane::Offer>* offers, const lane::Preference& pref);

}  // namespace qvl::plan
