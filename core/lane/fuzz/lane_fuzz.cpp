// Feeds arbitrary bytes to the lane table reader and its laws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/lane/lane.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = qvl::lane::ParseRegistry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (table) (void)qvl::lane::ValidateRegistry(*table);
  return 0;
}
