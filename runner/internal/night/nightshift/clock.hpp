// The night shift's clock: the night window, the night's date and the
// machine's life state. Other parts of the runner read the window here
// too (the companion's quiet hours, the command-line view of the night).
//
//   auto [start, end, zone] = qvl::nightshift::WindowFromSettings();
//   auto in = qvl::nightshift::InNightWindow(qvl::base::Time::Now(), start, end, zone);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::nightshift {

// "asleep", "awake" or "drowsy".
using LifeState = std::string;

// A clock window "H:MM"/"HH:MM" to "HH:MM" in the window's zone; it wraps
// midnight when End is earlier than Start.
struct NightWindow {
  std::string Start{};
  std::string End{};
};

// Minutes of the day of a clock text; "qor-life: bad clock %q, want HH:MM".
[[nodiscard]] Result<int> ParseClock(std::string_view text);
// Minutes since midnight of `t` in `zone` (a zone name, "Local", or blank
// for the machine's zone).
[[nodiscard]] Result<int> MinutesOfDay(base::Time t, std::string_view zone);
// Whether `t` lies in the window; equal ends make an empty window.
[[nodiscard]] Result<bool> InNightWindow(base::Time t, std::string_view start, std::string_view end,
                                         std::string_view zone);
// The night `t` belongs to, named by the day it began (YYYY-MM-DD in the
// zone; an unknown zone is read as the machine's).
[[nodiscard]] std::string NightDate(base::Time t, std::string_view start, std::string_view end, std::string_view zone);

struct LifeReading {
  LifeState state{};
  std::string reason{};
  bool night = false;
};
// The life state at `now`, from the window, the last touch and a sleep
// order (when later than the last touch).
[[nodiscard]] Result<LifeReading> Life(base::Time now, base::Time last_touch, std::string_view start,
                                       std::string_view end, std::optional<base::Time> manual_sleep_at,
                                       std::string_view zone);

// ~/.quorvel/night.json, or "" when the home folder is unknown.
[[nodiscard]] std::string NightConfigPath();

struct WindowSettings {
  std::string start;
  std::string end;
  std::string zone;
};
// What night.json says; nullopt when the file is missing, unreadable or
// not a JSON object of texts. Empty members say nothing.
[[nodiscard]] std::optional<WindowSettings> ReadNightConfig();
// The window and zone from the defaults (23:00 to 07:00, "Local") and
// night.json. The values are not checked here.
[[nodiscard]] WindowSettings WindowFromSettings();

}  // namespace qvl::nightshift
