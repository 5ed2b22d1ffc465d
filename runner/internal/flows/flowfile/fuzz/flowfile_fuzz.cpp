// Feeds arbitrary bytes to the run file reader, and what it reads to the
// writer and back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/flows/flowfile/flowfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto run = qvl::flowfile::ParseRun(text)) {
    const std::string again = qvl::flowfile::ToYAML(qvl::flowfile::ToJSON(*run));
    (void)qvl::flowfile::ParseRun(again);
  }
  return 0;
}
