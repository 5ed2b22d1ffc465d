#include "runner/internal/core/workmark/workmark.hpp"

#include <unistd.h>

#include <string_view>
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

std::vector<std::string> Carry(std::vector<std::string> env) {
  // Neither the home nor this process's record changes while it runs.
  static const std::pair<std::string, std::string> own = [] {
    std::pair<std::string, std::string> o;
    auto home = base::UserHomeDir();
    if (!home || home->empty()) return o;
    o.first = *home;
    if (auto self = proc::MarkProcess(::getpid())) o.second = proc::FormatMark(*self);
    return o;
  }();
  if (own.first.empty()) return env;
  env = proc::SetEnv(std::move(env), kMarkVar, own.first);
  // Without a record of this process what carries the mark is anyone's
  // leftover; an owner the environment named before is not ours to keep.
  if (own.second.empty()) return proc::UnsetEnv(std::move(env), kOwner);
  return proc::SetEnv(std::move(env), kOwner, own.second);
}

proc::OwnedMark Left(std::string_view home) {
  return proc::OwnedMark{.entry = Mark(home), .owner_name = std::string(kOwner), .term_grace = {}};
}

}  // namespace qvl::workmark
