// Backups of a workspace: a gzip-compressed tar of its files (build output,
// dependencies and git's own folder left out) and the restore of such an
// archive into a new, empty folder.
//
//   auto total = backup::WriteBackup(out_fd, folder, backup::kBackupCap);
//   if (!total && Is(total.error(), backup::ErrOverCap)) ...      // 413 too_big
//   auto [dest, ok] = backup::RestoreSibling(folder, "copy-1");
//   auto r = backup::RestoreBackup(in_fd, dest);                  // ErrNotEmpty, ErrBadArchive
//
// The archive is outside input on restore: only regular files with plain
// relative names are taken, each made new, and the whole is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/walk_take.hpp"

namespace qvl::backup {

// The files of a backup may add up to this much.
inline constexpr int64_t kBackupCap = int64_t{256} << 20;
// A restore stops after this much content.
inline constexpr int64_t kRestoreCap = int64_t{1} << 30;
// The longest name of a restore folder.
inline constexpr size_t kMaxNameBytes = 120;

// The files add up to more than the cap: "project is over the backup cap".
inline constexpr Sentinel ErrOverCap{"project is over the backup cap"};
// The restore folder holds something: "restore folder is not empty".
inline constexpr Sentinel ErrNotEmpty{"restore folder is not empty"};
// Anything wrong with the archive: "archive has an entry outside the folder".
inline constexpr Sentinel ErrBadArchive{"archive has an entry outside the folder"};

// True for the folder names a backup leaves out at any depth.
[[nodiscard]] bool Skipped(std::string_view name);

// What a backup takes of an entry, asked by its path relative to the folder.
using Take = base::Take;
using Choose = base::TakeOf;

// Writes the backup of `folder` to the descriptor `fd` (not closed) and
// returns the total size of the files in it. Over the cap fails before
// anything is written. With `choose`, the entries it answers kNone for are
// left out as well.
[[nodiscard]] Result<int64_t> WriteBackup(int fd, const std::string& folder, int64_t cap, const Choose& choose = {});

// Where a restore reads its archive: fills up to `n` bytes, returns how
// many (0 at the end).
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// Unpacks the archive read from `src` into `folder` (made when the first
// entry comes). Files unpacked before a failure stay.
[[nodiscard]] Result<> RestoreBackup(const Source& src, const std::string& folder, int64_t cap = kRestoreCap);
// The same from a descriptor (not closed).
[[nodiscard]] Result<> RestoreBackup(int fd, const std::string& folder, int64_t cap = kRestoreCap);

// The sibling folder `name` of `folder`, and whether the name is a plain
// folder name (not empty, ".", "..", no leading dot, no slash or
// backslash, at most 120 bytes).
[[nodiscard]] std::pair<std::string, bool> RestoreSibling(const std::string& folder, std::string_view name);

}  // namespace qvl::backup
