#include "platform/base/files.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/nul_path.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/stat_info.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::base {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::string> ReadAll(const std::string& path, size_t max, bool limited) {
  struct stat st{};
  auto opened = OpenRead(path, &st);
  if (!opened) return Fail(opened.error());
  const Fd fd = std::move(*opened);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (limited && uint64_t(st.st_size) > max) {
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", path, max), ErrTooLarge));
    }
    // A regular file is read straight into its string, whose size the
    // file gives; whatever it grew by since is read after it.
    const size_t want = size_t(st.st_size);
    size_t got = 0;
    bool failed = false;
    int err = 0;
    // The size handed to the callback is not used: g++ 12 passes the grown
    // capacity there when the string has to allocate.
    out.resize_and_overwrite(want, [&](char* p, size_t) {
      const size_t n = want;
      while (got < n) {
        ssize_t r = ::read(fd.get(), p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          failed = true;
          err = errno;
          break;
        }
        if (r == 0) break;
        got += size_t(r);
      }
      return got;
    });
    if (failed) return Fail(ErrnoError("read", path, err));
    if (got < want) return out;
  }
  auto read = ReadPieces(fd.get(), path, [&](std::string_view piece) -> Result<> {
    out.append(piece);
    if (limited && out.size() > max) {
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", path, max), ErrTooLarge));
    }
    return Ok();
  });
  if (!read) return Fail(read.error());
  return out;
}

std::string RandomDigits() {
  std::string b = RandomBytes(4);
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | uint8_t(c);
  return std::to_string(v);
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = Base(path);
  fi.size = int64_t(st.st_size);
  fi.mode = st.st_mode & 07777;
  fi.mtime = Time::FromUnix(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  fi.mtime_unix_nano = fi.mtime.UnixNano();
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.dev = uint64_t(st.st_dev);
  fi.nlink = uint64_t(st.st_nlink);
  fi.atime = Time::FromUnix(int64_t(st.st_atim.tv_sec), int64_t(st.st_atim.tv_nsec));
  return fi;
}

// The names in the directory open as `fd` ("." and ".." left out), read
// through a descriptor of its own so that `fd` stays open for the removals.
int namesIn(int fd, std::vector<std::string>& names) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    ::close(own);
    return e;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return 0;
}

// One folder on the way down: the names it held when it was opened, how
// many are done, and the first error met under it.
struct RemovalFrame {
  std::string name;  // in the folder one up
  std::vector<std::string> names{};
  size_t next = 0;
  int fd = -1;  // closed once the folder is far enough up
  dev_t dev = 0;
  ino_t ino = 0;
  int first_err = 0;
};

// Folders kept open on the way down: the deepest ones, where the work is.
// One further up is opened again from the folder below it ("..") when the
// walk comes back to it, and checked to be the folder it left.
constexpr size_t kOpenRemovalFolders = 32;

