// Feeds arbitrary bytes to the readers of what models answer: an authoring
// model's draft reply, and a composer's plan decoded from JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/blockloop/blockloop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = qvl::blockloop::parseDraft(text)) (void)qvl::blockloop::authorPrompt({.task = d->definition.id}, text);
  if (auto v = qvl::base::DecodeFirst(text, size_t{1} << 20); v && v->is_object()) {
    qvl::blockloop::Values outputs;
    for (const auto& [k, val] : v->as_object()) outputs[k] = val;
    (void)qvl::blockloop::readPlan(outputs);
  }
  return 0;
}
