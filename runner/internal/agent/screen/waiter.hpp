// The waiting line: while the model is silent, a dim line rewritten in place
// says who is thinking and for how long. Nothing is drawn when the answer
// comes within 700 ms.
//
//   auto w = qvl::screen::StartWaiting(&out, [&](auto elapsed) { return text(elapsed); }, pal);
//   ... the model answers ...
//   qvl::screen::Stop(w.get());   // the line is cleared; nothing more is drawn
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/context.hpp"
#include "platform/term/term.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::screen {

// The text of the line for the time waited so far.
using WaitText = std::function<std::string(std::chrono::nanoseconds)>;

// One waiting line, drawn by a task of its own until `Stop`.
class Waiter {
 public:
  Waiter(term::Writer* out, WaitText line, term::Palette pal, std::chrono::milliseconds quiet,
         std::chrono::milliseconds tick);
  // Stops the task.
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Stops the task and waits for it; clears the line when something was
  // drawn. Only the first call acts.
  void Stop();
  // True once the line was drawn.
  [[nodiscard]] bool Shown() const { return shown_.load(); }

 private:
  void Draw(std::chrono::nanoseconds elapsed);

  term::Writer* out_;
  WaitText line_;
  term::Palette pal_;
  std::atomic<bool> shown_{false};
  std::once_flag once_;
  std::function<void()> cancel_;
  safego::Group task_;
};

// A waiting line on `out`, or null without an output or without colour.
// With a line function it first draws after 700 ms and then every 700 ms;
// without one it says "· thinking" once a second.
[[nodiscard]] std::unique_ptr<Waiter> StartWaiting(term::Writer* out, WaitText line, const term::Palette& pal);

// Stops `w` when there is one.
inline void Stop(Waiter* w) {
  if (w != nullptr) w->Stop();
}

}  // namespace qvl::screen
