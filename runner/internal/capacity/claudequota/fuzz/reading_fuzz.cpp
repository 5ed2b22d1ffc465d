// Feeds arbitrary bytes to the reader of a Claude quota reading (a file
// another program writes): an accepted reading must encode to a reading
// that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/claudequota/claudequota.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::claudequota::Reading r;
  if (qvl::claudequota::Parse(std::string_view(reinterpret_cast<const char*>(data), size), r)) {
    const std::string text = qvl::base::Marshal(qvl::claudequota::ToJSON(r));
    qvl::claudequota::Reading again;
    if (!qvl::claudequota::Parse(text, again) || qvl::base::Marshal(qvl::claudequota::ToJSON(again)) != text) {
      std::abort();
    }
  }
  return 0;
}
