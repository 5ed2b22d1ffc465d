#include "runner/internal/cli/stopwatch/hotkey.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace qvl::stopwatch {
namespace {

constexpr unsigned kModifiers = ControlMask | Mod1Mask | Mod4Mask;
// The lock modifiers a grab must also cover: CapsLock, NumLock (Mod2 on
// every common layout), and both.
constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// X errors arrive asynchronously; the grab syncs and then reads the last
// one seen.
std::atomic<int> g_last_error{0};

int RecordError(Display*, XErrorEvent* e) {
  g_last_error.store(e->error_code);
  return 0;
}

Display* D(void* p) { return static_cast<Display*>(p); }

}  // namespace

Hotkey::~Hotkey() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

Result<> Hotkey::Register() {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    return Fail(Error(fmt::format("RegisterEventHotKey: нет дисплея X11 (DISPLAY={})",
                                  base::Quote(name != nullptr ? name : ""))));
  }
  display_ = dpy;
  keycode_ = XKeysymToKeycode(dpy, XK_Escape);
  const Window root = DefaultRootWindow(dpy);
  XErrorHandler previous = XSetErrorHandler(RecordError);
  g_last_error.store(0);
  for (unsigned lock : kLocks) XGrabKey(dpy, keycode_, kModifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  const int failed = g_last_error.load();
  XSetErrorHandler(previous);
  if (failed != 0) {
    // Another client holds the combination (BadAccess): give back what this
    // grab did get, so the two do not split the variants between them.
    for (unsigned lock : kLocks) XUngrabKey(dpy, keycode_, kModifiers | lock, root);
    XSync(dpy, False);
    return Fail(Error(fmt::format("RegisterEventHotKey: {} (сочетание занято другим приложением или система отказала)",
                                  failed)));
  }
  XSelectInput(dpy, root, KeyPressMask);
  grabbed_ = true;
  return {};
}

void Hotkey::Run(const std::function<void()>& on_press) {
  Display* dpy = D(display_);
  if (grabbed_ && dpy != nullptr) {
    const int fd = ConnectionNumber(dpy);
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != KeyPress) continue;
        const unsigned state = ev.xkey.state & ~(LockMask | Mod2Mask);
        if (static_cast<int>(ev.xkey.keycode) == keycode_ && (state & kModifiers) == kModifiers) on_press();
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 1000);
      // The display went away: the grab is gone with it; keep the process
      // (and its heartbeat) alive rather than read from a dead connection.
      if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qvl::stopwatch
