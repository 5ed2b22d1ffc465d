// Files and paths: whole-file reads, crash-safe writes, ledger appends,
// directory helpers, and path manipulation with Go's path/filepath rules.
//
// State files are replaced atomically: `WriteFileAtomic` writes a temporary
// file in the same folder, syncs it, gives it its mode and renames it over
// the target, so a reader sees the old or the new content, never a mix, and
// a failure leaves no temporary behind. Ledgers grow by `AppendLine`, which
// writes each line with a single write(2) on an O_APPEND descriptor so that
// concurrent writers never interleave inside a line.
//
//   std::string path = base::Join(home, "stop", "state.json");
//   if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
//   if (auto r = base::WriteFileAtomic(path, body, 0600); !r) return r;
//   auto data = base::ReadFile(path);
//   if (!data && qvl::Is(data.error(), qvl::ErrNotExist)) { /* no state yet */ }
//
// Errors from system calls read as "open /x: no such file or directory" and
// carry the kinds ErrNotExist, ErrExist and ErrPermission. Every descriptor is
// opened close-on-exec. A path with a NUL inside names no file: every call
// refuses it as "invalid argument" (ErrInvalid; Exists answers false, Glob
// matches nothing) rather than acting on the part before the NUL.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {

// What Stat and Lstat report about a file.
struct FileInfo {
  // The last element of the path.
  std::string name;
  // Size in bytes.
  int64_t size = 0;
  // Permission bits (and setuid/setgid/sticky): st_mode & 07777.
  mode_t mode = 0;
  // Last modification, in UTC.
  Time mtime;
  // The same instant as nanoseconds since the Unix epoch.
  int64_t mtime_unix_nano = 0;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  // The device the entry itself lies on (st_dev); a folder on which
  // another volume is mounted reports the mounted volume's.
  uint64_t dev = 0;
  // How many names the file has (its hard links).
  uint64_t nlink = 0;
  // Last access as the file system records it, in UTC (a volume mounted
  // with noatime or relatime keeps it coarse).
  Time atime;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  // A directory (symbolic links are not followed).
  bool is_dir = false;
  bool is_symlink = false;
};

// The whole content of the file at `path`. It is opened without blocking,
// and a FIFO, socket or device there is answered as missing (ErrNotExist):
// a reader of a file that someone replaced by a pipe never hangs.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// The content of the file at `path`, refusing (ErrTooLarge) a file of more
// than `max` bytes; opened as ReadFile opens it.
[[nodiscard]] Result<std::string> ReadFileLimit(const std::string& path, size_t max);

// Replaces the file at `path` with `data` atomically and sets its mode. The
// temporary file lives in the same folder and is named by `temp_pattern`,
// whose last '*' becomes random digits (default "." + Base(path) + ".tmp-*";
// a pattern without '*' gets the digits appended). Patterns hold ".tmp-" so
// that `RemoveStaleTemps` recognises what a killed writer left. The
// temporary is removed on every failure.
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                                       std::string_view temp_pattern = "");
// The same with the file's bytes given as pieces, written one after
// another, so that a caller need not join them first. With `sync` false
// neither the file nor its rename is synced: only for a file that its
// reader checks whole against a checksum kept by a file synced after it,
// so that one lost in a crash is seen as damaged.
[[nodiscard]] Result<> WriteFileAtomicParts(const std::string& path, const std::vector<std::string_view>& pieces,
                                            mode_t mode = 0644, std::string_view temp_pattern = "", bool sync = true);
// What of the file name `name` a temporary named after it ("." + stem +
// ".tmp-" + the digits of a 32-bit number) carries: all of it, or for a
// name near the longest a folder entry may have, its start, so that the
// temporary's name still fits.
[[nodiscard]] std::string_view TempStem(std::string_view name);

// Removes the temporaries that `WriteFileAtomic` left in directory `dir`
// when its process was killed mid-write: regular files whose name holds
// ".tmp-" (every temporary name the system uses does) and that were last
// written more than `older_than_seconds` ago, so that a write in progress in
// another process is left alone. Returns how many were removed; a missing
// directory removes nothing.
[[nodiscard]] Result<int> RemoveStaleTemps(const std::string& dir, int64_t older_than_seconds);

// Appends `line` and "\n" to the file at `path` (created with `mode` when
// missing) in one write(2) on an O_APPEND descriptor, so lines from
// concurrent writers never interleave. A file whose last line was torn (its
// writer died mid-line) gets a line feed before `line`, in the same write,
// so that only the torn line is lost; the look at the end and the write
// are made under the file's lock (flock), which every appender takes. With `sync` the data is flushed to
// the disk before returning. `line` should not itself contain "\n".
[[nodiscard]] Result<> AppendLine(const std::string& path, std::string_view line, mode_t mode = 0644,
                                  bool sync = false);
// The same for a file its caller opened (O_APPEND, read access too so that
// the end can be looked at); `path` names it in errors.
[[nodiscard]] Result<> AppendLineAt(int fd, std::string_view path, std::string_view line);

// Creates the file at `path` with `data` and `mode`; refuses (ErrExist) when
// anything is already there. On a failed write the new file is removed.
[[nodiscard]] Result<> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the directory `path` and any missing parents with `mode` (before
// the umask). Directories that already exist are left as they are; a
// non-directory in the way is an error ("mkdir x: not a directory").
[[nodiscard]] Result<> MkdirAll(const std::string& path, mode_t mode = 0755);

// Information about the file at `path`, following symbolic links.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);

// Information about the file at `path`; a symbolic link describes itself.
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);

