// Feeds arbitrary bytes, as another machine's runner or the control plane
// might answer, to the readers of those answers: the refusal texts of the
// machine commands, the installer's version and the settings table. They
// may refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"
#include "runner/internal/cli/machinesetupcli/machinesetupcli.hpp"
#include "runner/internal/cli/machineupdate/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::machineupdate::installerVersion(in);
  (void)qvl::machineupdate::cure(500, qvl::machineupdate::refusal(500, in));
  (void)qvl::machinemanage::refusal(404, in);
  (void)qvl::machinesetupcli::cure(409, in);
  if (auto doc = qvl::base::Unmarshal(in)) (void)qvl::machinesetupcli::print("m", *doc);
  (void)qvl::machineupdate::shown(in);
  return 0;
}
