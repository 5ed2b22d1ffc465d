#include "runner/internal/git/gitrun/runmark.hpp"

#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/proc/marked.hpp"

namespace qvl::gitrun {

std::string RunMark(std::string_view home) {
  if (home.empty()) return std::string();
  return "QVL_GIT_RUN=" + std::string(home);
}

const std::vector<std::string>& RunEntries() {
  // Neither the home nor this process's record changes while it runs:
  // every run takes the same two entries, with no look at /proc of its own.
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> e;
    auto home = base::UserHomeDir();
    if (!home) return e;
    e.push_back(RunMark(*home));
    if (auto self = proc::MarkProcess(::getpid())) e.push_back(std::string(kRunOwner) + "=" + proc::FormatMark(*self));
    return e;
  }();
  return entries;
}

proc::OwnedMark LeftRuns(std::string_view home) {
  // A git among them (one a hook ran, a detached maintenance run) removes
  // its lock files on SIGTERM; killed mid-write it would leave them, and
  // every later commit in that repository would fail on them.
  return proc::OwnedMark{.entry = RunMark(home), .owner_name = std::string(kRunOwner), .term_grace = kLeftRunGrace};
}

}  // namespace qvl::gitrun
