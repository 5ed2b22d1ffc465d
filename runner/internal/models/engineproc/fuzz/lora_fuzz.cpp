// Feeds arbitrary chat request bodies to WithLora: it rewrites a JSON
// object with the adapter scales or refuses, and what it writes is again
// one JSON object whose `lora` is the scales it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/models/engineproc/engineproc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto scales = qvl::engineproc::LoraScales({"a", "b"}, in.empty() ? "" : in.substr(0, 1));
  std::vector<qvl::engineproc::LoraScale> list = {{0, 1}, {1, 0}};
  if (scales && scales->has_value()) list = **scales;
  auto out = qvl::engineproc::WithLora(in, list);
  if (!out) return 0;
  auto back = qvl::base::Unmarshal(*out);
  if (!back || !back->is_object() || (*back)["lora"].size() != list.size()) std::abort();
  return 0;
}
