// Feeds arbitrary bytes to the readers of the slices files (the verdicts
// the runner writes for qvl, the owner's configuration and the use ledger's
// lines): none crashes, and what they accept holds together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"

#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = qvl::claudeslices::ParseVerdicts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) {
    for (const auto& [name, stop] : v->Stops) (void)qvl::claudeslices::Decide(*v, name, qvl::base::Time::Now());
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = qvl::claudeslices::ParseConfig(text)) {
    (void)qvl::claudeslices::Validate(*c);
    (void)qvl::base::Marshal(qvl::claudeslices::ToJSON(*c));
  }
  (void)qvl::claudeslices::ParseUse(text);
  return 0;
}
