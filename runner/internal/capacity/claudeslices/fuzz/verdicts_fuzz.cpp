// Feeds arbitrary bytes to the reader of the runner's slices verdicts (a
// file another program writes): it never crashes, and deciding over what
// it accepted never does either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = qvl::claudeslices::ParseVerdicts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) {
    for (const auto& [name, stop] : v->Stops) (void)qvl::claudeslices::Decide(*v, name, qvl::base::Time::Now());
  }
  return 0;
}
