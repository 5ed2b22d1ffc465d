// Feeds arbitrary bytes to the readers of the process table (`ps` rows of
// process id, foreground group and name) and of `lsof`'s current folders.
// Every row must name a process id above 0, every folder must be absolute,
// and no name may keep a "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/terminals/shellwhere/shellwhere.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [pid, row] : qvl::shellwhere::parsePsRows(text)) {
    if (pid <= 0 || row.second.find('/') != std::string_view::npos) std::abort();
  }
  for (const auto& [pid, cwd] : qvl::shellwhere::parseLsofCwds(text)) {
    if (pid <= 0 || cwd.empty() || cwd.front() != '/') std::abort();
  }
  return 0;
}
