// Feeds arbitrary bytes to what the desk's screen host reads from outside:
// a message from the runner (to a host with no hands, so nothing is
// performed), the keyboard map and the text of a typing event. None may
// crash; the map names only key codes 8 to 255, and the wide characters
// are each above U+007E and given once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "runner/internal/sharing/deskhost/hands.hpp"
#include "runner/internal/sharing/deskhost/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static qvl::deskhost::Host host({});
  host.Handle(in, [](const qvl::base::Json&) {});
  if (host.Sessions().size() > 1000) host.Reset();
  const auto map = qvl::deskhost::ParseKeymap(in);
  for (int code : map.free) {
    if (code < 8 || code > 255) std::abort();
  }
  for (const auto& [cp, code] : map.unicode) {
    if (code < 8 || code > 255 || cp > 0x10FFFF) std::abort();
  }
  const auto wide = qvl::deskhost::WideChars(in);
  const std::set<char32_t> once(wide.begin(), wide.end());
  if (once.size() != wide.size()) std::abort();
  for (char32_t c : wide) {
    if (c <= 0x7E) std::abort();
  }
  qvl::screenshare::Remote ev{.kind = "text", .text = std::string(in)};
  (void)qvl::deskhost::xdoArgs(ev, in, {.w = 640, .h = 480});
  return 0;
}
