// The lsof listing reader under libFuzzer; the corpus replays in guard_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/machine/reclaim/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto paths = qvl::reclaim::parseLsof(text);
  size_t total = 0;
  for (const auto& p : paths) {
    // Every path is an absolute name taken from one line.
    if (p.empty() || p.front() != '/' || p.find('\n') != std::string_view::npos) __builtin_trap();
    total += p.size();
    (void)qvl::reclaim::busy(p, paths);
  }
  if (total > size) __builtin_trap();
  return 0;
}
