// qvl-desk-host: the screen host of a desk. It runs inside the desk's
// container, started again by the container's start script when it ends;
// it reaches the runner through the socket DESK_SOCKET names, shares the
// display DISPLAY names at DESK_FPS frames a second with the viewers and
// performs admitted input on it. SIGTERM and SIGINT end it.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/sharing/deskhost/hands.hpp"
#include "runner/internal/sharing/deskhost/host.hpp"
#include "runner/internal/sharing/deskhost/tune.hpp"
#include "runner/internal/sharing/deskmedia/media.hpp"

namespace qvl {
namespace {

std::string envOr(const char* name, std::string_view fallback) {
  std::string v = proc::Getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

void logLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

int hostMain() {
  // The signals are taken by the main thread alone: blocked before any
  // task starts, so every task inherits the mask.
  const sigset_t set = proc::BlockSignals({SIGTERM, SIGINT});
  ::signal(SIGPIPE, SIG_IGN);
  safego::SetLogf(logLine);

  deskhost::Hands hands({.display = proc::Getenv("DISPLAY"),
                         .wayland = proc::Getenv("WAYLAND_DISPLAY"),
                         .lang = proc::Getenv("LANG")});
  // The socket connects once it is known what the hands can do.
  if (!hands.Detect()) logLine("desk host: no X11 input here; the hands do nothing");
  deskmedia::Engine media({.display = proc::Getenv("DISPLAY"),
                           .fps = deskhost::FpsOr(envOr("DESK_FPS", "30")),
                           .log = logLine});
  // Without the media engine the host still serves input; offers fail.
  if (!media.ok()) logLine("desk host: no pictures here: " + media.missing());
  deskhost::Host host({.socket = envOr("DESK_SOCKET", "/run/quorvel/host.sock"),
                       .hands = &hands,
                       .log = logLine,
                       .media = media.ok() ? &media : nullptr});

  auto [ctx, cancel] = WithCancel(Context::Background());
  safego::Group tasks;
  if (media.ok()) tasks.Go(ctx, "desk-host/media", [&media](const Context& c) { return media.Run(c); });
  tasks.Go(ctx, "desk-host/hands", [&hands](const Context& c) -> Result<> {
    hands.Drain(c);
    return {};
  });
  tasks.Go(ctx, "desk-host/runner", [&host](const Context& c) { return host.Run(c); });
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logLine(fmt::format("desk host: ended by signal {}", sig));
  cancel();
  (void)tasks.Wait();
  return 0;
}

}  // namespace
}  // namespace qvl

int main() { return qvl::hostMain(); }
