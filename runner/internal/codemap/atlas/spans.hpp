// The spans of git history that the atlas weighs a file's past by, in
// seconds: what counts as recent, this week's, this month's and still
// remembered.
#pragma once

#include <cstdint>

namespace qvl::atlas {

inline constexpr int64_t kDay = 86400;
inline constexpr int64_t kHours48 = 2 * kDay;
inline constexpr int64_t kDays7 = 7 * kDay;
inline constexpr int64_t kDays30 = 30 * kDay;
inline constexpr int64_t kDays60 = 60 * kDay;

}  // namespace qvl::atlas
