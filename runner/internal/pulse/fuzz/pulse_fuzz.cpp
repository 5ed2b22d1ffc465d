// Feeds arbitrary bytes to the readers of outside text: the model's reply
// and the stored state file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/pulse/pulse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = qvl::pulse::ParseProposals(text, {"push"}, {});
  if (got && got->size() > 3) std::abort();
  if (got) {
    for (const auto& p : *got) {
      // The cut keeps max-1 bytes and adds the 3 bytes of "…".
      if (p.Text.empty() || p.Text.size() > 142 || p.Ref.size() > 82) std::abort();
    }
  }
  const bool valid = qvl::base::ValidUTF8(text);
  for (size_t max : {size_t{0}, size_t{1}, size_t{7}, size_t{80}}) {
    const std::string line = qvl::pulse::oneLine(text, max);
    if (line.size() > max + 2) std::abort();
    // The cut never splits a character of a valid text.
    if (valid && !qvl::base::ValidUTF8(line)) std::abort();
  }
  (void)qvl::pulse::plain(text);
  if (auto doc = qvl::base::Unmarshal(text); doc && doc->is_object()) {
    (void)qvl::pulse::ToJSON(qvl::pulse::StateFromJSON(*doc));
  }
  return 0;
}
