// Feeds arbitrary bytes to the crash text parser, as a crash file left by
// any process would be read at the next start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/core/crash/crash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qvl::crash::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
