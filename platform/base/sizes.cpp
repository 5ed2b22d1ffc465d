#include "platform/base/sizes.hpp"

#include <iterator>

#include <fmt/format.h>

namespace qvl::base {

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T'};
  double div = 1024;
  size_t unit = 0;
  // Past TiB the count stays in TiB: the list of units ends there.
  while (unit + 1 < std::size(kUnits) && double(bytes) / div >= 1024) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", double(bytes) / div, kUnits[unit]);
}

}  // namespace qvl::base
