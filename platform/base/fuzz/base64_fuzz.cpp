// The base64 decoders and encoders under libFuzzer (the "ci" preset;
// scripts/fuzz.sh); the checks live in base64_check.cpp.
#include <cstddef>
#include <cstdint>

namespace qvl::base::fuzzcheck {
int Base64One(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::base::fuzzcheck::Base64One(data, size);
}
