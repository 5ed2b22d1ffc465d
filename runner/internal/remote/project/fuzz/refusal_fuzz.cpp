// Feeds arbitrary bytes to the reader of a runner's refusal and to the
// name taken from a git address: they never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/remote/project/project.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::project::Refusal(409, text);
  (void)qvl::project::NameOf(text);
  return 0;
}
