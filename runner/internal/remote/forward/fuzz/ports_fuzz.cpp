// Feeds arbitrary bytes to the reader of a machine's listening ports and
// to the one-line view of a failed answer: they never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/remote/forward/forward.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qvl::base::Unmarshal(text)) (void)qvl::forward::PortsFromJSON(*doc);
  (void)qvl::forward::Snippet(text);
  (void)qvl::forward::Port(text);
  return 0;
}
