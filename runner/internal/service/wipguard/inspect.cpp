// Inspection of one working copy: how much of its work exists only here,
// how long it has waited, and whether a snapshot already holds it. Only
// commands that change nothing run here ("--no-optional-locks" keeps git
// status from refreshing the index).
#include <set>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

namespace {

// At most this many changed paths are hashed and compared.
constexpr size_t kComparedPaths = 2000;
// Tree listings go in batches of this many paths.
constexpr size_t kTreeBatch = 200;


// Trims each line and drops empty ones, so it suits names and ids but not paths that may begin or
// end with a space. Callers compare the number of results with what they asked for.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& l : base::Split(std::string(s), "\n")) {
    std::string t = base::TrimSpace(l);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Picks where the copy's work would go: the remote set for its branch, else "origin", else the
// first one listed. Empty means there is none.
std::string remoteOf(const Context& ctx, const std::string& folder, const std::string& branch) {
  if (!branch.empty()) {
    GitRun r = git(ctx, folder, {}, {"config", "--get", "branch." + branch + ".remote"});
    // Git writes "." here when a branch follows another local branch. That is no other place, so
    // the search goes on with the list of remotes.
    std::string name = base::TrimSpace(r.out);
    // A name that reads as an option is never handed to git push.
    if (r.ok() && !name.empty() && name != "." && !name.starts_with("-")) return name;
  }
  GitRun r = git(ctx, folder, {}, {"remote"});
  if (!r.ok()) return "";
  std::vector<std::string> names = lines(r.out);
  // The option rule above holds for listed names too, since the result ends up as an argument of
  // git.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("-"); });
  for (const auto& n : names) {
    if (n == "origin") return n;
  }
  return names.empty() ? "" : names.front();
}

// Tells whether a rebase, merge, cherry-pick or revert is under way, by the files git keeps
// meanwhile. When git cannot answer, the result is true, so an unknown state counts as an
// operation.
bool inOperationOf(const Context& ctx, const std::string& folder) {
  // Absolute paths are needed because the existence checks run in this process, whose own folder
  // is not the copy.
  std::vector<std::string> args = {"rev-parse", "--path-format=absolute"};
  for (const char* p : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
    // Git resolves each name itself, since a linked worktree keeps these files in its own git
    // folder and not under ".git" of the copy.
    args.push_back("--git-path");
    args.push_back(p);
  }
  GitRun r = git(ctx, folder, {}, args);
  if (!r.ok()) return true;
  std::vector<std::string> paths = lines(r.out);
  // Must equal the number of names in the loop above. If it does not, every call reports an
  // operation.
  if (paths.size() != 5) return true;
  for (const auto& p : paths) {
    if (base::Exists(p)) return true;
  }
  return false;
}

// The upstream's short and full names; both empty when there is none.
std::pair<std::string, std::string> upstreamOf(const Context& ctx, const std::string& folder,
                                               const std::string& branch, const std::string& remote) {
  if (branch.empty()) return {};
  GitRun r = git(ctx, folder, {}, {"rev-parse", "--symbolic-full-name", branch + "@{upstream}"});
  std::string full = base::TrimSpace(r.out);
  // 13 is the length of "refs/remotes/", so "refs/remotes/origin/main" gives "origin/main". An
  // upstream that is a local branch fails the prefix test and falls through.
  if (r.ok() && full.starts_with("refs/remotes/")) return {full.substr(13), full};
  // A branch pushed without setting an upstream still has a remote-tracking ref of the same name,
  // and that one serves instead.
  if (!remote.empty()) {
    const std::string ref = "refs/remotes/" + remote + "/" + branch;
    if (git(ctx, folder, {}, {"rev-parse", "--verify", "--quiet", ref}).ok()) return {remote + "/" + branch, ref};
  }
  return {};
}

// Commit times in Unix seconds, one for each commit reachable from HEAD and not ruled out by
// `extra`; callers use the number of them as the commit count. A failed git gives an empty list,
// the same as no commits.
std::vector<int64_t> commitTimes(const Context& ctx, const std::string& folder, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"log", "--format=%ct", "HEAD"};
  args.insert(args.end(), extra.begin(), extra.end());
  // A file called "HEAD" in the copy would make git refuse the revision as
  // ambiguous, and no times would read as no unpushed commit.
  args.emplace_back("--");
  GitRun r = git(ctx, folder, {}, args);
  std::vector<int64_t> out;
  if (!r.ok()) return out;
  for (const auto& f : base::Fields(r.out)) {
    if (auto n = base::ParseInt(f, 10, 64)) out.push_back(*n);
  }
  return out;
}

