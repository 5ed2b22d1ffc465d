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

std::vector<std::string> Carry(std::vector<std::string> env) {
  // Neither the home nor this process's record changes while it runs: they
  // are worked out once, so a child started with them reads nothing from
  // /proc.
  struct Own {
    std::string home, owner;
  };
  static const Own own = [] {
    Own o;
    auto home = base::UserHomeDir();
    if (!home || home->empty()) return o;
    o.home = *home;
    if (auto self = proc::MarkProcess(::getpid())) o.owner = proc::FormatMark(*self);
    return o;
  }();
  if (own.home.empty()) return env;
  env = proc::SetEnv(std::move(env), kMarkVar, own.home);
  // Without a record of this process the owner the environment named is
  // not ours to keep.
  if (own.owner.empty()) return proc::UnsetEnv(std::move(env), kOwner);
  return proc::SetEnv(std::move(env), kOwner, own.owner);
}

proc::OwnedMark Left(std::string_view home) {
  return proc::OwnedMark{.entry = Mark(home), .owner_name = std::string(kOwner), .term_grace = kLeftGrace};
}

}  // namespace qvl::workmark
