/*
 * Reads and changes files in a hub, resolving each relative path beneath the hub folder so that a
 * link can't lead the office outside it. Replace and Append first call Folder, which makes
 * whatever folders are missing; the other calls create nothing. Failures come back as results,
 * except in Exists, which has only yes or no to give.
 */
#include "runner/internal/office/agenthub/hubfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::agenthub::hubfiles {

namespace {

// An empty `rel` means the hub itself; joining it with a slash would make the path absolute.
std::string joinRel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  return std::string(rel) + "/" + std::string(name);
}

}  // namespace

// A missing folder gives an empty list, so a hub nobody has written to isn't an error. Names come
// in directory order, so callers must sort.
Result<std::vector<std::string>> List(const std::string& hub, std::string_view folder, std::string_view suffix) {
  std::vector<std::string> out;
  auto dir = base::OpenBeneath(hub, folder, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (Is(dir.error(), ErrNotExist)) return out;
    return Fail(dir.error());
  }
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (!base::HasSuffix(e.name, suffix)) continue;
    if (!base::CheckRelPath(e.name)) continue;
    unsigned char type = e.type;
    // Some file systems don't report entry types. Links aren't followed here, so a link to a
    // folder is still listed, as is an entry whose stat fails.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) continue;
    out.push_back(e.name);
  }
  return out;
}

Result<std::string> Read(const std::string& hub, std::string_view rel, size_t max) {
  return base::ReadFileBeneath(hub, rel, max);
}

Result<base::Fd> OpenRead(const std::string& hub, std::string_view rel) {
  auto fd = base::OpenBeneath(hub, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", rel, errno));
  // Opening a folder for reading succeeds, so the type is checked on the open descriptor, which is
  // the very file the caller will read.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("read {}: {}", rel, base::ErrNotRegular.message), base::ErrNotRegular));
  }
  return fd;
}

Result<base::Fd> Folder(const std::string& hub, std::string_view rel) {
  // The hub must exist before anything can be resolved beneath it.
  if (auto made = base::MkdirAll(hub, 0755); !made) return Fail(made.error());
  return base::MkdirAllBeneath(hub, rel, 0755);
}

Result<> Replace(const std::string& hub, std::string_view rel, std::string_view name, std::string_view data) {
  auto dir = Folder(hub, rel);
  if (!dir) return Fail(dir.error());
  // Written relative to the open folder, so renaming that folder meanwhile can't redirect the
  // write.
  return base::WriteFileAt(dir->get(), name, data, 0644);
}

Result<> Append(const std::string& hub, std::string_view rel, std::string_view name, std::string_view line) {
  if (auto dir = Folder(hub, rel); !dir) return Fail(dir.error());
  const std::string path = joinRel(rel, name);
  // Read access too, to see whether a torn last line needs a line feed; a
  // log that may only be written is appended to as it stands.
  auto fd = base::OpenBeneath(hub, path, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (!fd && Is(fd.error(), ErrPermission)) fd = base::OpenBeneath(hub, path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("write {}: not a regular file", path), base::ErrNotRegular));
  // One write under the file's lock: lines of concurrent posters never
  // interleave, and a line after one a killed poster tore begins on a line
  // of its own.
  if (auto w = base::AppendLineAt(fd->get(), path, line); !w) return w;
  // Success is reported only after the line is synced, and the explicit close lets its error reach
  // the caller.
  if (::fsync(fd->get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (fd->Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

// Unlike List, this fails when the folder is missing.
Result<> Remove(const std::string& hub, std::string_view rel, std::string_view name) {
  auto dir = base::OpenBeneath(hub, rel, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return base::RemoveAt(dir->get(), name);
}

// Any failure to open reads as absent, a refused link or a lack of permission included.
bool Exists(const std::string& hub, std::string_view rel) {
  return static_cast<bool>(base::OpenBeneath(hub, rel, O_PATH));
}

}  // namespace qvl::agenthub::hubfiles
