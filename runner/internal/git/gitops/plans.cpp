/*
 * Works out the git command for a pull, push or checkout without running it, makes commits of
 * selected files, and lists the commits a push would send. A plan ends with arguments to run or
 * with a refusal that carries a code and a text for the person; a failed Result is kept for bad
 * input and for git calls that broke. The pull and push plans first need a current branch, then
 * look for an upstream, and fall back to a default remote when there is none. commitOnly and
 * outgoingOf run their git commands themselves.
 */
#include "runner/internal/git/gitops/plans.hpp"

#include <algorithm>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/identity.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

using gitrun::kDefaultTimeout;

namespace {

constexpr std::string_view kDash = " \u2014 ";

// Turns every failure into false, so "no such ref" and "git broke" look alike. Use it where false
// merely selects another path; checkoutPlan goes through found, which can report an error.
bool succeeds(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  return gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, args).ok();
}

// With --verify the full ref name has to match exactly; plain show-ref also matches by the
// trailing parts of a name.
bool showRef(const Context& ctx, std::string_view dir, const std::string& ref) {
  return succeeds(ctx, dir, {"show-ref", "--verify", "--quiet", ref});
}

Result<bool> found(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  return gitrun::Found(ctx, dir, kDefaultTimeout, args);
}

Result<bool> refFound(const Context& ctx, std::string_view dir, const std::string& ref) {
  return found(ctx, dir, {"show-ref", "--verify", "--quiet", ref});
}

// The current branch, or the refusal of a detached HEAD.
Result<std::optional<std::string>> branchOrDetached(const Context& ctx, std::string_view dir, std::string_view verb,
                                                    Plan& plan) {
  // Callers get one of three outcomes: an error, an empty optional with the refusal already in the
  // plan, or the branch name. They must test the Result first and the optional second.
  auto b = gitrepo::headBranch(ctx, dir);
  if (!b) return Fail(b.error());
  if (b->empty()) {
    plan.refusal = detachedMsg(ctx, dir, verb);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*b);
}

// The remote a branch without an upstream goes to; "" with the plan
// refused and its command cleared when the repository has none (`then`
// says what the person can do).
std::string remoteOrRefusal(const Context& ctx, std::string_view dir, Plan& plan, std::string_view then) {
  std::string remote = gitrepo::defaultRemote(ctx, dir);
  if (remote.empty()) {
    // Callers have already begun the command, and a refused plan must not carry one that could
    // still be run.
    plan.args.clear();
    plan.refusal =
        syncRefusal{.Code = "no_remote", .Msg = "This repo has no remote" + std::string(kDash) + std::string(then)};
  }
  return remote;
}

}  // namespace

syncRefusal detachedMsg(const Context& ctx, std::string_view dir, std::string_view verb) {
  std::string msg = "HEAD is not on a branch";
  // The hash is only an extra. When it cannot be read the message leaves out the brackets and the
  // refusal stands.
  gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--short", "HEAD"});
  if (t && !t.text.empty()) msg += " (detached at " + t.text + ")";
  msg += std::string(kDash) + "switch to a branch before " + std::string(verb) + ".";
  return syncRefusal{.Code = "detached_head", .Msg = msg};
}

