/*
 * Rewrites one terminal line in place from a background task until it is cancelled. The
 * constructor starts the task, which shares only the atomic shown_ flag and the output with Stop,
 * so the output must outlive the Waiter.
 */
#include "runner/internal/agent/screen/waiter.hpp"

#include <fmt/format.h>

namespace qvl::screen {

Waiter::Waiter(term::Writer* out, WaitText line, term::Palette pal, std::chrono::milliseconds quiet,
               std::chrono::milliseconds tick)
    : out_(out), line_(std::move(line)), pal_(std::move(pal)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  // Taken before the quiet time, so the first frame already counts it.
  const auto start = std::chrono::steady_clock::now();
  task_.Go(ctx, "code/waiting-line", [this, quiet, tick, start](const Context& c) -> Result<> {
    // WaitFor returns true when cancelled, so an early Stop ends the task with nothing drawn.
    if (c.WaitFor(quiet)) return Ok();
    while (true) {
      shown_ = true;
      Draw(std::chrono::steady_clock::now() - start);
      if (c.WaitFor(tick)) return Ok();
    }
  });
}

Waiter::~Waiter() { Stop(); }

void Waiter::Draw(std::chrono::nanoseconds elapsed) {
  std::string text;
  if (line_) {
    text = line_(elapsed);
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    text = secs > 0 ? fmt::format("\u00b7 thinking {}s", secs) : "\u00b7 thinking";
  }
  (void)out_->Write("\r\x1b[2K" + pal_.Dim + text + pal_.Reset);
}

void Waiter::Stop() {
  std::call_once(once_, [&] {
    // Cancel, wait, then clear: clearing before the task has ended could let a late frame
    // reappear.
    cancel_();
    (void)task_.Wait();
    if (shown_) (void)out_->Write("\r\x1b[2K");
  });
}

std::unique_ptr<Waiter> StartWaiting(term::Writer* out, WaitText line, const term::Palette& pal) {
  if (out == nullptr || !pal.On()) return nullptr;
  const auto quiet = std::chrono::milliseconds(700);
  // The choice is made before `line` is moved from below.
  const auto tick = line ? std::chrono::milliseconds(700) : std::chrono::milliseconds(1000);
  return std::make_unique<Waiter>(out, std::move(line), pal, quiet, tick);
}

}  // namespace qvl::screen
