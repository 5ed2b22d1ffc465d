// Feeds arbitrary bytes to the JSON decoder: whatever it accepts must encode
// and decode back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = qvl::base::Unmarshal(in);
  if (v) {
    auto again = qvl::base::Unmarshal(qvl::base::Marshal(*v));
    if (!again || qvl::base::Marshal(*again) != qvl::base::Marshal(*v)) std::abort();
  }
  (void)qvl::base::DecodeFirst(in, size / 2 + 1);
  return 0;
}
