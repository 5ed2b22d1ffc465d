// Feeds arbitrary bytes to the readers of outside input of the wake
// routes: the POST /wake body, the hardware address and the broadcast
// target. An address that reads must give a packet of the right shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/service/wake/lan.hpp"
#include "runner/internal/service/wake/routes.hpp"

namespace {

void checkAddress(std::string_view mac) {
  auto hw = qvl::wake::ParseMAC(mac);
  auto packet = qvl::wake::MagicPacket(mac);
  if (hw.has_value() != packet.has_value()) std::abort();
  if (packet && packet->size() != qvl::wake::kMagicPacketSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAddress(text);
  (void)qvl::wake::privateBroadcastTarget(text);
  if (auto v = qvl::base::Unmarshal(text)) {
    if (auto body = qvl::wake::decodeWakeBody(*v)) {
      checkAddress(body->MAC);
      (void)qvl::wake::privateBroadcastTarget(body->Bcast);
    }
  }
  return 0;
}
