// Finding the runner executable to exec into or to start: the one search
// shared by the upgrade in place, the self-swap watch, the self-update and
// the shell holder's start.
//
//   handover::RecordStartedFrom();                  // first thing in main()
//   auto exe = handover::RunnerExe("");             // QUORVEL_RUNNER_EXE, started-from, ...
//   if (!exe) log(exe.error().Message());           // no runner binary to exec into: tried ...
//
// The candidates, each tried once: the named path (else QUORVEL_RUNNER_EXE),
// the path this process was started from, the path of the running image
// now, then the other runner names ("qvl-runner", "qvl-node") beside each
// of the last two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::handover {

// The names under which the runner executable ships, in order.
inline constexpr std::string_view kRunnerNames[] = {"qvl-runner", "qvl-node"};

// Records the path of the running image as the path this process was
// started from. Call once, first thing in main(), before anything can
// replace the file. Later calls change nothing.
void RecordStartedFrom();
// The recorded start path ("" before RecordStartedFrom, or when the system
// reports none).
[[nodiscard]] std::string StartedFrom();

// The path the operating system reports for the running image now, made
// absolute (a leading "./" dropped, joined to the working folder); "" when
// there is none. On Linux the " (deleted)" that the system appends once the
// file was replaced is removed.
[[nodiscard]] std::string CurrentExe();

// `path` without a trailing " (deleted)".
[[nodiscard]] std::string StripDeleted(std::string_view path);

// The other runner names in the folder of `path`, most likely first ("qvl-node"
// first when the path's name contains "node"); `path` itself is left out.
// None when the path is empty or has no folder.
[[nodiscard]] std::vector<std::string> CanonicalNeighbours(std::string_view path);

// Ok when `path` (links followed) is a file with an execute bit; otherwise
// the lookup's error, "<path> is a directory" or "<path> is not executable".
[[nodiscard]] Result<> ExecutableFile(const std::string& path);

// The first executable among `first`, `started_from`, `current` and the
// canonical neighbours of the last two, skipping empty and repeated ones.
// Error: "no runner binary to exec into: tried a (reason); b (reason)", or
// "no runner binary to exec into" when nothing was tried.
[[nodiscard]] Result<std::string> PickRunnerExe(std::string_view first, std::string_view started_from,
                                                std::string_view current);

// PickRunnerExe of `path` (when empty: QUORVEL_RUNNER_EXE, trimmed),
// StartedFrom() and CurrentExe().
[[nodiscard]] Result<std::string> RunnerExe(std::string_view path);

}  // namespace qvl::handover
