// Feeds arbitrary bytes to the package-file reader of the script drafts,
// and the drafts it makes to the ranking and the JSON form: what a scan
// reads from a working copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [drafts, issue] = qvl::blockdraft::readScripts("web/package.json", text);
  for (const auto& d : drafts) {
    (void)qvl::blockdraft::rank(d);
    (void)qvl::blockdraft::signature(d);
    (void)qvl::blockdraft::ToJSON(d);
  }
  (void)qvl::blockdraft::safeID({std::string(text.substr(0, 200)), "x"});
  return 0;
}
