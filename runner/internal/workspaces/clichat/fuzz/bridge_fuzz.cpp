// Feeds arbitrary bytes as a request body to the bridge and as a request's
// tool list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/workspaces/clichat/clichat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::clichat::parseRequest(text);
  if (auto j = qvl::base::Unmarshal(text)) {
    if (auto defs = qvl::clichat::FromJSON(*j)) (void)qvl::clichat::Validate(*defs);
  }
  return 0;
}
