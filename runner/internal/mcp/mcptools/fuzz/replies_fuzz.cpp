// The debugger's and the connected projects' replies, formatted for an agent.
#include <cstddef>
#include <cstdint>

#include "runner/internal/mcp/mcptools/fuzz/replies_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::mcptools::fuzzReplies(data, size);
}
