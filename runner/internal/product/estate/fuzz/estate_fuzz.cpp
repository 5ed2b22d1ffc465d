// Feeds arbitrary bytes to the readers of the estate and catalog files and
// runs every filter over what they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/product/estate/estate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::estate;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ParseEstate(bytes);
  auto c = Parse(bytes);
  if (!c) return 0;
  for (const Filter& f : {Filter{}, Filter{.Used = "unused", .Org = "q", .Product = "p", .Query = "a", .Archived = true}}) {
    const auto [repos, archived] = c->ReposOf(f);
    if (archived < 0 || repos.size() + static_cast<size_t>(archived) > c->Repos.size()) std::abort();
    if (c->DomainsOf(f).size() > c->Domains.size()) std::abort();
    if (c->ProductsOf(f).size() > c->Products.size()) std::abort();
  }
  return 0;
}
