/*
 * Switches a working copy to another branch, tag or commit and deals with local changes on the
 * way. smartCheckout is the way in: it refuses what can be refused early, gets the git arguments
 * from a plan, announces the write and then goes one of three ways, plain, by stash or by discard.
 * They share runSwitch, which turns git's refusal into a blocked answer where it can. The stash
 * way tracks its entry by hash, and the discard way copies files under the git directory before it
 * forces the switch. A failure carries the stash entry or folder where changes ended up, so that
 * they can be found again.
 */
#include "runner/internal/git/gitops/checkout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/plans.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

namespace {

using base::Json;
using namespace std::chrono_literals;
using Failure = CheckoutFailure;
using Outcome = std::expected<CheckoutResult, CheckoutFailure>;

constexpr base::Duration kCoCmd = 30s;
// Past this the copies are not made: the person is told to stash instead.
constexpr int64_t kDiscardCopyMax = int64_t{256} << 20;
// How many set-aside names one second may take before giving up.
constexpr int kSetAsideTries = 100;

// An empty string means "none" in the result and goes out as null.
Json nullable(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

Failure failureOf(Failure::Kind kind, std::string message) {
  Failure f;
  f.kind = kind;
  f.message = std::move(message);
  return f;
}
Failure inputFailure(std::string message) { return failureOf(Failure::Kind::kInput, std::move(message)); }
Failure blockedFailure(gitBlocked b) {
  // The message is copied out before the next line moves `b` away; the other way round it would be
  // empty.
  Failure f = failureOf(Failure::Kind::kBlocked, b.Message);
  f.blocked = std::move(b);
  return f;
}
// Errors caused by the request keep their own kind, so a caller can tell them from git failing.
Failure gitFailure(const Error& e) {
  return failureOf(isInputErr(e) ? Failure::Kind::kInput : Failure::Kind::kGit, e.Message());
}

// The failure `f` with what was kept so far: a set-aside folder once files
// went there.
Failure keeping(Failure f, const std::string& shown, int kept) {
  if (kept > 0) f.discardedTo = shown;
  return f;
}

// The switch as planned; git's refusal classified.
std::optional<Failure> runSwitch(const Context& ctx, std::string_view dir, std::string_view ref,
                                 const std::vector<std::string>& args) {
  gitrun::Text t = gitrun::gitCombined(ctx, dir, kCoCmd, args);
  if (t) return std::nullopt;
  // Git can fail without printing a word; the error's own message then stands in, so the failure
  // is not blank.
  const std::string text = t.text.empty() ? t.error->Message() : t.text;
  if (auto b = classifyCheckoutOutput(ctx, dir, ref, text)) return blockedFailure(std::move(*b));
  return failureOf(Failure::Kind::kFailed, text);
}

// Stashes the changes, switches, and then either leaves the entry (stash) or pops it on the new
// branch (carry). If the switch fails, the entry is popped where it came from, so the person is
// back at the start. Once the switch itself has worked the answer is a success, even if the
// changes could not be brought along; the result then says where they are.
std::optional<Failure> checkoutWithStash(const Context& ctx, std::string_view dir, std::string_view ref,
                                         const std::vector<std::string>& args, bool carry, CheckoutResult& result) {
  // Untracked files are asked for by flag, since a user's git settings can hide them from the
  // status.
  gitrun::Text st = gitrun::gitOut(ctx, dir, kCoCmd, {"status", "--porcelain", "--untracked-files=all"});
  if (!st) return gitFailure(*st.error);
  if (base::TrimSpace(st.text).empty()) return runSwitch(ctx, dir, ref, args);
  // A stash push with nothing to save still exits with success, so the tip before and after tells
  // whether an entry was made.
  const std::string before = stashTip(ctx, dir);
  gitrun::Text pushed = gitrun::gitCombined(ctx, dir, kCoCmd,
                                            {"stash", "push", "--include-untracked", "-m", checkoutStashMessage(ref)});
  if (!pushed) return gitFailure(*pushed.error);
  const std::string after = stashTip(ctx, dir);
  // No new entry means there is nothing of ours to pop. Going on would take the person's own older
  // stash for it and apply that.
  if (after.empty() || after == before || base::Contains(pushed.text, "No local changes to save")) {
    return runSwitch(ctx, dir, ref, args);
  }
  if (auto failed = runSwitch(ctx, dir, ref, args)) {
    const std::string entry = stashEntryOf(ctx, dir, after);
    if (entry.empty()) return failed;
    // With --index what was staged comes back staged, as the person had it. A pop that works also
    // drops the entry, so the switch's failure is all there is to report.
    if (gitrun::gitCombined(ctx, dir, kCoCmd, {"stash", "pop", "--index", entry})) return failed;
    // The changes could not be put back: the answer names where they are.
    const std::string still = stashEntryOf(ctx, dir, after);
    if (!still.empty()) failed->stashed = still;
    return failed;
  }
  const std::string entry = stashEntryOf(ctx, dir, after);
  if (!carry) {
    result.Stashed = entry;
    return std::nullopt;
  }
  // No --index this time: the changes land on another commit, and the staged state is not rebuilt
  // as it is on the way back above.
  gitrun::Text popped = gitrun::gitCombined(ctx, dir, kCoCmd, {"stash", "pop", entry});
  if (popped) {
    result.Carried = true;
    return std::nullopt;
  }
  auto conflicts = gitrepo::conflictsOf(ctx, dir);
  result.Conflicts = conflicts ? std::move(*conflicts) : std::vector<std::string>{};
  // Git keeps the entry when a pop hits conflicts, so the answer names both the conflicted files
  // and the stash that still holds the changes.
  result.Stashed = stashEntryOf(ctx, dir, after);
  // The pop failed without a conflict, so no file would show what happened; the message has to say
  // it.
  if (result.Conflicts.empty()) {
    result.Message = "Switched to " + std::string(ref) +
                     ", but your changes could not be brought along; they stay in the stash. " +
                     firstLineOfText(popped.text.empty() ? popped.error->Message() : popped.text);
  }
  return std::nullopt;
}

// A file of the working copy that the forced switch may overwrite.
struct CopyItem {
  std::string rel;
  int64_t size = 0;
};

// Tries the plain switch first, so changes that do not stand in the way stay in place. Only a
// refusal over changed or untracked files leads on to the copies and the forced switch; other
// refusals go back as they are.
std::optional<Failure> checkoutDiscarding(const Context& ctx, std::string_view dir, std::string_view ref,
                                          const std::vector<std::string>& args, CheckoutResult& result) {
  auto first = runSwitch(ctx, dir, ref, args);
  if (!first) return std::nullopt;
  if (!first->blocked ||
      (first->blocked->Reason != "dirty_conflict" && first->blocked->Reason != "untracked_overwrite")) {
    return first;
  }
  auto dirs = gitrepo::gitDirsOf(ctx, dir);
  if (!dirs) return failureOf(Failure::Kind::kGit, "not a git repository");
  auto status = gitrepo::statusOf(ctx, dir);
  if (!status) return gitFailure(status.error());
  // Everything the forced switch could overwrite is kept: changed files and
  // untracked ones alike. Only paths in conflict are left out (a checkout
  // never starts with any, the preflight refuses them).
  std::vector<CopyItem> copies;
  int64_t total = 0;
  for (const auto& c : status->Changes) {
    if (c.Status == "C") continue;
    // Sizes are taken for all the files before the first one is touched, so a total over the
    // limit, or a path that cannot be kept, ends the attempt with the working copy as it was.
    auto size = keptCopySize(dir, c.Path);
    if (!size) return gitFailure(Wrapf(size.error(), "keep a copy of {}", base::Quote(c.Path)));
    // Nothing to copy here, as with a file the person deleted.
    if (!*size) continue;
    copies.push_back(CopyItem{.rel = c.Path, .size = **size});
    total += **size;
  }
  // Exactly 268435456 bytes still pass. The message rounds down, so one byte more is reported as
  // 256 MB.
  if (total > kDiscardCopyMax) {
    return failureOf(Failure::Kind::kFailed,
                     fmt::format("Your changes are too large to keep a copy ({} MB). Use stash instead of discard.",
                                 total / 1048576));
  }
  // The folder lies in the git directory, so the copies do not turn up as untracked files of the
  // working copy.
  auto folder = newSetAsideFolder(dirs->git);
  if (!folder) return gitFailure(folder.error());
  const std::string shown = gitrepo::displayLockPath(dir, *folder);
  int kept = 0;
  // Takes `kept` by reference, so a failure reports the count at that moment and names the folder
  // only once something is in it.
  auto failedWith = [&](const Error& e) { return keeping(gitFailure(e), shown, kept); };
  if (first->blocked->Reason == "untracked_overwrite") {
    // These files are moved and not copied, which clears their paths for the forced switch.
    for (const auto& rel : first->blocked->Files) {
      // The names were read out of git's printed text, so they are checked before a path is built
      // from them.
      if (auto c = checkedPath(dir, rel); !c) return failedWith(c.error());
      if (auto m = setAsideFile(dir, rel, *folder, true); !m) {
        if (Is(m.error(), ErrNotExist)) continue;
        return failedWith(m.error());
      }
      ++kept;
    }
  }
  for (const auto& item : copies) {
    if (auto c = setAsideFile(dir, item.rel, *folder, false); !c) {
      // A file moved above is not there any more.
      if (Is(c.error(), ErrNotExist)) continue;
      return failedWith(c.error());
    }
    ++kept;
  }
  // The flag goes right behind the subcommand: {"switch", "dev"} becomes {"switch",
  // "--discard-changes", "dev"}.
  std::vector<std::string> forced = {args.front(), "--discard-changes"};
  forced.insert(forced.end(), args.begin() + 1, args.end());
  if (auto failed = runSwitch(ctx, dir, ref, forced)) return keeping(std::move(*failed), shown, kept);
  // An empty folder says nothing; only one that holds copies is named.
  if (kept > 0) {
    result.DiscardedTo = shown;
  } else {
    (void)base::Remove(*folder);
  }
  return std::nullopt;
}

// Copies through a fixed buffer until read gives 0, so the size of the file does not matter for
// memory. A read broken off by a signal is tried again.
Result<> copyContent(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (n == 0) return Ok();
    if (const int err = base::WriteAllOrErrno(to, std::string_view(buf, static_cast<size_t>(n))); err != 0) {
      return Fail(ErrnoError("write", err));
    }
  }
}

}  // namespace

