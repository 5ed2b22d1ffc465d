/*
 * Finds what a branch is updated from, compares the two, and moves the checked-out branch to its
 * upstream while keeping uncommitted work. The tracking ref from upstreamOfBranch is a form that
 * aheadBehind, allLocalUpstream and moveToUpstream accept. Local work is kept in one of two ways:
 * moveToUpstream shelves it in a stash and reapplies it after the move, while parkLocal commits it
 * to a separate wip/ branch and leaves HEAD, index and working tree alone. No state is held
 * between calls; each answer is read from the repository through git.
 */
#include "runner/internal/git/gitops/update.hpp"

#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

namespace {

using namespace std::chrono_literals;

// Limits for one git command, not for a whole operation: the longer one goes to commands that
// rewrite or hash the working tree or push, so a dirty moveToUpstream may spend it three times
// over.
constexpr base::Duration kUpdCmd = 30s;
constexpr base::Duration kUpdLong = 60s;

bool quietOk(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  return gitrun::gitOut(ctx, dir, kUpdCmd, args).ok();
}

// A new folder inside the repository's git folder, removed when the
// holder goes: a unique name for this call only.
struct GitTemp {
  // Stays empty until the folder exists, so a failed makeGitTemp leaves nothing to remove. A copy
  // of the holder would remove the folder too, hence the reference parameter below.
  std::string path;
  ~GitTemp() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};
// The folder lies in the git folder so that neither status nor "add -A" sees it. Git is asked for
// the place because in a linked worktree .git is a file.
Result<> makeGitTemp(const Context& ctx, std::string_view dir, std::string_view prefix, GitTemp& out) {
  auto g = gitrun::gitText(ctx, dir, kUpdCmd, {"rev-parse", "--absolute-git-dir"});
  if (!g) return Fail(g.error());
  std::string pattern = base::Join(*g, std::string(prefix) + "XXXXXX");
  // mkdtemp writes the unique name over the six X in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp", pattern, errno));
  out.path = std::move(pattern);
  return Ok();
}

std::string updText(const gitrun::Text& t) { return t.text.empty() && t.error ? t.error->Message() : t.text; }

}  // namespace

// Configuration wins; without it, a branch of the same name on the default remote is taken;
// failing both, the refusal says why.
BranchUpstream upstreamOfBranch(const Context& ctx, std::string_view dir, std::string_view branch_in) {
  const std::string branch(branch_in);
  BranchUpstream up;
  gitrun::Text remote = gitrun::gitOut(ctx, dir, kUpdCmd, {"config", "--get", "branch." + branch + ".remote"});
  gitrun::Text merge = gitrun::gitOut(ctx, dir, kUpdCmd, {"config", "--get", "branch." + branch + ".merge"});
  if (remote && merge && !remote.text.empty() && !merge.text.empty()) {
    // With remote "origin", "refs/heads/main" becomes "refs/remotes/origin/main", shown as
    // "origin/main".
    std::string short_name = merge.text;
    if (short_name.starts_with("refs/heads/")) short_name.erase(0, 11);
    up.remote = remote.text;
    up.mergeRef = merge.text;
    // Git writes "." as the remote when the upstream is another local branch, so the merge ref
    // itself is what to compare with.
    if (up.remote == ".") {
      up.trackingRef = merge.text;
      up.display = short_name;
    } else {
      up.trackingRef = "refs/remotes/" + up.remote + "/" + short_name;
      up.display = up.remote + "/" + short_name;
    }
    return up;
  }
  const std::string def = gitrepo::defaultRemote(ctx, dir);
  if (def.empty()) {
    up.refusal = syncRefusal{.Code = "no_remote", .Msg = "This repo has no remote, nothing to update " + branch + " from."};
    return up;
  }
  if (gitrepo::remoteHasBranch(ctx, dir, def, branch)) {
    up.remote = def;
    up.mergeRef = "refs/heads/" + branch;
    up.trackingRef = "refs/remotes/" + def + "/" + branch;
    up.display = def + "/" + branch;
    // Set only on this path, where the upstream was matched by name and not read from the
    // configuration.
    up.record = true;
    return up;
  }
  up.refusal = syncRefusal{.Code = "no_upstream",
                           .Msg = def + " has no branch \"" + branch + "\" yet. Push will create it there."};
  return up;
}

// Empty both when no usable worktree has the branch and when the list could not be read.
std::string branchWorktree(const Context& ctx, std::string_view dir, std::string_view branch) {
  auto list = gitrepo::worktreeList(ctx, dir);
  if (!list) return "";
  for (const auto& w : *list) {
    if (w.Branch == branch && !w.Prunable) return w.Path;
  }
  return "";
}

