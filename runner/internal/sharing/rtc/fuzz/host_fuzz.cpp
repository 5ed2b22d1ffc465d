// Feeds arbitrary bytes, as a screen host may send them, to a broker with
// one open viewer: the control gate's messages first, then signalling and
// status. None may crash, and nothing may leave the broker's queues past
// their room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/sharing/rtc/rtc.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No switch of any real home may be read: every switch reads as off.
  ::setenv("HOME", "/nonexistent-fuzz-home", 1);
  ::unsetenv("DISPLAY");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  rtc::Broker b({});
  auto host = b.attachAs(false);
  if (!host) std::abort();
  auto opened = b.open(std::make_shared<rtc::Control>(rtc::Control::Options{}), Context::Background());
  if (!opened) std::abort();
  b.fromHost(host, in);
  // The same text with the viewer's own session in it.
  std::string with(in);
  if (auto at = with.find("SID"); at != std::string::npos) with.replace(at, 3, opened->first);
  b.fromHost(host, with);
  b.close(opened->first);
  b.detach(host);
  return 0;
}
