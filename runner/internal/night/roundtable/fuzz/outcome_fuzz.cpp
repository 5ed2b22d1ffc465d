// The outcome parser and the silence check under libFuzzer; the corpus
// replays in roundtable_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/night/roundtable/roundtable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto p = qvl::roundtable::ParseOutcome(reply);
  if (p.Summary.size() > size) __builtin_trap();
  for (const auto& r : p.Rejected) {
    if (r.empty() || r.size() > size) __builtin_trap();
  }
  (void)qvl::roundtable::Silent(reply);
  return 0;
}