Result<Plan> pullPlan(const Context& ctx, std::string_view dir, std::string_view mode) {
  Plan plan;
  auto branch = branchOrDetached(ctx, dir, "pulling", plan);
  if (!branch) return Fail(branch.error());
  if (!*branch) return plan;
  std::vector<std::string> flags;
  // An explicit --rebase or --no-rebase outranks pull.rebase in git's configuration, and --no-edit
  // keeps a merge from opening an editor. Any other mode, the empty one included, only
  // fast-forwards, so an unknown word can neither create a merge commit nor rewrite local ones.
  if (mode == "merge") {
    flags = {"--no-rebase", "--no-edit"};
  } else if (mode == "rebase") {
    flags = {"--rebase"};
  } else {
    flags = {"--ff-only"};
  }
  plan.args = {"pull"};
  plan.args.insert(plan.args.end(), flags.begin(), flags.end());
  // With an upstream git knows the source by itself. Without one it has to be named: on "main"
  // with a default remote "origin" that has the branch, the command becomes "pull --ff-only origin
  // main" and plan.upstream "origin/main".
  if (!gitrepo::upstreamOf(ctx, dir).empty()) return plan;
  const std::string remote = remoteOrRefusal(ctx, dir, plan, "nothing to pull from.");
  if (remote.empty()) return plan;
  if (gitrepo::remoteHasBranch(ctx, dir, remote, **branch)) {
    plan.args.insert(plan.args.end(), {remote, **branch});
    plan.upstream = remote + "/" + **branch;
    return plan;
  }
  // The remote exists but lacks the branch, so there is nothing to pull. The text points to Push
  // because pushPlan creates the branch there.
  plan.args.clear();
  plan.refusal = syncRefusal{.Code = "no_upstream",
                             .Msg = remote + " has no branch \"" + **branch + "\" yet" + std::string(kDash) +
                                    "Push will create it there."};
  return plan;
}

Result<Plan> pushPlan(const Context& ctx, std::string_view dir, bool force_with_lease) {
  Plan plan;
  auto branch = branchOrDetached(ctx, dir, "pushing", plan);
  if (!branch) return Fail(branch.error());
  if (!*branch) return plan;
  plan.args = {"push"};
  // The lease makes git reject the forced push when the remote branch is no longer where the local
  // tracking ref last saw it.
  if (force_with_lease) plan.args.push_back("--force-with-lease");
  if (!gitrepo::upstreamOf(ctx, dir).empty()) return plan;
  const std::string remote = remoteOrRefusal(ctx, dir, plan, "add one before pushing.");
  if (remote.empty()) return plan;
  // Recording the upstream lets later pulls and pushes take the short way above, without naming a
  // remote.
  plan.args.insert(plan.args.end(), {"--set-upstream", remote, **branch});
  return plan;
}

Result<Plan> pushPlanTo(const Context& ctx, std::string_view dir, bool force_with_lease, std::string_view remote_in,
                        std::string_view branch_in) {
  Plan plan;
  auto branch = branchOrDetached(ctx, dir, "pushing", plan);
  if (!branch) return Fail(branch.error());
  if (!*branch) return plan;
  std::string remote = remote_in.empty() ? gitrepo::defaultRemote(ctx, dir) : std::string(remote_in);
  if (remote.empty()) {
    plan.refusal = syncRefusal{.Code = "no_remote", .Msg = "This repo has no remote. Add one before pushing."};
    return plan;
  }
  // Git also accepts a URL or a path in place of a remote's name, so a name that is not configured
  // is refused here instead of being handed on.
  const auto names = gitrepo::remoteNames(ctx, dir);
  if (std::find(names.begin(), names.end(), remote) == names.end()) {
    plan.refusal = syncRefusal{.Code = "no_remote", .Msg = "There is no remote named \"" + remote + "\"."};
    return plan;
  }
  plan.args = {"push"};
  if (force_with_lease) plan.args.push_back("--force-with-lease");
  // An upstream that is already set stays as it is, so a push to some other target does not
  // redirect later pulls.
  if (gitrepo::upstreamOf(ctx, dir).empty()) plan.args.push_back("--set-upstream");
  plan.args.push_back(remote);
  // The full refs/heads/ path lets git create a branch the remote does not have yet. On "main"
  // with branch_in "review" this is "HEAD:refs/heads/review"; with an empty branch_in it is
  // "HEAD:refs/heads/main".
  plan.args.push_back("HEAD:refs/heads/" + (branch_in.empty() ? **branch : std::string(branch_in)));
  return plan;
}

