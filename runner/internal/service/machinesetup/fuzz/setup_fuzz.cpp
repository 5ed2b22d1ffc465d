// Whatever a PATCH /setup body or a `setup.json` holds, the readers give a
// patch, an error or the empty settings, and a stored value reads back as
// itself after it is written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qvl::base::DecodeFirst(text, size_t{1} << 20);
  if (!v) return 0;
  qvl::machinesetup::Patch patch;
  (void)qvl::machinesetup::FromJSON(*v, patch);
  const qvl::machinesetup::Stored stored = qvl::machinesetup::StoredFromJSON(*v);
  auto again = qvl::base::Unmarshal(qvl::base::MarshalIndent(qvl::machinesetup::ToJSON(stored)));
  if (!again) __builtin_trap();
  const qvl::machinesetup::Stored back = qvl::machinesetup::StoredFromJSON(*again);
  if (back.name != stored.name || back.builds != stored.builds || back.lights != stored.lights) __builtin_trap();
  return 0;
}
