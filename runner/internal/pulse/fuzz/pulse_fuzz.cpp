// Feeds arbitrary bytes to the readers of outside text: the model's reply
// and the stored state file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/pulse/pulse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = qvl::pulse::ParseProposals(text, {"push"}, {});
  if (got && got->size() > 3) std::abort();
  if (got) {
    for (const auto& p : *got) {
      if (p.Text.empty() || p.Text.size() > 140 || p.Ref.size() > 80) std::abort();
    }
  }
  for (size_t max : {size_t{0}, size_t{1}, size_t{7}, size_t{80}}) {
    if (qvl::pulse::oneLine(text, max).size() > max) std::abort();
  }
  (void)qvl::pulse::plain(text);
  if (auto doc = qvl::base::Unmarshal(text); doc && doc->is_object()) {
    (void)qvl::pulse::ToJSON(qvl::pulse::StateFromJSON(*doc));
  }
  return 0;
}