// Tries the meanings of a ref from the most specific to the loosest: local branch, remote-tracking
// branch, bare name under origin, any commit. The first hit decides, so a branch "v1" wins over a
// tag "v1".
Result<Plan> checkoutPlan(const Context& ctx, std::string_view dir, std::string_view ref_in, bool create) {
  const std::string ref(ref_in);
  // A ref from a request must never reach git as an option.
  if (auto v = validRef(ref); !v) return Fail(v.error());
  Plan plan;
  // Nothing is looked up for a new branch; "switch -c" itself fails if the name is taken.
  if (create) {
    plan.args = {"switch", "-c", ref};
    return plan;
  }
  auto local = refFound(ctx, dir, "refs/heads/" + ref);
  if (!local) return Fail(local.error());
  if (*local) {
    plan.args = {"switch", ref};
    return plan;
  }
  auto tracking = refFound(ctx, dir, "refs/remotes/" + ref);
  if (!tracking) return Fail(tracking.error());
  if (*tracking) {
    // The first slash ends the remote's name: "origin/feat/x" gives the local name "feat/x". The
    // size check rules out an empty name after the slash.
    const size_t slash = ref.find('/');
    if (slash != std::string::npos && slash + 1 < ref.size()) {
      const std::string name = ref.substr(slash + 1);
      auto named = refFound(ctx, dir, "refs/heads/" + name);
      if (!named) return Fail(named.error());
      // If the local name is already taken, no branch is created. The ref then reaches the commit
      // check below and is checked out detached.
      if (!*named) {
        plan.args = {"switch", "-c", name, "--track", ref};
        return plan;
      }
    }
  }
  if (ref.find('/') == std::string::npos) {
    auto origin = refFound(ctx, dir, "refs/remotes/origin/" + ref);
    if (!origin) return Fail(origin.error());
    if (*origin) {
      // No -c is needed: for a name without a local branch, git switch creates one that tracks the
      // match when a single remote has it.
      plan.args = {"switch", ref};
      return plan;
    }
  }
  // The "^{commit}" suffix follows an annotated tag to its commit and fails for a tree or blob.
  // Such a target is not a branch, so the switch needs --detach.
  auto commit = found(ctx, dir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!commit) return Fail(commit.error());
  if (*commit) {
    plan.args = {"switch", "--detach", ref};
    return plan;
  }
  plan.refusal = syncRefusal{.Code = "unknown_ref",
                             .Msg = "No branch, tag or commit named \"" + ref + "\"" + std::string(kDash) +
                                    "fetch first if it lives on the remote."};
  return plan;
}

Result<> plainBranch(std::string_view name) {
  if (auto v = validRef(name); !v) return v;
  // These characters mean something to git beyond a name: ":" splits a refspec, "~" and "^" walk
  // to ancestors, "*", "?" and "[" are patterns, and ".." is a range. "main~1" and "a:b" are
  // therefore turned down.
  if (name.find_first_of(":~^?*[\\") != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return Fail(inputErr("branch must be a plain branch name"));
  }
  return Ok();
}

Result<std::string> commitOnly(const Context& ctx, std::string_view dir, std::string_view message,
                               const std::vector<std::string>& paths, bool amend, std::string_view author_name,
                               std::string_view author_email) {
  // An empty list cannot be let through: "add -A --" without paths would stage the whole working
  // tree.
  if (paths.empty()) return Fail(inputErr("paths are required for a commit of selected files"));
  const commitAuthor author{.Name = std::string(author_name), .Email = std::string(author_email)};
  // Checked before staging, so bad input leaves the index as it was.
  if (!author.empty() && !author.valid()) return Fail(inputErr("author must be a plain name and email"));
  // Staging comes first because "commit --only" rejects a path git does not know yet, such as a
  // new file. With -A, deletions among the paths are staged as well.
  std::vector<std::string> add = {"add", "-A", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  if (gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, add); !t) return Fail(*t.error);
  // The message goes on standard input: an argument is capped by the
  // system (128 KiB), a message is not.
  std::vector<std::string> commit = {"commit", "-F", "-"};
  if (amend) commit.push_back("--amend");
  if (!author.empty()) commit.push_back("--author=" + author.Name + " <" + author.Email + ">");
  // With --only the commit takes just these paths; whatever else was staged stays in the index for
  // a later commit.
  commit.insert(commit.end(), {"--only", "--"});
  commit.insert(commit.end(), paths.begin(), paths.end());
  if (gitrun::Exec e = gitrun::gitExecInput(ctx, dir, kDefaultTimeout, {}, commit, std::string(message)); !e) {
    return Fail(*e.error);
  }
  // The commit already exists at this point, so an error from here does not mean that it failed.
  gitrun::Text head = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--short", "HEAD"});
  if (!head) return Fail(*head.error);
  return head.text;
}

