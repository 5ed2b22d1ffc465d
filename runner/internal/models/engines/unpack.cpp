#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/handles.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/models/engines/engines.hpp"

namespace qvl::engines {

namespace {

// What one archive may unpack to: a release archive holds a few hundred
// files and well under a gigabyte.
constexpr size_t kMaxEntries = 100000;
constexpr int64_t kMaxBytes = int64_t{4} << 30;

// The lexical join of `root` and `name`, or "" when it leaves the root.
std::string SafeJoin(const std::string& root, std::string_view name) {
  const std::string clean_root = base::Clean(root);
  const std::string joined = base::Clean(base::Join(clean_root, name));
  if (joined == clean_root || base::HasPrefix(joined, clean_root + "/")) return joined;
  return "";
}

// `path` (inside `root`) relative to it; "" for the root itself.
std::string RelTo(const std::string& root, const std::string& path) {
  const std::string clean_root = base::Clean(root);
  if (path == clean_root) return "";
  return path.substr(clean_root.size() + 1);
}

// Whether `rel` is, or lies beneath, one of the links the archive made.
bool ThroughLink(const std::set<std::string, std::less<>>& links, std::string_view rel) {
  for (size_t at = 0;;) {
    const size_t slash = rel.find('/', at);
    if (links.contains(rel.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// Whether a link at `parent_rel` with the relative target `to` resolves,
// on disk, where its lexical reading says. A folder in the path that is a
// link (one the archive made, or one already in the folder) is read
// lexically as one step down, while the system follows it wherever it
// points, so a ".." after it climbs past the folder. The folders the
// target passes through are added to `passed`.
bool PlainRoute(const std::string& folder, const std::set<std::string, std::less<>>& links, std::string_view parent_rel,
                std::string_view to, std::vector<std::string>& passed) {
  std::vector<std::string> parts;
  for (std::string_view whole : {parent_rel, to}) {
    for (const std::string& p : base::Split(whole, "/")) {
      if (!p.empty() && p != ".") parts.push_back(p);
    }
  }
  std::string at;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      const size_t slash = at.rfind('/');
      at = slash == std::string::npos ? std::string() : at.substr(0, slash);
      continue;
    }
    at = at.empty() ? parts[i] : at + "/" + parts[i];
    if (links.contains(at)) return false;
    if (auto st = base::Lstat(base::Join(folder, at)); st && st->is_symlink) return false;
    passed.push_back(at);
  }
  return true;
}

Error ArchiveError(struct archive* a) {
  return Error(archives::ErrorText(a, "damaged archive"), ErrUnreadableArchive);
}

Error Unsafe(std::string message) { return Error(std::move(message), ErrUnsafeEntry); }

// Removes whatever is not a folder at `name` in `dir`, so that a file or a
// link is made afresh there instead of being written through.
Result<> ClearPlace(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Ok();
  if (S_ISDIR(st.st_mode)) return Ok();
  if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(ErrnoError("unlink", name, errno));
  return Ok();
}

}  // namespace

Result<> Unpack(const std::string& archive_path, const std::string& folder, const UnpackRules& rules) {
  const mode_t dir_mode = rules.Private ? 0700 : 0755;
  const int64_t max_bytes = rules.MaxBytes > 0 ? rules.MaxBytes : kMaxBytes;
  if (auto r = base::MkdirAll(folder, dir_mode); !r) return r;
  const bool zip = base::HasSuffix(archive_path, ".zip");
  base::Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return Fail(ErrnoError("open", archive_path, errno));
  struct stat in_st {};
  if (::fstat(in.get(), &in_st) != 0 || !S_ISREG(in_st.st_mode)) return Failf("open {}: not a regular file", archive_path);
  archives::ReadHandle a(archive_read_new());
  if (!a) return Failf("libarchive (libarchive.so.13) could not be loaded");
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_fd(a.get(), in.get(), size_t{64} << 10) != ARCHIVE_OK) return Fail(ArchiveError(a.get()));

  std::set<std::string, std::less<>> links;
  // The folders that the targets of the links made pass through: a link
  // made at one of them later would change where those links point.
  std::set<std::string, std::less<>> passed;
  std::vector<char> buf(size_t{1} << 20);
  int64_t written = 0;
  for (size_t count = 0;; ++count) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(ArchiveError(a.get()));
    if (count >= kMaxEntries) return Failf("the archive holds more than {} entries", kMaxEntries);
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    const std::string target = SafeJoin(folder, name);
    // An absolute name would be read beneath the folder; strictly it is
    // refused for what it asks.
    if (target.empty() || name.find('\0') != std::string::npos || (rules.Strict && base::HasPrefix(name, "/"))) {
      return Fail(Unsafe(fmt::format("archive entry {} escapes the folder", base::Quote(name))));
    }
    const std::string rel = RelTo(folder, target);
    const unsigned type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (rel.empty()) continue;
      if (ThroughLink(links, rel)) {
        return Fail(Unsafe(fmt::format("archive entry {} goes through a link it made", base::Quote(name))));
      }
      if (auto d = base::MkdirAllBeneath(folder, rel, dir_mode); !d) return Fail(d.error());
      continue;
    }
    // A hard link would name a file anywhere; a link in a zip is not ours.
    const bool skipped = (type != AE_IFREG && type != AE_IFLNK) || archive_entry_hardlink(e) != nullptr ||
                         (type == AE_IFLNK && zip);
    if (skipped) {
      if (rules.Strict) return Fail(Unsafe(fmt::format("archive entry {} is not a plain file", base::Quote(name))));
      continue;
    }
    if (rel.empty()) return Fail(Unsafe(fmt::format("archive entry {} escapes the folder", base::Quote(name))));
    if (ThroughLink(links, rel)) {
      return Fail(Unsafe(fmt::format("archive entry {} goes through a link it made", base::Quote(name))));
    }
    const std::string parent_rel = RelTo(folder, base::Dir(target));
    const std::string leaf = base::Base(target);
    if (type == AE_IFLNK) {
      const char* to_raw = archive_entry_symlink(e);
      const std::string to = to_raw != nullptr ? to_raw : "";
      // Only a relative link that stays inside, read from its own folder.
      std::vector<std::string> route;
      if (to.empty() || to.front() == '/' || SafeJoin(folder, base::Join(parent_rel, to)).empty() ||
          !PlainRoute(folder, links, parent_rel, to, route) || passed.contains(rel)) {
        if (rules.Strict) return Fail(Unsafe(fmt::format("archive link {} points out of the folder", base::Quote(name))));
        continue;
      }
      passed.insert(route.begin(), route.end());
      auto dir = base::MkdirAllBeneath(folder, parent_rel, dir_mode);
      if (!dir) return Fail(dir.error());
      if (auto r = ClearPlace(dir->get(), leaf); !r) return r;
      if (::symlinkat(to.c_str(), dir->get(), leaf.c_str()) != 0) return Fail(ErrnoError("symlink", target, errno));
      links.insert(rel);
      continue;
    }
    auto dir = base::MkdirAllBeneath(folder, parent_rel, dir_mode);
    if (!dir) return Fail(dir.error());
    if (auto r = ClearPlace(dir->get(), leaf); !r) return r;
    const mode_t perm = static_cast<mode_t>(archive_entry_perm(e));
    const mode_t mode = rules.Private ? ((perm & 0111) != 0 ? 0700 : 0600) : static_cast<mode_t>((perm & 0777) | 0600);
    base::Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          mode));
    if (!out) return Fail(ErrnoError("open", target, errno));
    // The umask must not narrow the bits the archive gave.
    if (::fchmod(out.get(), mode) != 0) return Fail(ErrnoError("chmod", target, errno));
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return Fail(ArchiveError(a.get()));
      if (n == 0) break;
      written += n;
      if (written > max_bytes) {
        return Fail(Error(fmt::format("the archive unpacks to more than {} bytes", max_bytes), ErrUnpackTooLarge));
      }
      if (auto w = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target); !w) return w;
    }
    if (::close(out.release()) != 0) return Fail(ErrnoError("close", target, errno));
  }
  return Ok();
}

}  // namespace qvl::engines
