// Feeds arbitrary bytes to the readers of nvidia-smi, rocm-smi, the Windows
// controller list, system_profiler and sysctl, to the readers of Ollama's
// model lists, to the two request-body rewrites and to the chat reply
// reader: none may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/models/localai/hardware.hpp"
#include "runner/internal/models/localai/room.hpp"
#include "runner/internal/models/localai/runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::localai;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseNvidiaSmi(in);
  (void)ParseRocmSmi(in);
  (void)ParseWindowsControllers(in);
  (void)ParseAppleChip(in);
  (void)ParseWiredLimitMb(in);
  (void)IsVirtualDisplay(in);
  (void)ParseOllamaModels(in);
  (void)WithKeepAlive(in, "5m");
  (void)WithContext(in, 32768);
  (void)DecodeChatReply(in);
  (void)ParsePullLine(in);
  Slot slot;
  (void)ParseSlot(in, slot);
  return 0;
}
