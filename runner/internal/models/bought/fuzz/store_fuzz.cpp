// Feeds arbitrary bytes to the reader of the bought-access store: a chosen
// access is one of the store's items, and its host never shows userinfo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/bought/bought.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = qvl::bought::ActiveIn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a) {
    std::string host = a->Host();
    if (a->BaseURL.find("://") != std::string::npos && host != a->BaseURL && host.find('@') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
