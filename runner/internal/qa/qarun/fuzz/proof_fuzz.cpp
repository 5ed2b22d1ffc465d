// The proof record, its page and the media names under libFuzzer.
#include "runner/internal/qa/qarun/fuzz/proof_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::qarun::FuzzProofInput(data, size);
  return 0;
}
