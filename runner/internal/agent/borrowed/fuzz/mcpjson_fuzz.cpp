// Feeds arbitrary bytes to the reader of a repository's .mcp.json: every
// server it accepts has a command, and a file it cannot read leaves a note.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/borrowed/borrowed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto found = qvl::borrowed::ParseMCPServers(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& s : found.specs) {
    if (s.Command.empty()) std::abort();
    (void)s.Shown();
  }
  return 0;
}
