// Feeds arbitrary bytes to the reader of the bought-access store and to the
// normaliser of seller addresses: a chosen access is one of the store's
// items, its host never shows userinfo, and a normalised address is an
// http(s) address without a login, query or fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/bought/bought.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = qvl::bought::ActiveIn(in);
  if (a) {
    std::string host = a->Host();
    if (a->BaseURL.find("://") != std::string::npos && host != a->BaseURL && host.find('@') != std::string::npos) {
      std::abort();
    }
  }
  if (auto base = qvl::bought::NormalizeBase(in)) {
    const bool scheme = base->starts_with("https://") || base->starts_with("http://");
    if (!scheme || base->find_first_of("?# ") != std::string::npos || base->ends_with('/')) std::abort();
    const std::string_view rest = std::string_view(*base).substr(base->find("://") + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) std::abort();
  }
  (void)qvl::bought::ValidKey(in);
  return 0;
}
