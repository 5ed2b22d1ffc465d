// libFuzzer entry: arbitrary bytes as a request target and a Range header.
#include <cstddef>
#include <cstdint>

#include "platform/net/fuzz/target_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::net::fuzz::FeedTarget(data, size);
}
