// Turning a pull, a push or a checkout into git's arguments, or into a
// planned refusal (`syncRefusal`: a code and a sentence the handlers answer
// with 409) instead of running git into an error; committing chosen paths
// only; and the outgoing-work view (the commits of the current branch its
// remote does not have yet).
//
//   auto plan = qvl::gitops::pullPlan(ctx, dir, "ff");
//   if (!plan) return fail500(plan.error());           // git itself failed
//   if (plan->refusal) return answer409(*plan->refusal);
//   run(plan->args);                                    // then set plan->upstream, if any
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::gitops {

// A planned refusal: a code in snake case and the sentence for people.
struct syncRefusal {
  std::string Code;
  std::string Msg;
};

// A plan: git's arguments after the executable, or a refusal.
struct Plan {
  std::vector<std::string> args;
  // For a pull that names the remote: remote "/" branch, to set as the
  // upstream after it succeeded.
  std::string upstream;
  std::optional<syncRefusal> refusal;
};

// The "detached_head" refusal for `verb` ("pulling", "pushing").
[[nodiscard]] syncRefusal detachedMsg(const Context& ctx, std::string_view dir, std::string_view verb);

// "merge", "rebase", or anything else for fast-forward only.
[[nodiscard]] Result<Plan> pullPlan(const Context& ctx, std::string_view dir, std::string_view mode);
[[nodiscard]] Result<Plan> pushPlan(const Context& ctx, std::string_view dir, bool force_with_lease);
// Pushes HEAD to `branch` (else the current branch) on `remote` (else the
// default remote).
[[nodiscard]] Result<Plan> pushPlanTo(const Context& ctx, std::string_view dir, bool force_with_lease,
                                      std::string_view remote, std::string_view branch);
[[nodiscard]] Result<Plan> checkoutPlan(const Context& ctx, std::string_view dir, std::string_view ref, bool create);

// The ref rule, then none of : ~ ^ ? * [ \ and no "..".
[[nodiscard]] Result<> plainBranch(std::string_view name);

// Commits only `paths` (required), whatever else is staged.
[[nodiscard]] Result<std::string> commitOnly(const Context& ctx, std::string_view dir, std::string_view message,
                                             const std::vector<std::string>& paths, bool amend,
                                             std::string_view author_name, std::string_view author_email);

// The outgoing-work view.
struct Outgoing {
  std::string Branch;
  std::string Upstream;
  std::vector<std::string> Remotes;
  std::string Remote;
  std::string Target;
  bool TargetExists = false;
  std::vector<GitCommit> Commits;
};
[[nodiscard]] base::Json ToJSON(const Outgoing& o);
[[nodiscard]] Result<Outgoing> outgoingOf(const Context& ctx, std::string_view dir, std::string_view remote,
                                          std::string_view branch, int limit);

}  // namespace qvl::gitops
