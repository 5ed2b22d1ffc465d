#include "runner/internal/cli/stopwatch/hotkey.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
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

// A connection that breaks (the X server went away) must not end the
// process, as Xlib's default does: the error is noted quietly and the
// display is marked dead, so that its calls return at once; the serving
// loop then sees the hang-up and reports the grab lost.
std::atomic<bool> g_connection_lost{false};
int QuietIOError(Display*) {
  g_connection_lost.store(true);
  return 0;
}
void KeepRunning(Display*, void*) {}

}  // namespace

Hotkey::~Hotkey() { Close(); }

void Hotkey::Close() {
  // Xlib does not talk to a display it has marked dead, so closing one
  // after its server went away only frees it.
  if (display_ != nullptr) XCloseDisplay(D(display_));
  display_ = nullptr;
  grabbed_ = false;
}

Result<> Hotkey::Register() {
  Close();
  const char* name = std::getenv("DISPLAY");
  XSetIOErrorHandler(QuietIOError);
  Display* dpy = XOpenDisplay(nullptr);
  no_display_ = dpy == nullptr;
  if (dpy == nullptr) {
    return Fail(Error(fmt::format("RegisterEventHotKey: нет дисплея X11 (DISPLAY={})",
                                  base::Quote(name != nullptr ? name : ""))));
  }
  XSetIOErrorExitHandler(dpy, KeepRunning, nullptr);
  g_connection_lost.store(false);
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
    Close();
    return Fail(Error(fmt::format("RegisterEventHotKey: {} (сочетание занято другим приложением или система отказала)",
                                  failed)));
  }
  XSelectInput(dpy, root, KeyPressMask);
  grabbed_ = true;
  return {};
}

void Hotkey::ServePresses(const std::function<void()>& on_press) {
  Display* dpy = D(display_);
  const int fd = ConnectionNumber(dpy);
  while (!g_connection_lost.load()) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress) continue;
      const unsigned state = ev.xkey.state & ~(LockMask | Mod2Mask);
      if (static_cast<int>(ev.xkey.keycode) == keycode_ && (state & kModifiers) == kModifiers) on_press();
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 1000);
    if (n <= 0) continue;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    // Readable but nothing to read: the server closed the connection.
    if ((p.revents & POLLIN) != 0 && XEventsQueued(dpy, QueuedAfterReading) == 0) {
      char probe = 0;
      if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    }
  }
}

void Hotkey::Run(const std::function<void()>& on_press, const std::function<void(const Result<>&)>& on_change) {
  for (;;) {
    if (grabbed_ && display_ != nullptr) {
      ServePresses(on_press);
      // The display went away, and the grab with it.
      Close();
      no_display_ = true;
      const char* name = std::getenv("DISPLAY");
      on_change(Fail(Error(fmt::format("RegisterEventHotKey: дисплей X11 {} закрылся, сочетание потеряно",
                                       base::Quote(name != nullptr ? name : "")))));
      continue;
    }
    std::this_thread::sleep_for(kRetryEvery);
    // Only a display that was not there is tried again: a combination
    // another client holds stays theirs.
    if (!no_display_) continue;
    if (auto r = Register(); r) on_change(r);
  }
}

}  // namespace qvl::stopwatch
