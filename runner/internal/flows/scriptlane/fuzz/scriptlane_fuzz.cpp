// Feeds arbitrary bytes to the static check of a body and to the reader of
// the harness's result document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/scriptlane/node.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::scriptlane::CheckSource(text);
  if (auto outcomes = qvl::scriptlane::ParseOutcomes(text)) (void)qvl::scriptlane::Digest(*outcomes);
  return 0;
}
