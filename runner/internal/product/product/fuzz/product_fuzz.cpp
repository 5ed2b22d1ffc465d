// The readers of what a repository carries under .quorvel/product: a card
// file and the observations file. The corpus replays in product_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/product/product/product.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto card = qvl::product::ParseCard(".quorvel/product/x.md", text)) {
    // A card that reads has an id and a reason, and hashes without failing.
    if (card->ID.empty() || card->Why.empty()) __builtin_trap();
    if (qvl::product::ContractHash(*card).size() != 7 + 64) __builtin_trap();
    (void)qvl::product::HasAC(card->Body);
  }
  (void)qvl::product::DecodeObservations("observations.json", text);
  // A normalised body never ends in a line break and never holds two blank
  // lines in a row.
  const std::string once = qvl::product::normalise(text);
  if (once.ends_with('\n') || once.find("\n\n\n") != std::string::npos) __builtin_trap();
  return 0;
}
