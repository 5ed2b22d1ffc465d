// Feeds arbitrary bytes to the reader of the control plane's machine
// listing: it may refuse them, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/controlplane/machines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qvl::controlplane::ParseDevices(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
