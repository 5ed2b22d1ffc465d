// What the feature's tests and the runner's end-to-end test share: a
// stand-in Bun, a shell script whose `run` hands the file's text to node as
// a CommonJS script (node takes no .ts file in a "module" package) and
// whose `install` prints a line.
#pragma once

#include <string_view>

namespace qvl::features::experiments::testing {

inline constexpr std::string_view kStandInBun =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  run) exec node --input-type=commonjs -e \"$(cat \"$2\")\" ;;\n"
    "  install) echo installed; exit 0 ;;\n"
    "esac\n"
    "exit 2\n";

}  // namespace qvl::features::experiments::testing