constexpr auto kOutgoingFields = base::JsonFields(
    base::Key("branch", &Outgoing::Branch), base::Key("upstream", &Outgoing::Upstream),
    base::Key("remotes", &Outgoing::Remotes), base::Key("remote", &Outgoing::Remote),
    base::Key("target", &Outgoing::Target), base::Key("targetExists", &Outgoing::TargetExists),
    base::Key("commits", &Outgoing::Commits));
base::Json ToJSON(const Outgoing& o) { return base::EncodeFields(o, kOutgoingFields); }

Result<Outgoing> outgoingOf(const Context& ctx, std::string_view dir, std::string_view remote_in,
                            std::string_view branch_in, int limit) {
  Outgoing o;
  o.Remotes = gitrepo::remoteNames(ctx, dir);
  auto b = gitrepo::headBranch(ctx, dir);
  if (!b) return Fail(b.error());
  o.Branch = *b;
  o.Upstream = gitrepo::upstreamOf(ctx, dir);
  std::string remote(remote_in);
  std::string branch(branch_in);
  // The upstream is consulted only when the caller named neither part, so a request for another
  // remote is not mixed with it. "origin/feat/x" splits into remote "origin" and branch "feat/x".
  if (remote.empty() && branch.empty() && !o.Upstream.empty()) {
    const size_t slash = o.Upstream.find('/');
    if (slash != std::string::npos) {
      remote = o.Upstream.substr(0, slash);
      branch = o.Upstream.substr(slash + 1);
    }
  }
  if (remote.empty()) remote = gitrepo::defaultRemote(ctx, dir);
  o.Remote = remote;
  // Without a branch the target takes the current one's name: asking for remote "backup" while on
  // "main" compares with "backup/main".
  o.Target = branch.empty() ? o.Branch : branch;
  // This looks at the local tracking ref and contacts no remote, so the answer is as old as the
  // last fetch or push.
  o.TargetExists = !o.Remote.empty() && !o.Target.empty() &&
                   showRef(ctx, dir, "refs/remotes/" + o.Remote + "/" + o.Target);
  // Before the first commit HEAD does not resolve and git log would fail, so the result goes back
  // without commits and not as an error.
  if (!succeeds(ctx, dir, {"rev-parse", "--verify", "--quiet", "HEAD"})) return o;
  std::vector<std::string> args = {"log", "-n", std::to_string(limit), std::string(kLogFormat)};
  if (o.TargetExists) {
    // The range keeps what HEAD has and the target lacks. Without a target ref the other branch
    // leaves out everything reachable from any remote-tracking branch, so a new branch lists only
    // commits no known remote has.
    args.push_back("refs/remotes/" + o.Remote + "/" + o.Target + "..HEAD");
  } else {
    args.insert(args.end(), {"HEAD", "--not", "--remotes"});
  }
  // No path follows: a file called "HEAD" is then no reason for doubt.
  args.emplace_back("--");
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, args);
  if (!e) return Fail(*e.error);
  o.Commits = parseLog(e.out);
  return o;
}

}  // namespace qvl::gitops
