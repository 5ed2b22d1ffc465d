// `List` of the workspace manager: the git workspaces under the root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/git/gitrepo/keywatch.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

namespace {

// The real path of the workspaces root, resolved once and used while the
// root and that path still name the same folder.
struct RootMemo {
  std::mutex mu;
  std::string root;
  std::string real;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::string realRoot(const std::string& root) {
  static RootMemo memo;
  struct stat at_root {};
  struct stat at_real {};
  {
    std::lock_guard lock(memo.mu);
    if (memo.root == root && ::stat(root.c_str(), &at_root) == 0 && ::stat(memo.real.c_str(), &at_real) == 0 &&
        at_root.st_dev == memo.dev && at_root.st_ino == memo.ino && at_real.st_dev == memo.dev &&
        at_real.st_ino == memo.ino) {
      return memo.real;
    }
  }
  const std::string real = gitrepo::realPath(root);
  if (::stat(real.c_str(), &at_real) == 0) {
    std::lock_guard lock(memo.mu);
    memo.root = root;
    memo.real = real;
    memo.dev = at_real.st_dev;
    memo.ino = at_real.st_ino;
  }
  return real;
}

// The root's entries, in name order, with the types the folder gives
// them: read again only once the root's watch reported a change in it (an
// entry made, removed or renamed), or when it is not watched.
struct ListingMemo {
  std::mutex mu;
  std::string root;
  std::optional<uint64_t> generation;
  std::vector<std::pair<std::string, unsigned char>> entries;
};

Result<std::vector<std::pair<std::string, unsigned char>>> rootEntries(gitrepo::KeyWatch& watch, int fd,
                                                                       const std::string& root) {
  static ListingMemo memo;
  const std::optional<uint64_t> quiet = watch.Quiet(root, true);
  if (quiet) {
    std::lock_guard lock(memo.mu);
    if (memo.root == root && memo.generation == quiet) return memo.entries;
  }
  gitrepo::KeyWatch::Reading reading = watch.BeginFolder(root);
  (void)reading.Watch(root);
  auto listed = base::ReadDirAt(fd, root);
  if (!listed) return Fail(listed.error());
  std::sort(listed->begin(), listed->end());
  watch.Store(reading, "listed");
  const std::optional<uint64_t> now = watch.Quiet(root);
  std::lock_guard lock(memo.mu);
  memo.root = root;
  memo.generation = now;
  memo.entries = *listed;
  return listed;
}

// Whether a failed status of a folder under the root says that it is no
// workspace, rather than that it could not be asked.
bool notAWorkspace(const Error& err) {
  return Is(err, gitrun::ErrExitStatus) || Is(err, ErrNotExist) || Is(err, ErrDeadlineExceeded) ||
         Is(err, sys::toolpath::ErrNoGit) || Is(err, sys::toolpath::ErrNoCommandLineTools);
}

}  // namespace

Result<std::vector<Summary>> Manager::List(const Context& ctx) const {
  std::vector<Summary> list;
  // Every change made before this listing began is in it: the watch of
  // the repositories (and of the root) is read once, here.
  gitrepo::KeyWatch& watch = gitrepo::KeyWatch::Default();
  watch.Drain();
  base::Fd root(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!root) {
    if (errno == ENOENT) return list;
    return Fail(ErrnoError("open", Root, errno));
  }
  auto listed = rootEntries(watch, root.get(), Root);
  if (!listed) return Fail(listed.error());
  // The root's own links are resolved once; an entry that is no link is
  // then its real path already.
  const std::string real_root = realRoot(Root);
  for (const auto& [name, type] : *listed) {
    std::string real = base::Join(real_root, name);
    struct stat st {};
    if (type == DT_LNK || type == DT_UNKNOWN) {
      const std::string path = base::Join(Root, name);
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // a link to a folder counts
        real = gitrepo::realPath(path);
      } else if (!S_ISDIR(st.st_mode)) {
        continue;
      }
      if (::lstat((real + "/.git").c_str(), &st) != 0) continue;
    } else if (type != DT_DIR || ::fstatat(root.get(), (name + "/.git").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Through the repository's status cache, which every status reader
    // shares: a listing repeated while nothing moved costs no git at all,
    // and concurrent listings share one computation per repository.
    auto status = gitrepo::cachedBrief(ctx, real, true);
    if (!status) {
      // Left out only where git ran and found no repository it may read
      // (or the folder went meanwhile, or there is no git at all to read
      // one with); one that could not be asked (no descriptor or process
      // left to start git) fails the listing rather than drop from it.
      if (notAWorkspace(status.error())) continue;
      return Fail(Wrapf(status.error(), "workspace {}", name));
    }
    if (status->Head.empty()) continue;  // nothing committed yet
    Summary s;
    s.ID = name;
    s.Branch = status->Detached ? "HEAD" : status->Branch;
    s.Dirty = status->Dirty;
    s.Upstream = status->Upstream == "local" ? "" : status->Upstream;
    s.Path = std::move(real);
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace qvl::workspace