// Removes `name` inside the directory `dirfd` and, for a directory,
// everything under it. Symbolic links are never followed. The walk keeps
// its folders on the heap, not the call stack, and names each entry from
// its folder's descriptor: a tree of any depth is removed without a long
// path or a deep call. Each folder's names are read before any of them is
// removed; an entry that cannot be removed leaves its first error to the
// folder above, which is still tried (and then fails as not empty).
int RemoveAllAt(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int root_err = errno;
  if (root_err != EISDIR && root_err != EPERM) return root_err;
  std::vector<RemovalFrame> stack;
  const auto closeAll = [&] {
    for (RemovalFrame& f : stack) {
      if (f.fd >= 0) ::close(f.fd);
    }
  };
  // Opens `child` of the folder open as `parent` and puts it on the stack;
  // an error is the one the entry's removal answers.
  const auto enter = [&](int parent, const std::string& child, int unlink_err) {
    int fd;
    do {
      fd = ::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? unlink_err : errno;
    RemovalFrame f;
    f.name = child;
    struct stat st {};
    int e = ::fstat(fd, &st) == 0 ? namesIn(fd, f.names) : errno;
    if (e != 0) {
      ::close(fd);
      return e;
    }
    f.fd = fd;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    stack.push_back(std::move(f));
    if (stack.size() > kOpenRemovalFolders) {
      RemovalFrame& far = stack[stack.size() - 1 - kOpenRemovalFolders];
      if (far.fd >= 0) ::close(far.fd);
      far.fd = -1;
    }
    return 0;
  };
  if (int e = enter(dirfd, name, root_err); e != 0) return e;
  while (true) {
    RemovalFrame& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& child = top.names[top.next++];
      if (::unlinkat(top.fd, child.c_str(), 0) == 0 || errno == ENOENT) continue;
      const int unlink_err = errno;
      int e = unlink_err;
      if (unlink_err == EISDIR || unlink_err == EPERM) e = enter(top.fd, child, unlink_err);
      // A folder that could not be entered was not put on the stack, so
      // the top is still the folder the entry is in (`top` itself may have
      // moved when a folder was entered).
      if (e != 0 && stack.back().first_err == 0) stack.back().first_err = e;
      continue;
    }
    // Every entry tried: the folder goes from the one above it.
    int parent = dirfd;
    if (stack.size() > 1) {
      RemovalFrame& up = stack[stack.size() - 2];
      if (up.fd < 0) {
        int fd;
        do {
          fd = ::openat(top.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
          // The tree was moved while it was being removed: what is one up
          // now is not the folder the walk came from.
          const int e = fd < 0 ? errno : ESTALE;
          if (fd >= 0) ::close(fd);
          closeAll();
          return e;
        }
        up.fd = fd;
      }
      parent = up.fd;
    }
    int err = top.first_err;
    const std::string done = std::move(top.name);
    ::close(top.fd);
    stack.pop_back();
    if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
    if (stack.empty()) return err;
    if (err != 0 && stack.back().first_err == 0) stack.back().first_err = err;
  }
}



struct BadPattern {};

Error ErrBadPattern() { return Error("syntax error in pattern"); }

// One range end inside [...]; throws BadPattern.
int32_t GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw BadPattern{};
  }
  auto [r, n] = DecodeRune(chunk);
  bool bad = r == 0xFFFD && n == 1;  // invalid UTF-8, not a literal U+FFFD
  chunk.remove_prefix(n);
  if (bad || chunk.empty()) throw BadPattern{};
  return r;
}

// Splits off the next chunk: leading stars, then up to the next star
// outside a class.
bool ScanChunk(std::string_view& pattern, std::string_view& chunk) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return star;
}

// Matches `chunk` at the start of `s`; on success `rest` is what is left.
// Throws BadPattern for a malformed chunk, even after a mismatch.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          int32_t lo = GetEsc(chunk);
          int32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = GetEsc(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          auto [rr, n] = DecodeRune(s);
          (void)rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

bool MatchImpl(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    std::string_view chunk;
    bool star = ScanChunk(pattern, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = MatchChunk(chunk, name, t);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (MatchChunk(chunk, name.substr(i + 1), t)) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // Before answering false, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, chunk);
      std::string_view unused;
      (void)MatchChunk(chunk, "", unused);
    }
    return false;
  }
  return name.empty();
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

void GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (MatchImpl(pattern, e.name)) out.push_back(Join(dir, e.name));
  }
}

void GlobImpl(std::string_view pattern, int depth, std::vector<std::string>& out) {
  if (depth > 10000) throw BadPattern{};
  std::string_view unused;
  (void)MatchImpl(pattern, unused);  // validates the whole pattern
  if (!HasMeta(pattern)) {
    struct stat st{};
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::string clean_dir;
  if (dir.empty()) {
    clean_dir = ".";
  } else if (dir == "/") {
    clean_dir = "/";
  } else {
    clean_dir = std::string(dir.substr(0, dir.size() - 1));
  }
  if (!HasMeta(clean_dir)) {
    GlobDir(clean_dir, file, out);
    return;
  }
  if (clean_dir == pattern) throw BadPattern{};
  std::vector<std::string> dirs;
  GlobImpl(clean_dir, depth + 1, dirs);
  for (const auto& d : dirs) GlobDir(d, file, out);
}

// Splits a temp pattern at its last '*'.
Result<std::pair<std::string, std::string>> SplitPattern(std::string_view pattern, std::string_view op) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(Error(fmt::format("{} {}: pattern contains path separator", op, pattern), ErrInvalid));
  }
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::pair{std::string(pattern), std::string()};
  return std::pair{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadAll(path, 0, false); }

