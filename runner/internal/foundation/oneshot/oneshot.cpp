#include "runner/internal/foundation/oneshot/oneshot.hpp"

#include <condition_variable>
#include <mutex>

namespace qvl::oneshot {

struct Signal::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

bool Signal::Wait(const Context& ctx) const {
  auto state = state_;
  // The callback only touches the shared state, which it keeps alive; the
  // registration is dropped outside the state's lock.
  Registration reg = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool fired = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
    fired = state->fired;
  }
  reg.Cancel();
  return fired;
}

void Signal::Fire() const {
  std::lock_guard lock(state_->mu);
  state_->fired = true;
  state_->cv.notify_all();
}

}  // namespace qvl::oneshot
