// Symbol edits: change source by naming a symbol instead of quoting text.
// A plan computes the whole new file against the recorded line range of
// one symbol (refusing whenever the range may not describe the file as it
// is now), and applying it writes the file only if it is still exactly the
// text that was planned against.
//
//   auto plan = eng.PlanEdit(ctx, root, "sym:store/pool.go#Get", "", new_body);
//   if (!plan) return Fail(plan.error());
//   show(plan->Result().Diff);               // one unified hunk
//   auto done = plan->Apply();               // refuses if the file changed meanwhile
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "runner/internal/context/ctxpack/budget.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::base {
class Json;
}

namespace qvl::ctxpack {

// The answer of an applied edit.
struct EditResult : Answer {
  std::string Path;
  std::string Symbol;
  std::string Name;
  std::string Kind;
  std::string Where;
  int Line = 0;     // from 1
  int EndLine = 0;  // from 1
  int LinesBefore = 0;
  int LinesAfter = 0;
  std::string Diff;
};

// The JSON object of an edit answer (budget keys first).
[[nodiscard]] base::Json ToJSON(const EditResult& r);

// A planned edit: the whole old and new file text.
struct EditPlan {
  std::string Root;
  std::string Path;
  std::string Symbol;
  std::string Name;
  std::string Kind;
  std::string Where;  // "", "before" or "after"
  int Line = 0;
  int EndLine = 0;
  std::string Before;
  std::string After;
  std::string Hash;
  std::string Tier;
  bool Warming = false;
  int added = 0;
  mode_t perm = 0644;

  // Writes the new text (through a temporary file and a rename) when the
  // file still hashes to Hash; otherwise the changed-file refusal.
  [[nodiscard]] qvl::Result<EditResult> Apply() const;
  // The answer of this plan: headline, one-hunk diff, cost line.
  [[nodiscard]] EditResult Result() const;
};

// The one-hunk unified diff of two texts with `context` lines around it.
[[nodiscard]] std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after,
                                      int context);

}  // namespace qvl::ctxpack
