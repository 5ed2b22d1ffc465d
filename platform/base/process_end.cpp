#include "platform/base/process_end.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace qvl::base {

namespace {

struct Registry {
  std::mutex mu;
  pid_t owner = 0;
  std::vector<std::function<void()>> work;

  // Takes what is to run, under the lock, so that the functions run without it
  // (one of them may register again).
  std::vector<std::function<void()>> Take() {
    std::lock_guard lock(mu);
    if (owner != ::getpid()) return {};
    return std::exchange(work, {});
  }
  ~Registry() { RunAll(Take()); }

  static void RunAll(std::vector<std::function<void()>> fns) noexcept {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void AtProcessEnd(std::function<void()> fn) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.owner != ::getpid()) {
    // A forked child's first registration: what it inherited is its parent's.
    r.work.clear();
    r.owner = ::getpid();
  }
  r.work.push_back(std::move(fn));
}

void RunProcessEnd() noexcept { Registry::RunAll(TheRegistry().Take()); }

}  // namespace qvl::base
