// qvl-stop: the stop switch program. It holds the global hotkey
// Control+Alt+Super+Escape (an X11 key grab here); a press tells the local
// runner to stop and freeze every agent at once, and when the runner does
// not answer within 3 s the program records the stop in the shared state
// file itself. A heartbeat every 5 s tells the runner whether the hotkey is
// held. SIGTERM, SIGINT and SIGHUP end it with status 0.
//
// `qvl-stop press` presses the stop once from a script. `qvl-stop install`
// makes the program a LaunchAgent of launchd that starts it at login and
// keeps it running; it needs a `launchctl` on the search path.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/cli/stopinstall/install.hpp"
#include "runner/internal/cli/stopwatch/hotkey.hpp"
#include "runner/internal/cli/stopwatch/watch.hpp"
#include "platform/safego/safego.hpp"

namespace qvl {
namespace {

constexpr std::string_view kUsage =
    "qvl-stop: сторож «Стоп». Запуск без аргументов держит сочетание; `qvl-stop install` ставит его службой.";

// Waits for the first of SIGTERM, SIGINT and SIGHUP on its own thread and
// ends the process with status 0; the service manager starts it again.
void listenForTermination() {
  const sigset_t set = proc::SignalSet({SIGTERM, SIGINT, SIGHUP});
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stopwatch::LogLine(fmt::format("сторожа останавливают сигналом {}; служба поднимет его снова", strsignal(sig)));
  std::fflush(stderr);
  std::_Exit(0);
}

[[noreturn]] void hold() {
  // The signals are taken by the listener alone: blocked here before any
  // thread starts, so every thread inherits the mask.
  (void)proc::BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);

  static stopwatch::Watch watch = stopwatch::NewWatch();
  const Context root = Context::Background();
  safego::Go(root, "stop/beat", [](const Context& ctx) -> Result<> {
    watch.BeatLoop(ctx);
    return {};
  });
  safego::Go(root, "stop/signals", [](const Context&) -> Result<> {
    listenForTermination();
    return {};
  });
  static stopwatch::Hotkey hotkey;
  watch.Registered(hotkey.Register());
  hotkey.Run([&root] { watch.Pressed(root); },
             [](const Result<>& now) {
               if (now) {
                 watch.Registered(now);
               } else {
                 watch.Lost(now.error());
               }
             });
}

int stopMain(int argc, char** argv) {
  if (argc < 2) hold();
  const std::string_view word = argv[1];
  if (word == "version" || word == "--version") {
    std::printf("%.*s\n", static_cast<int>(base::BuildID().size()), base::BuildID().data());
    // A version nobody could read (standard output full or closed) is a
    // failure, so a script that checks the answer sees it, and says so.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    std::fputs("qvl-stop: standard output could not be written\n", stderr);
    return 1;
  }
  if (word == "install") {
    if (auto r = stopinstall::Install(); !r) {
      const std::string shown = stopinstall::Shown(r.error());
      std::fprintf(stderr, "qvl-stop install: %s\n", shown.c_str());
      return 1;
    }
    return 0;
  }
  if (word == "press") {
    stopwatch::LogLine("нажат Стоп");
    return stopwatch::NewWatch().PressNow() ? 0 : 1;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace
}  // namespace qvl

int main(int argc, char** argv) { return qvl::stopMain(argc, argv); }