namespace {

// Removes the regular files of `dir` that `is_temp` takes and that were
// last written more than `older_than_seconds` ago.
template <class Match>
Result<int> RemoveStaleMatching(const std::string& dir, int64_t older_than_seconds, const Match& is_temp) {
  auto entries = ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return 0;
    return Fail(entries.error());
  }
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  int removed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || e.is_symlink || !is_temp(std::string_view(e.name))) continue;
    const std::string path = Join(dir, e.name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<int64_t>(st.st_mtime) <= older_than_seconds) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

Result<int> RemoveStaleTemps(const std::string& dir, int64_t older_than_seconds) {
  return RemoveStaleMatching(dir, older_than_seconds,
                             [](std::string_view name) { return name.find(".tmp-") != std::string_view::npos; });
}

Result<int> RemoveStaleNamedTemps(const std::string& dir, int64_t older_than_seconds,
                                  std::initializer_list<std::string_view> prefixes) {
  return RemoveStaleMatching(dir, older_than_seconds, [prefixes](std::string_view name) {
    return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view p) {
      return !p.empty() && name.size() > p.size() && name.starts_with(p);
    });
  });
}

Result<int> RemoveStaleSuffixedTemps(const std::string& dir, int64_t older_than_seconds,
                                     std::initializer_list<std::string_view> suffixes) {
  return RemoveStaleMatching(dir, older_than_seconds, [suffixes](std::string_view name) {
    return std::any_of(suffixes.begin(), suffixes.end(), [name](std::string_view s) {
      return !s.empty() && name.size() > s.size() && name.ends_with(s);
    });
  });
}

Result<std::string> ReadFileLimit(const std::string& path, size_t max) { return ReadAll(path, max, true); }

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view temp_pattern) {
  return WriteFileAtomicParts(path, {data}, mode, temp_pattern);
}

std::string_view TempStem(std::string_view name) {
  constexpr size_t kTempExtra = 1 + 5 + 10;  // ".", ".tmp-", digits of a 32-bit number
  return name.size() + kTempExtra > NAME_MAX ? name.substr(0, NAME_MAX - kTempExtra) : name;
}

Result<> WriteFileAtomicParts(const std::string& path, const std::vector<std::string_view>& pieces, mode_t mode,
                              std::string_view temp_pattern, bool sync) {
  if (auto bad = NulInPath("open", path)) return Fail(*bad);
  if (auto bad = NulInPath("createtemp", temp_pattern)) return Fail(*bad);
  // A device, a pipe or a socket at the path is no file to replace: the
  // rename would put a plain file where /dev/null or a named pipe was.
  struct stat seen{};
  if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
    return Fail(Error(fmt::format("write {}: not a regular file", path)));
  }
  std::string dir = Dir(path);
  std::string pattern =
      !temp_pattern.empty() ? std::string(temp_pattern) : "." + std::string(TempStem(Base(path))) + ".tmp-*";
  auto parts = SplitPattern(pattern, "createtemp");
  if (!parts) return Fail(parts.error());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = Join(dir, parts->first + RandomDigits() + parts->second);
    fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  Fd file(fd);
  const auto fail = [&](std::string_view op, int err) -> Result<> {
    file.Close();
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, tmp, err));
  };
  for (std::string_view data : pieces)
    if (int e = WriteAllOrErrno(file.get(), data); e != 0) return fail("write", e);
  if (sync && ::fsync(file.get()) != 0) return fail("sync", errno);
  if (::fchmod(file.get(), mode) != 0) return fail("chmod", errno);
  if (file.Close() != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", tmp + " " + path, e));
  }
  if (!sync) return Ok();
  // Make the rename itself durable; a failure here leaves the new content
  // in place, so it is not reported.
  Fd dfd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return Ok();
}

