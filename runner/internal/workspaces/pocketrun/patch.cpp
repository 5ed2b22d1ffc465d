#include "runner/internal/workspaces/pocketrun/patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::pocketrun {

namespace {

// Each git command of a copy gets this long.
constexpr base::Duration kGitLimit = std::chrono::seconds(60);

Error patchError(std::string reason) { return Error(std::move(reason), ErrPatch); }

std::string shortID(std::string_view id) { return std::string(id.substr(0, 9)); }

// One git command in `dir`: its standard output and error together, and its
// error when it failed.
struct GitRun {
  std::string text{};
  std::optional<Error> error{};
};
GitRun gitRaw(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kGitLimit, {}, args);
  return GitRun{.text = e.out + e.err, .error = e.error};
}

// The clean-up steps run with a limit of their own: the job may be over.
void gitQuiet(const std::string& dir, const std::vector<std::string>& args) {
  (void)gitrun::gitExecEnv(Context::Background(), dir, kGitLimit, {}, args);
}

// Makes the scratch folder when it is missing (mode 0700) and makes sure,
// on the folder as opened, that it is private to this user: a folder
// reached without a link at its last step, owned by this user and writable
// by nobody else. A copy of the person's repository and the phone's patch
// go there, so a folder someone else made first (or could write into) is
// refused rather than used; a folder of ours that others could only read
// is closed to them.
Result<> privateScratch(const std::string& scratch) {
  if (auto parent = base::MkdirAll(base::Dir(scratch), 0700); !parent) return Fail(parent.error());
  if (::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", scratch, errno));
  base::Fd fd(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return Failf("{} is not a folder of its own (a link or a file stands there)", scratch);
    }
    return Fail(ErrnoError("open", scratch, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", scratch, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", scratch);
  if (st.st_uid != ::geteuid()) {
    return Failf("{} belongs to another user: the computer keeps phone jobs private", scratch);
  }
  if ((st.st_mode & 0022) != 0) {
    return Failf("{} is open to other users: the computer keeps phone jobs private", scratch);
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Fail(ErrnoError("chmod", scratch, errno));
  return Ok();
}

// A new empty folder "run-<random>" in `scratch`.
Result<std::string> tempFolder(const std::string& scratch) {
  for (int i = 0; i < 16; ++i) {
    const std::string dir = base::Join(scratch, "run-" + base::RandomHex(8));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Fail(ErrnoError("mkdir", dir, errno));
  }
  return Failf("mkdir {}: no free name", scratch);
}

void fetchBase(const Context& ctx, const std::string& local, const std::string& base) {
  const GitRun shallow = gitRaw(ctx, local, {"rev-parse", "--is-shallow-repository"});
  if (!shallow.error && base::TrimSpace(shallow.text) == "true") {
    (void)gitRaw(ctx, local, {"fetch", "-q", "--no-tags", "--depth=1", "origin", base});
  } else {
    (void)gitRaw(ctx, local, {"fetch", "-q", "--no-tags", "origin", base});
  }
}

bool hasCommit(const Context& ctx, const std::string& local, const std::string& base) {
  return !gitRaw(ctx, local, {"cat-file", "-e", base + "^{commit}"}).error;
}

// Why `path` is not a plain path inside the copy `dir`, or "": it must be
// relative, without "." or ".." segments or control bytes, and no folder on
// its way may be a symbolic link (git would write through it).
std::string pathProblem(const std::string& dir, const std::string& path) {
  if (!base::CheckRelPath(path)) {
    return fmt::format("the patch names {}, which is not a plain path inside the project", base::Quote(path));
  }
  const std::vector<std::string> parts = base::Split(path, "/");
  std::string at = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = base::Join(at, parts[i]);
    auto st = base::Lstat(at);
    if (!st) break;  // not there yet: git makes it a plain folder
    if (st->is_symlink) {
      return fmt::format("the patch writes {} through a symbolic link: the computer runs only plain files from a phone",
                         path);
    }
  }
  return "";
}

}  // namespace

bool ValidBase(std::string_view base) {
  const std::string id = base::TrimSpace(base);
  return id.size() >= 7 && id.size() <= 64 && base::IsLowerHex(id);
}

std::vector<std::string> NumstatPaths(std::string_view out) {
  std::vector<std::string> paths;
  for (const std::string& piece : base::Split(out, std::string_view("\0", 1))) {
    std::string path = piece;
    if (const size_t a = piece.find('\t'); a != std::string::npos) {
      if (const size_t b = piece.find('\t', a + 1); b != std::string::npos) path = piece.substr(b + 1);
    }
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

std::string ForbiddenPath(std::string_view path) {
  for (const std::string& seg : base::Split(path, "/")) {
    if (base::EqualFold(seg, "node_modules") || base::EqualFold(seg, ".wrangler")) {
      return fmt::format(
          "the patch writes {}: installed packages and wrangler's own files come from the computer, not from the phone",
          path);
    }
  }
  return "";
}

std::string FirstLine(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return "git said nothing";
  return t.substr(0, t.find('\n'));
}

Result<Copy> ApplyPocketPatch(const Context& ctx, const std::string& local, const std::string& base,
                              const std::string& patch, const std::string& scratch) {
  const std::string id = base::TrimSpace(base);
  if (!ValidBase(id)) {
    return Fail(patchError(fmt::format("base {} is not a commit id: the computer runs a patch over a pushed commit",
                                       base::Quote(id))));
  }
  if (auto made = privateScratch(scratch); !made) return Fail(made.error());
  auto tmp = tempFolder(scratch);
  if (!tmp) return Fail(tmp.error());
  const std::string dir = *tmp;

  Copy copy;
  copy.Dir = dir;
  if (id == kEmptyTree) {
    if (GitRun init = gitRaw(ctx, dir, {"init", "-q"}); init.error) {
      (void)base::RemoveAll(dir);
      return Fail(*init.error);
    }
    copy.Cleanup = [dir] { (void)base::RemoveAll(dir); };
  } else {
    if (local.empty()) {
      (void)base::RemoveAll(dir);
      return Fail(patchError("this project is not on the computer: open it in Quorvel there first"));
    }
    if (!hasCommit(ctx, local, id)) {
      fetchBase(ctx, local, id);
      if (!hasCommit(ctx, local, id)) {
        (void)base::RemoveAll(dir);
        return Fail(patchError(fmt::format(
            "commit {} is not in the computer's copy, even after a fetch: push it, or run on this device", shortID(id))));
      }
    }
    (void)base::RemoveAll(dir);
    if (GitRun add = gitRaw(ctx, local, {"worktree", "add", "-q", "--detach", dir, id}); add.error) {
      (void)base::RemoveAll(dir);
      return Fail(Wrapf(*add.error, "copy at {}", shortID(id)));
    }
    copy.Cleanup = [local, dir] {
      gitQuiet(local, {"worktree", "remove", "--force", dir});
      (void)base::RemoveAll(dir);
      gitQuiet(local, {"worktree", "prune"});
    };
  }
  if (base::TrimSpace(patch).empty()) return copy;

  const std::string patchFile = dir + ".patch";
  if (auto wrote = base::WriteFileAtomic(patchFile, patch, 0600); !wrote) {
    copy.Close();
    return Fail(wrote.error());
  }
  base::OnExit removePatch{[&patchFile] { (void)base::Remove(patchFile); }};
  auto refuse = [&](std::string reason) -> Result<Copy> {
    copy.Close();
    return Fail(patchError(std::move(reason)));
  };

  if (GitRun check = gitRaw(ctx, dir, {"apply", "--check", "--whitespace=nowarn", patchFile}); check.error) {
    return refuse(fmt::format("the patch does not fit commit {}, nothing was applied: {}", shortID(id),
                              FirstLine(check.text)));
  }
  const gitrun::Exec numstat = gitrun::gitExecEnv(ctx, dir, kGitLimit, {}, {"apply", "--numstat", "-z", patchFile});
  if (numstat.error) return refuse("the computer could not read which files the patch touches");
  const std::vector<std::string> paths = NumstatPaths(numstat.out);
  for (const std::string& p : paths) {
    if (std::string why = pathProblem(dir, p); !why.empty()) return refuse(std::move(why));
    if (std::string why = ForbiddenPath(p); !why.empty()) return refuse(std::move(why));
  }
  if (GitRun apply = gitRaw(ctx, dir, {"apply", "--whitespace=nowarn", patchFile}); apply.error) {
    return refuse("the patch failed to apply: " + FirstLine(apply.text));
  }
  for (const std::string& p : paths) {
    auto st = base::Lstat(base::Join(dir, p));
    if (st && st->is_symlink) {
      return refuse(
          fmt::format("the patch makes {} a symbolic link: the computer runs only plain files from a phone", p));
    }
  }
  return copy;
}

}  // namespace qvl::pocketrun
