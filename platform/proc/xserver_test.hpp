// For tests that need a screen: an X server (Xvfb) of the test's own on a
// display nobody uses, and xdotool pressing keys in a window of it.
//
//   proc::testing::XServer x;
//   if (!x.Up()) GTEST_SKIP() << "Xvfb is not installed";
//   ... DISPLAY=x.Display() ...
//   EXPECT_TRUE(proc::testing::PressIn(x.Display(), "Title", {"Return"}));
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::proc::testing {

class XServer {
 public:
  explicit XServer(std::string screen = "640x480x24") : screen_(std::move(screen)) {
    if (!proc::LookPath("Xvfb")) return;
    for (int n = 100 + (::getpid() % 800); n < 990; ++n) {
      if (base::Exists(Socket(n)) || base::Exists(Lock(n))) continue;
      display_ = ":" + std::to_string(n);
      if (Start()) return;
      // Another test took this display between the look and the start.
    }
    display_.clear();
  }
  ~XServer() { Kill(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  [[nodiscard]] bool Up() const { return child_.has_value() && !display_.empty(); }
  [[nodiscard]] const std::string& Display() const { return display_; }
  // Ends the server, as a logout or a crash of the X server would.
  void Kill() {
    if (!child_) return;
    (void)child_->Signal(SIGKILL);
    (void)child_->Wait();
    child_.reset();
    (void)::unlink(Socket(Number()).c_str());
    (void)::unlink(Lock(Number()).c_str());
  }
  // Starts a server again on the same display.
  bool Restart() { return !display_.empty() && Start(); }

 private:
  static std::string Socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  static std::string Lock(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  [[nodiscard]] int Number() const { return std::stoi(display_.substr(1)); }
  // Starts Xvfb on the display and waits until it listens; the display is
  // ours only when its lock names our server, not another test's. The
  // server never resets: a reset when its last client leaves (one xdotool
  // looking for a window) turns away a client that connects meanwhile.
  bool Start() {
    auto path = proc::LookPath("Xvfb");
    if (!path) return false;
    auto child = proc::Start(Context::Background(),
                             proc::Command{.argv = {*path, display_, "-nolisten", "tcp", "-noreset", "-screen", "0", screen_}});
    if (!child) return false;
    child_.emplace(std::move(*child));
    const std::string pid = std::to_string(child_->Pid());
    const int n = Number();
    if (testutil::Eventually([&] {
          auto lock = base::ReadFile(Lock(n));
          return lock && base::TrimSpace(*lock) == pid && base::Exists(Socket(n));
        })) {
      return true;
    }
    (void)child_->Signal(SIGKILL);
    (void)child_->Wait();
    child_.reset();
    return false;
  }
  std::string screen_;
  std::string display_;
  std::optional<proc::Child> child_;
};

// Presses `keys` (xdotool's key names) in the window titled `title` on
// `display` once it shows, waiting up to `wait`; false when it never did or
// the keys could not be sent.
inline bool PressIn(const std::string& display, const std::string& title, const std::vector<std::string>& keys,
                    std::chrono::seconds wait = std::chrono::seconds(60)) {
  const std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  const auto limit = std::chrono::seconds(10);
  std::string wid;
  if (!testutil::Eventually(
          [&] {
            auto found = proc::Run(Context::Background(),
                                   proc::Command{.argv = {"xdotool", "search", "--onlyvisible", "--name", title},
                                                 .env = env,
                                                 .timeout = limit});
            if (!found || found->exit_code != 0) return false;
            wid = base::TrimSpace(base::Split(found->out, "\n")[0]);
            return !wid.empty();
          },
          wait)) {
    return false;
  }
  (void)proc::Run(Context::Background(),
                  proc::Command{.argv = {"xdotool", "windowfocus", "--sync", wid}, .env = env, .timeout = limit});
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "100"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto pressed = proc::Run(Context::Background(), proc::Command{.argv = argv, .env = env, .timeout = limit});
  return pressed && pressed->exit_code == 0;
}

}  // namespace qvl::proc::testing
