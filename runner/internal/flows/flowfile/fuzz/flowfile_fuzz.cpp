// Feeds arbitrary bytes to the run file reader; whatever it reads must come
// back equal through the writer and the reader again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/flowfile/flowfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto run = qvl::flowfile::ParseRun(text)) {
    const std::string again = qvl::flowfile::ToYAML(qvl::flowfile::ToJSON(*run));
    auto back = qvl::flowfile::ParseRun(again);
    if (!back || !(*back == *run)) __builtin_trap();
  }
  return 0;
}
