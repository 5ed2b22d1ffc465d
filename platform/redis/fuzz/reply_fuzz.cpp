// The reply reader under libFuzzer (the "ci" preset; scripts/fuzz.sh); the
// checks live in reply_check.cpp.
#include <cstddef>
#include <cstdint>

namespace qvl::redis::fuzzcheck {
int ReplyOne(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::redis::fuzzcheck::ReplyOne(data, size);
}
