/*
 * Creates a repository with a first commit under a chosen folder, or clones a remote into the
 * projects folder, and hands either one to the workspace manager. Both paths check the name and
 * the location first, then use or make the target folder, run git on it, and register the result
 * last, once its tree is complete. Each has an `undo` that takes its traces off the disk again
 * when a git step or a write fails. Nothing is remembered between calls: which remotes are already
 * served is asked of the Manager.
 */
#include "runner/internal/workspaces/workspace/projects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/local.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;

Error projectErr(std::string msg) { return Error(std::move(msg), ErrBadInput); }

}  // namespace

base::Json CreatedJSON(const Created& c) {
  base::Json o = EnsuredJSON(c.ensured);
  o["commit"] = c.Commit;
  o["files"] = c.Files;
  o["upstream"] = "";
  return o;
}

Result<> validFolderName(std::string_view raw) {
  const std::string name = base::TrimSpace(raw);
  if (name.empty() || name == "." || name == "..") return Fail(projectErr("name must be a folder name"));
  // The length 3 keeps the NUL in the set, where a plain literal would end before it. A name
  // holding a NUL would be cut short once it reached the system as a C string.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return Fail(projectErr("name must be a single folder name without path separators"));
  }
  return Ok();
}

Result<> outsideRoot(const Manager& m, std::string_view folder) {
  const std::string root = realPath(m.Root);
  if (underPath(root, realPath(folder))) return Fail(projectErr("pick a folder outside the workspaces root " + root));
  return Ok();
}

// Git itself is asked, in `folder`, so the repository's settings, the global file and the
// environment all count. The returned options have to stand before the subcommand, the place where
// git reads -c, so the caller appends "commit" after them.
std::vector<std::string> commitIdentity(const Context& ctx, std::string_view folder) {
  if (gitrun::gitOut(ctx, folder, 30s, {"var", "GIT_COMMITTER_IDENT"})) return {};
  return {"-c", "user.name=" + std::string(kGitUser), "-c", "user.email=" + std::string(kGitEmail)};
}

Result<> checkProjectPaths(std::string_view folder, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    (void)text;
    if (auto r = checkedPath(folder, path); !r) {
      // Only a refusal of the path is the caller's; a lookup that could not
      // be made (no descriptor left) is a failure of the write.
      if (!Is(r.error(), ErrBadInput)) return Fail(Wrapf(r.error(), "{}", path));
      // The kind is set anew on the prefixed message because it is tested later: writeProjectFiles
      // derives `refused` from it.
      return Fail(Error(path + ": " + r.error().Message(), ErrBadInput));
    }
  }
  return Ok();
}

WriteOutcome writeProjectFiles(std::string_view folder, const std::map<std::string, std::string>& files) {
  WriteOutcome out;
  // Every path is judged before the first byte is written. std::map keeps
  // the paths in byte order.
  if (auto r = checkProjectPaths(folder, files); !r) {
    out.error = r.error();
    out.refused = Is(r.error(), ErrBadInput);
    return out;
  }
  // The folder is fresh, so each file is made new and unflushed, and the
  // whole tree is flushed once at the end: a flush per file made a large
  // project take minutes on a busy disk. std::map keeps files of one folder
  // together, so that folder's descriptor is opened once.
  std::string open_parent;
  base::Fd dir;
  for (const auto& [path, text] : files) {
    // Split at the last slash: "src/lib/a.c" gives the parent "src/lib" and the leaf "a.c", while
    // "a.c" gives an empty parent, which stands for `folder` itself.
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // A top-level file has the parent "", equal to the initial `open_parent`, so it is the test of
    // `dir` that opens the folder for the first file.
    if (!dir || parent != open_parent) {
      auto made = base::MkdirAllBeneath(folder, parent, 0755);
      if (!made) {
        out.error = Wrapf(made.error(), "{}", path);
        return out;
      }
      dir = std::move(*made);
      open_parent = parent;
    }
    if (auto r = base::CreateFileAt(dir.get(), leaf, text, 0644); !r) {
      out.error = Wrapf(r.error(), "{}", path);
      return out;
    }
    ++out.written;
  }
  const std::string root(folder);
  // One descriptor is enough, as syncfs flushes the whole filesystem that holds the folder. When
  // this step fails, `written` already has the full count.
  if (base::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !top || ::syncfs(top.get()) != 0) {
    out.error = ErrnoError("sync", root, errno);
  }
  return out;
}

