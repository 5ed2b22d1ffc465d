// Feeds arbitrary bytes, as a browser's pipe would carry them, through the
// frame splitter (with a small budget, in pieces) and each message through
// the message decoder: neither may crash, and the splitter must give back
// exactly the bytes it was fed between NULs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/browserpool/devtools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::browserpool::devtools;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FrameSplitter split(4096);
  std::string joined;
  size_t fed = 0;
  const size_t step = size % 7 + 1;
  while (fed < in.size()) {
    const std::string_view piece = in.substr(fed, step);
    fed += piece.size();
    if (!split.Feed(piece)) return 0;  // a message past the budget ends the connection
    while (auto m = split.Next()) {
      (void)ParseMessage(*m);
      joined += *m;
      joined.push_back('\0');
    }
  }
  // Every whole message came out unchanged, in order.
  const size_t last = in.rfind('\0');
  const std::string_view whole = last == std::string_view::npos ? std::string_view() : in.substr(0, last + 1);
  if (joined != whole) std::abort();
  (void)ParseMessage(in);
  return 0;
}
