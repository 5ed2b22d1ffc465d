#include "runner/internal/core/workmark/workmark.hpp"

#include <unistd.h>

#include <utility>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::workmark {

namespace {
constexpr std::string_view kMarkVar = "QVL_RUNNER_WORK";
}  // namespace

std::string Mark(std::string_view home) {
  if (home.empty()) return std::string();
  return std::string(kMarkVar) + "=" + std::string(home);
}

const std::vector<std::string>& Entries() {
  // Neither the home nor this process's record changes while it runs.
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> e;
    auto home = base::UserHomeDir();
    if (!home || home->empty()) return e;
    e.push_back(Mark(*home));
    if (auto self = proc::MarkProcess(::getpid())) e.push_back(std::string(kOwner) + "=" + proc::FormatMark(*self));
    return e;
  }();
  return entries;
}

std::vector<std::string> Carry(std::vector<std::string> env) {
  const std::vector<std::string>& own = Entries();
  if (own.empty()) return env;
  for (const std::string& entry : own) {
    const size_t eq = entry.find('=');
    env = proc::SetEnv(std::move(env), entry.substr(0, eq), entry.substr(eq + 1));
  }
  if (own.size() == 1) return proc::UnsetEnv(std::move(env), kOwner);
  return env;
}

proc::OwnedMark Left(std::string_view home) {
  return proc::OwnedMark{.entry = Mark(home), .owner_name = std::string(kOwner), .term_grace = kLeftGrace};
}

}  // namespace qvl::workmark
