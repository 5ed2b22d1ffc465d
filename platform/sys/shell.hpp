// Small rules about the operating system shared by `qvl` and the runner.
//
//   std::string shell = qvl::sys::shell::defaultShell();  // "$SHELL", "/bin/zsh" or "/bin/sh"
#pragma once

#include <string>

namespace qvl::sys::shell {

// The shell to start for a new terminal: $SHELL when it is not empty, else
// "/bin/zsh" when that path exists, else "/bin/sh".
[[nodiscard]] std::string defaultShell();

}  // namespace qvl::sys::shell
