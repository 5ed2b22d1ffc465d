// Seeds from the owner's lines and from drives (signals of unfinished
// work of a known kind). Pure functions: the caller passes the times.
//
//   auto seeds = qvl::nightshift::SeedsForNight({}, {{"look at the shell picker", now}}, now, 1);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"
#include "runner/internal/night/nightshift/state.hpp"

namespace qvl::nightshift {

// A signal of unfinished work; Strength runs from 0 to 1.
struct Drive {
  std::string Kind{};
  double Strength = 0;
  std::string Source{};
  base::Time At{};
  std::string Ref{};
};

// A line of work the owner wrote.
struct OwnerLine {
  std::string Text{};
  base::Time At{};
};

// The 32-bit FNV-1a hash of the bytes, as eight lowercase hex digits.
[[nodiscard]] std::string FNV1a32(std::string_view text);

// A stably sorted copy: strength descending, then the kind's rank
// ("red-tests" first, any unknown kind before all), then source ascending.
[[nodiscard]] std::vector<Drive> SortDrives(const std::vector<Drive>& drives);

// At most `n` seeds (5 when n < 1), owner lines first, then drives of
// strength 0.6 or more in SortDrives order, no two with one id.
[[nodiscard]] std::vector<Seed> SeedsForNight(const std::vector<Drive>& drives, const std::vector<OwnerLine>& lines,
                                              base::Time now, int n);

}  // namespace qvl::nightshift
