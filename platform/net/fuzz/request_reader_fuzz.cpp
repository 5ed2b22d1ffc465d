// libFuzzer entry: arbitrary bytes as what a client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/fuzz/feed_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::net::fuzz::FeedRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