// The snapshot commit the copy's work is compared with; fills the copy's
// wip fields when it was found on a remote-tracking ref.
std::string wipCommit(const Context& ctx, Copy& c, std::string_view prev) {
  // A snapshot named by the caller is the only candidate. If its commit is gone, the answer is
  // empty, with no fallback to remote refs, and the copy's wip fields stay untouched.
  if (!prev.empty()) {
    if (git(ctx, c.Path, {}, {"cat-file", "-e", std::string(prev) + "^{commit}"}).ok()) return std::string(prev);
    return "";
  }
  if (c.Remote.empty()) return "";
  // The current name is tried before the legacy one, and the first ref that exists wins. These are
  // local tracking refs, so the network is not used.
  for (const std::string& name : {WipBranch(c.Branch, c.Head), legacyWipBranch(c.Branch, c.Head)}) {
    GitRun r = git(ctx, c.Path, {}, {"log", "-1", "--format=%H %ct", "refs/remotes/" + c.Remote + "/" + name, "--"});
    if (!r.ok()) continue;
    std::vector<std::string> f = base::Fields(r.out);
    if (f.size() != 2) return "";
    auto ct = base::ParseInt(f[1], 10, 64);
    if (!ct) return "";
    c.WipRef = name;
    c.WipSHA = f[0];
    c.WipAt = base::Time::FromUnix(*ct).Local();
    return f[0];
  }
  return "";
}

}  // namespace

// The build caches a snapshot leaves out: Swift's ".build" folders, and
// untracked "target" folders that are links or carry a CACHEDIR.TAG. One
// listing finds both; the ".build" pattern is given only when some path
// lies under such a folder, since a pattern that matches nothing still
// costs git a match for every file of the tree.
gitrun::OwnPathspecs cacheExcludes(const Context& ctx, const std::string& folder) {
  static constexpr gitrun::FixedPathspec kBuild = ":(exclude,glob)**/.build/**";
  // "-t" puts a tag before each path, "?" for untracked, and "--directory" folds a wholly
  // untracked folder into one record such as "? web/target/".
  GitRun r = gitSpecs(ctx, folder, {}, {"ls-files", "-t", "-z", "--cached", "--others", "--exclude-standard", "--directory"},
                      gitrun::OwnPathspecs{.fixed = {":(glob)**/target", ":(glob)**/target/**", ":(glob)**/.build",
                                                     ":(glob)**/.build/**"}});
  // Without a listing the pattern is given anyway: at worst it costs time, while leaving it out
  // could let build caches in.
  if (!r.ok()) return gitrun::OwnPathspecs{.fixed = {kBuild}};
  gitrun::OwnPathspecs out;
  std::set<std::string> roots;
  bool build = false;
  for (const std::string& tagged : splitZ(r.out)) {
    // A record is a tag, a space and at least one character of path.
    if (tagged.size() < 3 || tagged[1] != ' ') continue;
    const bool untracked = tagged[0] == '?';
    std::string rec = tagged.substr(2);
    // Folders end in a slash and links do not; removing it gives both the same form.
    if (rec.ends_with("/")) rec.pop_back();
    std::string root;
    bool found = false;
    for (const auto& part : base::Split(rec, "/")) {
      if (part == ".build") build = true;
      // No break here: a ".build" folder may lie deeper than the first "target", and it must still
      // be noticed.
      if (found) continue;
      // Grows up to the first "target" and stops: "a/target/b/target/x" gives "a/target".
      root = root.empty() ? part : root + "/" + part;
      if (part == "target") found = true;
    }
    // A tracked file does not make its "target" folder a cache. The set lets each root be checked
    // on disk once, however many records lie under it.
    if (!untracked || !found || !roots.insert(root).second) continue;
    const std::string on_disk = base::Join(folder, root);
    // Lstat does not follow links, so a "target" that points elsewhere is seen as a link and left
    // out without looking for the tag.
    auto st = base::Lstat(on_disk);
    if (!st) continue;
    if (st->is_symlink || (st->is_dir && base::Exists(base::Join(on_disk, "CACHEDIR.TAG")))) out.exclude.push_back(root);
  }
  if (build) out.fixed.push_back(kBuild);
  return out;
}

