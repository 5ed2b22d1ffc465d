// The rules a request's input meets before it reaches a folder on disk: the
// kind of every refusal caused by input (`ErrBadInput`), the relative path
// rule, where a relative path lands inside a folder (links that lead out
// refused, the kernel resolving beneath the folder), .git off limits, and
// the plain ref rule. The workspaces and git's handlers share them, so a
// path refused by one is refused by all, with the same text.
//
//   auto file = pathrule::checkedPath(folder, "src/main.go");   // folder + "/src/main.go"
//   auto git = pathrule::checkedPath(folder, ".GIT/config");    // "paths under .git/ are off limits"
//   if (!file && Is(file.error(), pathrule::ErrBadInput)) answer400(file.error().Message());
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::pathrule {

// The kind of every refusal caused by the caller's input (a bad id, a bad
// relative path, a bad ref or address); handlers answer it with 400
// "bad_request" and the error's text as the message.
inline constexpr Sentinel ErrBadInput{"bad input"};

// The refusal text of a path into a .git folder.
inline constexpr std::string_view kGitPathMessage = "paths under .git/ are off limits";
// The refusal text of a git ref that is not plain.
inline constexpr std::string_view kBadRefMessage = "ref must be a plain git ref (no leading dash, no whitespace)";
// The refusal text of a path holding a NUL byte, which no file name can.
inline constexpr std::string_view kNulPathMessage = "path must not hold a NUL byte";
// The refusal text of a path no file system can hold: a name of more than
// 255 bytes (NAME_MAX) or a whole path of PATH_MAX bytes or more.
inline constexpr std::string_view kLongPathMessage =
    "path is too long: a name holds at most 255 bytes and a whole path at most 4095";
// The refusal text of any other bad relative path.
inline constexpr std::string_view kBadPathMessage =
    "path must be a relative slash path without empty, '.' or '..' segments or backslashes";

// Checks the relative path rule: not empty, not absolute, no backslash, no
// empty, "." or ".." segment (`kBadPathMessage`), no NUL byte
// (`kNulPathMessage`). Any other byte may be in a name, as it may on disk.
// Refusals are ErrBadInput.
[[nodiscard]] Result<> validRelPath(std::string_view rel);

// Where `rel` is inside `folder`, relative to the folder's real path: the
// part that exists resolved by the kernel beneath the folder (links inside
// followed), the rest as written. A path that fails `validRelPath` or whose
// links lead out of the folder is refused (`kBadPathMessage`), one the
// kernel finds too long to look up with `kLongPathMessage`. A link loop on
// the way leads nowhere: the path comes back as written, for the operation
// to report. A lookup that fails for another reason (the process out of
// descriptors) gives that failure, which is not ErrBadInput.
[[nodiscard]] Result<std::string> realInside(std::string_view folder, std::string_view rel);

// `rel` joined lexically to `folder` when `realInside` accepts it; so a file
// not made yet is accepted and a link anywhere on the way that leads out is
// refused (`kBadPathMessage`). The lexical path is returned, never the
// resolved one.
[[nodiscard]] Result<std::string> resolveInside(std::string_view folder, std::string_view rel);

// True when a segment of `rel` is ".git" in any letter case.
[[nodiscard]] bool hasGitSegment(std::string_view rel);

// `realInside`, refusing (`kGitPathMessage`, checked first) a path with a
// segment equal to ".git" in any letter case, as written or once its links
// are resolved.
[[nodiscard]] Result<std::string> checkedRealPath(std::string_view folder, std::string_view rel);

// The lexical form of `checkedRealPath`: `folder` joined with `rel`.
[[nodiscard]] Result<std::string> checkedPath(std::string_view folder, std::string_view rel);

// Checks the git ref rule: not empty, no leading "-", no space, tab,
// carriage return or line feed (`kBadRefMessage`, ErrBadInput).
[[nodiscard]] Result<> validRef(std::string_view ref);

}  // namespace qvl::pathrule
