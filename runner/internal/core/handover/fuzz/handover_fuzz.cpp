// Feeds arbitrary bytes to the reader of the hand-over record, the file a
// runner image leaves on disk for the image it execs into. A record that
// reads must write the same bytes after one more read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/core/handover/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = qvl::base::Unmarshal(text);
  if (!j) return 0;
  auto h = qvl::handover::HandoffFromJSON(*j);
  if (!h) return 0;
  const std::string once = qvl::base::Marshal(qvl::handover::ToJSON(*h));
  auto back = qvl::base::Unmarshal(once);
  if (!back) std::abort();
  auto again = qvl::handover::HandoffFromJSON(*back);
  if (!again || qvl::base::Marshal(qvl::handover::ToJSON(*again)) != once) std::abort();
  return 0;
}
