/*
 * Walks and removes folder trees. WalkNoFollow shows the root, opens it and hands the descriptor
 * to TreeWalkIn, which recurses with calls relative to the parent's descriptor and sends folder
 * errors through TreeFailed. WalkRelative instead keeps a stack of relative paths and reads
 * folders by path. RemoveTreeNoFollow steps from / to the parent folder by descriptor, then leaves
 * the removal itself to RemoveAllOnVolumeAt.
 */
#include "platform/base/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>
#include <dirent.h>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/stat_info.hpp"
#include "platform/base/text.hpp"

namespace qvl::base {
namespace {

// Each level keeps its folder's descriptor open until its subtree is done, so this bounds both
// open descriptors and recursion. The root counts as depth 0.
constexpr int kMaxWalkDepth = 512;

// Returns -1 with errno set for the caller to report. O_DIRECTORY matters even beside O_NOFOLLOW:
// with O_PATH, O_NOFOLLOW alone would open a link itself instead of failing.
int TreeOpenDir(int dir, const char* name, int extra) {
  int fd;
  do {
    fd = ::openat(dir, name, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string TreeJoin(const std::string& dir, const std::string& name) {
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// An Ok from `failed` gives up only the folder or entry at hand; the caller goes on with its
// siblings.
Result<> TreeFailed(const WalkFailure& failed, const std::string& path, Error err) {
  if (!failed) return Fail(std::move(err));
  return failed(path, err);
}

// Walks the folder open as `dir` (at `path`), whose own entry was already
// shown.
Result<> TreeWalkIn(int dir, const std::string& path, int depth, const WalkVisitor& visit, const WalkFailure& failed) {
  if (depth >= kMaxWalkDepth) {
    return TreeFailed(failed, path, Error(fmt::format("walk {}: the tree is too deep", path), ErrInvalid));
  }
  auto entries = EntriesAt(dir);
  if (!entries) return TreeFailed(failed, path, entries.error());
  for (const auto& e : *entries) {
    const std::string child = TreeJoin(path, e.name);
    struct stat st{};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: nothing to show.
      if (errno == ENOENT) continue;
      if (auto r = TreeFailed(failed, child, ErrnoError("lstat", child, errno)); !r) return r;
      continue;
    }
    WalkEntry entry{.path = child, .info = StatInfo(child, st)};
    auto next = visit(entry);
    if (!next) return Fail(next.error());
    if (!S_ISDIR(st.st_mode) || *next == WalkNext::kSkipDir) continue;
    Fd sub(TreeOpenDir(dir, e.name.c_str(), O_RDONLY));
    if (!sub) {
      if (auto r = TreeFailed(failed, child, ErrnoError("open", child, errno)); !r) return r;
      continue;
    }
    if (auto r = TreeWalkIn(sub.get(), child, depth + 1, visit, failed); !r) return r;
  }
  return Ok();
}

}  // namespace

Result<> WalkNoFollow(const std::string& root, const WalkVisitor& visit, const WalkFailure& failed) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return Fail(ErrnoError("lstat", root, errno));
  WalkEntry top{.path = root, .info = StatInfo(root, st)};
  auto next = visit(top);
  if (!next) return Fail(next.error());
  if (!S_ISDIR(st.st_mode) || *next == WalkNext::kSkipDir) return Ok();
  // O_NOFOLLOW guards only the last part of `root`; links in the folders leading to it are still
  // followed.
  Fd dir(TreeOpenDir(AT_FDCWD, root.c_str(), O_RDONLY));
  if (!dir) return TreeFailed(failed, root, ErrnoError("open", root, errno));
  return TreeWalkIn(dir.get(), root, 0, visit, failed);
}

void WalkRelative(const std::string& root, const std::function<bool(const std::string& rel)>& enter,
                  const std::function<void(const std::string& rel)>& visit) {
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    // Moved out before the pop, since the pushes below may reallocate the vector and would leave a
    // reference dangling.
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto entries = ReadDir(rel.empty() ? root : root + "/" + rel);
    if (!entries) continue;
    // Reverse, so folders come off the stack in byte order.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (it->is_symlink) continue;
      std::string child = rel.empty() ? it->name : rel + "/" + it->name;
      if (!it->is_dir) {
        visit(child);
      } else if (enter(child)) {
        pending.push_back(std::move(child));
      }
    }
  }
}

Result<> RemoveTreeNoFollow(const std::string& path) {
  // An embedded NUL would end the C strings passed to openat early and name a different path.
  if (!IsAbs(path) || Clean(path) != path || path == "/" || path.find('\0') != std::string::npos) {
    return Fail(Error(fmt::format("remove {}: not an absolute clean path below /", Quote(path)), ErrInvalid));
  }
  // Down to the parent one folder at a time, none of them a link.
  Fd dir(TreeOpenDir(AT_FDCWD, "/", O_PATH));
  if (!dir) return Fail(ErrnoError("open", "/", errno));
  const std::string parent = Dir(path);
  std::string walked;
  // For `/work/app/node_modules` this opens `work`, then `app`. O_PATH is enough, as these folders
  // are passed through and never listed.
  for (const auto& part : Split(std::string_view(parent).substr(1), "/")) {
    if (part.empty()) continue;
    walked += "/" + part;
    Fd next(TreeOpenDir(dir.get(), part.c_str(), O_PATH));
    if (!next) {
      // With a folder on the way missing, the target cannot exist either, so the removal counts as
      // done.
      if (errno == ENOENT) return Ok();
      return Fail(ErrnoError("open", walked, errno));
    }
    dir = std::move(next);
  }
  // Works from the open parent, so renaming a folder on the way no longer redirects the removal.
  return RemoveAllOnVolumeAt(dir.get(), Base(path), path);
}

}  // namespace qvl::base
