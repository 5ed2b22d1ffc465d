// The fixed pieces `qvl code` draws around a conversation: a header when it
// opens, a footer after a finished turn, and the helpers they share (the
// Unicode decision, durations and counts in short form, the face before a
// y/n question). Each piece is a `ScreenPart` that a person can switch off
// by name in QVL_PARTS ("-footer", "-qor", or "off" for all).
//
//   qvl::screen::View view{pal, cols, qvl::screen::UnicodeTerminal(getenv_fn, "linux")};
//   for (const auto& line : qvl::screen::Draw(moment, view)) out << line << "\n";
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/term.hpp"

namespace qvl::screen {

// What a part draws.
struct Moment {
  std::string Kind;   // "start", "wait" or "done"
  std::string Model;  // the model id, prefix included
  std::string Where;  // on whose account the model runs
  std::string Root;   // the repository folder
  std::string Branch; // may be empty
  int Round = 0;      // tool round of the turn
  std::chrono::nanoseconds Elapsed{0};
  int Tools = 0;       // tool calls of the turn
  int64_t Tokens = 0;  // input plus output tokens of the turn
};

// How to draw.
struct View {
  term::Palette Pal;
  int Cols = 0;  // terminal columns; 0 when unknown
  bool Unicode = true;
  // True for a known width under 60 columns.
  [[nodiscard]] bool Narrow() const { return Cols >= 1 && Cols <= 59; }
};

// A named drawer of one moment.
class ScreenPart {
 public:
  virtual ~ScreenPart() = default;
  // The lines for `m`; none when the part has nothing to say.
  [[nodiscard]] virtual std::vector<std::string> Draw(const Moment& m, const View& v) const = 0;
  // The name QVL_PARTS switches it by.
  [[nodiscard]] virtual std::string_view Name() const = 0;
};

// False when QVL_PARTS switches the part `name` off.
[[nodiscard]] bool PartOn(std::string_view name);

// The lines of every part that is on, header first.
[[nodiscard]] std::vector<std::string> Draw(const Moment& m, const View& v);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment as an `EnvLookup`.
[[nodiscard]] EnvLookup ProcessEnv();

// Whether the terminal shows Unicode: the first of LC_ALL, LC_CTYPE and LANG
// that is set decides ("utf-8" or "utf8" in it); with none set, true except
// on "windows" without WT_SESSION or TERM_PROGRAM.
[[nodiscard]] bool UnicodeTerminal(const EnvLookup& env, std::string_view os);

// "59s", or "1m 15s" from a minute on.
[[nodiscard]] std::string RoundSeconds(std::chrono::nanoseconds d);
// "999", or "15.3k" from 1000 on.
[[nodiscard]] std::string ShortCount(int64_t n);
// The text of the waiting line for `m`.
[[nodiscard]] std::string WaitLine(const Moment& m, const View& v);
// The prefix of a y/n question: the waiting face and " ?", or "" without
// colour or with the face part off.
[[nodiscard]] std::string GateFace(const term::Palette& pal, bool unicode = true);
// The last element of a folder path ("\" read as "/"), as the terminal
// shows it: the name comes with the repository, whoever made it, so its
// controls are shown, never obeyed (term::Visible).
[[nodiscard]] std::string BaseName(std::string_view root);

}  // namespace qvl::screen