namespace {

// Whether the file open at `fd` is not empty and its last byte is not a
// line feed. A descriptor that cannot be read, or a failed read, counts as
// ending on a whole line.
bool EndsInsideLine(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

}  // namespace

Result<> AppendLineAt(int fd, std::string_view path, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 2);
  // A writer killed in the middle of its line, or cut short by a full disk,
  // left the file without its last line feed. Begin on a new line, in the
  // same write: otherwise this line would be glued to the torn one and be
  // lost with it. Appenders take the file's lock for the look and the
  // write: a line another one is writing at that moment also shows as an
  // end without a line feed.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return Fail(ErrnoError("flock", path, errno));
  if (EndsInsideLine(fd)) buf += '\n';
  buf.append(line);
  buf += '\n';
  ssize_t n;
  do {
    n = ::write(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  (void)::flock(fd, LOCK_UN);
  if (n < 0) return Fail(ErrnoError("write", path, errno));
  if (size_t(n) != buf.size()) return Fail(Error(fmt::format("write {}: short write", path)));
  return Ok();
}

Result<> AppendLine(const std::string& path, std::string_view line, mode_t mode, bool sync) {
  // Without blocking, and only into a regular file: a FIFO in the ledger's
  // place would hold the open until someone read it, and then each write
  // once it is full.
  // Read access too, so that the last byte can be looked at; a ledger that
  // may only be written is appended to as it stands.
  auto opened = OpenWrite(path, O_RDWR | O_APPEND | O_CREAT, mode);
  if (!opened && Is(opened.error(), ErrPermission)) opened = OpenWrite(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!opened) return Fail(opened.error());
  Fd fd = std::move(*opened);
  if (auto r = AppendLineAt(fd.get(), path, line); !r) return r;
  if (sync && ::fdatasync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

Result<> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  if (auto bad = NulInPath("open", path)) return Fail(*bad);
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  if (int e = WriteAllOrErrno(fd.get(), data); e != 0) {
    fd.Close();
    ::unlink(path.c_str());
    return Fail(ErrnoError("write", path, e));
  }
  if (fd.Close() != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError("close", path, e));
  }
  return Ok();
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  if (auto bad = NulInPath("mkdir", path)) return Fail(*bad);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, skipping trailing slashes and the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    auto r = MkdirAll(path.substr(0, j - 1), mode);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, e));
  }
  return Ok();
}

FileInfo StatInfo(const std::string& path, const struct stat& st) { return InfoOf(path, st); }

Result<FileInfo> Stat(const std::string& path) {
  if (auto bad = NulInPath("stat", path)) return Fail(*bad);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return InfoOf(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  if (auto bad = NulInPath("lstat", path)) return Fail(*bad);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return InfoOf(path, st);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return !NulInPath("stat", path) && ::stat(path.c_str(), &st) == 0;
}

bool IsExecutable(const std::string& path) {
  auto st = Stat(path);
  return st && !st->is_dir && (st->mode & 0111) != 0;
}

Result<> Remove(const std::string& path) {
  if (auto bad = NulInPath("remove", path)) return Fail(*bad);
  if (::unlink(path.c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // rmdir of a file says ENOTDIR, so then the unlink error is the real one.
  if (errno != ENOTDIR) e = errno;
  return Fail(ErrnoError("remove", path, e));
}

Result<> RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  if (auto bad = NulInPath("unlinkat", path)) return Fail(*bad);
  std::string_view b = path;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  if (b == "." || b.ends_with("/.")) return Fail(ErrnoError("RemoveAll", path, EINVAL));
  if (int e = RemoveAllAt(AT_FDCWD, path); e != 0) return Fail(ErrnoError("unlinkat", path, e));
  return Ok();
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (auto bad = NulInPath("rename", from)) return Fail(*bad);
  if (auto bad = NulInPath("rename", to)) return Fail(*bad);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from + " " + to, errno));
  return Ok();
}

Result<> SetAsideBroken(const std::string& path) {
  if (auto r = Rename(path, path + ".broken"); !r && !Is(r.error(), ErrNotExist)) return r;
  return Ok();
}