// The keys stay in place when there is nothing to tell, as null, false or an empty list; only
// "message" is left out.
Json ToJSON(const CheckoutResult& r) {
  Json j = Json::object();
  j["current"] = r.Current;
  j["stashed"] = nullable(r.Stashed);
  j["carried"] = r.Carried;
  Json conflicts = Json::array();
  for (const auto& c : r.Conflicts) conflicts.push_back(Json(c));
  j["conflicts"] = std::move(conflicts);
  j["discardedTo"] = nullable(r.DiscardedTo);
  // The message can quote git's own line: shown through the mask.
  if (!r.Message.empty()) j["message"] = gitrun::shownText(r.Message);
  return j;
}

std::string checkoutStashMessage(std::string_view ref) { return "Quorvel: before switching to " + std::string(ref); }

// Empty when there is no stash or git fails. Callers compare two of these values to see whether a
// push made an entry.
std::string stashTip(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, kCoCmd, {"rev-parse", "--verify", "--quiet", "refs/stash"});
  return t ? t.text : "";
}

// Finds the present name of a stash by its hash, because names shift: after one more push,
// stash@{0} is stash@{1}. The list runs from the newest entry down, so the line's position is the
// number.
std::string stashEntryOf(const Context& ctx, std::string_view dir, std::string_view hash) {
  // An empty hash would match a blank line of the list and name an entry that has nothing to do
  // with it.
  if (hash.empty()) return "";
  gitrun::Text t = gitrun::gitOut(ctx, dir, kCoCmd, {"stash", "list", "--format=%H"});
  if (!t) return "";
  int i = 0;
  for (const auto& line : base::Split(t.text, "\n")) {
    if (base::TrimSpace(line) == hash) return "stash@{" + std::to_string(i) + "}";
    ++i;
  }
  return "";
}

