// A naming model's answer under libFuzzer: whatever text comes back is dug
// for its JSON and read as names, never more. The corpus replays in
// digest_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/codemap/digest/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string payload = qvl::digest::jsonPayload(text);
  if (payload.size() > text.size()) __builtin_trap();
  if (qvl::digest::firstWords(text).size() > 160 + 3) __builtin_trap();
  (void)qvl::digest::ParseNaming(text);
  return 0;
}
