// The TZif reader and the POSIX rule reader under libFuzzer (the "ci"
// preset; scripts/fuzz.sh); the checks live in zoneinfo_check.cpp.
#include <cstddef>
#include <cstdint>

namespace qvl::base::fuzzcheck {
int ZoneinfoOne(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::base::fuzzcheck::ZoneinfoOne(data, size);
}
