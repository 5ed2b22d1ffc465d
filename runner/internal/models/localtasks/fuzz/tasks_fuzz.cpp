// Feeds arbitrary bytes to the readers of a local AI task's outside input:
// the salvage of a tool call written as text (fenced JSON included), the
// chat reply reader with its tool calls, the task record reader, the
// command allowlist and the tool arguments. None may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/models/localtasks/commands.hpp"
#include "runner/internal/models/localtasks/loop.hpp"
#include "runner/internal/models/localtasks/service.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::localtasks;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto call = salvageCall(in)) {
    (void)StringArg(call->arguments, "path");
    (void)IntArg(call->arguments, "start_line");
    (void)IntArg(call->arguments, "end_line");
  }
  (void)qvl::localai::DecodeChatReply(in);
  if (auto rec = ParseRecord(in)) (void)qvl::base::Marshal(ToJSON(*rec));
  (void)ParseCommand(in, DefaultImages());
  (void)normRel(in);
  (void)Fold(in, 80);
  (void)clipTail(in, 64);
  return 0;
}
