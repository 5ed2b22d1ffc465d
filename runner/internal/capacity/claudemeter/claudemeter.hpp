// The meter of the shared Claude subscription: how much of the current
// 5-hour and weekly windows each grantee used, how many tokens it used
// today, and whether it must stop. The subscription reports only a used
// percentage per window and per Claude configuration folder (the quota
// readings the status-line tap leaves); the meter splits each reading
// between the grantees in proportion to what their calls cost in the
// window. Calls come from the Claude Code transcripts of each folder
// (charged to grantees through the session marks) and from the use ledger
// of guest turns.
//
//   auto report = claudemeter::Refresh(home, base::Time::Now());   // writes the verdicts
//   claudemeter::KeepPass(home, now, log);                          // once a minute
//
// The stops go to the verdicts file that the slice gate reads before each
// prompt of a grantee's tab.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

namespace qvl::claudemeter {

// One window of a reading.
struct Window {
  double UsedPct = 0;    // 0 to 100, as the subscription reports it
  base::Time ResetsAt;   // when the window starts afresh
};

// One Claude configuration folder.
struct Profile {
  std::string Key{};  // "" for the default folder ~/.claude, else the cleaned path
  std::optional<Window> FiveHour{};
  std::optional<Window> Week{};
};

// One priced use.
struct Call {
  base::Time At;
  std::string Grantee{};  // "" is the owner
  std::string Profile{};  // the profile key
  double Weight = 0;      // the cost in US dollars
  int64_t Tokens = 0;     // the four token counts added up
};

struct WindowUse {
  double UsedPct = 0;   // `usedPct`, rounded to two decimals
  double SharePct = 0;  // `sharePct`
  std::optional<base::Time> ResetsAt{};  // `resetsAt`, left out when none
  bool Known = false;   // `known`
};

struct Row {
  std::string Grantee{};  // `grantee`: "owner" for the owner's row
  std::string Name{};     // `name`, left out when empty
  bool Owner = false;     // `owner`, left out when false
  bool Listed = false;    // `listed`
  WindowUse FiveHour{};   // `fiveHour`
  WindowUse Week{};       // `week`
  int64_t TokensToday = 0;  // `tokensToday`
  int64_t DailyTokens = 0;  // `dailyTokens`, left out when 0
  bool Stopped = false;     // `stopped`
  std::optional<base::Time> Until{};  // `until`, left out when absent
  std::string Sentence{};   // `sentence`, left out when empty
};

struct Report {
  bool On = false;          // `on`
  double ReservePct = 20;   // `reservePct`
  int64_t Profiles = 0;     // `profiles`
  base::Time MeasuredAt;    // `measuredAt`
  std::vector<Row> Rows{};  // `rows`
};

[[nodiscard]] base::Json ToJSON(const Report& r);

// The profile key of a configuration folder of `home`.
[[nodiscard]] std::string profileKey(std::string_view home, std::string_view config_dir);

// The default profile, then one per quota reading in `~/.qvl/quota`.
[[nodiscard]] std::vector<Profile> Profiles(std::string_view home);

// The cost of a token record: the price table's when it prices the model,
// else the fixed rates.
[[nodiscard]] double weight(std::string_view model, int64_t input, int64_t cache_write, int64_t cache_read,
                            int64_t output, const std::function<std::optional<double>()>& priced);

// The calls of the last 8 days before `now`: the transcripts of each
// profile through its own token index, and the use ledger.
[[nodiscard]] Result<std::vector<Call>> Calls(std::string_view home, const std::vector<Profile>& profiles,
                                              base::Time now);

// What a window's measurement gives: the received percentage and own reset
// per grantee ("owner" for the owner), the earliest reset, and whether any
// profile had a live reading of the window.
struct Measured {
  std::map<std::string, double> Used{};
  std::map<std::string, base::Time> Resets{};
  std::optional<base::Time> Earliest{};
  bool Known = false;
};

// The measurement of one window kind (`five` picks the 5-hour window, else
// the week) over `span`.
[[nodiscard]] Measured measureWindow(const std::vector<Profile>& profiles, const std::vector<Call>& calls, bool five,
                                     base::Duration span, base::Time now);

// Midnight of `t`'s day, or of the day `days` later, in the zone of `t`:
// the machine's zone when `t` is shown in the machine's offset at `t`,
// else `t`'s own fixed offset. A day that changes the offset (daylight
// saving) starts at its own midnight and lasts 23 or 25 hours.
[[nodiscard]] base::Time startOfDay(base::Time t, int days = 0);

// "Your share of this computer's Claude is used up until " and the end:
// its clock time when it is today, else the day's name and the clock time.
[[nodiscard]] std::string UsedUpSentence(base::Time until, base::Time now);

// The report of `config` (none: no slices) over the profiles and calls.
[[nodiscard]] Report Measure(const std::optional<claudeslices::Config>& config, const std::vector<Profile>& profiles,
                             const std::vector<Call>& calls, base::Time now);

// Measures now and writes the verdicts; the report comes back with the
// error of writing them, if any.
[[nodiscard]] std::pair<Report, std::optional<Error>> Refresh(std::string_view home, base::Time now);

// One pass of the keeper: with a slices configuration, a Refresh (its
// error to `log` as "claude slices: ..."); without one, a leftover
// verdicts file is removed so that no stop outlives the sharing.
void KeepPass(std::string_view home, base::Time now, const std::function<void(std::string_view)>& log);

}  // namespace qvl::claudemeter
