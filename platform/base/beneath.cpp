/*
 * Opens, reads, writes, renames and removes files relative to a folder, keeping a relative path
 * from leading out of it through ".." or links. Paths pass a textual check first and are then
 * resolved by the kernel with openat2, or component by component where that call is lacking; later
 * steps work on the resulting descriptor. Replacing writers fill a temporary beside the target and
 * rename it into place, and a sweep recognises leftovers by that naming scheme. Functions ending
 * in At take a folder the caller has open and leave that descriptor open. OpenRead and OpenWrite
 * take whole paths without confinement.
 */
#include "platform/base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/nul_path.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::base {
namespace {

Error BadPath(std::string_view rel, std::string_view why) {
  return Error(fmt::format("invalid path {}: {}", Quote(rel), why), ErrInvalid);
}

// Sorts the errno of a failed open into the kinds callers test for. EXDEV is how RESOLVE_BENEATH
// reports a way out and ELOOP comes from a refused or circular link; both become ErrOutsideRoot.
// ResolveBeneath relies on ENOTDIR turning into ErrNotExist, since that makes it try a shorter
// prefix.
Error OpenError(std::string_view rel, int err, int flags) {
  if (err == EXDEV || err == ELOOP) return Error(fmt::format("open {}: path escapes from parent", Quote(rel)), ErrOutsideRoot);
  // Without O_DIRECTORY, ENOTDIR says a leading component is a file: nothing
  // can be at the path, so it is missing like any other.
  if (err == ENOTDIR && (flags & O_DIRECTORY) == 0) {
    return Error(ErrnoError("open", rel, err).Message(), ErrNotExist);
  }
  return ErrnoError("open", rel, err);
}

// Without openat2 (old kernels, some sandboxes) each component is opened
// with O_NOFOLLOW beneath the previous one: stricter, since a link inside
// the tree is refused too, but never outside.
int OpenByComponents(int root, std::string_view rel, int flags, mode_t mode) {
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  auto segs = Split(rel, "/");
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    int next = ::openat(dir, segs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      // Opening a link with O_DIRECTORY and O_NOFOLLOW yields ENOTDIR; as ELOOP it reaches
      // OpenError as a refused link instead of a missing path.
      errno = err == ENOTDIR ? ELOOP : err;
      return -1;
    }
    dir = next;
  }
  int fd = ::openat(dir, segs.back().c_str(), flags | O_NOFOLLOW, mode);
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

// A plain entry name for the *At functions.
Result<> CheckName(std::string_view name) {
  // A slash or ".." would let openat, renameat or unlinkat act outside the given folder, and a NUL
  // would end the name early in c_str(), so that another entry than the checked one is touched.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(BadPath(name, "not a plain entry name"));
  }
  return Ok();
}

// Joins four random bytes, the first one highest, into a number from 0 to 4294967295: bytes 0, 0,
// 1, 2 give "258". The cast to uint8_t keeps a byte above 127 from spreading its sign over the
// higher bits.
std::string TempDigits() {
  const std::string b = RandomBytes(4);
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | uint8_t(c);
  return std::to_string(v);
}

bool Skipped(std::string_view name, std::initializer_list<std::string_view> skip) {
  for (auto s : skip) {
    if (EqualFold(name, s)) return true;
  }
  return false;
}

// The entries of the folder open as `fd` (which this closes), "." and
// ".." left out, each with its d_type.
Result<std::vector<std::pair<std::string, unsigned char>>> Entries(int fd, std::string_view what) {
  // fdopendir takes over the descriptor on success, so closedir below closes it; on failure it
  // still has to be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("opendir", what, err));
  }
  std::vector<std::pair<std::string, unsigned char>> out;
  for (;;) {
    // readdir returns null both at the end and on an error; errno set to 0 beforehand tells the
    // two apart. A failure part way discards the names gathered so far.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(std::string(n), e->d_type);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdir", what, err));
  return out;
}

