#include "runner/internal/features/focus/focus.hpp"

#include <algorithm>

namespace qvl::focus {

int64_t Running::Spent(int64_t now) const {
  int64_t spent = spentBefore;
  if (startedAt != 0 && now >= startedAt) spent += now - startedAt;
  return spent;
}

std::optional<int64_t> Running::Left(int64_t now) const {
  if (plannedMs <= 0) return std::nullopt;
  return std::max<int64_t>(plannedMs - Spent(now), 0);
}

bool Running::Done(int64_t now) const {
  const auto left = Left(now);
  return left.has_value() && *left == 0;
}

}  // namespace qvl::focus