Result<bool> branchExists(const Context& ctx, std::string_view dir, std::string_view branch) {
  if (!validRef(branch)) return false;
  // The full prefix keeps a tag or remote branch of the same name from counting.
  return gitrun::Found(ctx, dir, kUpdCmd, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)});
}

// Three dots count the commits found on one side only: output "2 5" means left is 2 ahead and 5
// behind. ok is set only once both numbers have parsed.
AheadBehind aheadBehind(const Context& ctx, std::string_view dir, std::string_view left, std::string_view right) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, kUpdCmd,
                                  {"rev-list", "--left-right", "--count", std::string(left) + "..." + std::string(right)});
  if (!t) return {};
  const auto fields = base::Fields(t.text);
  if (fields.size() != 2) return {};
  auto a = base::Atoi(fields[0]);
  auto b = base::Atoi(fields[1]);
  if (!a || !b) return {};
  return AheadBehind{.ahead = *a, .behind = *b, .ok = true};
}

// True when each commit missing from upstream has an equal patch there, so moving to upstream
// drops no change. Having no such commits gives false, as does a failed command.
bool allLocalUpstream(const Context& ctx, std::string_view dir, std::string_view upstream_in) {
  const std::string upstream(upstream_in);
  // git cherry leaves merges out of its list, so one must be ruled out first or its own changes
  // would go unnoticed.
  gitrun::Text merges = gitrun::gitOut(ctx, dir, kUpdCmd, {"rev-list", "--merges", upstream + "..HEAD"});
  if (!merges || !merges.text.empty()) return false;
  gitrun::Text cherry = gitrun::gitOut(ctx, dir, kUpdCmd, {"cherry", upstream, "HEAD"});
  if (!cherry || cherry.text.empty()) return false;
  // "-" marks a patch upstream already has, "+" one it lacks; a single "+" settles the answer.
  for (const auto& line : base::Split(cherry.text, "\n")) {
    if (!base::TrimSpace(line).starts_with("-")) return false;
  }
  return true;
}

bool treeDirty(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, kUpdCmd, {"status", "--porcelain", "--untracked-files=normal"});
  return t && !t.text.empty();
}

// Returns the stash commit's hash, because stash@{0} would name another entry as soon as someone
// else stashes.
Result<std::string> stashForUpdate(const Context& ctx, std::string_view dir) {
  std::string message;
  {
    // Only the folder's unique name is wanted, to tell this stash from others; the folder is gone
    // again before the push.
    GitTemp temp;
    if (auto r = makeGitTemp(ctx, dir, "quorvel-update-", temp); !r) return Fail(r.error());
    message = "Quorvel: Update Project " + base::Base(temp.path);
  }
  gitrun::Text pushed = gitrun::gitCombined(ctx, dir, kUpdLong, {"stash", "push", "--include-untracked", "-m", message});
  if (!pushed) return Fail(*pushed.error);
  gitrun::Text log = gitrun::gitOut(ctx, dir, kUpdCmd, {"reflog", "show", "--format=%H%x00%gs", "refs/stash"});
  if (!log) return Fail(*log.error);
  // git records the subject as the branch and a colon before the message.
  for (const auto& line : base::Split(log.text, "\n")) {
    const size_t nul = line.find('\0');
    if (nul == std::string::npos) continue;
    // A subject reads like "On main: " followed by the message, so the end is compared, whatever
    // the branch.
    if (std::string_view(line).substr(nul + 1).ends_with(": " + message)) return line.substr(0, nul);
  }
  // Reached, for instance, when git found nothing to stash and still exited with success; the
  // caller stops before its reset.
  return Fail(Error("the recovery shelf could not be identified; the branch was not moved"));
}

MoveOutcome moveToUpstream(const Context& ctx, std::string_view dir, std::string_view upstream_in) {
  const std::string upstream(upstream_in);
  if (!treeDirty(ctx, dir)) {
    gitrun::Text t = gitrun::gitCombined(ctx, dir, kUpdLong, {"reset", "--keep", upstream});
    return MoveOutcome{.output = t.text, .error = t.error};
  }
  auto shelf = stashForUpdate(ctx, dir);
  if (!shelf) return MoveOutcome{.output = shelf.error().Message(), .error = shelf.error()};
  gitrun::Text reset = gitrun::gitCombined(ctx, dir, kUpdLong, {"reset", "--keep", upstream});
  // Runs even after a failed reset, since the changes are by now only in the stash. --index
  // restores what was staged, and apply, unlike pop, keeps the entry.
  gitrun::Text apply = gitrun::gitCombined(ctx, dir, kUpdLong, {"stash", "apply", "--index", *shelf});
  if (!reset) {
    Error e = *reset.error;
    if (!apply) e = Errorf("{}; {}", e.Message(), apply.error->Message());
    return MoveOutcome{.output = reset.text, .error = e};
  }
  // An error here means the branch has moved but the changes did not go back cleanly; the stash
  // entry still holds them.
  return MoveOutcome{.output = apply.text, .error = apply.error};
}

