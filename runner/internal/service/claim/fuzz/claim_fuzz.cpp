// The readers of the claim desk's answers: whatever arrives, they answer or
// fail, and never end the process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/service/claim/claim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::claim::refusal(400 + static_cast<int>(size % 200), text);
  auto doc = qvl::base::Unmarshal(text);
  if (!doc) return 0;
  (void)qvl::claim::parseOffer(*doc);
  (void)qvl::claim::parseStatus(*doc);
  (void)qvl::claim::parseGranted(*doc);
  return 0;
}
