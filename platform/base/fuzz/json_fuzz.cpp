// Feeds arbitrary bytes to the JSON decoder: whatever it accepts must encode
// and decode back to the same value. The same bytes as a string go through
// the encoder's string writer, with and without the markup escapes: both
// forms must decode to the bytes with each invalid byte of UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = qvl::base::Unmarshal(in);
  if (v) {
    auto again = qvl::base::Unmarshal(qvl::base::Marshal(*v));
    if (!again || qvl::base::Marshal(*again) != qvl::base::Marshal(*v)) std::abort();
  }
  (void)qvl::base::DecodeFirst(in, size / 2 + 1);
  std::string want;  // each byte that starts no character becomes U+FFFD
  for (std::string_view rest = in; !rest.empty();) {
    auto [r, n] = qvl::base::DecodeRune(rest);
    if (r == qvl::base::kRuneError && n == 1) {
      want += "\uFFFD";
    } else {
      want.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  for (const bool html : {true, false}) {
    std::string quoted = "[";  // appended to text already there
    qvl::base::AppendJSONString(quoted, in, html);
    quoted += "]";
    auto back = qvl::base::Unmarshal(quoted);
    if (!back || back->size() != 1 || (*back)[0].as_string() != want) std::abort();
  }
  return 0;
}
