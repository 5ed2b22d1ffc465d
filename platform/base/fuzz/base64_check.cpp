// What the base64 fuzz target checks, shared with base64_test.cpp, which
// replays the corpus through it: any bytes given to a decoder either fail
// cleanly or give at most three bytes for each four read, which encode and
// decode back to themselves; any bytes encoded decode back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/base64.hpp"

namespace qvl::base::fuzzcheck {

int Base64One(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  struct Codec {
    std::string (*encode)(std::string_view);
    Result<std::string> (*decode)(std::string_view);
  };
  const Codec codecs[] = {{Base64Encode, Base64Decode},
                          {Base64URLEncode, Base64URLDecode},
                          {Base64RawURLEncode, Base64RawURLDecode}};
  for (const auto& c : codecs) {
    if (auto raw = c.decode(in)) {
      if (raw->size() > size / 4 * 3 + 3) std::abort();
      auto again = c.decode(c.encode(*raw));
      if (!again || *again != *raw) std::abort();
    }
    auto back = c.decode(c.encode(in));
    if (!back || *back != in) std::abort();
  }
  return 0;
}

}  // namespace qvl::base::fuzzcheck
