// Feeds arbitrary bytes to the readers of a repository's .mcp.json: every
// server the agent's reader accepts has a command, and the runner's
// listing calls exactly its "stdio" servers callable, in name order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/borrowed/borrowed.hpp"
#include "runner/internal/agent/borrowed/repo_mcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = qvl::borrowed::ParseMCPServers(text);
  for (const auto& s : found.specs) {
    if (s.Command.empty()) std::abort();
    (void)s.Shown();
  }
  const auto listed = qvl::borrowed::ParseMCPServerList(text);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].Callable != (listed[i].Kind == "stdio")) std::abort();
    if (i > 0 && listed[i].Name < listed[i - 1].Name) std::abort();
  }
  return 0;
}
