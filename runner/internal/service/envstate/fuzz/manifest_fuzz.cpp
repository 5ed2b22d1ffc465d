// The environment manifest reader under libFuzzer; the corpus replays in
// manifest_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/envstate/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qvl::envstate::ParseManifest(text);
  if (m) {
    // A manifest that reads is written back in a form that reads the same.
    auto again = qvl::envstate::ParseManifest(qvl::envstate::WriteManifest(*m));
    if (!again) __builtin_trap();
    if (!(qvl::envstate::ToJSON(*again) == qvl::envstate::ToJSON(*m))) __builtin_trap();
  } else if (!qvl::envstate::ToJSON(qvl::envstate::Manifest{}).empty()) {
    __builtin_trap();
  }
  // The same bytes as a kubeconfig file: read or refused with a reason.
  const auto kube = qvl::envstate::ReadKube({"f"}, [&](const std::string&) -> qvl::Result<std::string> {
    return std::string(text);
  });
  if (kube.Configs.empty() == kube.Reason.empty()) __builtin_trap();
  (void)qvl::envstate::versionIn(text);
  // Constraints and versions of any text never end the process.
  (void)qvl::envstate::Satisfies(text, text);
  (void)qvl::envstate::versionNumbers(text);
  return 0;
}
