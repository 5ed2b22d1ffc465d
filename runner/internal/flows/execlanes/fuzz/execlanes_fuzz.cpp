// Feeds arbitrary bytes to the approval queue file reader and to the model
// reply decoder, the two readers of text another program wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/execlanes/lanes.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = qvl::execlanes::ParseQueueState(text)) (void)qvl::base::Marshal(qvl::execlanes::ToJSON(*state));
  qvl::model::BlockDef one;
  one.outputs.push_back(qvl::model::Port{.name = "text", .type = "string", .required = false, .description = "", .fields = {}});
  (void)qvl::execlanes::DecodeReply(text, one);
  return 0;
}
