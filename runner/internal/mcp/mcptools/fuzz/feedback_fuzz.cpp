// A feedback note as the runner hands it on, made into the note's scenario.
#include <cstddef>
#include <cstdint>

#include "runner/internal/mcp/mcptools/fuzz/feedback_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::mcptools::fuzzFeedbackNote(data, size);
}
