// The running slot of the focus timer and the three values read from it.
//
// The focus timer keeps the slot that is running as a `Running` record; how
// long it has run, how much of its plan is left and whether the plan is used
// up are computed from the record at a given moment (milliseconds since
// 1970-01-01 UTC), without changing it.
//
//   qvl::focus::Running r;
//   r.plannedMs = 1'500'000;
//   r.startedAt = 1'000'000;
//   r.Spent(1'600'000);  // 600000
//   r.Left(1'600'000);   // 900000
//   r.Done(1'600'000);   // false
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvl::focus {

// The focus slot that is running (or paused).
struct Running {
  std::string focusId;
  std::string title;
  std::string ref;     // "" when none
  std::string refKey;  // "" when none
  int64_t plannedMs = 0;    // planned length; 0 or less means no plan
  int64_t startedAt = 0;    // last start, ms since the epoch; 0 while paused
  int64_t spentBefore = 0;  // ms spent before that start
  std::string visibility;

  // Milliseconds the slot has run by `now`; a clock that went back adds
  // nothing.
  [[nodiscard]] int64_t Spent(int64_t now) const;
  // Milliseconds of the plan left by `now`, never below 0; nothing without
  // a plan.
  [[nodiscard]] std::optional<int64_t> Left(int64_t now) const;
  // True when there is a plan and none of it is left.
  [[nodiscard]] bool Done(int64_t now) const;
};

}  // namespace qvl::focus
