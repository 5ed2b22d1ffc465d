#include "platform/sys/shell.hpp"

#include <sys/stat.h>

#include "platform/proc/proc.hpp"

namespace qvl::sys::shell {

std::string defaultShell() {
  std::string shell = proc::Getenv("SHELL");
  if (!shell.empty()) return shell;
  struct stat st {};
  // Any file-system entry counts, a dangling link included.
  if (::lstat("/bin/zsh", &st) == 0) return "/bin/zsh";
  return "/bin/sh";
}

}  // namespace qvl::sys::shell