namespace {

// The blob ids of `paths` in `rev`.
std::map<std::string, std::string> treeBlobs(const Context& ctx, const std::string& folder, const std::string& rev,
                                             const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  if (rev.empty() || paths.empty()) return out;
  // Batches keep each command line short: 450 paths make three calls, of 200, 200 and 50.
  for (size_t i = 0; i < paths.size(); i += kTreeBatch) {
    std::vector<std::string> args = {"ls-tree", "-r", "-z", "--full-tree", rev, "--"};
    for (size_t j = i; j < std::min(paths.size(), i + kTreeBatch); ++j) args.push_back(paths[j]);
    GitRun r = git(ctx, folder, {}, args);
    if (!r.ok()) continue;
    for (const auto& rec : splitZ(r.out)) {
      // A record reads "mode type id", a tab, then the path. Cutting at the first tab keeps any
      // spaces in the path.
      const size_t tab = rec.find('\t');
      if (tab == std::string::npos) continue;
      std::vector<std::string> f = base::Fields(rec.substr(0, tab));
      // Submodules are listed as "commit" and are not file content, so they get no id.
      if (f.size() == 3 && f[1] == "blob") out[rec.substr(tab + 1)] = f[2];
    }
  }
  return out;
}

// The blob ids of the regular files among `paths` as they are on disk.
std::map<std::string, std::string> workBlobs(const Context& ctx, const std::string& folder,
                                             const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  std::vector<std::string> files;
  std::string input;
  for (const auto& p : paths) {
    // --stdin-paths reads lines: a name with a line break cannot be given.
    if (p.find('\n') != std::string::npos) continue;
    auto st = base::Lstat(base::Join(folder, p));
    // Links, folders and deleted files get no id, so sameBlob never finds such an existing path
    // equal to a tree.
    if (!st || !st->is_regular) continue;
    files.push_back(p);
    input += p;
    input += '\n';
  }
  if (files.empty()) return out;
  // Without "-w" the command only computes ids and stores nothing in the repository.
  GitRun r = gitStdin(ctx, folder, {}, std::move(input), {"hash-object", "--stdin-paths"});
  if (!r.ok()) return out;
  std::vector<std::string> ids = lines(r.out);
  // Ids are matched to files by position alone. One missing line would shift the rest onto wrong
  // names, so the whole answer is dropped and these files count as changed.
  if (ids.size() != files.size()) return out;
  for (size_t i = 0; i < files.size(); ++i) out[files[i]] = ids[i];
  return out;
}

// A deleted path is the same when the tree lacks it as well. An empty map would therefore match
// every deletion, so callers first check that there is a revision to compare with.
bool sameBlob(const std::map<std::string, std::string>& tree, bool exists,
              const std::map<std::string, std::string>& work, const std::string& path) {
  if (!exists) return !tree.contains(path);
  auto t = tree.find(path);
  auto w = work.find(path);
  return t != tree.end() && w != work.end() && t->second == w->second;
}

// Cuts off seconds: 119 seconds are 1 minute.
int64_t wholeMinutes(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

// The limits belong to the higher level: exactly one hour is yellow, 2h59m still yellow, three
// hours red.
std::string LevelFor(base::Duration age) {
  if (age >= std::chrono::hours(3)) return "red";
  if (age >= std::chrono::hours(1)) return "yellow";
  return "ok";
}

// Puts levels in order for comparison; an unknown or empty level ranks with "ok".
int rank(std::string_view level) {
  if (level == "red") return 2;
  if (level == "yellow") return 1;
  return 0;
}

// Fails only when git cannot start, the folder is no working copy, or git status fails. Other
// questions that git cannot answer leave their fields at the default. A `prev_wip` takes the place
// of the snapshot found on the remote-tracking refs.
Result<Copy> InspectWith(const Context& ctx, const std::string& folder, base::Time now, std::string_view prev_wip) {
  Copy c;
  c.Path = folder;
  GitRun inside = git(ctx, folder, {}, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.started) return Fail(Wrap(*inside.error, "git cannot run"));
  // The printed text matters as well as the exit code: inside a bare repository git succeeds but
  // prints "false".
  if (!inside.ok() || base::TrimSpace(inside.out) != "true") return Failf("{} is not a git working copy", folder);

  // Names the branch even before its first commit and fails on a detached HEAD, so an empty branch
  // means detached.
  GitRun sym = git(ctx, folder, {}, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  c.Branch = sym.ok() ? base::TrimSpace(sym.out) : "";
  c.Detached = c.Branch.empty();
  // Empty in a repository without commits; the commit counts below are then skipped.
  GitRun head = git(ctx, folder, {}, {"rev-parse", "--verify", "--quiet", "HEAD"});
  c.Head = head.ok() ? base::TrimSpace(head.out) : "";
  c.Remote = remoteOf(ctx, folder, c.Branch);
  // Asked only for a detached HEAD, the state in which a rebase leaves the copy while it runs.
  if (c.Detached) c.inOperation = inOperationOf(ctx, folder);

  auto [upstream, upstream_ref] = upstreamOf(ctx, folder, c.Branch, c.Remote);
  c.Upstream = upstream;
  if (!upstream_ref.empty() && !c.Head.empty()) {
    // Counted against the tracking ref as last fetched, so newer commits on the remote are not
    // seen.
    GitRun r = git(ctx, folder, {}, {"rev-list", "--count", "HEAD.." + upstream_ref});
    if (r.ok()) c.Behind = base::ParseInt(base::TrimSpace(r.out), 10, 64).value_or(0);
  }
  // Must follow the lines above: the lookup builds the ref from the copy's branch, head and
  // remote.
  const std::string wip = wipCommit(ctx, c, prev_wip);

  std::optional<base::Time> since;      // the oldest unpushed change
  std::optional<base::Time> uncovered;  // the oldest change no snapshot holds
  auto older = [](std::optional<base::Time>& slot, base::Time t) {
    if (!slot || t.Before(*slot)) slot = t;
  };
  if (!c.Head.empty()) {
    // Commits on no remote-tracking branch. Snapshot branches are excluded, or saving a commit
    // there would make it look pushed. "--exclude" acts on the "--remotes" after it, so their
    // order matters.
    for (int64_t t : commitTimes(ctx, folder, {"--not", "--exclude=*/wip/*", "--remotes"})) {
      ++c.Ahead;
      older(since, base::Time::FromUnix(t));
    }
    // The same question, with the snapshot's history ruled out too. With three unpushed commits
    // and a snapshot built on the second, Ahead is 3 and one commit is uncovered.
    std::vector<int64_t> open_commits =
        wip.empty() ? commitTimes(ctx, folder, {"--not", "--exclude=*/wip/*", "--remotes"})
                    : commitTimes(ctx, folder, {"--not", wip, "--exclude=*/wip/*", "--remotes"});
    for (int64_t t : open_commits) {
      ++c.Uncovered;
      older(uncovered, base::Time::FromUnix(t));
    }
  }

  c.cacheSpecs = cacheExcludes(ctx, folder);
  // Lists every untracked file by itself, since a folder folded into one entry could not be hashed
  // and compared.
  GitRun st = gitSpecs(ctx, folder, {}, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."},
                       c.cacheSpecs);
  // An error and not an empty list, which would report a copy full of work as clean.
  if (!st.ok()) return Fail(Errorf("git status: {}", st.error->Message()));
  std::vector<std::string> paths = porcelainPaths(st.out);
  // Keeps the full list, also beyond the number of paths compared below.
  c.changed = paths;
  std::vector<std::string> compared(paths.begin(), paths.begin() + std::min(paths.size(), kComparedPaths));
  const auto work = workBlobs(ctx, folder, compared);
  const auto up_tree = treeBlobs(ctx, folder, upstream_ref, compared);
  const auto wip_tree = treeBlobs(ctx, folder, wip, compared);
  for (const auto& p : compared) {
    auto fi = base::Lstat(base::Join(folder, p));
    const bool exists = fi.has_value();
    // Content equal to the upstream's already exists elsewhere, so it is not counted as work even
    // though git calls it changed.
    if (!upstream_ref.empty() && sameBlob(up_tree, exists, work, p)) {
      ++c.SameAsUpstream;
      continue;
    }
    ++c.Dirty;
    const bool covered = !wip.empty() && sameBlob(wip_tree, exists, work, p);
    if (!covered) ++c.Uncovered;
    // A deleted file has no modification time; it counts as work but cannot make the age older.
    if (exists) {
      older(since, fi->mtime);
      if (!covered) older(uncovered, fi->mtime);
    }
  }
  // Paths beyond the limit are counted as uncovered without a look: of 2500 changed paths, 500 are
  // added here. Such a copy is therefore never reported as covered.
  if (paths.size() > kComparedPaths) {
    const auto rest = static_cast<int64_t>(paths.size() - kComparedPaths);
    c.Dirty += rest;
    c.Uncovered += rest;
  }

  if (c.AtRisk()) {
    // With no known time, as when files were only deleted, or with a time in the future, the
    // present is used, so the age is zero and not negative.
    base::Time s = (!since || since->After(now)) ? now : *since;
    c.UnpushedSince = s.Local();
    c.SinceMinutes = wholeMinutes(now.Sub(s));
    c.Covered = !wip.empty() && c.Uncovered == 0;
    // Two ages are kept: work begun five hours ago, with one edit from 70 minutes ago that no
    // snapshot holds, gives SinceMinutes 300 but AgeMinutes 70 and yellow.
    if (!c.Covered) {
      base::Time u = (!uncovered || uncovered->After(now)) ? now : *uncovered;
      c.AgeMinutes = wholeMinutes(now.Sub(u));
      c.Level = LevelFor(now.Sub(u));
    }
  } else {
    c.Uncovered = 0;
  }

  // Checked first, and even for covered work: without a remote there is nowhere to send it.
  if (c.AtRisk() && c.Remote.empty()) {
    c.Protected = false;
    c.Reason = "у копии нет удалённого репозитория: работу некуда положить";
  } else if (c.AtRisk() && c.skipsSnapshot() && !c.Covered) {
    c.Protected = false;
    c.Reason =
        "detached HEAD that is already on the remote: a check copy, its uncommitted files are not snapshotted; "
        "commit them on a branch to keep them";
  }
  return c;
}

}  // namespace qvl::wipguard