Result<Created> CreateLocal(const Context& ctx, const Manager& m, std::string_view parent_in, std::string_view raw_name,
                            const std::map<std::string, std::string>& files_in) {
  if (auto r = validFolderName(raw_name); !r) return Fail(r.error());
  const std::string name = base::TrimSpace(raw_name);
  if (parent_in.empty() || parent_in.front() != '/') return Fail(projectErr("parent folder must be an absolute path"));
  // Passed on as a C string, such a path would end at the NUL and name another folder than the one
  // given.
  if (parent_in.find('\0') != std::string_view::npos) return Fail(projectErr("parent folder must be an absolute path"));
  const std::string parent = base::Clean(parent_in);
  auto pinfo = base::Stat(parent);
  if (!pinfo) {
    if (Is(pinfo.error(), ErrNotExist)) return Fail(Error("no such folder: " + parent, ErrNotFound));
    return Fail(pinfo.error());
  }
  if (!pinfo->is_dir) return Fail(projectErr(parent + " is not a folder"));
  if (auto r = outsideRoot(m, parent); !r) return Fail(r.error());

  const std::string target = base::Join(parent, name);
  bool made = false;
  // Stat follows a link and Lstat does not. A name absent to both is free; one absent only to Stat
  // is a dangling link and ends in the last branch.
  if (auto tinfo = base::Stat(target)) {
    if (!tinfo->is_dir) return Fail(projectErr(target + " is a file"));
    // Looked for before the emptiness test, because a repository is never empty and would
    // otherwise be reported only as a folder in use.
    if (base::Lstat(base::Join(target, ".git"))) {
      return Fail(Error(target + ": " + std::string(ErrAlreadyGitRepo.message), ErrAlreadyGitRepo));
    }
    auto entries = base::ReadDir(target);
    if (!entries) return Fail(entries.error());
    if (!entries->empty()) {
      return Fail(Error(target + ": " + std::string(ErrFolderNotEmpty.message), ErrFolderNotEmpty));
    }
  } else if (Is(tinfo.error(), ErrNotExist) && !base::Lstat(target)) {
    if (auto r = base::MkdirAll(target, 0755); !r) return Fail(r.error());
    // Decides what a failure removes: the whole folder, or just what this call put into one it
    // found.
    made = true;
  } else {
    // A broken link or an entry that cannot be looked at is not replaced.
    return Fail(tinfo.error());
  }
  std::map<std::string, std::string> files = files_in;
  if (files.empty()) files["README.md"] = "# " + name + "\n";
  // writeProjectFiles makes the same check, but only after git init. Checking here refuses a bad
  // path before there is a repository, and lets `undo` build its removal list from paths that have
  // passed.
  if (auto r = checkProjectPaths(target, files); !r) {
    if (made) (void)base::RemoveAll(target);
    return Fail(r.error());
  }
  // A folder the person picked was empty: a failure takes back what was put
  // into it (the repository and the files' top entries, every path checked
  // above) and leaves the folder, so that trying again is not refused as
  // "already a repository".
  const auto undo = [&](const Error& e) -> Result<Created> {
    if (made) {
      (void)base::RemoveAll(target);
      return Fail(e);
    }
    std::set<std::string> tops = {".git"};
    for (const auto& [path, text] : files) {
      (void)text;
      // The first segment is enough because the removal is recursive: "src/main.cpp" and
      // "src/a/b.h" both give "src". An empty, "." or ".." segment would join to the folder itself
      // or its parent, so it is left out.
      const std::string top = path.substr(0, path.find('/'));
      if (!top.empty() && top != "." && top != "..") tops.insert(top);
    }
    for (const auto& top : tops) (void)base::RemoveAll(base::Join(target, top));
    return Fail(e);
  };
  if (auto r = gitrun::gitInitMain(ctx, target, 30s); !r) return undo(r.error());
  WriteOutcome wrote = writeProjectFiles(target, files);
  if (wrote.error) return undo(*wrote.error);
  if (auto r = gitrun::gitText(ctx, target, 30s, {"add", "-A"}); !r) return undo(r.error());
  std::vector<std::string> commit = commitIdentity(ctx, target);
  commit.insert(commit.end(), {"commit", "-m", "first commit"});
  if (auto r = gitrun::gitText(ctx, target, 30s, commit); !r) return undo(r.error());
  // HEAD leads to no commit until the first one is made, so the hash and the branch name can be
  // read only now.
  auto hash = gitrun::gitText(ctx, target, 30s, {"rev-parse", "--short", "HEAD"});
  if (!hash) return undo(hash.error());
  auto branch = gitrun::gitText(ctx, target, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return undo(branch.error());
  // The commit stands by now, so a failed registration returns without `undo` and the repository
  // stays on disk.
  auto reg = registerLocal(m, target);
  if (!reg) return Fail(reg.error());
  Created c;
  c.ensured = Ensured{.ID = reg->first, .Dir = target, .Branch = *branch, .Fresh = reg->second};
  c.Commit = *hash;
  c.Files = wrote.written;
  return c;
}

Result<std::string> ProjectsDir() {
  auto h = base::UserHomeDir();
  if (!h) return Fail(h.error());
  const std::string home = base::TrimSpace(*h);
  // A relative home would make the projects folder depend on the working directory of the runner.
  if (home.empty() || home.front() != '/') return Fail(projectErr("this machine has no home directory"));
  return base::Join(home, kProjectsFolder);
}

std::string normalizeRemote(std::string_view address) {
  std::string s = base::ToLower(base::TrimSpace(address));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  // A scheme, then the "git@" user of an ssh address.
  for (std::string_view prefix : {"https://", "http://", "ssh://", "git://", "git@"}) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
  }
  if (auto colon = s.find(':'); colon != std::string::npos) s[colon] = '/';
  return s;
}

