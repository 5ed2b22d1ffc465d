// The command `qvl terms`: what the terminals of this machine are doing and
// where the person is needed, from any shell. The list (no verb), `tail`
// (the last lines of one session, masked, refused for a sealed zone when
// they leave the terminal) and `watch` (a loop that reports only changes),
// all read through the terminal watch; nothing here types into a session
// or stops a process.
//
//   int code = termscmd::Run({"--waiting"}, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/time.hpp"
#include "runner/internal/terminals/termwatch/termwatch.hpp"

namespace qvl::termscmd {

// What the command reads besides its arguments; Run fills in the real ones.
struct Deps {
  // The watcher (termwatch::New).
  std::function<termwatch::Watcher()> watcher{};
  // Whether standard output is a terminal.
  std::function<bool()> tty{};
  // The clock and the pause between passes of `watch`.
  std::function<base::Time()> now{};
  std::function<void(base::Duration)> sleep{};
};

// The exit code of `qvl terms` with the words after "terms": 0 on
// success, 1 when the watcher or the output fails, 2 on a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int RunWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Deps deps);

// The help of `qvl terms`.
[[nodiscard]] std::string Help();

}  // namespace qvl::termscmd
