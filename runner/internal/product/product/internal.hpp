// Pieces of the registry shared by its files and its tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::product {

// A card file split at its front matter (after the byte-order mark and CR
// LF pairs are gone).
struct CardParts {
  std::string FrontMatter{};
  std::string Body{};
};
[[nodiscard]] Result<CardParts> splitCard(std::string_view data);

}  // namespace qvl::product
