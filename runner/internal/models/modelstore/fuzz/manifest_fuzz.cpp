// Feeds arbitrary bytes to the reader of a model's manifest.json, which
// any program can leave in the models folder: an answer or an error, and a
// manifest read back writes the same fields again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/modelstore/modelstore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = qvl::modelstore::ManifestFromJSON(in);
  if (m) {
    auto again = qvl::modelstore::ManifestFromJSON(qvl::base::Marshal(qvl::modelstore::ToJSON(*m)));
    if (!again || again->ID != m->ID || again->Size != m->Size || again->Path != m->Path) std::abort();
  }
  return 0;
}
