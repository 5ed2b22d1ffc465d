// The readers of numbers, durations, booleans and hardware addresses under
// libFuzzer (the "ci" preset; scripts/fuzz.sh); the checks live in
// values_check.cpp.
#include <cstddef>
#include <cstdint>

namespace qvl::base::fuzzcheck {
int ValuesOne(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::base::fuzzcheck::ValuesOne(data, size);
}
