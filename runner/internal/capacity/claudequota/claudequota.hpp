// The quota readings of Claude Code: how much of the subscription's
// windows is used, as Claude Code last told its status-line command. The
// tap stores one reading per Claude configuration folder, in
// `quota/claude-<key>.json` under the second home root; the runner reads
// them for the quota of Claude accounts.
//
//   auto r = claudequota::Read(home, config_dir);
//   if (!r) ...                       // no reading (ErrNotExist when none was ever written)
//   if (r->Limits.SevenDay) ...       // used_percentage, resets_at
//
// A reading is written whole (temporary file, then a rename), so a reader
// never sees half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::claudequota {

// One quota window: how much is used and when it resets.
struct Window {
  std::optional<double> UsedPercentage;  // `used_percentage`
  std::optional<int64_t> ResetsAt;       // `resets_at`, seconds since the epoch
};

// The windows of one reading; each may be absent.
struct Limits {
  std::optional<Window> FiveHour;    // `five_hour`
  std::optional<Window> SevenDay;    // `seven_day`
  std::optional<Window> SpendLimit;  // `spend_limit`
};

// One reading as the tap stored it.
struct Reading {
  base::Time ObservedAt;  // `observedAt`
  std::string ConfigDir;  // `configDir`, empty for the default folder
  Limits RateLimits;      // `rate_limits`
};

// {"observedAt", "configDir" (left out when empty), "rate_limits"}.
[[nodiscard]] base::Json ToJSON(const Reading& r);
// Reads a reading's JSON text (bounded); what parsed before an error is
// left in `out`.
[[nodiscard]] Result<> Parse(std::string_view text, Reading& out);

// "default" for an empty folder, else "p-" and the first 12 hex digits of
// the SHA-256 of the cleaned folder path.
[[nodiscard]] std::string Key(std::string_view config_dir);
// The reading file of `config_dir` for the home folder `home`.
[[nodiscard]] std::string Path(std::string_view home, std::string_view config_dir);
// The reading of `config_dir`; a missing file is an error of kind
// ErrNotExist. Any error means "no reading"; what parsed comes with it.
[[nodiscard]] Result<Reading> Read(std::string_view home, std::string_view config_dir, Reading* partial = nullptr);

// The tap's side: takes `rate_limits` from a status-line input (the JSON
// object Claude Code hands its status-line command) and replaces the
// reading of `config_dir` with it, stamped `now` in UTC. An input that does
// not parse or holds none of the three windows writes nothing (false, no
// error); a failed write leaves the old reading in place.
[[nodiscard]] Result<bool> Record(std::string_view home, std::string_view config_dir, std::string_view input,
                                  base::Time now);

}  // namespace qvl::claudequota
