// The readers of the lane sources: the working copy's git history, the QA
// proofs on disk, the control plane's board cards and delivery feed, and
// the CI board of the self-hosted build server; the joining of CI runs
// from two sources and the narrowing of a report to one task.
//
// Every body and every git output is outside input: a parser bounds what
// it reads (`kMaxBody`, `kMaxGitOutput`), answers a decoding error for a
// body that is not JSON, and drops entries it cannot use.
//
//   auto cards = qvl::delivery::ParseCards(body);   // or the JSON error
//   qvl::delivery::Git git{.Dir = folder};
//   auto branches = git.Branches(ctx);              // remote branches not in origin/dev
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/delivery/delivery/lanes.hpp"

namespace qvl::delivery {

// The largest control-plane or build-server body a parser reads.
inline constexpr size_t kMaxBody = 8u << 20;
// The most of one git command's output that is kept.
inline constexpr size_t kMaxGitOutput = 4u << 20;
// The largest proof file that is read.
inline constexpr size_t kMaxProofFile = 1u << 20;

// The git reader of one working copy.
struct Git {
  std::string Dir{};
  // Supplies git's answers instead of running git: (context, folder,
  // arguments) to standard output.
  std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)> Run{};

  // The remote branches whose heads are not yet in origin/dev.
  [[nodiscard]] Result<std::vector<LaneBranch>> Branches(const Context& ctx) const;
  // The pull requests merged into origin/dev in the last seven days.
  [[nodiscard]] Result<std::vector<LanePR>> Merges(const Context& ctx) const;
  // The task keys that `revision` (7 to 40 hex digits) carries; any other
  // revision fails with ErrInvalid before git starts.
  [[nodiscard]] Result<std::vector<std::string>> Carried(const Context& ctx, std::string_view revision) const;

 private:
  [[nodiscard]] Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) const;
};

// Records of git's for-each-ref output as branches.
[[nodiscard]] std::vector<LaneBranch> ParseRefs(std::string_view out);
// Records of git's log output as merged pull requests into `base`.
[[nodiscard]] std::vector<LanePR> ParseMerges(std::string_view out, std::string_view base);
// The task keys named by merges and trailers of git's log output, each once.
[[nodiscard]] std::vector<std::string> CarriedKeys(std::string_view out);

// The proofs of .quorvel/qa/proofs/*/proof.json in `dir`; never fails.
[[nodiscard]] std::vector<LaneProof> ReadProofs(const std::string& dir);
// The board cards one proof file is attached to; nothing for a bad file.
[[nodiscard]] std::vector<LaneProof> ParseProof(std::string_view data);

// The board's cards.
[[nodiscard]] Result<std::vector<LaneCard>> ParseCards(std::string_view body);
// The delivery feed's CI runs and successful deploys.
[[nodiscard]] Result<std::pair<std::vector<LaneRun>, std::vector<LaneDeploy>>> ParseFeed(std::string_view body);
// The CI board's runs.
[[nodiscard]] Result<std::vector<LaneRun>> ParseForgejoBoard(std::string_view body);

// The board's runs (first) with the feed's job logs merged in by commit,
// then the feed's runs that matched none.
[[nodiscard]] std::vector<LaneRun> MergeRuns(std::vector<LaneRun> first, const std::vector<LaneRun>& second);
// The report narrowed to the lane of `key`; unchanged when `key` is no
// task key.
[[nodiscard]] LaneReport FilterLanes(LaneReport report, std::string_view key);

// A feed status word folded to a run status.
[[nodiscard]] std::string feedStatus(std::string_view word);
// A feed time: RFC 3339, or "YYYY-MM-DD hh:mm:ss" in UTC; unset otherwise.
[[nodiscard]] base::Time feedTime(std::string_view text);

}  // namespace qvl::delivery
