// An advisory lock (flock) on a lock file kept beside a state file, for the
// stores that read a file, change it and replace it whole by a rename. The
// rename gives the state file a new inode, so the state file itself cannot
// carry the lock; the lock file stays in place and is never replaced.
//
//   auto held = base::LockFile(path + ".lock");
//   if (!held) return Fail(held.error());
//   // read path, change it, WriteFileAtomic(path, ...)
//   // the lock is released when `held` goes out of scope
//
// Every holder opens the file on its own, so holders in other threads of
// the same process are kept apart just as holders in other processes are.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::base {

class FileLock;

// Opens (creating it with `mode` when missing) the regular file at `path`
// and waits for its exclusive lock. The folder must exist. Errors read as
// "open <path>: ..." or "flock <path>: ...".
[[nodiscard]] Result<FileLock> LockFile(const std::string& path, mode_t mode = 0600);
// Waits for the exclusive lock of the folder at `path` itself, for a store
// kept in a folder where no file of ours may be added (a working copy).
// Errors read as "open <path>: ..." or "flock <path>: ...".
[[nodiscard]] Result<FileLock> LockFolder(const std::string& path);

// An exclusive lock on one lock file; released when the object is
// destroyed (or its process ends).
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  friend Result<FileLock> LockFile(const std::string& path, mode_t mode);
  friend Result<FileLock> LockFolder(const std::string& path);
  Fd fd_;
};

}  // namespace qvl::base