// Bounds the recursion of RemoveTree and the descriptors it holds, since a level keeps one open
// while its children go. Folders at depths 0 to 255 are emptied and one at depth 256 is refused; a
// plain file there is still unlinked.
constexpr int kMaxRemoveDepth = 256;

// The id of the mount the open descriptor lies on, where the kernel says:
// a bind mount of a folder of the same volume keeps the device number, so
// only this tells it apart.
std::optional<uint64_t> MountID(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  // A kernel that does not know this field can let the call succeed without filling it; the mask
  // says whether the number means anything.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return uint64_t(stx.stx_mnt_id);
}

// Where a removal that keeps to one volume may go: its device and, where
// known, its mount.
struct Volume {
  uint64_t dev = 0;
  std::optional<uint64_t> mount;
};

// Removes `name` in the folder open as `dir` with all below it; `shown`
// names it in messages. With a volume, a folder off it is refused before
// anything in it is touched, and an entry already gone is no error; below
// the top, an entry that goes meanwhile never is.
Result<> RemoveTree(int dir, const std::string& name, const std::string& shown, int depth, const Volume* volume) {
  // False just at the top of a removal without a volume, where a name missing at the lstat is
  // reported to the caller.
  const bool gone_ok = volume != nullptr || depth > 0;
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && gone_ok) return Ok();
    return Fail(ErrnoError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink", shown, errno));
    return Ok();
  }
  if (depth >= kMaxRemoveDepth) return Fail(Error(fmt::format("remove {}: the tree is too deep", Quote(shown)), ErrInvalid));
  const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (sub < 0) {
    if (errno == ENOENT && gone_ok) return Ok();
    return Fail(ErrnoError("open", shown, errno));
  }
  // Entries consumes `sub`, yet the folder is still needed as the base for removing its children,
  // hence a second descriptor. The two share a read position, which does not matter here because
  // `keep` is not used for listing.
  Fd keep(::fcntl(sub, F_DUPFD_CLOEXEC, 0));
  if (!keep) {
    const int err = errno;
    ::close(sub);
    return Fail(ErrnoError("dup", shown, err));
  }
  if (volume != nullptr) {
    // The descriptor's own record, not the name's: what was opened is what
    // is emptied.
    struct stat opened{};
    if (::fstat(keep.get(), &opened) != 0) {
      const int err = errno;
      ::close(sub);
      return Fail(ErrnoError("fstat", shown, err));
    }
    // The mounts are compared when both ids are known; otherwise the device number decides alone.
    const std::optional<uint64_t> mount = volume->mount ? MountID(keep.get()) : std::nullopt;
    if (uint64_t(opened.st_dev) != volume->dev || (mount && *mount != *volume->mount)) {
      ::close(sub);
      return Fail(Error(fmt::format("remove {}: a mount point, not removed", Quote(shown)), ErrInvalid));
    }
  }
  auto names = Entries(sub, shown);
  if (!names) return Fail(names.error());
  // The full list was read beforehand, so unlinking does not disturb a running readdir. The first
  // failure stops the removal, and what went before it stays removed.
  for (const auto& entry : *names) {
    const std::string below = shown.ends_with('/') ? shown + entry.first : shown + "/" + entry.first;
    if (auto r = RemoveTree(keep.get(), entry.first, below, depth + 1, volume); !r) return r;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", shown, errno));
  return Ok();
}

