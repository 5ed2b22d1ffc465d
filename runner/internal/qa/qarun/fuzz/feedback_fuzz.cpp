// The recorded steps of a feedback note, as the runner passes them on
// from a visitor's page, turned into a scenario.
#include <cstddef>
#include <cstdint>

#include "runner/internal/qa/qarun/fuzz/feedback_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::qarun::FuzzFeedbackInput(data, size);
  return 0;
}
