// The machine profile: whether this machine is a personal or a work machine.
//
// The profile is the file `profile.json` in the product home, one line of
// compact JSON (`{"privacy":"work"}`) and a newline, mode 0600. A missing
// file means personal; a damaged or unreadable file means work until it is
// rewritten. Nothing is cached: every question reads the file again, so a
// change made by one program is seen at the next question in every other.
//
// On a work machine nothing is written into a repository unless git ignores
// the target:
//
//   if (auto r = qvl::profile::RepoWriteAllowed(ctx, repo, {".quorvel/index"}); !r) {
//     if (qvl::Is(r.error(), qvl::profile::ErrWorkMachine)) { /* store it elsewhere */ }
//   }
//
// `Run` is the command `qvl machine profile`.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::profile {

// The profile values.
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kWork = "work";

// What every refusal to write into a repository on a work machine wraps.
inline constexpr Sentinel ErrWorkMachine{"this is a work machine"};

// The content of `profile.json`.
struct Profile {
  // "personal" or "work" (JSON key `privacy`).
  std::string Privacy;
};

// A path that may not be written into a repository on a work machine.
struct WorkRepoError {
  // The repository-relative path, without a leading "./".
  std::string Rel;

  // "this is a work machine and <Rel> is not git-ignored in this repository: ..."
  [[nodiscard]] std::string Message() const;
  // The error value: Message(), of kind ErrWorkMachine.
  [[nodiscard]] Error AsError() const;
};

// Where `profile.json` is: a function giving the path, or an error when the
// home directory cannot be determined.
using PathFunc = std::function<Result<std::string>()>;

// The default path function: `profile.json` in the product home of $HOME.
[[nodiscard]] Result<std::string> DefaultPath();

// Replaces the path function used by `Load` and `Save` (null restores the
// default) and returns the previous one. For tests and embedders.
PathFunc SetPathFunc(PathFunc fn);

// The effective profile, always "personal" or "work": personal when the home
// directory is unknown or the file is missing; work when the file cannot be
// read, is not JSON, or holds any `privacy` other than exactly "personal" or
// "work".
[[nodiscard]] std::string Load();

// The same as `Load`; what the privacy zones consult for the machine.
[[nodiscard]] std::string Current();

// Whether `Load` gives "work".
[[nodiscard]] bool IsWork();

// Whether `privacy` is exactly "personal" or exactly "work".
[[nodiscard]] bool Valid(std::string_view privacy);

// Writes the profile atomically: folder 0700 when created, file 0600. Fails
// with `privacy must be "personal" or "work"` for any other value; other
// failures are the failing step's error, and the old file stays intact.
[[nodiscard]] Result<> Save(const Profile& p);

// Runs `qvl machine profile`; `words` are the words after "machine". Returns
// the exit code (0, 1 when saving failed, 2 for wrong use).
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The usage text shared by `qvl machine profile`, `zone` and `mode`.
[[nodiscard]] std::string_view MachineUsage();

// Allows the paths when the machine is not a work machine, without running
// anything; otherwise what `GitIgnoresAll` gives.
[[nodiscard]] Result<> RepoWriteAllowed(const Context& ctx, const std::string& repo,
                                        const std::vector<std::string>& paths);

// Allows when git ignores every path in `repo` (an empty list is allowed);
// otherwise a WorkRepoError for the first path git does not ignore or whose
// status git could not give (not a repository, git missing, time limit).
[[nodiscard]] Result<> GitIgnoresAll(const Context& ctx, const std::string& repo,
                                     const std::vector<std::string>& paths);

}  // namespace qvl::profile
