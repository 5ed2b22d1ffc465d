// Feeds arbitrary text, as requests carry it, to the address checks: a
// DevTools address and a page address. Neither may crash; an address the
// loopback check accepts is accepted again unchanged, and names a loopback
// host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/browserpool/browserpool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::browserpool;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ok = LoopbackCDP(in)) {
    auto again = LoopbackCDP(*ok);
    if (!again || *again != *ok) std::abort();
    if (ok->find("127.0.0.1") == std::string::npos && ok->find("localhost") == std::string::npos &&
        ok->find("::1") == std::string::npos) {
      std::abort();
    }
  }
  (void)PathOf(in);
  (void)NewLine(in, in.substr(in.size() / 2));
  return 0;
}
