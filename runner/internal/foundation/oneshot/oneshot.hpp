// A signal that fires once, for everybody who holds it: a follower takes it,
// looks for news, and waits on it only when there was none.
//
//   qvl::oneshot::Signal changed;           // copies are the same signal
//   std::thread([changed] { changed.Fire(); }).detach();
//   if (!changed.Wait(ctx)) return;         // ctx ended before it fired
#pragma once

#include <memory>

#include "platform/base/context.hpp"

namespace qvl::oneshot {

class Signal {
 public:
  // A signal that has not fired.
  Signal();

  // True once the signal has fired.
  [[nodiscard]] bool Fired() const;
  // Waits until the signal fires (true) or `ctx` ends (false); at once when
  // it has fired already.
  bool Wait(const Context& ctx) const;
  // Fires the signal: every waiter wakes, and it stays fired.
  void Fire() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvl::oneshot