// Counts the commits reachable from HEAD and from no branch, tag or remote branch. Two commits
// made on a detached HEAD that started at a tag give 2; once a branch points at them the count is
// 0.
int64_t orphanCommits(const Context& ctx, std::string_view dir) {
  // The "--" ends the revisions: a file called "HEAD" would make git refuse
  // the count, and no count is no warning.
  gitrun::Text t = gitrun::gitOut(ctx, dir, kCoCmd,
                                  {"rev-list", "--count", "HEAD", "--not", "--branches", "--tags", "--remotes", "--"});
  if (!t) return 0;
  auto n = base::Atoi(t.text);
  return n ? *n : 0;
}

std::string localBranchWorktree(const Context& ctx, std::string_view dir, std::string_view branch) {
  auto list = gitrepo::worktreeList(ctx, dir);
  if (!list) return "";
  const std::string here = gitrepo::realPath(dir);
  for (const auto& w : *list) {
    // A prunable worktree is only a leftover record and holds no branch back.
    if (w.Branch != branch || w.Prunable) continue;
    // Real paths are compared, so this working copy is recognised even when it was reached through
    // a link.
    if (gitrepo::realPath(w.Path) == here) continue;
    return w.Path;
  }
  return "";
}

// Makes a fresh folder named after the current second. If 1700000000 is taken, 1700000000-2 comes
// next, and so on up to -100.
Result<std::string> newSetAsideFolder(std::string_view git_dir) {
  auto parent = base::MkdirAllBeneath(git_dir, "quorvel/discarded", 0755);
  if (!parent) return Fail(parent.error());
  const std::string secs = std::to_string(static_cast<int64_t>(::time(nullptr)));
  for (int i = 1; i <= kSetAsideTries; ++i) {
    const std::string name = i == 1 ? secs : secs + "-" + std::to_string(i);
    // mkdir is exclusive: a folder another discard made this second is
    // never shared.
    if (::mkdirat(parent->get(), name.c_str(), 0755) == 0) {
      return base::Join(std::string(git_dir), "quorvel", "discarded", name);
    }
    // Only a taken name is worth another try; other errors would come back the same.
    if (errno != EEXIST) return Fail(ErrnoError("mkdir", name, errno));
  }
  return Fail(Errorf("no free set-aside folder for {} in {}", secs, git_dir));
}

