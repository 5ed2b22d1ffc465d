// Feeds arbitrary bytes to the readers of what a machine's runner answers
// through the control plane: its open folders and the directory of
// machines. They may refuse them, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json_map.hpp"
#include "runner/internal/remote/remote/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qvl::base::Unmarshal(text)) {
    std::vector<qvl::remote::Folder> folders;
    (void)qvl::base::FromJSON(*doc, folders);
  }
  (void)qvl::controlplane::ParseDevices(text);
  (void)qvl::remote::Columns(text);
  return 0;
}
