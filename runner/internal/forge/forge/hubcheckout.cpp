// The hub's git side of a pull request: its local checkout and the draft
// of a new one from local commits. git runs through the one git runner in
// the working copy; every branch name from the forge or a request passes
// the ref rule (and, for a checkout, git's own branch-name check) before
// git sees it.
#include "platform/base/nul_records.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/forge/forge/hubpulls.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/sync.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

namespace {

constexpr size_t kDraftLogLimit = size_t{1} << 20;

// Standard output then standard error of each run, joined and trimmed,
// shown through the mask.
std::string outputsOf(std::initializer_list<const gitrun::Exec*> runs) {
  std::string out;
  for (const gitrun::Exec* r : runs) {
    out += r->out;
    out += r->err;
  }
  return gitrun::shownText(base::TrimSpace(out));
}

// A failed step: git's standard error, then its standard output, shown
// through the mask.
Error failedStep(const gitrun::Exec& r) {
  return pullCheckoutFailed(gitrun::shownText(base::TrimSpace(r.err + r.out)), *r.error);
}

}  // namespace

Result<CheckoutPullResult> checkoutPull(const Context& ctx, const prContext& pc, std::string_view dir,
                                        int64_t number) {
  auto d = hubPullDetail0(ctx, pc, number);
  if (!d) return Fail(d.error());
  const std::string head = d->Pull.Head;
  if (head.empty()) return Failf("github did not name the head branch of #{}", number);
  if (auto ok = gitops::validRef(head); !ok) return Fail(ok.error());
  if (!d->HeadRepo.empty()) {
    // A fork's branch name could be anything, and could match one of ours:
    // its head lands in a branch of its own number, forced there.
    const std::string branch = "pr-" + std::to_string(number);
    auto fetch = gitrun::gitExecEnv(ctx, dir, gitrun::kNetworkTimeout, {},
                                    {"fetch", "origin",
                                     "+refs/pull/" + std::to_string(number) + "/head:refs/heads/" + branch});
    if (!fetch) return Fail(failedStep(fetch));
    auto sw = gitrun::gitExecEnv(ctx, dir, gitrun::kDefaultTimeout, {}, {"switch", branch});
    if (!sw) return Fail(failedStep(sw));
    return CheckoutPullResult{.Branch = branch, .Output = outputsOf({&fetch, &sw})};
  }
  if (auto ok = gitops::validBranchName(ctx, dir, head); !ok) return Fail(ok.error());
  auto fetch = gitrun::gitExecEnv(ctx, dir, gitrun::kNetworkTimeout, {}, {"fetch", "origin", head});
  if (!fetch) return Fail(failedStep(fetch));
  const bool local =
      gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + head})
          .ok();
  // An existing local branch is the person's: it is switched to as it is.
  const std::vector<std::string> args =
      local ? std::vector<std::string>{"switch", head}
            : std::vector<std::string>{"switch", "-c", head, "--track", "origin/" + head};
  auto sw = gitrun::gitExecEnv(ctx, dir, gitrun::kDefaultTimeout, {}, args);
  if (!sw) return Fail(failedStep(sw));
  return CheckoutPullResult{.Branch = head, .Output = outputsOf({&fetch, &sw})};
}

std::string titleFromBranch(std::string_view branch) {
  std::string_view last = branch;
  if (const size_t slash = branch.rfind('/'); slash != std::string_view::npos) last = branch.substr(slash + 1);
  std::string spaced(last);
  for (char& c : spaced) {
    if (c == '-' || c == '_' || c == '.') c = ' ';
  }
  const std::vector<std::string> words = base::Fields(spaced);
  if (words.empty()) return std::string(branch);
  const std::string out = base::Join(words, " ");
  // The first character, however many bytes it takes, in upper case.
  size_t first = 1;
  while (first < out.size() && first < 4 && (static_cast<unsigned char>(out[first]) & 0xC0) == 0x80) ++first;
  return base::ToUpper(std::string_view(out).substr(0, first)) + out.substr(first);
}

PullDraft draftOfLog(std::string_view log, std::string_view head) {
  PullDraft d;
  std::vector<std::string> subjects, lines;
  std::string body;
  for (const std::vector<std::string>& rec : base::NulRecords(log, 2)) {
    const std::string subject = base::TrimSpace(rec[0]);
    if (subject.empty()) continue;
    subjects.push_back(subject);
    lines.push_back("- " + subject);
    if (body.empty()) body = base::TrimSpace(rec[1]);
  }
  d.Commits = static_cast<int64_t>(subjects.size());
  d.Title = subjects.size() == 1 ? subjects[0] : titleFromBranch(head);
  if (!body.empty()) d.Body = body + "\n\n";
  if (!lines.empty()) d.Body += "## Commits\n\n" + base::Join(lines, "\n") + "\n";
  return d;
}

Result<PullDraft> draftPull(const Context& ctx, prContext& pc, std::string_view dir, std::string_view head_in,
                            std::string_view base_in) {
  const std::string head = base::TrimSpace(head_in);
  if (head.empty()) return Fail(gitops::inputErr("head branch is required"));
  if (auto ok = gitops::validRef(head); !ok) return Fail(ok.error());
  std::string base = base::TrimSpace(base_in);
  if (base.empty()) base = defaultBranchOf(ctx, pc);
  if (base.empty()) return Fail(gitops::inputErr("base branch is required (github did not tell us the default one)"));
  if (auto ok = gitops::validRef(base); !ok) return Fail(ok.error());
  const bool tracked =
      gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + base})
          .ok();
  const std::string range = (tracked ? "origin/" + base : base) + ".." + head;
  // A draft over a long history is made of its first commits: the log is
  // kept up to a budget, and git is stopped there.
  std::string out;
  const gitrun::OutputSink keep = [&out](std::string_view chunk) {
    const size_t room = kDraftLogLimit - out.size();
    out.append(chunk.substr(0, room));
    return chunk.size() < room;
  };
  auto log = gitrun::gitExecStream(ctx, dir, gitrun::kDefaultTimeout, {},
                                   {"log", "--reverse", "--format=%s%x00%b%x00", range, "--"}, keep);
  if (!log) return Fail(*log.error);
  PullDraft d = draftOfLog(out, head);
  d.Base = base;
  return d;
}

}  // namespace qvl::forge
