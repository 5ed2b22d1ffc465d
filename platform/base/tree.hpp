// Whole trees: a sorted walk and a recursive removal, both working relative
// to folder descriptors and never following a symbolic link.
//
//   auto r = base::WalkNoFollow(root, [](const base::WalkEntry& e) -> Result<base::WalkNext> {
//     if (e.info.is_dir && base::Base(e.path) == ".git") return base::WalkNext::kSkipDir;
//     if (e.info.is_regular) total += e.info.size;
//     return base::WalkNext::kContinue;
//   });
//   if (auto gone = base::RemoveTreeNoFollow("/work/app/node_modules"); !gone) ...
//
// They are for trees that must be read or removed exactly as they lie: a
// link is shown or removed as itself, and the removal never leaves the
// device its tree is on.
#pragma once

#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

namespace qvl::base {

// What a walk's visitor asks for after seeing an entry.
enum class WalkNext {
  kContinue,  // go on; a folder is entered
  kSkipDir,   // a folder is not entered (for anything else: go on)
};

// One entry a walk shows: its path (the root joined with the names on the
// way) and what lstat says of it.
struct WalkEntry {
  std::string path;
  FileInfo info;
};

// Sees each entry; an error ends the walk with that error.
using WalkVisitor = std::function<Result<WalkNext>(const WalkEntry& entry)>;
// Told of a folder that could not be opened or read (`entry.path`): Ok
// passes it over, an error ends the walk with that error. None: the
// folder's error ends the walk.
using WalkFailure = std::function<Result<>(const std::string& path, const Error& err)>;

// Walks the tree at `root` depth first, the root itself first, the entries
// of each folder in byte order, and never follows a symbolic link: a link
// is shown as itself and not entered, and each folder is opened relative to
// its parent's descriptor with O_NOFOLLOW, so a link put in place of a
// folder during the walk is not entered either. A tree deeper than 512
// folders is reported to `failed` at that depth. A root that cannot be
// looked at is the error.
[[nodiscard]] Result<> WalkNoFollow(const std::string& root, const WalkVisitor& visit,
                                    const WalkFailure& failed = nullptr);

// Walks the tree below `root` by paths relative to it, for callers that
// read names rather than hold descriptors: the root is followed if it is a
// link, nothing below it ever is (links are passed over), and a folder that
// cannot be read is passed over. `enter` says whether a folder is walked
// into; `visit` gets every other entry. Depth first, the folders of each
// folder in byte order; a folder's other entries are visited, in reverse
// byte order, when it is read.
void WalkRelative(const std::string& root, const std::function<bool(const std::string& rel)>& enter,
                  const std::function<void(const std::string& rel)>& visit);

// Removes the absolute, clean path `path` with everything below it,
// working relative to folder descriptors: every folder on the way to it is
// opened with O_NOFOLLOW | O_DIRECTORY, so a symbolic link anywhere on the
// way is refused rather than followed; a link inside the tree is removed
// itself, never followed; and a folder on another device or mount than
// the path's parent (a mount point, the top included, and where the kernel
// gives mount ids also a bind mount of the same volume) is refused with
// ErrInvalid before anything inside it is touched. A path already gone, or
// a part of it that goes meanwhile, is no error. "/" and relative or
// unclean paths are refused (ErrInvalid).
[[nodiscard]] Result<> RemoveTreeNoFollow(const std::string& path);

}  // namespace qvl::base
