// Feeds arbitrary text, as requests carry it, to the address checks: a
// DevTools address, a page address and a goto's address. None may crash;
// an address the loopback check accepts is accepted again unchanged, and
// names a loopback host; a goto accepted is about:blank or an http or
// https address without a blank or control byte anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  if (GotoAllowed(in)) {
    for (char c : in) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
    }
    std::string lower(in.substr(0, 8));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.starts_with("http://") && !lower.starts_with("https://") && lower != "about:bl") std::abort();
  }
  (void)PathOf(in);
  (void)NewLine(in, in.substr(in.size() / 2));
  return 0;
}