Result<> Chmod(const std::string& path, mode_t mode) {
  if (auto bad = NulInPath("chmod", path)) return Fail(*bad);
  if (::chmod(path.c_str(), mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  return Ok();
}

Result<std::vector<std::pair<std::string, unsigned char>>> ReadDirAt(int fd, std::string_view path) {
  std::vector<std::pair<std::string, unsigned char>> out;
  auto add = [&](std::string_view n, unsigned char type) {
    if (n != "." && n != "..") out.emplace_back(std::string(n), type);
  };
#if defined(__linux__)
  // The folder's entries straight from the kernel: no stream to make,
  // which would copy the descriptor and set its flags.
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      if (e->d_reclen == 0) break;
      add(e->d_name, e->d_type);
      off += e->d_reclen;
    }
  }
#else
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(ErrnoError("dup", path, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int e = errno;
    ::close(copy);
    return Fail(ErrnoError("fdopendir", path, e));
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    add(e->d_name, e->d_type);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(ErrnoError("readdirent", path, e));
#endif
  return out;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (auto bad = NulInPath("open", path)) return Fail(*bad);
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto entries = ReadDirAt(fd, path);
  if (!entries) {
    ::close(fd);
    return Fail(entries.error());
  }
  std::vector<DirEntry> out;
  out.reserve(entries->size());
  for (auto& [name, t] : *entries) {
    unsigned char type = t;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    DirEntry de;
    de.name = std::move(name);
    de.is_dir = type == DT_DIR;
    de.is_symlink = type == DT_LNK;
    out.push_back(std::move(de));
  }
  ::close(fd);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> UserHomeDir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Fail(Error("$HOME is not defined"));
  // A relative HOME ("~" left unexpanded by a script, "home") names a
  // different folder in every working directory: state kept under it would
  // land in whatever folder a program was started from, and the next
  // program, started elsewhere, would never find it. It is no home folder.
  if (*h != '/') return Fail(Error(fmt::format("$HOME is not an absolute path: {}", Quote(h))));
  return std::string(h);
}

namespace {

// A new entry under $TMPDIR (or /tmp) named by `pattern`: fresh names are
// tried until `make` creates one, or fails for another reason than that the
// name is taken. `call` names the system call in errors.
template <class Make>
Result<std::string> MakeTemp(std::string_view pattern, std::string_view op, const char* call, Make make) {
  if (auto bad = NulInPath(op, pattern)) return Fail(*bad);
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  auto parts = SplitPattern(pattern, op);
  if (!parts) return Fail(parts.error());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string p = Join(dir, parts->first + RandomDigits() + parts->second);
    if (make(p)) return p;
    if (errno != EEXIST) return Fail(ErrnoError(call, p, errno));
  }
  return Fail(ErrnoError(call, Join(dir, pattern), EEXIST));
}

}  // namespace

Result<std::string> MakeTempDir(std::string_view prefix) {
  return MakeTemp(prefix, "mkdirtemp", "mkdir", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; });
}

Result<std::string> MakeTempFile(std::string_view pattern) {
  return MakeTemp(pattern, "createtemp", "open", [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

// ---- Paths ----

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinList(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean(path.substr(0, i));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", errno));
  return Join(std::string_view(buf), path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const auto cant = [&] {
    return Fail(Error(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  };
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cant();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cant();
  if (b0 != bl) {
    size_t seps = size_t(std::count(base.begin() + std::ptrdiff_t(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  try {
    return MatchImpl(pattern, name);
  } catch (const BadPattern&) {
    return Fail(ErrBadPattern());
  }
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::vector<std::string> out;
  // No file is named by a pattern with a NUL inside.
  if (NulInPath("glob", pattern)) return out;
  try {
    GlobImpl(pattern, 0, out);
  } catch (const BadPattern&) {
    return Fail(ErrBadPattern());
  }
  return out;
}

namespace {

// Whether `dest` has a "/" past its first `vol_len` bytes, and where the
// last one is.
std::pair<bool, size_t> LastSlashAfter(std::string_view dest, size_t vol_len) {
  for (size_t r = dest.size(); r > vol_len;) {
    --r;
    if (dest[r] == '/') return {true, r};
  }
  return {false, vol_len};
}

}  // namespace

Result<std::string> EvalSymlinks(std::string_view input) {
  if (auto bad = NulInPath("lstat", input)) return Fail(*bad);
  std::string path(input);
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      const auto [found, r] = LastSlashAfter(dest, vol_len);
      if (!found || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (dest.size() > 0 && dest.back() != '/') dest += '/';
    dest.append(elem);
    struct stat st{};
    if (::lstat(dest.c_str(), &st) != 0) return Fail(ErrnoError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(Error("not a directory"));
      continue;
    }
    if (++links > 255) return Fail(Error("EvalSymlinks: too many links"));
    std::string link(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) return Fail(ErrnoError("readlink", dest, errno));
    link.resize(size_t(n));
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      const auto [found, r] = LastSlashAfter(dest, vol_len);
      dest = found ? dest.substr(0, r) : vol;
      end = 0;
    }
  }
  return Clean(dest);
}

}  // namespace qvl::base