// True when `path` names something (following symbolic links).
[[nodiscard]] bool Exists(const std::string& path);

// Before an entry for the folder `key` joins `table` (a map keyed by folder
// paths in a process that runs for weeks while workspaces, worktrees and run
// trees come and go), drops the entries whose folder is gone and that
// `held(value)` does not keep: an entry of a removed folder is never looked
// up again, and a folder made anew where one was removed starts afresh.
// Nothing is dropped when `key` is there already. Under the table's lock.
//
//   std::lock_guard lock(mu_);
//   base::DropGoneFolders(indexes_, root, [](const auto& i) { return i.use_count() > 1; });
//   indexes_.emplace(root, Open(root));
template <class Map, class Held>
void DropGoneFolders(Map& table, std::string_view key, Held held) {
  if (table.contains(typename Map::key_type(key))) return;
  std::erase_if(table, [&](const auto& e) { return !held(e.second) && !Exists(e.first); });
}
// Whether `path` (links followed) is something other than a folder with an
// execute bit set.
[[nodiscard]] bool IsExecutable(const std::string& path);

// Removes the file or empty directory at `path`.
[[nodiscard]] Result<> Remove(const std::string& path);

// Removes `path` and everything under it; a missing path is not an error.
// Symbolic links are removed, never followed.
[[nodiscard]] Result<> RemoveAll(const std::string& path);

// Renames `from` to `to` (rename(2): replaces a file at `to`).
[[nodiscard]] Result<> Rename(const std::string& from, const std::string& to);
// Moves a file that is there but does not read as what it should hold to
// "<path>.broken" (over an earlier one), where a person can still look at
// it, so that the next write never takes the place of the only copy of
// what someone wrote. A missing file is no error.
[[nodiscard]] Result<> SetAsideBroken(const std::string& path);

// Sets the permission bits of `path`.
[[nodiscard]] Result<> Chmod(const std::string& path, mode_t mode);

// The entries of directory `path` ("." and ".." left out), sorted by name.
[[nodiscard]] Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The names in the open folder `fd` (not "." or ".."), each with the type
// the folder gives it (a DT_ value of <dirent.h>, DT_UNKNOWN where the file
// system keeps none), in the folder's own order. `fd` stays open and its
// read position moves; nothing else is opened. `path` names the folder in
// an error.
[[nodiscard]] Result<std::vector<std::pair<std::string, unsigned char>>> ReadDirAt(int fd,
                                                                                std::string_view path = "");

// $HOME; an error "$HOME is not defined" when it is unset or empty, and
// "$HOME is not an absolute path: %q" when it is relative.
[[nodiscard]] Result<std::string> UserHomeDir();

// Creates a new private (0700) directory under $TMPDIR (or /tmp) whose name
// is `prefix` followed by random digits (a '*' in `prefix` marks where the
// digits go instead) and returns its path.
[[nodiscard]] Result<std::string> MakeTempDir(std::string_view prefix);

// Creates a new, empty private (0600) file under $TMPDIR (or /tmp) named by
// `pattern` as MakeTempDir names its folder, closes it and returns its path.
[[nodiscard]] Result<std::string> MakeTempFile(std::string_view pattern);

// ---- Paths, with Go's path/filepath rules ----

// The shortest path equivalent to `path` by purely lexical processing:
// repeated separators, "." elements and "dir/.." pairs are removed, ".."
// at the root is dropped; "" becomes ".".
[[nodiscard]] std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; all empty gives "".
[[nodiscard]] std::string JoinList(std::initializer_list<std::string_view> elems);

// Join("a", "b", "c") == "a/b/c"; see JoinList.
template <class... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
[[nodiscard]] std::string Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}

// All but the last element, cleaned ("a/b" -> "a", "b" -> ".", "/" -> "/").
[[nodiscard]] std::string Dir(std::string_view path);

// The last element, trailing slashes removed ("" -> ".", "/" -> "/").
[[nodiscard]] std::string Base(std::string_view path);

// The extension of the last element from its last '.', or "".
[[nodiscard]] std::string Ext(std::string_view path);

// True when `path` begins with "/".
[[nodiscard]] bool IsAbs(std::string_view path);

// `path` made absolute against the working directory, cleaned.
[[nodiscard]] Result<std::string> Abs(std::string_view path);

// A relative path that joined to `base` names `target`, by lexical
// processing; "Rel: can't make x relative to y" when there is none.
[[nodiscard]] Result<std::string> Rel(std::string_view base, std::string_view target);

// Whether `name` matches the shell pattern `pattern` ('*', '?', '[...]'
// with ranges and '^' negation, '\\' escapes; '*' and '?' never match '/').
// A malformed pattern is the error "syntax error in pattern".
[[nodiscard]] Result<bool> Match(std::string_view pattern, std::string_view name);

// The names of the files matching `pattern`, sorted per directory as Go's
// Glob does; unreadable directories are skipped. Only a malformed pattern is
// an error.
[[nodiscard]] Result<std::vector<std::string>> Glob(std::string_view pattern);

// `path` with every symbolic link resolved; a relative path stays relative
// when no link leads out of it. The file must exist.
[[nodiscard]] Result<std::string> EvalSymlinks(std::string_view path);

}  // namespace qvl::base
