// Feeds arbitrary bytes to what the TV remote reads from outside: an action
// body, a stored television, a MAC address and an id's base. None may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/features/tvremote/tvremote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::tvremote;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)WakePacket(in);
  (void)Slug(in);
  (void)IsPrivateIPv4(in);
  if (auto j = qvl::base::DecodeFirst(in, 1 << 16)) {
    if (auto a = ActionFromJSON(*j)) (void)Plan(*a);
    (void)TVFromJSON(*j);
  }
  return 0;
}
