// The path jail of the coding agent's tools: every path a model hands to a
// tool is relative to the repository root and may not lead out of it, by
// "..", by an absolute path or through a symbolic link, and may not lead
// into a git folder (".git" at the root or deeper, in any case), whose
// hooks and configured commands git would run later, outside any gate.
//
//   auto abs = qvl::jail::Inside(root, args.path);
//   if (!abs) return qvl::Fail(abs.error());   // "path leaves the repository: \"../x\""
//
// The result is absolute, lies in the resolved root, and has every link of
// its existing part resolved; a part that does not exist yet (a file about
// to be created) is appended as written, cleaned.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::jail {

// The absolute path of `rel` inside the repository at `root`, or the
// refusal: "no repository root", "path must be relative to the repository
// root: %q", "path leaves the repository: %q", "path is in the
// repository's git folder: %q", "repository root is unreadable: %w".
// Nothing is created or touched.
[[nodiscard]] Result<std::string> Inside(std::string_view root, std::string_view rel);

// The content of the file at `abs`, a path that Inside gave for `root`,
// at most `max` bytes. It is opened beneath the resolved root without
// blocking, so a link changed since Inside cannot lead out and a FIFO or
// device is refused (base::ErrNotRegular) instead of waited on; a folder
// is refused the same way.
[[nodiscard]] Result<std::string> ReadInside(std::string_view root, const std::string& abs, size_t max);

// The regular file at `abs`, a path that Inside gave for `root`, opened
// for reading as ReadInside opens it, for a reader that goes through it in
// pieces instead of holding it whole. A FIFO, device or folder is refused
// (base::ErrNotRegular).
[[nodiscard]] Result<base::Fd> OpenInside(std::string_view root, const std::string& abs);

}  // namespace qvl::jail
