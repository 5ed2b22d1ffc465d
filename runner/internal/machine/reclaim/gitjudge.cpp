// Git's judgment of a build folder: disposable only when git ignores it and
// nothing inside it is tracked or changed. Every call runs in the folder
// that holds the build folder and writes nothing to the repository.
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

// Runs git through runGit and reads its output and exit codes to decide whether a build folder may
// go. gitJudge answers with success or a refusal that names the path. repoPulse dates the last
// activity of the repository, and finishedWorktree, with the help of defaultBranch, recognizes a
// linked worktree whose work is already merged. The limit here holds for a single git call, and
// gitJudge makes up to four, one after another.
constexpr base::Duration kGitTimeout = std::chrono::seconds(20);

Error GitRefusal(const std::string& path, std::string_view what, const Error& cause) {
  return Wrapf(cause, "refused {}: {}", base::Quote(path), what);
}

// A failed run's error already reads "git ls-files: <git's message>: exit
// status 128": it follows the quoted path as it is, not named twice.
Error GitRunRefusal(const std::string& path, const Error& cause) { return refusalOf(path, cause); }

}  // namespace

GitRun runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  // Without --no-optional-locks, `git status` may refresh and rewrite the index. That would write
  // to the repository and also move the index time that repoPulse reads as activity.
  std::vector<std::string> full = {"--no-optional-locks", "-C", dir};
  full.insert(full.end(), args.begin(), args.end());
  gitrun::Exec e = gitrun::gitExecEnv(ctx, "", kGitTimeout, {}, full);
  GitRun out{.out = std::move(e.out), .error = std::move(e.error), .exit_code = e.exit_code};
  if (out.error) {
    const Error& err = *out.error;
    // True when git was not found, or when the error is none of a bad exit status, a timeout, a
    // cancellation or too much output. Exit status 128 therefore counts as started.
    out.not_started = Is(err, sys::toolpath::ErrNoGit) || Is(err, sys::toolpath::ErrNoCommandLineTools) ||
                      (!Is(err, gitrun::ErrExitStatus) && !Is(err, ErrDeadlineExceeded) && !Is(err, ErrCanceled) &&
                       !Is(err, ErrTooLarge));
  }
  return out;
}

Result<> gitJudge(const Context& ctx, const std::string& path) {
  const std::string parent = base::Dir(path);
  const std::string name = base::Base(path);

  GitRun inside = runGit(ctx, parent, {"rev-parse", "--is-inside-work-tree"});
  // The output is checked as well as the error, because inside a .git directory git prints `false`
  // and still exits with 0.
  if (inside.error || base::TrimSpace(inside.out) != "true") {
    if (inside.error && inside.not_started) return Fail(GitRefusal(path, "git cannot run", *inside.error));
    return Fail(refusal(path, "not inside a git repository"));
  }

  // Ignore rules do not untrack files, so an ignored folder can still hold committed ones; this
  // needs its own question. The `--` keeps a name that begins with a dash from being read as an
  // option.
  GitRun tracked = runGit(ctx, parent, {"ls-files", "-z", "--", name});
  if (tracked.error) return Fail(GitRunRefusal(path, *tracked.error));
  if (!tracked.out.empty()) {
    // With -z the names end in NUL and are not quoted, so `target/a`, NUL, `target/b`, NUL yields
    // `target/a`.
    const std::string first = tracked.out.substr(0, tracked.out.find('\0'));
    return Fail(refusal(path, fmt::format("a tracked file lives inside ({})", first)));
  }

  GitRun ignored = runGit(ctx, parent, {"check-ignore", "-q", "--", name});
  if (ignored.error) {
    // check-ignore exits with 1 for a path that is not ignored; other failures are real errors and
    // keep git's own message.
    if (ignored.exit_code == 1) return Fail(refusal(path, "not ignored by git"));
    return Fail(GitRunRefusal(path, *ignored.error));
  }

  GitRun status = runGit(ctx, parent, {"status", "--porcelain", "-z", "--", name});
  if (status.error) return Fail(GitRunRefusal(path, *status.error));
  if (!status.out.empty()) return Fail(refusal(path, "git status is not empty inside it"));
  return Ok();
}

// Takes the newest modification time among three files git writes as it works. Missing ones are
// skipped, and it fails only when none can be read. In a linked worktree the directory asked for
// is that worktree's own, so activity elsewhere does not count.
Result<base::Time> repoPulse(const Context& ctx, const std::string& path) {
  GitRun dir = runGit(ctx, base::Dir(path), {"rev-parse", "--absolute-git-dir"});
  if (dir.error) return Fail(*dir.error);
  const std::string git_dir = base::TrimSpace(dir.out);
  std::optional<base::Time> latest;
  for (const char* rel : {"index", "HEAD", "logs/HEAD"}) {
    auto info = base::Lstat(base::Join(git_dir, rel));
    if (!info) continue;
    if (!latest || info->mtime.After(*latest)) latest = info->mtime;
  }
  if (!latest) return Fail(Errorf("no sign of life in {}", git_dir));
  return *latest;
}

// Returns a full ref name: the target of origin/HEAD if set, such as refs/remotes/origin/main,
// then local main, then local master. An empty string means none was found.
std::string defaultBranch(const Context& ctx, const std::string& dir) {
  GitRun head = runGit(ctx, dir, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  if (!head.error) {
    std::string ref = base::TrimSpace(head.out);
    if (!ref.empty()) return ref;
  }
  for (const char* ref : {"refs/heads/main", "refs/heads/master"}) {
    if (!runGit(ctx, dir, {"rev-parse", "--verify", "--quiet", ref}).error) return ref;
  }
  return "";
}

// Returns the top folder of the worktree, or nothing as soon as one check fails or cannot be
// answered, so doubt means not finished.
std::optional<std::string> finishedWorktree(const Context& ctx, const std::string& path) {
  const std::string parent = base::Dir(path);
  GitRun dirs = runGit(ctx, parent, {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  if (dirs.error) return std::nullopt;
  const std::vector<std::string> lines = base::Split(base::TrimSpace(dirs.out), "\n");
  // One line is expected for each of the three questions; a path containing a line break would
  // give more and is turned down.
  if (lines.size() != 3) return std::nullopt;
  const std::string& git_dir = lines[0];
  std::string common = lines[1];
  const std::string& top = lines[2];
  // Git may print the common directory relative to the folder it ran in, such as ../.git, so it is
  // joined to that folder before the comparison.
  if (!base::IsAbs(common)) common = base::Join(parent, common);
  // The main working copy is never a finished worktree.
  if (base::Clean(common) == base::Clean(git_dir)) return std::nullopt;
  const std::string branch = defaultBranch(ctx, parent);
  if (branch.empty()) return std::nullopt;
  // Exit status 0 means HEAD is already contained in the default branch; a plain no and a failed
  // run both end here.
  if (runGit(ctx, parent, {"merge-base", "--is-ancestor", "HEAD", branch}).error) return std::nullopt;
  // No path is given, so a change or an untracked file anywhere in the worktree keeps it from
  // counting as finished.
  GitRun status = runGit(ctx, parent, {"status", "--porcelain", "-z"});
  if (status.error || !status.out.empty()) return std::nullopt;
  if (auto real = base::EvalSymlinks(top)) return *real;
  return top;
}

}  // namespace qvl::reclaim
