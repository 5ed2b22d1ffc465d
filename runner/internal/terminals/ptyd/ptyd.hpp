// The shell holder: the runner's own executable started as `qvl-runner
// ptyd`. It keeps the pseudo-terminals of the shells the runner opens
// through it, so that they live on while runners stop, crash or replace
// themselves; it serves one unix socket in its private folder with the
// protocol of package ptydwire, remembers recent output of every shell,
// lets one client at a time drive a shell, refuses to hand a shell to a
// second live runner, and leaves by itself after ten idle minutes.
//
//   int main(int argc, char** argv) {
//     if (argc > 1 && std::string_view(argv[1]) == "ptyd") return qvl::ptyd::Main("0.9.58");
//   }
#pragma once

#include <string_view>

#include "platform/base/time.hpp"

namespace qvl::ptyd {

// How long the holder stays without shells and connections before it leaves.
inline constexpr base::Duration kIdleLimit = std::chrono::minutes(10);
// The most output remembered per shell before it is cut back to 4 MiB.
inline constexpr size_t kRingLimit = 5242880;
inline constexpr size_t kRingKeep = 4194304;
// The replay tail of an attach.
inline constexpr size_t kTailLimit = 262144;

// Runs the holder; the process exit code: 0 when another holder already
// serves or after an idle exit, 1 when the folder, the lock or the socket
// cannot be set up.
[[nodiscard]] int Main(std::string_view build);

}  // namespace qvl::ptyd
