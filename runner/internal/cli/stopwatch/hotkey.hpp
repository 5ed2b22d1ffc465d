// The global stop hotkey, Control+Alt+Super+Escape, as an X11 key grab on
// the root window of the display that DISPLAY names (the NumLock and
// CapsLock variants grabbed too, so the locks do not hide a press).
//
//   stopwatch::Hotkey key;
//   watch.Registered(key.Register());   // a held combination or no display fails
//   key.Run([&] { watch.Pressed(ctx); },  // never returns
//           [&](const Result<>& now) { now ? watch.Registered(now) : watch.Lost(now.error()); });
//
// A grab lives only as long as its display: when the X server goes away
// the grab is reported lost, and the display is tried again every few
// seconds until a server answers there and the grab is back.
#pragma once

#include <chrono>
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
  // process lives. When the display goes away, `on_change` gets the error
  // (the grab is lost); when a display answers again and the grab is made,
  // it gets success. A grab that failed because another client holds the
  // combination is not tried again.
  [[noreturn]] void Run(const std::function<void()>& on_press, const std::function<void(const Result<>&)>& on_change);

  // How long Run waits between tries at a display that is not there.
  static constexpr auto kRetryEvery = std::chrono::seconds(2);

 private:
  // Serves presses until the display's connection ends.
  void ServePresses(const std::function<void()>& on_press);
  // Closes the display's connection, dead or alive.
  void Close();

  void* display_ = nullptr;  // Display*, kept out of this header
  int keycode_ = 0;
  bool grabbed_ = false;
  bool no_display_ = false;  // the last Register found no display to open
};

}  // namespace qvl::stopwatch
