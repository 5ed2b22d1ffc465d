// Feeds arbitrary bytes to the agent definition reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/agentdef/agentdef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::agentdef::Parse("fuzz", "fuzz.yaml", text);
  return 0;
}
