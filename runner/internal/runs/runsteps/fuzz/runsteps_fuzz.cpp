// Feeds arbitrary bytes to the readers of what forges and printers answer:
// GitHub check-run pages, Forgejo combined statuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/runs/runsteps/ci.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qvl::base::Unmarshal(text)) {
    qvl::runsteps::CICount c;
    if (qvl::runsteps::AddGitHubPage(*doc, c)) (void)c.green();
    (void)qvl::runsteps::CountForgejo(*doc);
  }
  return 0;
}
