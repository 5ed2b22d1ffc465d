// The input hands of a desk's screen host: they perform the events that
// the runner's control gate admitted on the desk's X display, with
// xdotool, one command at a time in the order of arrival.
//
//   deskhost::Hands hands({.display = ":0"});
//   if (hands.Detect()) { /* caps: inject "x11" */ }
//   auto out = hands.Do(event, "ctrl+c");   // out.code: "" or "screen_input_..."
//
// A pointer move still waiting in the queue is replaced by a newer move,
// so the pointer never lags behind. Characters above U+007E that the
// keyboard map carries on no key are first placed on a free key code with
// xmodmap, and stay there for later texts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

namespace qvl::deskhost {

inline constexpr std::string_view kInputInvalid = "screen_input_invalid";
inline constexpr std::string_view kInputFailed = "screen_input_failed";
inline constexpr std::string_view kInputUnsupported = "screen_input_unsupported";

// The display's size in pixels.
struct Geometry {
  int w = 0;
  int h = 0;
};

// The xdotool arguments (after the program's name) that perform `ev` on a
// display of `g`, with `keys` the runner's name of a key event; nullopt
// for an event that gives none (an unknown kind or button, an empty text,
// a bad key name, a wheel without steps).
[[nodiscard]] std::optional<std::vector<std::string>> xdoArgs(const screenshare::Remote& ev, std::string_view keys,
                                                             Geometry g);

// What a keyboard map says: the key codes with nothing on them, and the
// code points that some key carries as a "U" keysym (U0430).
struct Keymap {
  std::vector<int> free{};
  std::map<char32_t, int> unicode{};
};
// Reads `xmodmap -pke` output; lines it does not know are skipped, and
// at most 1,024 lines are looked at.
[[nodiscard]] Keymap ParseKeymap(std::string_view pke);
// The code points above U+007E in `text` (valid UTF-8 assumed; an invalid
// byte counts as U+FFFD), each once, in order of first appearance.
[[nodiscard]] std::vector<char32_t> WideChars(std::string_view text);

// The result of one event: a code ("" for done) and, for a clipboard read,
// a text.
struct Outcome {
  std::string code{};
  std::optional<std::string> text{};
};

class Hands {
 public:
  struct Options {
    std::string display{};              // DISPLAY; empty: no X11
    std::string wayland{};              // WAYLAND_DISPLAY; set: no X11
    std::string lang{};                 // LANG, kept when it names UTF-8
    std::string xdotool = "xdotool";
    std::string xmodmap = "xmodmap";
    base::Duration limit = std::chrono::seconds(15);
  };
  explicit Hands(Options o);

  // Whether X11 input works here: a display, no Wayland, and xdotool
  // reading the display's size. Until it is called nothing is performed.
  bool Detect();
  [[nodiscard]] bool X11() const;

  // Performs `ev` now, on the calling thread, one at a time.
  [[nodiscard]] Outcome Do(const screenshare::Remote& ev, std::string_view keys);

  // Queues `ev`; `done` is called with its outcome on the thread that
  // runs Drain. A move still waiting is replaced by a newer one, and the
  // replaced one is answered with an empty code.
  void Queue(screenshare::Remote ev, std::string keys, std::function<void(Outcome)> done);
  // Queues a fixed answer (for an event that could not be read), so that
  // answers still come in the order the events came.
  void QueueAnswer(Outcome out, std::function<void(Outcome)> done);
  // Performs queued events in order until `ctx` ends.
  void Drain(const Context& ctx);

  // The host's own placements: code point → key code (for tests).
  [[nodiscard]] std::map<char32_t, int> Placed();

 private:
  [[nodiscard]] std::vector<std::string> env() const;
  [[nodiscard]] Result<std::string> run(const std::string& program, const std::vector<std::string>& args);
  [[nodiscard]] bool geometry();
  // Places the characters of `text` that no key carries; whether the map
  // changed.
  [[nodiscard]] bool keymapFor(std::string_view text);

  const Options o_;
  std::mutex run_mu_;  // one command at a time
  bool x11_ = false;
  Geometry g_{};
  bool have_geometry_ = false;
  // Our own placements, with when each was last typed.
  std::map<char32_t, int> placed_{};
  std::map<char32_t, uint64_t> used_{};
  uint64_t tick_ = 0;

  struct Item {
    screenshare::Remote ev;
    std::string keys;
    std::function<void(Outcome)> done;
    std::optional<Outcome> fixed{};
  };
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Item> q_;
  mutable std::mutex state_mu_;
};

}  // namespace qvl::deskhost