Result<std::string> snapshotCommit(const Context& ctx, std::string_view dir, std::string_view head) {
  GitTemp temp;
  if (auto r = makeGitTemp(ctx, dir, "quorvel-park-", temp); !r) return Fail(r.error());
  // A private index lets "add -A" stage everything while the person's own staging stays untouched.
  std::vector<std::string> env = {"GIT_INDEX_FILE=" + base::Join(temp.path, "index")};
  // commit-tree needs an identity, so only the parts missing from the configuration are filled in.
  if (gitrun::gitOut(ctx, dir, kUpdCmd, {"config", "user.name"}).text.empty()) {
    env.insert(env.end(), {"GIT_AUTHOR_NAME=Quorvel", "GIT_COMMITTER_NAME=Quorvel"});
  }
  if (gitrun::gitOut(ctx, dir, kUpdCmd, {"config", "user.email"}).text.empty()) {
    env.push_back("GIT_AUTHOR_EMAIL=" + std::string(kParkEmail));
    env.push_back("GIT_COMMITTER_EMAIL=" + std::string(kParkEmail));
  }
  auto run = [&](const std::vector<std::string>& args) -> Result<std::string> {
    gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kUpdLong, env, args);
    if (!e.ok()) return Fail(std::move(*e.error));
    return base::TrimSpace(e.out);
  };
  // Seeding from head keeps tracked files that match an ignore rule; from an empty index "add -A"
  // would skip them.
  if (auto r = run({"read-tree", std::string(head)}); !r) return Fail(r.error());
  if (auto r = run({"add", "-A"}); !r) return Fail(r.error());
  auto tree = run({"write-tree"});
  if (!tree) return Fail(tree.error());
  // No ref points at this commit until the caller makes one.
  return run({"commit-tree", *tree, "-p", std::string(head), "-m", "Parked uncommitted changes before Update Project"});
}

// Tries wip/main-YYYY-MM-DD, then the same with -2 up to -98, by local date; -99 is returned
// unchecked, and git refuses to create a branch that exists.
std::string parkName(const Context& ctx, std::string_view dir, std::string_view branch, std::time_t now) {
  std::tm local{};
  (void)::localtime_r(&now, &local);
  char date[16];
  (void)std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const std::string base = "wip/" + std::string(branch) + "-" + date;
  for (int i = 1; i <= 98; ++i) {
    const std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    if (!quietOk(ctx, dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name})) return name;
  }
  return base + "-99";
}

ParkOutcome parkLocal(const Context& ctx, std::string_view dir, std::string_view branch) {
  ParkOutcome out;
  gitrun::Text h = gitrun::gitOut(ctx, dir, kUpdCmd, {"rev-parse", "HEAD"});
  if (!h) {
    out.output = updText(h);
    out.error = h.error;
    return out;
  }
  std::string head = h.text;
  // The snapshot has the old head as parent, so the parked branch carries unpushed commits as well
  // as uncommitted changes.
  if (treeDirty(ctx, dir)) {
    auto snap = snapshotCommit(ctx, dir, head);
    if (!snap) {
      out.output = snap.error().Message();
      out.error = snap.error();
      return out;
    }
    head = *snap;
  }
  out.name = parkName(ctx, dir, branch, std::time(nullptr));
  gitrun::Text made = gitrun::gitCombined(ctx, dir, kUpdCmd, {"branch", out.name, head});
  if (!made) {
    out.output = updText(made);
    out.error = made.error;
    return out;
  }
  // Without a remote the local branch alone is a success. After a failed push it remains, and name
  // is set beside the error.
  if (const std::string remote = gitrepo::defaultRemote(ctx, dir); !remote.empty()) {
    const std::string spec = "refs/heads/" + out.name + ":refs/heads/" + out.name;
    gitrun::Text pushed = gitrun::gitCombined(ctx, dir, kUpdLong, {"push", remote, spec});
    if (!pushed) {
      out.output = updText(pushed);
      out.error = pushed.error;
      return out;
    }
    out.output = pushed.text;
  }
  return out;
}

}  // namespace qvl::gitops