// Moves or copies one file or link into the set-aside folder under the same relative path. Both
// parent folders are opened beneath their roots and the last name is then used relative to those
// descriptors, so a link among the parents cannot lead the work elsewhere.
Result<> setAsideFile(std::string_view dir, std::string_view rel, std::string_view folder, bool move) {
  // "src/a.go" splits into "src" and "a.go"; for a file at the top, "." becomes the empty path,
  // which stands for the root itself.
  const std::string parent_rel = base::Dir(rel) == "." ? "" : base::Dir(rel);
  const std::string name = base::Base(rel);
  auto src_dir = base::OpenBeneath(dir, parent_rel, O_PATH | O_DIRECTORY);
  if (!src_dir) return Fail(src_dir.error());
  struct stat st{};
  if (::fstatat(src_dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("stat", std::string(rel), errno));
  }
  // A link is kept as a link; folders, pipes and devices are refused.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Fail(Error(std::string(rel) + " is not a file", base::ErrNotRegular));
  }
  auto dst_dir = base::MkdirAllBeneath(folder, parent_rel, 0755);
  if (!dst_dir) return Fail(dst_dir.error());
  if (move) {
    if (::renameat2(src_dir->get(), name.c_str(), dst_dir->get(), name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
    // Kept aside because later calls may change errno.
    const int err = errno;
    // The kernel or the file system does not know the no-replace flag, so an ordinary rename takes
    // over.
    if (err == EINVAL || err == ENOSYS) return base::RenameAt(src_dir->get(), name, dst_dir->get(), name);
    if (err != EXDEV) return Fail(ErrnoError("rename", std::string(rel), err));
    // Another file system: a copy, then the source goes.
    if (auto c = setAsideFile(dir, rel, folder, false); !c) return c;
    // Reached only after the copy has succeeded, so a failed copy leaves the original in place.
    if (::unlinkat(src_dir->get(), name.c_str(), 0) != 0) return Fail(ErrnoError("remove", std::string(rel), errno));
    return Ok();
  }
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, hence the 4096 to fall back on.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(src_dir->get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("readlink", std::string(rel), errno));
    // readlinkat gives the length and writes no terminator, so the string is cut to it.
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dst_dir->get(), name.c_str()) != 0) {
      return Fail(ErrnoError("symlink", std::string(rel), errno));
    }
    return Ok();
  }
  // The name may stand for something else since it was looked at: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps a pipe from hanging the open. The fstat below then judges what was really
  // opened.
  base::Fd in(::openat(src_dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Fail(ErrnoError("open", std::string(rel), errno));
  struct stat opened{};
  if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return Fail(Error(std::string(rel) + " is not a file", base::ErrNotRegular));
  }
  // O_EXCL fails if the copy already exists, and the copy stays readable by the owner alone until
  // its content is complete.
  base::Fd out(::openat(dst_dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(ErrnoError("create", std::string(rel), errno));
  if (auto c = copyContent(in.get(), out.get()); !c) return c;
  // The copy keeps the source's permission bits (an executable stays one),
  // whatever the file-creation mask.
  if (::fchmod(out.get(), opened.st_mode & 0777) != 0) return Fail(ErrnoError("chmod", std::string(rel), errno));
  // Some file systems report a failed write only on close, so the copy does not count until this
  // succeeds.
  if (out.Close() != 0) return Fail(ErrnoError("close", std::string(rel), errno));
  return Ok();
}

// The checks run from the request to the repository, and those before beginGitWrite switch
// nothing, though the preflight may remove a leftover lock. An empty strategy and "none" both
// switch plainly; they differ in that the empty one skips the warning about commits on a detached
// HEAD.
Outcome smartCheckout(const Context& ctx, std::string_view dir, std::string_view ref_in, bool create,
                      std::string_view strategy, bool confirm, bool proceed) {
  const std::string ref(ref_in);
  if (strategy != "" && strategy != "none" && strategy != "stash" && strategy != "carry" && strategy != "discard") {
    return std::unexpected(inputFailure("strategy must be none, stash, carry or discard"));
  }
  if (strategy == "discard" && !confirm) {
    return std::unexpected(inputFailure("discard needs confirm:true: it throws away local changes"));
  }
  auto [note, blocked] = preflightBlocked(ctx, dir, ref, "switching to " + ref);
  if (blocked) return std::unexpected(blockedFailure(std::move(*blocked)));
  auto plan = checkoutPlan(ctx, dir, ref, create);
  if (!plan) return std::unexpected(gitFailure(plan.error()));
  if (plan->refusal) {
    // Only an unknown name has choices to offer; other refusals of the plan go out as plain text.
    if (plan->refusal->Code != "unknown_ref") {
      return std::unexpected(failureOf(Failure::Kind::kFailed, plan->refusal->Msg));
    }
    gitBlocked b;
    b.Reason = "unknown_ref";
    b.Message = "No branch, tag or commit named \"" + ref + "\". Fetch first if it lives on the remote.";
    b.Ref = ref;
    b.Options = {"fetch", "cancel"};
    return std::unexpected(blockedFailure(std::move(b)));
  }
  const std::vector<std::string>& args = plan->args;
  // Two arguments such as {"switch", "dev"} name a local branch, and git lets one worktree hold it
  // at a time. Asking here gives the refusal before any change has been stashed or set aside.
  if (args.size() == 2 && args[0] == "switch") {
    if (std::string other = localBranchWorktree(ctx, dir, args[1]); !other.empty()) {
      gitBlocked b;
      b.Reason = "checked_out_elsewhere";
      b.Message = ref + " is already checked out in another worktree at " + other;
      b.Ref = ref;
      b.WorktreePath = other;
      b.Options = {"open_worktree", "cancel"};
      return std::unexpected(blockedFailure(std::move(b)));
    }
  }
  // With strategy "stash" on a detached HEAD holding 2 orphan commits the person is asked first.
  // The question is skipped with proceed, with create, and with confirm together with "none".
  if (!strategy.empty() && !proceed && !(confirm && strategy == "none") && !create) {
    auto head = gitrepo::headBranch(ctx, dir);
    // An empty branch name means a detached HEAD; if the lookup fails, the check is passed over.
    if (head && head->empty()) {
      if (const int64_t n = orphanCommits(ctx, dir); n > 0) {
        gitBlocked b;
        b.Reason = "detached_orphans";
        b.Message = gitrepo::plural(n, "commit") + " on the detached HEAD " + (n == 1 ? "is" : "are") +
                    " not on any branch and would be hard to find after switching to " + ref;
        b.Ref = ref;
        b.Commits = n;
        b.Options = {"create_branch", "proceed", "cancel"};
        return std::unexpected(blockedFailure(std::move(b)));
      }
    }
  }
  auto release = gitrepo::beginGitWrite(dir, "checkout", "Switching to " + ref);
  // Calls the release function on each way out, the failing ones included. It holds a reference,
  // so `release` has to be declared before it.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } release_on_exit{release};
  CheckoutResult result;
  std::optional<Failure> failed;
  if (strategy == "carry" || strategy == "stash") {
    failed = checkoutWithStash(ctx, dir, ref, args, strategy == "carry", result);
  } else if (strategy == "discard") {
    failed = checkoutDiscarding(ctx, dir, ref, args, result);
  } else {
    failed = runSwitch(ctx, dir, ref, args);
  }
  if (failed) return std::unexpected(std::move(*failed));
  // HEAD is read again because what was asked for need not be what is now checked out by name: for
  // a detached HEAD git answers just "HEAD", so the text goes through namedHead.
  gitrun::Text head = gitrun::gitOut(ctx, dir, kCoCmd, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return std::unexpected(gitFailure(*head.error));
  result.Current = gitrepo::namedHead(ctx, dir, head.text);
  // The preflight's note on a removed lock comes first; the trim drops the blank left when there
  // is no other message.
  if (!note.empty()) result.Message = base::TrimSpace(note + " " + result.Message);
  return result;
}

// Has three answers: an error when the file cannot be kept, nothing when there is no file to keep,
// and otherwise its size. The caller stops on the first, skips the second and adds up the third.
Result<std::optional<int64_t>> keptCopySize(std::string_view dir, std::string_view rel) {
  // Looked at as the copy is made (setAsideFile): the folder it is in,
  // opened beneath the working copy, and the name in it never followed, so
  // a link is kept as a link wherever it points. A name the opener refuses
  // fails here as it would fail there, before anything is touched.
  const std::string parent = base::Dir(rel) == "." ? "" : base::Dir(rel);
  auto fd = base::OpenBeneath(dir, parent, O_PATH | O_DIRECTORY);
  if (!fd) {
    // A parent folder that is gone, or that now leads out of the working copy, holds no file of it
    // to keep.
    if (Is(fd.error(), ErrNotExist) || Is(fd.error(), base::ErrOutsideRoot)) return std::nullopt;
    return Fail(fd.error());
  }
  struct stat st{};
  if (::fstatat(fd->get(), base::Base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Fail(ErrnoError("stat", rel, errno));
  }
  // A folder at this path, such as a submodule's, is passed over here, where setAsideFile would
  // refuse it.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
  // For a link this is the length of its target text, not the size of the file it points to.
  return static_cast<int64_t>(st.st_size);
}

}  // namespace qvl::gitops