Result<std::string> freshDir(std::string_view parent, std::string_view name) {
  for (int n = 1; n <= 99; ++n) {
    const std::string cand = base::Join(parent, n == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(n));
    // mkdir tests and claims the name in one step, so two calls at the same moment cannot get the
    // same folder. A file or link of that name also gives EEXIST and moves on to the next number;
    // another error ends the search.
    if (::mkdir(cand.c_str(), 0755) == 0) return cand;
    if (errno == EEXIST) continue;
    return Fail(ErrnoError("mkdir", cand, errno));
  }
  return Failf("no free folder name for {} in {}", name, parent);
}

namespace {

std::optional<Ensured> cloneOf(const Context& ctx, const Manager& m, std::string_view address) {
  auto list = m.List(ctx);
  // A list that cannot be had counts as no match, so the clone goes ahead.
  if (!list) return std::nullopt;
  const std::string want = normalizeRemote(address);
  for (const auto& s : *list) {
    if (!s.Upstream.empty() && normalizeRemote(s.Upstream) == want) {
      return Ensured{.ID = s.ID, .Dir = s.Path, .Branch = s.Branch, .Fresh = false};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Ensured> CloneIntoProjects(const Context& ctx, const Manager& m, std::string_view raw_name,
                                  std::string_view address, std::string_view ref) {
  if (!address.empty() && address.front() == '-') return Fail(projectErr(std::string(kDashURLMessage)));
  if (!ref.empty()) {
    if (auto r = validRef(ref); !r) return Fail(r.error());
  }
  std::string name = base::TrimSpace(raw_name);
  if (name.empty()) {
    std::string a(address);
    while (!a.empty() && a.back() == '/') a.pop_back();
    const auto cut = a.rfind('/');
    // With no name given, the last element of the address serves: "git@host:me/tool.git" gives
    // "tool.git" and then "tool".
    name = cut == std::string::npos ? a : a.substr(cut + 1);
    if (name.ends_with(".git")) name.resize(name.size() - 4);
  }
  // Covers the derived name too: the address "/" leaves an empty one, which is refused here.
  if (auto r = validFolderName(name); !r) return Fail(r.error());
  if (!validID(name)) return Fail(projectErr("folder name may use letters, digits, '.', '_' and '-' only"));
  // Comes before a folder is made. On a match the existing workspace is returned and the requested
  // name goes unused.
  if (auto found = cloneOf(ctx, m, address)) return *found;
  auto projects = ProjectsDir();
  if (!projects) return Fail(projects.error());
  if (auto r = outsideRoot(m, *projects); !r) return Fail(r.error());
  if (auto r = base::MkdirAll(*projects, 0755); !r) return Fail(r.error());
  // The folder exists from here on, so each later failure has to go through `undo`. Git clones
  // into an existing folder as long as it is empty.
  auto folder = freshDir(*projects, name);
  if (!folder) return Fail(folder.error());
  const auto undo = [&](const Error& e) -> Result<Ensured> {
    (void)base::RemoveAll(*folder);
    return Fail(e);
  };
  // The "--" ends git's options, so the address and the folder are read as operands.
  if (auto r = gitrun::gitText(ctx, *projects, gitrun::kCloneTimeout, {"clone", "--", std::string(address), *folder});
      !r) {
    return undo(r.error());
  }
  if (!ref.empty()) {
    // There is no "--" here, since git would take what follows it for file paths. The validRef
    // call above is what keeps a ref from being read as an option.
    if (auto r = gitrun::gitText(ctx, *folder, 30s, {"checkout", std::string(ref)}); !r) return undo(r.error());
  }
  auto opened = OpenLocal(ctx, m, *folder, false);
  if (!opened) return undo(opened.error());
  return *opened;
}

}  // namespace qvl::workspace
