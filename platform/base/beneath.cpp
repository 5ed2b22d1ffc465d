#include "platform/base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::base {
namespace {

Error BadPath(std::string_view rel, std::string_view why) {
  return Error(fmt::format("invalid path {}: {}", Quote(rel), why), ErrInvalid);
}

Error OpenError(std::string_view rel, int err) {
  if (err == EXDEV || err == ELOOP) return Error(fmt::format("open {}: path escapes from parent", Quote(rel)), ErrOutsideRoot);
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

}  // namespace

Result<> CheckRelPath(std::string_view rel) {
  if (rel.empty()) return Fail(BadPath(rel, "empty"));
  if (rel.front() == '/') return Fail(BadPath(rel, "absolute"));
  for (unsigned char c : rel) {
    if (c < 0x20 || c == 0x7f) return Fail(BadPath(rel, "control character"));
  }
  for (std::string_view seg : Split(rel, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return Fail(BadPath(rel, "bad segment"));
  }
  return Ok();
}

Result<Fd> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode) {
  const bool self = rel.empty() || rel == ".";
  if (!self) {
    if (auto ok = CheckRelPath(rel); !ok) return Fail(ok.error());
  }
  if (root.find('\0') != std::string_view::npos) return Fail(BadPath(root, "control character"));
  const std::string root_s(root);
  Fd dir(::open(root_s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open", root, errno));
  if (self) {
    Fd fd(::openat(dir.get(), ".", flags | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Fail(OpenError(root, errno));
    return fd;
  }
  const std::string rel_s(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NONBLOCK);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir.get(), rel_s.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == ENOSYS) fd = OpenByComponents(dir.get(), rel, flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Fail(OpenError(rel, errno));
  return Fd(static_cast<int>(fd));
}

Result<std::string> ReadFileBeneath(std::string_view root, std::string_view rel, size_t max) {
  auto fd = OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("read {}: not a regular file", Quote(rel)), ErrNotRegular));
  if (uint64_t(st.st_size) > max) {
    return Fail(Error(fmt::format("read {}: file is larger than {} bytes", Quote(rel), max), ErrTooLarge));
  }
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", rel, errno));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > max) {
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", Quote(rel), max), ErrTooLarge));
    }
    out.append(buf, size_t(n));
  }
  return out;
}

Result<std::string> RealRelative(std::string_view root, int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return Fail(ErrnoError("readlink", link, errno));
  const std::string real(buf, size_t(n));
  auto real_root = EvalSymlinks(root);
  if (!real_root) return Fail(real_root.error());
  if (real == *real_root) return std::string();
  const std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
  if (!HasPrefix(real, prefix)) return Fail(Error(fmt::format("{} is outside {}", Quote(real), Quote(root)), ErrOutsideRoot));
  return real.substr(prefix.size());
}

}  // namespace qvl::base
