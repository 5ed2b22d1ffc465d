// Feeds arbitrary bytes to the journal's line reader: a line it accepts must
// encode to a line that reads back as the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/memory/journal/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = qvl::journal::DecodeLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ev) {
    std::string line = qvl::journal::EncodeLine(*ev);
    auto again = qvl::journal::DecodeLine(line);
    if (!again || qvl::journal::EncodeLine(*again) != line) std::abort();
  }
  return 0;
}
