// Feeds arbitrary bytes to the ladder's settings reader: what it keeps are
// steps only, and the effective order over them holds every step once; no
// input may end the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/capacity/modelladder/modelladder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [order, off] = qvl::modelladder::ParseSettings(in);
  for (const auto& o : order) {
    if (!qvl::modelladder::Valid(o)) std::abort();
  }
  for (const auto& k : off) {
    if (!qvl::modelladder::Valid(k)) std::abort();
  }
  for (bool work : {false, true}) {
    auto eff = qvl::modelladder::NormalizeOrder(order, work);
    auto sorted = eff;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != std::vector<std::string>{"corporate", "local", "personal"}) std::abort();
  }
  return 0;
}
