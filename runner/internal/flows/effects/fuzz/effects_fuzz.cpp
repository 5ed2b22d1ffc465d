// Feeds arbitrary bytes to the approvals book file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/effects/effects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = qvl::effects::ParseState(text)) (void)qvl::effects::ToJSON(*s);
  return 0;
}
