// The served worktree list, removal and prune of the workspace manager.
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/status_types.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/local.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/warm.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;
using base::Json;

// PruneWorktrees keeps a worktree that was not asked for by path until it has been idle for a full
// day.
constexpr int64_t kIdleSeconds = 24 * 60 * 60;

int64_t countPorcelain(std::string_view text) {
  int64_t n = 0;
  for (const auto& line : base::Split(text, "\n")) {
    if (!base::TrimSpace(line).empty()) ++n;
  }
  return n;
}

// A missing file gives 0, which loses against any real time in the maximum that worktreeActivity
// takes.
int64_t mtimeSec(const std::string& path) {
  auto info = base::Stat(path);
  return info ? info->mtime.Unix() : 0;
}

// Looks at git's own files, so staging, commits and checkouts count as activity, while an edit
// that git has not been told about does not. 0 means unknown.
int64_t worktreeActivity(const Context& ctx, const std::string& folder) {
  auto dirs = gitrepo::gitDirsOf(ctx, folder);
  if (!dirs) return 0;
  return std::max({mtimeSec(base::Join(dirs->git, "index")), mtimeSec(base::Join(dirs->git, "HEAD")),
                   mtimeSec(base::Join(dirs->git, "logs", "HEAD"))});
}

// The reflog lists the newest entry first, so its last hash is the oldest position recorded for
// the branch, normally where it was created. A tip that still equals it means no work was done.
// Without a reflog the answer is false, which keeps the worktree out of a prune.
bool branchHasOwnCommits(const Context& ctx, const std::string& dir, const std::string& branch) {
  gitrun::Text log = gitrun::gitOut(ctx, dir, 30s, {"reflog", "show", "--format=%H", "refs/heads/" + branch, "--"});
  if (!log || log.text.empty()) return false;
  const std::vector<std::string> hashes = base::Fields(log.text);
  if (hashes.empty()) return false;
  gitrun::Text tip = gitrun::gitOut(ctx, dir, 30s, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
  return tip && !tip.text.empty() && tip.text != hashes.back();
}

// Being an ancestor of `main` is not enough: a branch just created from it is one too, and would
// look merged before its first commit. A detached worktree has an empty branch and is never
// merged.
bool mergedInto(const Context& ctx, const std::string& dir, const std::string& branch, const std::string& main) {
  if (branch.empty() || main.empty() || branch == main) return false;
  if (!validRef(branch) || !validRef(main)) return false;
  if (!gitrun::gitOut(ctx, dir, 30s, {"merge-base", "--is-ancestor", branch, main})) return false;
  return branchHasOwnCommits(ctx, dir, branch);
}

// Porcelain status leaves ignored files out and git worktree remove does not refuse because of
// them, so this is the check that keeps things like local settings from being deleted. If git
// fails the answer is true, and the prune leaves the folder alone.
bool hasIgnoredFiles(const Context& ctx, const std::string& dir) {
  gitrun::Text t = gitrun::gitOut(
      ctx, dir, 30s, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "--no-empty-directory"});
  return !t || !t.text.empty();
}

// Removes the links under the root that point at `path`.
void unregisterWorktree(const std::string& root, const std::string& path) {
  auto entries = base::ReadDir(root);
  if (!entries) return;
  // realPath also works for a folder that is gone, by resolving its nearest existing parent, so
  // this can run after the removal.
  const std::string real = realPath(path);
  for (const auto& e : *entries) {
    if (!e.is_symlink) continue;
    const std::string link = base::Join(root, e.name);
    // The link's own target: once the worktree is gone the link no longer
    // resolves, and it must still be found and removed.
    auto [target, ok] = linkTarget(link);
    if (!ok) continue;
    // A relative target counts from the folder that holds the link, not from the current directory
    // of the process.
    if (!target.starts_with('/')) target = base::Join(root, target);
    if (realPath(target) == real) (void)base::Remove(link);
  }
}

}  // namespace

