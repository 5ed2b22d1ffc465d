// Feeds arbitrary bytes to the reader of provider-accounts.json (a file a
// person may edit by hand): an accepted file must encode to a file that
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/accounts/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = qvl::accounts::parseAccountFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f) {
    const std::string text = qvl::base::MarshalIndent(qvl::accounts::ToJSON(*f));
    auto again = qvl::accounts::parseAccountFile(text);
    if (!again || qvl::base::MarshalIndent(qvl::accounts::ToJSON(*again)) != text) std::abort();
  }
  return 0;
}
