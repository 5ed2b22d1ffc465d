// Remote input: the events a viewer sends to click, scroll and type on the
// machine's screen, their strict validation, the per-viewer sequence and
// rate rules of the screen stream, and their injection into the display.
//
//   screenshare::InputSession s;
//   auto r = s.Apply(seq, ev, check, screenshare::InjectInput);   // "screen_input_off", ...
//
// Input is allowed only while both switches are on: `screen-on` (sharing)
// and `screen-input` (control), each read afresh on every event. Off macOS
// the events are posted to the X11 display named by DISPLAY through
// xdotool, one run at a time under one process-wide lock; without a display
// or without xdotool every event is refused as "screen_input_unsupported".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::screenshare {

// Refusals of remote input; each text is its code.
inline constexpr Sentinel ErrInputInvalid{"screen_input_invalid"};
inline constexpr Sentinel ErrInputUnsupported{"screen_input_unsupported"};
inline constexpr Sentinel ErrInputOff{"screen_input_off"};
inline constexpr Sentinel ErrInputStopped{"screen_input_stopped"};
inline constexpr Sentinel ErrInputNotTrusted{"screen_input_not_trusted"};
inline constexpr Sentinel ErrInputBlocked{"screen_input_blocked"};

struct Remote;

// One event of the screen stream.
struct Input {
  std::string kind{};  // "key", "text", "click" or "scroll"
  double x = 0;
  double y = 0;
  std::string button{};
  std::string key{};
  std::string text{};
  int64_t delta = 0;

  // Nothing, or ErrInputInvalid.
  [[nodiscard]] Result<> Validate() const;
  // The equivalent control-channel event.
  [[nodiscard]] Remote ToRemote() const;
};

// One event of the control channel.
struct Remote {
  std::string kind{};  // up down move click wheel key text clip-get clip-set
  double x = 0;
  double y = 0;
  std::string button{};
  int64_t count = 0;
  int64_t dx = 0;
  int64_t dy = 0;
  std::string code{};
  std::vector<std::string> mods{};
  std::string text{};

  // Nothing, or ErrInputInvalid.
  [[nodiscard]] Result<> Validate() const;
};

// Reads an event from its JSON object. A member of the wrong kind fails
// (the caller answers such an event as invalid); unknown members are left.
[[nodiscard]] Result<Input> InputFromJSON(const base::Json& j);
[[nodiscard]] Result<Remote> RemoteFromJSON(const base::Json& j);
[[nodiscard]] base::Json ToJSON(const Remote& r);

// The path of `screen-input`.
[[nodiscard]] Result<std::string> InputFlagPath();
// Whether remote input is allowed now: `screen-input` (links followed) is
// a regular file and the lease does not switch "input" off.
[[nodiscard]] bool InputEnabled();
// Whether this machine can post events: an X11 display and xdotool.
[[nodiscard]] bool InputSupported();
[[nodiscard]] bool RemoteInjectSupported();

// Posts `in` after the switch checks (ErrScreenOff, ErrInputOff) and its
// validation.
[[nodiscard]] Result<> InjectInput(const Input& in);
// Posts `r`; no switch checks of its own: its caller checks.
[[nodiscard]] Result<> InjectRemote(const Remote& r);

// The keysym-style name of a remote key code, or nullopt.
[[nodiscard]] std::optional<std::string> KeyName(std::string_view code);
// The name of a modifier ("meta" is "super"), or nullopt.
[[nodiscard]] std::optional<std::string> ModName(std::string_view mod);

// The xdotool arguments (after the program) that post `r` on a screen of
// `w` × `h` pixels; validates first. Clipboard events are not posted here.
[[nodiscard]] Result<std::vector<std::string>> xdoPlan(const Remote& r, int w, int h);

// The input state of one screen-stream viewer.
class InputSession {
 public:
  using Check = std::function<Result<>()>;
  using Inject = std::function<Result<>(const Input&)>;
  // Applies event `seq`: refuses once stopped; a failed `check` stops the
  // session for good; `seq` must rise; an invalid event or one within 25 ms
  // of the last accepted is refused without moving the sequence.
  [[nodiscard]] Result<> Apply(uint64_t seq, const Input& in, const Check& check, const Inject& inject);
  // Stops the session for good.
  void Stop();
  [[nodiscard]] bool Stopped();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t last_ = 0;
  std::optional<base::Time> last_at_{};
};

}  // namespace qvl::screenshare
