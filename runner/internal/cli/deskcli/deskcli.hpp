// `qvl desk`: the virtual desks of this machine (containers with a screen
// that the local runner holds and that a person opens in Quorvel's web
// app), and the switch that lets the person's devices control them.
//
//   qvl desk                  list the desks
//   qvl desk new [name] [--image IMG] [--size WxH]
//   qvl desk rm <name>
//   qvl desk open [name]      the web-app link (default: main)
//   qvl desk control on|off|status
//
//   int code = qvl::deskcli::Run({"ls"}, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

namespace qvl::deskcli {

// The web app links open when QUORVEL_APP_URL is empty.
inline constexpr std::string_view kDefaultAppURL = "https://app.quorvel.com";

// `~/.quorvel/screen-input`, the file whose presence lets remote input in.
[[nodiscard]] Result<std::string> InputFlagPath();
// Whether remote input is on: the flag is a regular file and no time lease
// in `screen-once` beside it has run out for input. False without a home.
[[nodiscard]] bool InputEnabled(base::Time now);

// The web-app link of a desk of the machine `device`; empty without a
// device id.
[[nodiscard]] std::string Link(std::string_view device, std::string_view desk);

// `qvl desk` with the words after "desk".
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with a given runner door and device id source, for tests.
[[nodiscard]] int run(const std::vector<std::string>& args, const runnerdoor::Door& door,
                      const std::function<std::string()>& device, std::ostream& out, std::ostream& err);

}  // namespace qvl::deskcli
