// The throwaway copy a phone job runs in, and the phone's patch put into it.
//
// The copy is a detached git worktree of this computer's working copy at
// the commit the patch was made against (fetched from the remote when the
// computer lacks it), or a fresh repository for a project that starts from
// git's empty tree. The patch is outside input: it is checked to fit, every
// path it touches must be a plain relative path that passes through no
// symbolic link, installed packages and wrangler's own files are refused,
// and a patch that leaves a symbolic link behind is refused after the
// apply. Every git command goes through the one git runner.
//
//   auto copy = pocketrun::ApplyPocketPatch(ctx, local, job.BaseSHA, job.Patch, scratch);
//   if (!copy && Is(copy.error(), pocketrun::ErrPatch)) ... the phone's fault, the text says why ...
//   ... run in copy->Dir ...
//   copy->Close();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

namespace qvl::pocketrun {

// Makes the copy of `local` at `base` in a new folder "run-<random>" of
// `scratch` and applies `patch` (a blank patch runs the base as it is).
// `local` may be empty only for the empty-tree base. An error of kind
// ErrPatch is the phone's fault; on any error no copy, worktree
// registration or patch file is left behind.
[[nodiscard]] Result<Copy> ApplyPocketPatch(const Context& ctx, const std::string& local, const std::string& base,
                                            const std::string& patch, const std::string& scratch);

// Whether `base`, trimmed, is 7 to 64 lower-case hex digits.
[[nodiscard]] bool ValidBase(std::string_view base);

// The paths a `git apply --numstat -z` output names: each entry's path,
// and both paths of a rename.
[[nodiscard]] std::vector<std::string> NumstatPaths(std::string_view out);

// Why the patch may not write `path`, or "" when it may: installed packages
// and wrangler's own files come from the computer.
[[nodiscard]] std::string ForbiddenPath(std::string_view path);

// The first line of the trimmed text, or "git said nothing".
[[nodiscard]] std::string FirstLine(std::string_view text);

}  // namespace qvl::pocketrun
