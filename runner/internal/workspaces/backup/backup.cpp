#include "runner/internal/workspaces/backup/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/archive/handles.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::backup {

namespace {

struct File {
  std::string rel;
  std::string abs;
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
};

// Collects the regular files under `dir`, links and special files left out,
// and what `choose` (when set) leaves out.
Result<> walk(const std::string& root, const std::string& rel, std::vector<File>& out, int64_t& total, int64_t cap,
              const Choose& choose) {
  const std::string dir = rel.empty() ? root : base::Join(root, rel);
  auto entries = base::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string abs = base::Join(root, child_rel);
    const Take take = choose ? choose(child_rel) : Take::kAll;
    if (take == Take::kNone) continue;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return Fail(ErrnoError("lstat", abs, errno));
    if (S_ISDIR(st.st_mode)) {
      if (Skipped(e.name)) continue;
      if (auto r = walk(root, child_rel, out, total, cap, take == Take::kAll ? Choose() : choose); !r) return r;
      continue;
    }
    // A ".git" file points git at a repository elsewhere: version-control
    // data like the folder, and never taken back by a restore.
    if (!S_ISREG(st.st_mode) || e.name == ".git") continue;
    total += st.st_size;
    if (total > cap) return Fail(Error(ErrOverCap));
    out.push_back(File{.rel = child_rel,
                       .abs = abs,
                       .size = st.st_size,
                       .mode = static_cast<mode_t>(st.st_mode & 07777),
                       .mtime_sec = st.st_mtim.tv_sec,
                       .mtime_nsec = st.st_mtim.tv_nsec});
  }
  return Ok();
}

Error archiveError(struct archive* a, std::string_view what) {
  return Errorf("{}: {}", what, archives::ErrorText(a, "archive error"));
}

// A relative slash path with no empty, "." or ".." segment and no backslash,
// and no ".git" segment in any letter case: git obeys a repository's own
// configuration (hooks, fsmonitor) in the folder it lands in, so an
// archive never brings one along.
bool plainName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (const auto& seg : base::Split(name, "/")) {
    if (seg.empty() || seg == "." || seg == ".." || base::EqualFold(seg, ".git")) return false;
  }
  return true;
}

}  // namespace

bool Skipped(std::string_view name) {
  for (std::string_view s : {".git", "node_modules", "dist", "build", ".next", "target", ".turbo", ".venv",
                             "__pycache__"}) {
    if (name == s) return true;
  }
  return false;
}

Result<int64_t> WriteBackup(int fd, const std::string& folder, int64_t cap, const Choose& choose) {
  std::vector<File> files;
  int64_t total = 0;
  if (auto r = walk(folder, "", files, total, cap, choose); !r) return Fail(r.error());

  archives::WriteHandle a(archive_write_new());
  if (!a) return Failf("backup: out of memory");
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return Fail(archiveError(a.get(), "backup"));
  std::vector<char> buf(256 * 1024);
  for (const auto& f : files) {
    archives::EntryHandle e(archive_entry_new());
    archive_entry_set_pathname(e.get(), f.rel.c_str());
    archive_entry_set_size(e.get(), f.size);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), f.mode);
    archive_entry_set_mtime(e.get(), f.mtime_sec, f.mtime_nsec);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return Fail(archiveError(a.get(), "backup"));
    base::Fd in(::open(f.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in) return Fail(ErrnoError("open", f.abs, errno));
    // Only as many bytes as the header promised, even if the file grew.
    int64_t left = f.size;
    while (left > 0) {
      const ssize_t n = ::read(in.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", f.abs, errno));
      }
      if (n == 0) return Failf("backup: {} shrank while it was read", f.rel);
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) < 0) {
        return Fail(archiveError(a.get(), "backup"));
      }
      left -= n;
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(archiveError(a.get(), "backup"));
  return total;
}

namespace {

struct Feed {
  const Source* src;
  std::vector<char> buf = std::vector<char>(64 * 1024);
};

la_ssize_t feedRead(struct archive*, void* data, const void** out) {
  auto* f = static_cast<Feed*>(data);
  auto n = (*f->src)(f->buf.data(), f->buf.size());
  if (!n) return -1;
  *out = f->buf.data();
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

Result<> RestoreBackup(int fd, const std::string& folder, int64_t cap) {
  Source src = [fd](char* buf, size_t n) -> Result<size_t> {
    while (true) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(ErrnoError("read", errno));
    }
  };
  return RestoreBackup(src, folder, cap);
}

Result<> RestoreBackup(const Source& src, const std::string& folder, int64_t cap) {
  if (auto entries = base::ReadDir(folder); entries && !entries->empty()) return Fail(Error(ErrNotEmpty));
  archives::ReadHandle a(archive_read_new());
  if (!a) return Failf("restore: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  Feed feed{.src = &src};
  if (archive_read_open(a.get(), &feed, nullptr, feedRead, nullptr) != ARCHIVE_OK) return Fail(Error(ErrBadArchive));
  int64_t total = 0;
  bool made = false;
  // A restore that fails part way takes back what it made: the folder when
  // it made it, else what it put into the (empty) folder it was given; so a
  // retry does not find a half-restored folder in its way.
  const bool existed = static_cast<bool>(base::Lstat(folder));
  struct Undo {
    const std::string& folder;
    const bool& made;
    bool existed;
    bool armed = true;
    ~Undo() {
      if (!armed || !made) return;
      if (!existed) {
        (void)base::RemoveAll(folder);
        return;
      }
      if (auto entries = base::ReadDir(folder)) {
        for (const auto& e : *entries) (void)base::RemoveAll(base::Join(folder, e.name));
      }
    }
  } undo{folder, made, existed};
  std::vector<char> buf(256 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(Error(ErrBadArchive));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    if (archive_entry_filetype(e) != AE_IFREG || !plainName(name)) return Fail(Error(ErrBadArchive));
    if (!made) {
      if (auto r = base::MkdirAll(folder, 0755); !r) return r;
      made = true;
    }
    const std::string path = base::Join(folder, name);
    if (auto r = base::MkdirAll(base::Dir(path), 0755); !r) return r;
    const mode_t mode = static_cast<mode_t>(archive_entry_perm(e) & 0777);
    // New files only, never through a link: nothing outside the folder
    // can be reached, and nothing there is overwritten.
    base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode == 0 ? 0644 : mode));
    if (!out) return Fail(ErrnoError("open", path, errno));
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return Fail(Error(ErrBadArchive));
      if (n == 0) break;
      total += n;
      if (total > cap) return Fail(Error(ErrBadArchive));
      if (auto w = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), path); !w) return w;
    }
    // The umask must not narrow the bits the archive gave.
    if (mode != 0) (void)::fchmod(out.get(), mode);
  }
  undo.armed = false;
  return Ok();
}

std::pair<std::string, bool> RestoreSibling(const std::string& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.' ||
      name.find_first_of("/\\") != std::string_view::npos || name.size() > kMaxNameBytes) {
    return {"", false};
  }
  return {base::Join(base::Dir(folder), name), true};
}

}  // namespace qvl::backup
