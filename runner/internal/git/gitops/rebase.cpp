/*
 * Turns a list of steps into the text of a git to-do list and has git rebase the current branch
 * with it. The whole plan is checked and written to a private temporary file before git starts, so
 * a bad plan leaves the repository untouched. Git then gets that file through a sequence editor
 * that merely copies it.
 */
#include "runner/internal/git/gitops/rebase.hpp"

#include <set>

#include "platform/base/files.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/sync.hpp"

namespace qvl::gitops {

Result<std::string> rebasePlan(const std::vector<RebaseStep>& plan) {
  if (plan.empty()) return Fail(inputErr("a rebase plan needs at least one commit"));
  // Both actions fold a commit into the one before it in the list, and the first step has none.
  if (plan.front().Action == "squash" || plan.front().Action == "fixup") {
    return Fail(inputErr("the first commit in the plan has nothing to squash into"));
  }
  static const std::set<std::string, std::less<>> kActions = {"pick", "reword", "squash", "fixup", "drop"};
  std::string todo;
  bool kept = false;
  for (const auto& step : plan) {
    if (!kActions.contains(step.Action)) return Fail(inputErr("unknown rebase action " + step.Action));
    // Hashes are trimmed and lower-cased, so "ABCD" becomes "abcd", whereas actions must match
    // exactly.
    const std::string hash = base::ToLower(base::TrimSpace(step.Hash));
    if (auto v = validHash(hash); !v) return Fail(v.error());
    if (step.Action == "drop") {
      todo += "drop " + hash + "\n";
      continue;
    }
    if (step.Action == "reword") {
      const std::string msg = base::TrimSpace(step.Message);
      if (msg.empty()) return Fail(inputErr("reword needs a new message"));
      // Each to-do instruction takes one line, so a line break in the message would begin another
      // instruction.
      if (msg.find_first_of("\r\n") != std::string::npos) {
        return Fail(inputErr("a reworded message must be a single line"));
      }
      todo += "pick " + hash + "\n";
      todo += "exec git commit --amend -m " + base::ShellQuote(msg) + "\n";
    } else {
      todo += step.Action + " " + hash + "\n";
    }
    kept = true;
  }
  if (!kept) return Fail(inputErr("a plan cannot drop every commit"));
  return todo;
}

gitrun::Text rebaseInteractive(const Context& ctx, std::string_view dir, std::string_view base_ref,
                               const std::vector<RebaseStep>& plan) {
  gitrun::Text res;
  // The base is passed as a bare argument, where a leading dash would make it an option.
  if (auto v = validRef(base_ref); !v) {
    res.error = v.error();
    return res;
  }
  auto todo = rebasePlan(plan);
  if (!todo) {
    res.error = todo.error();
    return res;
  }
  // The directory must outlive the git call, because git runs the copy during the rebase. Git
  // appends its own to-do file's path to the editor command, so cp overwrites git's list with this
  // one.
  auto tmp = base::ScopedTempDir::Make("qvl-rebase-");
  if (!tmp) {
    res.error = tmp.error();
    return res;
  }
  const std::string file = base::Clean(base::Join(tmp->path(), "qvl-rebase-plan.todo"));
  if (auto w = base::WriteFileAtomic(file, *todo, 0600); !w) {
    res.error = w.error();
    return res;
  }
  // git runs the editor through the shell: the path is quoted for it.
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, gitrun::kNetworkTimeout, {"GIT_SEQUENCE_EDITOR=cp " + base::ShellQuote(file)},
                                      {"rebase", "-i", std::string(base_ref)});
  // The output is filled in on failure too, so a stop on a conflict reaches the caller with git's
  // explanation.
  res.text = base::TrimSpace(e.out + e.err);
  res.error = std::move(e.error);
  res.exit_code = e.exit_code;
  return res;
}

}  // namespace qvl::gitops
