// The feature-file and tag readers of the repository atlas under libFuzzer.
#include "runner/internal/codemap/atlas/fuzz/feature_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::atlas::FuzzFeatureInput(data, size);
  return 0;
}
