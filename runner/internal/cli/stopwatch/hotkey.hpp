// The global stop hotkey, Control+Alt+Super+Escape, as an X11 key grab on
// the root window of the display that DISPLAY names (the NumLock and
// CapsLock variants grabbed too, so the locks do not hide a press).
//
//   stopwatch::Hotkey key;
//   watch.Registered(key.Register());   // a held combination or no display fails
//   key.Run([&] { watch.Pressed(ctx); }); // never returns
#pragma once

#include <functional>

#include "platform/base/error.hpp"

namespace qvl::stopwatch {

// One grab of the combination for the life of the value.
class Hotkey {
 public:
  Hotkey() = default;
  ~Hotkey();
  Hotkey(const Hotkey&) = delete;
  Hotkey& operator=(const Hotkey&) = delete;

  // Opens the display and grabs the combination. Fails when there is no
  // display, or when another client holds the combination (nothing is left
  // grabbed then).
  [[nodiscard]] Result<> Register();

  // Calls `on_press` on this thread for every press, for as long as the
  // process lives; without a registered grab it only waits.
  [[noreturn]] void Run(const std::function<void()>& on_press);

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
  int keycode_ = 0;
  bool grabbed_ = false;
};

}  // namespace qvl::stopwatch
