// Feeds arbitrary bytes to the two graph-route body readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/graphbody/graphbody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::graphbody::DecodeGraphLoose(text);
  (void)qvl::graphbody::DecodeInvoke(text);
  return 0;
}