// Walks depth first below `dir` and adds to `out`, one tally shared by the whole recursion, so
// max_entries bounds the tree and not a single folder. What cannot be opened, listed, examined or
// unlinked is passed over, and no error is reported.
void SweepTemps(int dir, int depth, int64_t cutoff, size_t max_entries, std::initializer_list<std::string_view> skip,
                TempSweep& out) {
  if (depth > 64) return;
  // `dir` is an O_PATH descriptor, which cannot be read as a directory; opening "." gives a
  // readable one for the same folder.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  auto names = Entries(fd, ".");
  if (!names) return;
  for (const auto& [n, type] : *names) {
    // Checked before counting, so `cut` means an entry was left unseen: with a limit of 3, three
    // entries end with it false and a fourth sets it.
    if (out.visited >= max_entries) {
      out.cut = true;
      return;
    }
    ++out.visited;
    unsigned char t = type;
    struct stat st{};
    bool have_st = false;
    // Some file systems do not fill in d_type; then one lstat supplies the type, and its record is
    // kept for the age check.
    if (t == DT_UNKNOWN) {
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_st = true;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (t == DT_DIR) {
      if (Skipped(n, skip)) continue;
      Fd sub(::openat(dir, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      SweepTemps(sub.get(), depth + 1, cutoff, max_entries, skip, out);
      if (out.cut) return;
      continue;
    }
    if (t != DT_REG || !IsOwnTempName(n)) continue;
    if (!have_st && ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The type from the listing may be stale, hence the second look. A file whose time equals the
    // cutoff is kept.
    if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_mtime) >= cutoff) continue;
    if (::unlinkat(dir, n.c_str(), 0) == 0) ++out.removed;
  }
}

}  // namespace

// Purely textual; links are dealt with at the open. NUL is refused whatever `bytes` says, since
// c_str() would end there and a shorter path be opened. Other control characters are refused under
// PathBytes::kPrintable, while bytes from 0x80 up pass. "a/../b" fails on its segment even though
// it would stay inside.
Result<> CheckRelPath(std::string_view rel, PathBytes bytes) {
  if (rel.empty()) return Fail(BadPath(rel, "empty"));
  if (rel.front() == '/') return Fail(BadPath(rel, "absolute"));
  if (rel.find('\0') != std::string_view::npos) return Fail(BadPath(rel, "NUL byte"));
  for (unsigned char c : rel) {
    if (bytes == PathBytes::kPrintable && (c < 0x20 || c == 0x7f)) return Fail(BadPath(rel, "control character"));
  }
  for (std::string_view seg : Split(rel, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return Fail(BadPath(rel, "bad segment"));
  }
  return Ok();
}

// Opens `rel` with its resolution confined to `root`. The root itself is opened by an ordinary
// open, so links in its own path are followed; the confinement starts below it. An empty `rel` or
// "." means the root and has its own branch, because CheckRelPath refuses both.
Result<Fd> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode, PathBytes bytes) {
  const bool self = rel.empty() || rel == ".";
  if (!self) {
    if (auto ok = CheckRelPath(rel, bytes); !ok) return Fail(ok.error());
  }
  if (root.find('\0') != std::string_view::npos) return Fail(BadPath(root, "control character"));
  const std::string root_s(root);
  Fd dir(::open(root_s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open", root, errno));
  if (self) {
    Fd fd(::openat(dir.get(), ".", flags | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Fail(OpenError(root, errno, flags));
    return fd;
  }
  const std::string rel_s(rel);
  open_how how{};
  // openat2 refuses any flag beside O_PATH's few with it; a path
  // descriptor never blocks anyway.
  const int extra = (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NONBLOCK;
  how.flags = static_cast<uint64_t>(flags | extra);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Links inside the tree are followed as long as they stay beneath the root. Magic links, as
  // found under /proc, are refused because they jump to a file without walking a path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means that a rename or mount going on at the same time kept the kernel from being sure
  // of a ".." step; the walk is then repeated.
  do {
    fd = ::syscall(SYS_openat2, dir.get(), rel_s.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == ENOSYS) fd = OpenByComponents(dir.get(), rel, flags | extra, mode);
  if (fd < 0) return Fail(OpenError(rel, errno, flags));
  return Fd(static_cast<int>(fd));
}

// The same confined open for a caller that already holds the root, without opening it by path
// again. Unlike OpenBeneath it refuses "" and ".", and it takes no mode, so it suits opens of what
// already exists.
Result<Fd> OpenBeneathAt(int root_dir, std::string_view rel, int flags, PathBytes bytes) {
  if (auto ok = CheckRelPath(rel, bytes); !ok) return Fail(ok.error());
  const std::string rel_s(rel);
  open_how how{};
  const int extra = (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NONBLOCK;
  how.flags = static_cast<uint64_t>(flags | extra);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_dir, rel_s.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == ENOSYS) fd = OpenByComponents(root_dir, rel, flags | extra, 0);
  if (fd < 0) return Fail(OpenError(rel, errno, flags));
  return Fd(static_cast<int>(fd));
}

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the fstat then turns away
// FIFOs, devices and sockets with ErrNotExist, while folders pass. `st`, if given, is filled from
// the open descriptor and so describes what will be read, not what the name may mean later.
Result<Fd> OpenRead(const std::string& path, struct stat* st) {
  if (auto bad = NulInPath("open", path)) return Fail(*bad);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A socket (or a device without its driver) cannot be opened at all;
  // it is no regular file either.
  if (fd < 0 && errno == ENXIO) return Fail(Error(fmt::format("read {}: not a regular file", path), ErrNotExist));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Fd out(fd);
  struct stat own{};
  if (st == nullptr) st = &own;
  if (::fstat(out.get(), st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISSOCK(st->st_mode)) {
    return Fail(Error(fmt::format("read {}: not a regular file", path), ErrNotExist));
  }
  return out;
}

Result<Fd> OpenWrite(const std::string& path, int flags, mode_t mode) {
  if (auto bad = NulInPath("open", path)) return Fail(*bad);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) return Fail(Error(fmt::format("write {}: not a regular file", path)));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Fd out(fd);
  // Stricter than OpenRead: folders are refused here too.
  if (struct stat st{}; ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("write {}: not a regular file", path)));
  }
  return out;
}

// The type is checked on the open descriptor, so swapping the name afterwards changes nothing.
// `*st` is written on success alone.
Result<Fd> OpenFileBeneath(std::string_view root, std::string_view rel, struct stat* st, PathBytes bytes) {
  auto fd = OpenBeneath(root, rel, O_RDONLY, 0, bytes);
  if (!fd) return Fail(fd.error());
  struct stat seen{};
  if (::fstat(fd->get(), &seen) != 0) return Fail(ErrnoError("stat", rel, errno));
  if (!S_ISREG(seen.st_mode)) return Fail(Error(fmt::format("read {}: not a regular file", Quote(rel)), ErrNotRegular));
  if (st != nullptr) *st = seen;
  return std::move(*fd);
}

Result<std::string> ReadFileBeneath(std::string_view root, std::string_view rel, size_t max, PathBytes bytes) {
  struct stat st{};
  auto fd = OpenFileBeneath(root, rel, &st, bytes);
  if (!fd) return Fail(fd.error());
  if (uint64_t(st.st_size) > max) {
    return Fail(Error(fmt::format("read {}: file is larger than {} bytes", Quote(rel), max), ErrTooLarge));
  }
  std::string out;
  out.reserve(size_t(st.st_size));
  auto read = ReadPieces(fd->get(), rel, [&](std::string_view piece) -> Result<> {
    // The size check above saw one moment; a file that grows while it is read, or one under /proc
    // that reports size 0, is caught here. A file of exactly `max` bytes passes.
    if (out.size() + piece.size() > max) {
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", Quote(rel), max), ErrTooLarge));
    }
    out.append(piece);
    return Ok();
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<std::string> OpenedPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("readlink", link, errno));
  // readlink cuts a long target silently, so a completely filled buffer counts as cut.
  if (static_cast<size_t>(n) == sizeof buf) return Fail(ErrnoError("readlink", link, ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

// Gives the opened file's path below `root` with links resolved, and "" for the root itself. With
// root "/srv/a" and the file "/srv/a/x/y" the result is "x/y".
Result<std::string> RealRelative(std::string_view root, int fd) {
  auto opened = OpenedPath(fd);
  if (!opened) return Fail(opened.error());
  const std::string& real = *opened;
  // The kernel names the opened file from "/", so a root such as "." (the
  // folder a command runs in) is made absolute before the two are compared.
  auto abs_root = IsAbs(root) ? Result<std::string>(std::string(root)) : Abs(root);
  if (!abs_root) return Fail(abs_root.error());
  auto real_root = EvalSymlinks(*abs_root);
  if (!real_root) return Fail(real_root.error());
  if (real == *real_root) return std::string();
  // The closing slash keeps "/srv/ab/x" from counting as inside "/srv/a". The root "/" already
  // ends in one, and a second would match nothing.
  const std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
  if (!HasPrefix(real, prefix)) return Fail(Error(fmt::format("{} is outside {}", Quote(real), Quote(root)), ErrOutsideRoot));
  return real.substr(prefix.size());
}

// Says where `rel` would land even if its tail does not exist yet. It opens ever shorter prefixes
// until one exists, resolves that and appends the remaining names: for "a/b/c" where just "a" is
// present, as a link to "x", it tries 3, 2 and 1 segments and returns "x/b/c".
Result<std::string> ResolveBeneath(std::string_view root, std::string_view rel, PathBytes bytes) {
  const bool self = rel.empty() || rel == ".";
  if (!self) {
    if (auto ok = CheckRelPath(rel, bytes); !ok) return Fail(ok.error());
  }
  const std::vector<std::string> segs = self ? std::vector<std::string>() : Split(rel, "/");
  // Ends at n == 0 at the latest, where the empty prefix means the root and a failure is returned,
  // so n does not wrap. An error other than ErrNotExist stops the search at once.
  for (size_t n = segs.size();; --n) {
    std::string prefix;
    for (size_t i = 0; i < n; ++i) prefix += (i == 0 ? "" : "/") + segs[i];
    auto fd = OpenBeneath(root, prefix, O_PATH, 0, bytes);
    if (fd) {
      auto real = RealRelative(root, fd->get());
      if (!real) return Fail(real.error());
      // Names are left over, so the existing part has to be a folder: if "f" is a file, nothing
      // can be at "f/x", which counts as missing.
      if (n < segs.size()) {
        struct stat st{};
        if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", prefix, errno));
        if (!S_ISDIR(st.st_mode)) return Fail(Error(fmt::format("{}: not a directory", Quote(prefix)), ErrNotExist));
      }
      std::string out = std::move(*real);
      for (size_t i = n; i < segs.size(); ++i) out += (out.empty() ? "" : "/") + segs[i];
      return out;
    }
    if (!Is(fd.error(), ErrNotExist) || n == 0) return Fail(fd.error());
  }
}

Result<Fd> MkdirAllBeneath(std::string_view root, std::string_view rel, mode_t mode, PathBytes bytes) {
  if (rel.empty() || rel == ".") return OpenBeneath(root, "", O_PATH | O_DIRECTORY);
  if (auto ok = CheckRelPath(rel, bytes); !ok) return Fail(ok.error());
  std::string prefix;
  auto dir = OpenBeneath(root, "", O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  for (const auto& seg : Split(rel, "/")) {
    prefix += (prefix.empty() ? "" : "/") + seg;
    if (::mkdirat(dir->get(), seg.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", prefix, errno));
    }
    // Reopened from the root by the whole prefix, so a link such as "../other" is followed when it
    // stays beneath the root; confined to its own folder it would be refused. O_DIRECTORY also
    // settles the EEXIST case where the entry is a file.
    auto next = OpenBeneath(root, prefix, O_PATH | O_DIRECTORY, 0, bytes);
    if (!next) return Fail(next.error());
    dir = std::move(next);
  }
  return dir;
}

namespace {

// Writes `data` into `file`, a file just made as `entry` in `dir`, gives it
// `mode` (open made a temporary 0600, and the process umask narrows any
// mode open gives), syncs it when asked and closes it. On any failure the
// entry is removed again and the error names `target`, the name the caller
// was asked to write.
// With `owner`, the file is given that file's owner and group first (a
// change of owner clears set-id bits, so the mode comes after it).
Result<> fillNewFile(int dir, const std::string& entry, const std::string& target, Fd file, std::string_view data,
                     mode_t mode, bool sync, const struct stat* owner = nullptr) {
  const auto fail = [&](std::string_view op, int err) -> Result<> {
    ::unlinkat(dir, entry.c_str(), 0);
    return Fail(ErrnoError(op, target, err));
  };
  if (const int err = WriteAllOrErrno(file.get(), data); err != 0) return fail("write", err);
  if (owner != nullptr) {
    // The new file's own record is compared first, so no chown is tried when owner and group
    // already fit.
    struct stat made{};
    if (::fstat(file.get(), &made) != 0) return fail("fstat", errno);
    if ((made.st_uid != owner->st_uid || made.st_gid != owner->st_gid) &&
        ::fchown(file.get(), owner->st_uid, owner->st_gid) != 0) {
      const int err = errno;
      ::unlinkat(dir, entry.c_str(), 0);
      return Fail(Error(fmt::format("it belongs to user {} and group {}, which this process cannot give a new copy "
                                    "({}); it was left as it is",
                                    owner->st_uid, owner->st_gid, ErrnoError("chown", target, err).Message()),
                        ErrPermission));
    }
  }
  if (::fchmod(file.get(), mode) != 0) return fail("chmod", errno);
  if (sync && ::fsync(file.get()) != 0) return fail("sync", errno);
  // release() gives up ownership, so the destructor does not close the descriptor a second time,
  // and an error from close, where some file systems report a late write failure, is not lost.
  if (::close(file.release()) != 0) return fail("close", errno);
  return Ok();
}

}  // namespace

namespace {

// WriteFileAt and WriteNewFileAt: the same temporary, filled and flushed,
// then renamed over the entry or, unless `replace`, only where none is.
Result<> writeThroughTemp(int dir, std::string_view name, std::string_view data, mode_t mode, bool replace,
                          const struct stat* owner = nullptr) {
  if (auto ok = CheckName(name); !ok) return ok;
  const std::string target(name);
  const std::string stem(TempStem(target));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary lies in the target's folder because a rename cannot cross file systems. A stem
    // "a" and digits "258" give ".a.tmp-258", the form IsOwnTempName accepts.
    tmp = "." + stem + ".tmp-" + TempDigits();
    // O_EXCL ensures a fresh file. A name already taken is tried again with new digits, up to 100
    // attempts in total, while other errors end the loop at once.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  // On failure fillNewFile has already removed the temporary; from here on a failed rename has to
  // remove it.
  if (auto filled = fillNewFile(dir, tmp, target, Fd(fd), data, mode, true, owner); !filled) return filled;
  if (!replace) {
    auto moved = RenameAt(dir, tmp, dir, target);
    if (!moved) ::unlinkat(dir, tmp.c_str(), 0);
    return moved;
  }
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoError("rename", target, err));
  }
  return Ok();
}

}  // namespace

// A reader of `name` finds the old content or the new, since the rename replaces the entry in one
// step.
Result<> WriteFileAt(int dir, std::string_view name, std::string_view data, mode_t mode) {
  return writeThroughTemp(dir, name, data, mode, /*replace=*/true);
}

Result<> WriteNewFileAt(int dir, std::string_view name, std::string_view data, mode_t mode) {
  return writeThroughTemp(dir, name, data, mode, /*replace=*/false);
}

// Replaces or creates the file at `rel` while keeping what is there: a link stays a link and its
// target is rewritten, and an existing file keeps its permission bits, owner and group. `real`
// tracks the path below the root with links resolved, which is what `off_limits` judges.
Result<> WriteKeptFileBeneath(std::string_view root, std::string_view rel, std::string_view data, mode_t mode,
                              bool (*off_limits)(std::string_view real_rel)) {
  if (auto ok = CheckRelPath(rel); !ok) return ok;
  const std::string shown = Join(root, rel);
  auto parent = MkdirAllBeneath(root, Dir(rel) == "." ? "" : Dir(rel), 0755);
  if (!parent) return Fail(Wrap(parent.error(), "write " + shown));
  std::string name = Base(rel);
  auto real_dir = RealRelative(root, parent->get());
  if (!real_dir) return Fail(Wrap(real_dir.error(), "write " + shown));
  // If "conf" is a link to "etc", the path "conf/a.json" gives "etc/a.json" here.
  std::string real = real_dir->empty() ? name : *real_dir + "/" + name;
  struct stat st{};
  bool there = ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) {
    // The person put a link here (a settings file kept in one place for
    // several checkouts, say): a rename over it would cut the link and
    // leave a copy that no longer follows the file it named.
    auto target = OpenBeneath(root, rel, O_PATH);
    if (!target && Is(target.error(), ErrOutsideRoot)) {
      return Fail(Error(fmt::format("write {}: it is a link that leads out of {}, and nothing is written through it",
                                    shown, root),
                        ErrOutsideRoot));
    }
    if (!target && Is(target.error(), ErrNotExist)) {
      return Fail(Error(fmt::format("write {}: it is a link to a file that is not there", shown), ErrNotExist));
    }
    if (!target) return Fail(Wrap(target.error(), "write " + shown));
    auto real_target = RealRelative(root, target->get());
    if (!real_target) return Fail(Wrap(real_target.error(), "write " + shown));
    // An empty real_target means that the link names the root itself.
    if (real_target->empty() || ::fstat(target->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Error(fmt::format("write {}: it is a link to something other than a file", shown), ErrNotRegular));
    }
    real = std::move(*real_target);
    // From here `parent` and `name` stand for the link's target, so the rename lands there. The
    // lstat is repeated because `st` and `there` have to describe the entry that will be replaced.
    parent = OpenBeneath(root, Dir(real) == "." ? "" : Dir(real), O_PATH | O_DIRECTORY);
    if (!parent) return Fail(Wrap(parent.error(), "write " + shown));
    name = Base(real);
    there = ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Asked after links are resolved, so a link into a forbidden place is judged by where it leads.
  if (off_limits != nullptr && off_limits(real)) {
    return Fail(Error(fmt::format("write {}: it would land on {}, where nothing is written", shown, Quote(real)),
                      ErrOutsideRoot));
  }
  if (there && !S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("write {}: not a regular file", shown), ErrNotRegular));
  }
  // An existing file passes on its own bits, so 0640 stays 0640 whatever `mode` says; `mode`
  // applies to a new file.
  auto wrote = there ? writeThroughTemp(parent->get(), name, data, st.st_mode & 07777, /*replace=*/true, &st)
                     : writeThroughTemp(parent->get(), name, data, mode, /*replace=*/true);
  if (!wrote) return Fail(Wrap(wrote.error(), "write " + shown));
  return Ok();
}

// Writes straight into the new entry without a temporary or a sync, so others can see it while it
// is being filled. O_EXCL refuses an existing entry, links included, and a failed fill removes the
// entry again.
Result<> CreateFileAt(int dir, std::string_view name, std::string_view data, mode_t mode) {
  if (auto ok = CheckName(name); !ok) return ok;
  const std::string target(name);
  const int fd = ::openat(dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", target, errno));
  return fillNewFile(dir, target, target, Fd(fd), data, mode, false);
}

Result<> RenameAt(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  if (auto ok = CheckName(from); !ok) return ok;
  if (auto ok = CheckName(to); !ok) return ok;
  const std::string f(from), t(to);
  if (::renameat2(from_dir, f.c_str(), to_dir, t.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  // These two codes can mean that the flag is not supported; others, such as EEXIST for a taken
  // name, are final.
  if (errno != EINVAL && errno != ENOSYS) return Fail(ErrnoError("rename", f, errno));
  // A file system without the no-replace flag: look, then rename.
  struct stat st{};
  if (::fstatat(to_dir, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ErrnoError("rename", t, EEXIST));
  if (::renameat(from_dir, f.c_str(), to_dir, t.c_str()) != 0) return Fail(ErrnoError("rename", f, errno));
  return Ok();
}

// With flags 0 unlinkat does not remove folders; those need RemoveAllAt.
Result<> RemoveAt(int dir, std::string_view name) {
  if (auto ok = CheckName(name); !ok) return ok;
  const std::string n(name);
  if (::unlinkat(dir, n.c_str(), 0) != 0) return Fail(ErrnoError("remove", n, errno));
  return Ok();
}

// With no volume given, devices and mounts are not compared on the way down.
Result<> RemoveAllAt(int dir, std::string_view name) {
  if (auto ok = CheckName(name); !ok) return ok;
  return RemoveTree(dir, std::string(name), std::string(name), 0, nullptr);
}

// The volume is that of `dir`, the folder holding `name`, so `name` is refused too if it is itself
// a mount point. `shown` is used for messages alone.
Result<> RemoveAllOnVolumeAt(int dir, std::string_view name, std::string_view shown) {
  if (auto ok = CheckName(name); !ok) return ok;
  struct stat here{};
  if (::fstat(dir, &here) != 0) return Fail(ErrnoError("fstat", shown, errno));
  const Volume volume{.dev = uint64_t(here.st_dev), .mount = MountID(dir)};
  return RemoveTree(dir, std::string(name), std::string(shown), 0, &volume);
}

// Accepts a dot, a stem of at least one character, ".tmp-" and then decimal digits to the end. In
// ".a.tmp-12" the marker is at 2 and "12" follows, so it matches; in "..tmp-1" the marker is at 1,
// which leaves no stem. SweepTemps deletes by this test, so it has to stay in step with the names
// writeThroughTemp makes.
bool IsOwnTempName(std::string_view name) {
  if (name.size() < 7 || name.front() != '.') return false;
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at < 2) return false;
  const std::string_view digits = name.substr(at + 5);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<TempSweep> RemoveStaleTempsBeneath(std::string_view root, int64_t older_than_seconds, size_t max_entries,
                                          std::initializer_list<std::string_view> skip) {
  auto dir = OpenBeneath(root, "", O_PATH | O_DIRECTORY);
  if (!dir) {
    // A root that is not there has nothing to sweep, so this is no failure.
    if (Is(dir.error(), ErrNotExist)) return TempSweep{};
    return Fail(dir.error());
  }
  TempSweep out;
  // The age becomes a fixed moment for the whole walk: at time 10000 with an age of 3600 the
  // cutoff is 6400, so a file changed at 6399 goes and one changed at 6400 stays.
  SweepTemps(dir->get(), 0, static_cast<int64_t>(::time(nullptr)) - older_than_seconds, max_entries, skip, out);
  return out;
}

// The names come out sorted, as EntriesAt leaves them.
Result<std::vector<std::string>> NamesAt(int dir) {
  auto entries = EntriesAt(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.name));
  return out;
}

// `type` is the d_type from the listing and can be DT_UNKNOWN, so a caller that depends on it
// needs a stat for that case.
Result<std::vector<TypedEntry>> EntriesAt(int dir) {
  // A fresh open of "." rather than a duplicate, which would share the
  // caller's directory position.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", ".", errno));
  auto entries = Entries(fd, ".");
  if (!entries) return Fail(entries.error());
  std::vector<TypedEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(TypedEntry{.name = std::move(e.first), .type = e.second});
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const TypedEntry& a, const TypedEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace qvl::base
