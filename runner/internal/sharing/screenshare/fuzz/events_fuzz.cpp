// Feeds arbitrary bytes, as a viewer's message or the person's lease file
// may hold them, to the screen's readers: the event decoders with their
// validation and the X11 plan, and the lease verdict. None may crash; a
// valid stream event stays valid on the control channel, an event that
// validates plans to a bounded argument list, and no lease outlives its
// twelve hours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = base::DecodeFirst(in, 4096)) {
    if (auto ev = screenshare::InputFromJSON(*j); ev && ev->Validate()) {
      // The control channel's text is stricter (no C1 controls), so only a
      // valid text event may fail there; every other kind must carry over.
      const screenshare::Remote r = ev->ToRemote();
      if (!r.Validate() && ev->kind != "text") std::abort();
    }
    if (auto r = screenshare::RemoteFromJSON(*j); r && r->Validate()) {
      auto plan = screenshare::xdoPlan(*r, 1920, 1080);
      if (plan && (plan->empty() || plan->size() > 16)) std::abort();
      (void)base::Marshal(screenshare::ToJSON(*r));
    }
  }
  const base::Time mtime = base::Time::FromUnixMilli(1'700'000'000'000);
  const bool off_screen = screenshare::leaseOffContent(in, mtime, "screen", mtime);
  const bool off_input = screenshare::leaseOffContent(in, mtime, "input", mtime);
  // Thirteen hours on, every lease has run out, whatever `until` says.
  const base::Time later = mtime.Add(std::chrono::hours(13));
  if (off_screen && !screenshare::leaseOffContent(in, mtime, "screen", later)) std::abort();
  if (off_input && !screenshare::leaseOffContent(in, mtime, "input", later)) std::abort();
  return 0;
}
