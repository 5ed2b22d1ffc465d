// The recursive ask: one large question about the repository put to the
// runner's recursive answering loop (POST /ask/rlm), which splits it into
// narrow subquestions, answers each from its retrieval index and folds the
// summaries back up. This is the loop's client: the request, the reading of
// the answer, `qvl rlm ask` and the text form of an answer.
//
//   auto answer = rlmhome::Ask(ctx, door, "how does a session survive a restart?", {.MaxDepth = 2});
//   rlmhome::PrintAnswer(std::cout, /*tree=*/true, *answer);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

namespace qvl::flag {
class FlagSet;
}

namespace qvl::rlmhome {

// The walk's limits; 0 leaves the runner's default.
struct AskOptions {
  int64_t MaxDepth = 0;
  int64_t MaxBranches = 0;
  int64_t TokenBudget = 0;
  int64_t PerBranch = 0;
};

// One node of the answer tree.
struct AskNode {
  std::string ID{};
  std::string ParentID{};
  int64_t Depth = 0;
  std::string Question{};
  std::string Summary{};
  std::vector<AskNode> Children{};
  int64_t Tokens = 0;
  bool Vector = false;
  std::string StopReason{};
  std::string Error{};
};

// The runner's answer as this client reads it.
struct AskResult {
  std::string Question{};
  std::string Answer{};
  std::optional<AskNode> Root{};
  AskOptions Options{};
  int64_t BranchesUsed = 0;
  int64_t TokensUsed = 0;
  bool VectorUsed = false;
  std::string StopReason{};
  std::string Memory{};
};

// The deepest answer tree read; deeper nodes are left out.
inline constexpr int kMaxTreeDepth = 64;
// How long the loop may take before the runner counts as not answering.
inline constexpr base::Duration kAskTimeout = std::chrono::seconds(360);

[[nodiscard]] base::Json ToJSON(const AskOptions& o);
[[nodiscard]] base::Json ToJSON(const AskNode& n);
[[nodiscard]] base::Json ToJSON(const AskResult& r);
// The runner's answer, read leniently: unknown keys are passed over, values
// of another type left at their zero.
[[nodiscard]] AskResult ReadAskResult(const base::Json& v);
// The request body: the question and the options that are not 0.
[[nodiscard]] base::Json AskBody(std::string_view question, const AskOptions& o);

// Asks the runner behind `door` (its limit raised to kAskTimeout).
[[nodiscard]] Result<AskResult> Ask(const Context& ctx, runnerdoor::Door door, std::string_view question,
                                    const AskOptions& o);
// The text form; the tree only with `tree`.
void PrintAnswer(std::ostream& out, bool tree, const AskResult& r);
// The stop text of a stop reason.
[[nodiscard]] std::string stopText(std::string_view reason);
// Parses a command's `args` into `fs`, where a first argument that is no
// flag is the command's subject, given before the flags; `subject` is it, or
// nothing when `args` begin with a flag or are empty. The parse's failure,
// which `fs` has already reported.
[[nodiscard]] Result<> parseAfterSubject(flag::FlagSet& fs, const std::vector<std::string>& args,
                                         std::optional<std::string>& subject);
// `qvl rlm ask`: the arguments after "ask", against the discovered runner.
[[nodiscard]] int runAsk(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same against `door`.
[[nodiscard]] int runAskAt(const runnerdoor::Door& door, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace qvl::rlmhome