constexpr auto kOwnerFields =
    base::JsonFields(base::Key("kind", &WorktreeOwner::Kind), base::Key("id", &WorktreeOwner::ID),
                     base::Key("label", &WorktreeOwner::Label));
Json ToJSON(const WorktreeOwner& o) { return base::EncodeFields(o, kOwnerFields); }

// All but the port, which is served only when it is one.
constexpr auto kEntryFields = base::JsonFields(
    base::Key("path", &WorktreeEntry::Path), base::Key("branch", &WorktreeEntry::Branch),
    base::Key("head", &WorktreeEntry::Head), base::Key("main", &WorktreeEntry::Main),
    base::Key("detached", &WorktreeEntry::Detached), base::Key("locked", &WorktreeEntry::Locked),
    base::Key("prunable", &WorktreeEntry::Prunable), base::Key("agentRun", &WorktreeEntry::AgentRun),
    base::Key("dirty", &WorktreeEntry::Dirty), base::Key("changes", &WorktreeEntry::Changes),
    base::Key("wsId", &WorktreeEntry::WsID), base::OmitEmpty("warm", &WorktreeEntry::Warm),
    base::Key("merged", &WorktreeEntry::Merged), base::Key("owner", &WorktreeEntry::Owner),
    base::Key("lastActivityAt", &WorktreeEntry::LastActivityAt), base::Key("lock", &WorktreeEntry::Lock));

Json ToJSON(const WorktreeEntry& e) {
  Json o = base::EncodeFields(e, kEntryFields);
  if (e.Port > 0) o["port"] = e.Port;
  return o;
}

constexpr auto kSkipFields =
    base::JsonFields(base::Key("path", &PruneSkip::Path), base::Key("reason", &PruneSkip::Reason));
Json ToJSON(const PruneSkip& s) { return base::EncodeFields(s, kSkipFields); }

constexpr auto kPruneFields =
    base::JsonFields(base::Key("pruned", &WorktreePrune::Pruned), base::Key("mergedClean", &WorktreePrune::MergedClean),
                     base::Key("skipped", &WorktreePrune::Skipped));
Json ToJSON(const WorktreePrune& p) { return base::EncodeFields(p, kPruneFields); }

// `real` and `agent_area` must both be resolved already, since they are compared by name. The
// order matters: a worktree in the agent area or under worlds keeps that owner even when it also
// has a workspace id.
WorktreeOwner worktreeOwnerOf(bool main, std::string_view real, std::string_view agent_area, std::string_view ws_id,
                              std::string_view branch) {
  if (main) return {"main", "", "This folder"};
  // The area folder itself does not count as a run, only what lies below it.
  if (underPath(agent_area, real) && base::Clean(real) != base::Clean(agent_area)) {
    auto rel = base::Rel(agent_area, real);
    if (rel) {
      const std::vector<std::string> parts = base::Split(*rel, "/");
      // A relative path "x/room/a/b" has four parts and gives the id "a/b" and the label "Room a /
      // b". With fewer parts it is an agent run named by its last segment, and the label shows the
      // first 8 characters of that name.
      if (parts.size() > 3 && parts[1] == "room") {
        return {"room", parts[2] + "/" + parts[3], "Room " + parts[2] + " / " + parts[3]};
      }
      const std::string name = base::Base(real);
      return {"agent_run", name, "Agent run " + name.substr(0, std::min<size_t>(8, name.size()))};
    }
  }
  const std::string parent = base::Dir(real);
  // Matches <any>/.quorvel/worlds/<name>; the id is the folder name, while the label prefers the
  // branch.
  if (base::Base(parent) == "worlds" && base::Base(base::Dir(parent)) == ".quorvel") {
    const std::string name = base::Base(real);
    return {"world", name, "World " + (branch.empty() ? name : std::string(branch))};
  }
  if (!ws_id.empty()) return {"desk", std::string(ws_id), "Desk " + std::string(branch.empty() ? ws_id : branch)};
  return {"manual", "", base::Base(real)};
}

