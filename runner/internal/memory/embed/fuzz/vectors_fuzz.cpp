// Feeds arbitrary reply bodies to the vector decoding of the embedders:
// every value either becomes a float vector or is refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/memory/embed/embed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  auto j = qvl::base::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  auto v = qvl::embed::DecodeVectors("fuzz", *j);
  if (!v) return 0;
  for (const auto& vec : *v) {
    for (float f : vec) {
      if (!std::isfinite(f)) std::abort();
    }
  }
  return 0;
}
