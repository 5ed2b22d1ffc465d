/*
 * Opening a folder checks its path, makes it a repository when that is needed and asked for, and
 * then puts a symbolic link to it under the workspaces root; the link's name is the workspace id.
 * OpenLocal and OpenHome both end in registerLocalAs, which keeps no table: the entries on disk
 * are the registry, so a folder registered before is found again by its link. The home folder
 * skips the git steps and starts from a fixed id.
 */
#include "runner/internal/workspaces/workspace/local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::workspace {

namespace {

Error inputErr(std::string msg) { return Error(std::move(msg), ErrBadInput); }


}  // namespace

std::pair<std::string, bool> linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {"", false};
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return {"", false};
  // readlink writes no terminating NUL, so its count is the only length there is.
  buf.resize(static_cast<size_t>(n));
  return {buf, true};
}

base::Json EnsuredJSON(const Ensured& e) {
  base::Json o = base::Json::object();
  o["id"] = e.ID;
  o["path"] = e.Dir;
  o["branch"] = e.Branch;
  o["fresh"] = e.Fresh;
  return o;
}

// A slug can still be refused by validID: ".." keeps its dots, "!!!" becomes empty and ".warm" is
// a runner folder. All three end as "workspace".
std::string localID(std::string_view name) {
  std::string out = idSlug(name);
  return validID(out) ? out : std::string("workspace");
}

bool sameDir(std::string_view a, std::string_view b) { return base::Clean(a) == base::Clean(b); }

Result<std::pair<std::string, bool>> registerLocalAs(const Manager& m, std::string_view id, std::string_view folder) {
  if (auto r = base::MkdirAll(m.Root, 0755); !r) return Fail(r.error());
  if (!validID(id)) return Fail(inputErr(std::string(kBadIDMessage)));
  const std::string target = base::Clean(folder);
  for (int n = 1; n <= 1000; ++n) {
    const std::string cand = n == 1 ? std::string(id) : std::string(id) + "-" + std::to_string(n);
    const std::string entry = base::Join(m.Root, cand);
    struct stat st {};
    // lstat, so that a link whose target is gone still counts as a taken name.
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(ErrnoError("lstat", entry, errno));
      if (::symlink(target.c_str(), entry.c_str()) == 0) return std::make_pair(cand, true);
      // The name was taken between lstat and symlink; symlink never replaces an entry, so the next
      // number is tried.
      if (errno == EEXIST) continue;
      return Fail(ErrnoError("symlink", entry, errno));
    }
    auto [to, is_link] = linkTarget(entry);
    if (is_link && sameDir(to, target)) return std::make_pair(cand, false);
  }
  return Fail(Error("no free workspace id for " + base::Quote(id)));
}

Result<std::pair<std::string, bool>> registerLocal(const Manager& m, std::string_view folder) {
  std::string clean = base::Clean(folder);
  auto slash = clean.rfind('/');
  return registerLocalAs(m, localID(slash == std::string::npos ? clean : clean.substr(slash + 1)), clean);
}

Result<Ensured> OpenLocal(const Context& ctx, const Manager& m, std::string_view path, bool initGit) {
  if (path.empty() || path.front() != '/') return Fail(inputErr("path must be absolute"));
  const std::string p = base::Clean(path);
  const std::string root = base::Clean(m.Root);
  // The added slash keeps siblings out of the refusal: with root "/w", "/w/a" is refused and
  // "/wling" passes.
  if (p == root || base::HasPrefix(p, root + "/")) {
    return Fail(inputErr("path must live outside the workspaces root " + root));
  }
  auto info = base::Stat(p);
  if (!info) return Fail(Error("no such directory: " + std::string(path), ErrNotFound));
  if (!info->is_dir) return Fail(inputErr(std::string(path) + " is not a directory"));
  struct stat git {};
  // Any `.git` entry will do, so a linked worktree, where it is a file, passes too.
  if (::lstat(base::Join(p, ".git").c_str(), &git) != 0) {
    if (!initGit) return Fail(Error(std::string(path) + ": " + std::string(ErrNotGitRepo.message), ErrNotGitRepo));
    if (auto r = gitrun::gitInitMain(ctx, p, gitrun::kDefaultTimeout); !r) return Fail(r.error());
    // The identity is passed for this one command and not written to the repository's config. The
    // empty commit gives HEAD something to resolve to for rev-parse below, and leaves the person's
    // files untracked.
    if (auto r = gitrun::gitRun(ctx, p, gitrun::kDefaultTimeout,
                                {"-c", "user.name=" + std::string(kGitUser), "-c",
                                 "user.email=" + std::string(kGitEmail), "commit", "--allow-empty", "-m", "workspace"});
        !r) {
      return Fail(r.error());
    }
  }
  // Registered before the branch is read: a repository without a commit fails at rev-parse, yet
  // its link stays and the next call finds it.
  auto reg = registerLocal(m, p);
  if (!reg) return Fail(reg.error());
  auto branch = gitrun::gitText(ctx, p, gitrun::kDefaultTimeout, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return Fail(branch.error());
  return Ensured{.ID = reg->first, .Dir = p, .Branch = std::move(*branch), .Fresh = reg->second};
}

Result<Ensured> OpenHome(const Manager& m) {
  auto h = base::UserHomeDir();
  if (!h) return Fail(h.error());
  std::string home = base::TrimSpace(*h);
  if (!home.empty()) home = base::Clean(home);
  if (home.empty() || home.front() != '/') return Fail(inputErr("this machine has no home directory"));
  const std::string root = base::Clean(m.Root);
  // Only equality is refused, since a root inside the home folder, such as
  // "/home/me/.qvl/workspaces", is normal.
  if (home == root) return Fail(inputErr("home directory is the workspaces root " + root));
  auto info = base::Stat(home);
  if (!info || !info->is_dir) return Fail(Error("no such directory: " + home, ErrNotFound));
  auto reg = registerLocalAs(m, "home", home);
  if (!reg) return Fail(reg.error());
  return Ensured{.ID = reg->first, .Dir = home, .Branch = "", .Fresh = reg->second};
}

}  // namespace qvl::workspace