// Only a failing worktree list fails the call. For a single worktree, a git query without an
// answer leaves the fields it would have set at their defaults.
Result<std::vector<WorktreeEntry>> Manager::Worktrees(const Context& ctx, const std::string& repo) const {
  auto infos = worktreeList(ctx, repo);
  if (!infos) return Fail(infos.error());
  // Maps the resolved folder to its name under the root. Stat follows links, so real folders and
  // linked local workspaces are both found by the path that git reports.
  std::map<std::string, std::string> by_path;
  if (auto entries = base::ReadDir(Root)) {
    for (const auto& e : *entries) {
      const std::string p = base::Join(Root, e.name);
      if (auto st = base::Stat(p); st && st->is_dir) by_path[realPath(p)] = e.name;
    }
  }
  const std::string area = realPath(base::Join(Root, kWorktreesDir));
  // Git lists the main worktree first, which is also why index 0 sets Main below. If it is
  // detached this is empty, and no worktree counts as merged.
  const std::string main_branch = infos->empty() ? "" : (*infos)[0].Branch;
  std::vector<WorktreeEntry> out;
  for (size_t j = 0; j < infos->size(); ++j) {
    const WorktreeInfo& w = (*infos)[j];
    WorktreeEntry e;
    e.Path = w.Path;
    e.Branch = w.Branch;
    e.Head = w.Head;
    e.Detached = w.Detached;
    e.Locked = w.Locked;
    e.Prunable = w.Prunable;
    e.Main = j == 0;
    const std::string real = realPath(w.Path);
    e.AgentRun = underPath(area, real);
    if (auto it = by_path.find(real); it != by_path.end()) e.WsID = it->second;
    e.Owner = worktreeOwnerOf(e.Main, real, area, e.WsID, e.Branch);
    // The folder of a prunable worktree is usually gone, so git is not run in it; its activity
    // stays 0 and its lock null.
    if (!e.Prunable) {
      e.LastActivityAt = worktreeActivity(ctx, w.Path);
      if (auto lock = gitrepo::lockInfo(ctx, w.Path, true)) e.Lock = gitrepo::ToJSON(*lock);
    }
    if (!e.Main) {
      e.Port = lanePortOf(w.Path);
      e.Warm = ToJSON(WarmStateOf(w.Path));
      e.Merged = mergedInto(ctx, w.Path, e.Branch, main_branch);
    }
    // Comes after the activity and lock were read, because git status can refresh the index and so
    // change the very time that was measured. Listing all untracked files makes Changes count
    // files where git would otherwise show one folder.
    if (!e.Prunable) {
      if (gitrun::Text st = gitrun::gitOut(ctx, w.Path, 30s, {"status", "--porcelain", "--untracked-files=all"}); st) {
        e.Changes = countPorcelain(st.text);
        e.Dirty = e.Changes > 0;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The warm-ups of the process.
safego::Group& warmTasks() {
  // Never deleted, so a warm-up still running while the process exits does not meet a destroyed
  // group.
  static auto* g = new safego::Group();
  return *g;
}

std::string worktreeSlug(std::string_view branch) {
  std::string out = idSlug(branch);
  return out.empty() ? "worktree" : out;
}

// Places the worktree beside the repository, since AddWorktree refuses one inside it. For /src/app
// and the slug "fix" it tries /src/app--fix, then /src/app--fix-2 and so on. Lstat makes a
// dangling link count as taken.
std::string defaultWorktreePath(const std::string& repo, std::string_view branch) {
  const std::string clean = base::Clean(repo);
  const std::string first = base::Join(base::Dir(clean), base::Base(clean) + "--" + worktreeSlug(branch));
  if (!base::Lstat(first)) return first;
  for (int i = 2; i <= 100; ++i) {
    std::string candidate = fmt::format("{}-{}", first, i);
    // The hundredth candidate is returned even if taken; AddWorktree then refuses it when it holds
    // something.
    if (!base::Lstat(candidate) || i == 100) return candidate;
  }
  return first;
}

}  // namespace

// All input is checked before git changes anything, so an ErrBadInput from these checks leaves no
// trace on disk. `ref_in` matters only for a new branch; an existing one is checked out where it
// stands.
Result<WorktreeAdded> Manager::AddWorktree(const Context& ctx, const std::string& repo, std::string_view branch_in,
                                           std::string_view path_in, std::string_view ref_in, bool warm) const {
  const std::string branch = base::TrimSpace(branch_in);
  if (auto r = validRef(branch); !r) return Fail(r.error());
  const std::string ref = base::TrimSpace(ref_in);
  if (!ref.empty()) {
    if (auto r = validRef(ref); !r) return Fail(r.error());
  }
  std::string path = base::TrimSpace(path_in);
  if (!path.empty()) {
    if (!path.starts_with("/")) return Fail(Error("path must be absolute", ErrBadInput));
    // A NUL would cut the path short in every call below.
    for (unsigned char c : path) {
      if (c < 0x20 || c == 0x7f) return Fail(Error("path must not hold control characters", ErrBadInput));
    }
    path = base::Clean(path);
  } else {
    path = defaultWorktreePath(repo, branch);
  }
  if (underPath(repo, path)) {
    return Fail(Error("a worktree cannot live inside the repository itself — pick a folder next to it", ErrBadInput));
  }
  const std::string real_root = realPath(Root);
  // Inside the root only a direct child is allowed, as that is where workspaces live: with the
  // root /w, /w/a passes and /w/a/b is refused.
  if (underPath(real_root, realPath(path)) && realPath(base::Dir(path)) != real_root) {
    return Fail(Error("pick a folder outside " + real_root, ErrBadInput));
  }
  // An existing folder is accepted when empty, as git can add a worktree there.
  if (auto st = base::Stat(path)) {
    if (!st->is_dir) return Fail(Error(path + " is a file", ErrBadInput));
    auto entries = base::ReadDir(path);
    if (!entries) return Fail(entries.error());
    if (!entries->empty()) return Fail(Wrapf(Error(ErrFolderExists), "{}", path));
  }
  const bool exists = gitrun::gitOut(ctx, repo, 30s, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
  std::vector<std::string> args = {"worktree", "add", path};
  if (exists) {
    args.push_back(branch);
  } else {
    args.push_back("-b");
    args.push_back(branch);
    if (!ref.empty()) args.push_back(ref);
  }
  if (auto r = gitrun::gitRun(ctx, repo, 300s, args); !r) return Fail(r.error());
  WorktreeAdded added{.Path = path, .Branch = branch, .WsID = "", .NewBranch = !exists};
  // A folder directly inside the root is a workspace of its own; one
  // elsewhere is linked under the root as a local workspace. A failed link
  // leaves the worktree on disk: it can be listed and removed.
  if (realPath(base::Dir(path)) == real_root) {
    // A folder name that is not a valid id still leaves a usable worktree, but WsID stays empty.
    if (validID(base::Base(path))) added.WsID = base::Base(path);
  } else {
    auto reg = registerLocal(*this, path);
    if (!reg) return Fail(Wrapf(reg.error(), "register worktree {}", path));
    added.WsID = reg->first;
  }
  if (warm) {
    // The warm-up outlives the request: it runs on its own task with a
    // context that is never cancelled, and records its outcome itself.
    Manager self = *this;
    // The task captures copies of the manager and both paths, because the references given to
    // AddWorktree may be gone before the cloning ends.
    warmTasks().Go(Context::Background(), "workspace/warm", [self, repo, path](const Context&) -> Result<> {
      self.WarmWorktree(Context::Background(), repo, path);
      return Ok();
    });
  }
  return added;
}

// Returns the entry as it was listed before the removal. Links and the lane port are dropped only
// once git has removed the tree, so a refused removal leaves the worktree registered.
Result<WorktreeEntry> Manager::RemoveWorktree(const Context& ctx, const std::string& repo, const std::string& path,
                                              bool force) const {
  if (base::TrimSpace(path).empty()) return Fail(Error("path is required", ErrBadInput));
  auto list = Worktrees(ctx, repo);
  if (!list) return Fail(list.error());
  const std::string real = realPath(path);
  const WorktreeEntry* found = nullptr;
  for (const auto& e : *list) {
    // The plain comparison comes first; the resolved one also finds a worktree that was named
    // through a link.
    if (e.Path == path || realPath(e.Path) == real) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return Fail(Error("no worktree of this repository at " + path, ErrNotFound));
  if (found->Main) {
    return Fail(Error("this is the repository's own folder, not a worktree — Quorvel will not delete it", ErrBadInput));
  }
  // `force` skips this check and is passed on to git too, which would otherwise refuse the same
  // tree.
  if (found->Dirty && !force) {
    return Fail(Wrapf(Error(ErrDirtyWorktree), "{}: {} uncommitted change(s)", found->Path, found->Changes));
  }
  if (auto r = worktreeRemove(ctx, repo, found->Path, force); !r) return Fail(r.error());
  unregisterWorktree(Root, found->Path);
  forgetLanePort(found->Path);
  return *found;
}

// Handles two groups: records whose folder git calls prunable, and clean worktrees whose branch is
// merged. `paths` narrows only the second group, and for the worktrees it names it waives the
// owner, activity and ignored-file checks, but never the merged, dirty and lock ones.
Result<WorktreePrune> Manager::PruneWorktrees(const Context& ctx, const std::string& repo, bool dry_run,
                                              const std::vector<std::string>& paths) const {
  auto list = Worktrees(ctx, repo);
  if (!list) return Fail(list.error());
  std::set<std::string> selection;
  for (const auto& p : paths) selection.insert(realPath(p));
  const int64_t now = base::Time::Now().Unix();
  WorktreePrune out;
  std::vector<std::string> candidates;
  for (const auto& e : *list) {
    const bool selected = selection.contains(realPath(e.Path));
    if (e.Main) continue;
    // Decided before the selection is looked at, because git worktree prune works on the whole
    // repository and cannot be limited to some paths.
    if (e.Prunable) {
      out.Pruned.push_back(e.Path);
      continue;
    }
    // Unmerged or dirty worktrees are no candidates at all, so they are passed over without an
    // entry in Skipped.
    if (!e.Merged || e.Dirty) continue;
    if (!selection.empty() && !selected) continue;
    if (e.Locked || !e.Lock.is_null()) {
      out.Skipped.push_back({e.Path, "lock"});
      continue;
    }
    if (!selected) {
      if (e.Owner.Kind != "manual" || !e.WsID.empty()) {
        out.Skipped.push_back({e.Path, "owned"});
        continue;
      }
      // An unknown activity of 0 is not taken as recent. A tree last touched 3600 s ago is
      // skipped, one touched 86400 s ago is not.
      if (e.LastActivityAt > 0 && now - e.LastActivityAt < kIdleSeconds) {
        out.Skipped.push_back({e.Path, "recent_activity"});
        continue;
      }
      if (hasIgnoredFiles(ctx, e.Path)) {
        out.Skipped.push_back({e.Path, "ignored_files"});
        continue;
      }
    }
    candidates.push_back(e.Path);
  }
  // Nothing has been changed up to here, so a dry run reports the same lists as plans.
  if (dry_run) {
    out.MergedClean = std::move(candidates);
    return out;
  }
  if (!out.Pruned.empty()) {
    // A failure here ends the call before any merged worktree is removed.
    if (auto r = gitrun::gitRun(ctx, repo, 30s, {"worktree", "prune"}); !r) return Fail(r.error());
    for (const auto& p : out.Pruned) {
      unregisterWorktree(Root, p);
      forgetLanePort(p);
    }
  }
  for (const auto& c : candidates) {
    // Removed without force, so git still refuses a tree that gained changes since the listing.
    // Such a tree is left out of MergedClean and the loop goes on with the next.
    if (worktreeRemove(ctx, repo, c, false)) {
      forgetLanePort(c);
      out.MergedClean.push_back(c);
    }
  }
  return out;
}

}  // namespace qvl::workspace
