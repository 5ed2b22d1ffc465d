// Feeds arbitrary bytes to the lane configuration reader (as JSON, and as
// YAML the way a LANES_FILE ending ".yaml" is read) and to its laws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/schema/schema.hpp"
#include "runner/internal/flows/lanecfg/lanecfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = qvl::lanecfg::ParseConfig(text)) (void)cfg->Validate();
  if (auto json = qvl::schema::NormaliseYAML(text)) {
    if (auto cfg = qvl::lanecfg::ParseConfig(*json)) (void)cfg->Validate();
  }
  return 0;
}
