// Feeds arbitrary bytes to the routing contract's reader: an accepted
// document has a ladder whose orders cover its steps and a harness that
// encodes and reads back, and no input may end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/models/ai/ai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = qvl::ai::ParseRouting(in, "fuzz.json");
  if (!c) return 0;
  const auto& l = c->Ladder;
  if (l.Steps.empty() || l.DefaultOrder.Work.size() != l.Steps.size() ||
      l.DefaultOrder.Personal.size() != l.Steps.size()) {
    std::abort();
  }
  if (!qvl::base::Unmarshal(qvl::base::Marshal(c->Harness))) std::abort();
  return 0;
}
