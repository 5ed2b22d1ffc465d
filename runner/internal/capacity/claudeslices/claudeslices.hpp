// The shared-account slices of a Claude subscription, from the side of the
// Claude Code hooks. The runner writes verdicts that stop a grantee whose
// slice is used up (`~/.quorvel/claude-slices/verdicts.json`); the slice
// gate reads them before each prompt of a grantee's tab. The status-line
// tap marks which session belongs to which grantee and configuration
// folder (`sessions.jsonl` beside the verdicts), so the runner can charge
// the session's use to the grantee.
//
//   auto [ok, sentence] = claudeslices::Allowed(home, "agent:night", base::Time::Now());
//   if (!ok) ... block the prompt with `sentence`
//   (void)claudeslices::MarkSession(home, now, session_id, "agent:night", config_dir);
//
// The runner's side keeps the owner's slices (`claude-slices.json` in the
// product home) and the ledger of guest turns (`usage.jsonl`):
//
//   auto [config, found] = *claudeslices::Load(home);
//   if (auto problem = claudeslices::Validate(config)) ... say problem->Message()
//   (void)claudeslices::RecordUse(home, use);
//
// Only names of the form "agent:<name>" or "person:<name>" are ever
// stopped or marked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::claudeslices {

// One stop of a grantee: until when (none: until the runner lifts it) and
// the sentence the grantee is shown.
struct Stop {
  std::optional<base::Time> Until;  // `until`
  std::string Sentence;             // `sentence`
};

// The runner's verdicts file.
struct Verdicts {
  bool On = false;                     // `on`
  base::Time At;                       // `at`
  std::vector<std::string> Shared;     // `shared`
  std::map<std::string, Stop> Stops;   // `stops`, by grantee name
};

// One mark: the session `Session` of Claude Code belongs to `Grantee`
// under the configuration folder `Profile`.
struct Mark {
  base::Time At;         // `at`
  std::string Session;   // `session`
  std::string Grantee;   // `grantee`
  std::string Profile;   // `profile`, left out when empty
};

// Whether `name` is a grantee name: "agent:" or "person:" and 1 to 80 of
// letters, digits and "._@-".
[[nodiscard]] bool ValidGrantee(std::string_view name);

// The folder `~/.quorvel/claude-slices` of `home`.
[[nodiscard]] std::string Dir(std::string_view home);

// Reads a verdicts file's text (bounded); an error for anything that is
// not one.
[[nodiscard]] Result<Verdicts> ParseVerdicts(std::string_view text);

// The verdicts of `home`; a missing or unreadable file gives empty
// verdicts (`On` false), which let everyone through.
[[nodiscard]] Verdicts ReadVerdicts(std::string_view home);

// Whether `grantee` may send a prompt at `now`, and when not, the stop's
// sentence. Only a valid grantee with a stop in switched-on verdicts whose
// end (if any) is still ahead is stopped.
[[nodiscard]] std::pair<bool, std::string> Decide(const Verdicts& v, std::string_view grantee, base::Time now);

// Decide over ReadVerdicts(home).
[[nodiscard]] std::pair<bool, std::string> Allowed(std::string_view home, std::string_view grantee, base::Time now);

// Every mark of the sessions file of `home`: non-blank lines (up to 64 KiB
// each) that parse with a non-empty session; a missing file gives none.
[[nodiscard]] Result<std::vector<Mark>> ReadMarks(std::string_view home);

// Appends `line` (one JSON text) to the ledger at `path`, making its folder
// (0700) and the file (0600). When the file has passed 1 MiB it is first
// rewritten with only the lines whose `at` is at most 8 days before `now`.
[[nodiscard]] Result<> AppendLine(const std::string& path, std::string_view line, base::Time now);

// Records that `session` belongs to `grantee` under `profile`, once per
// session and profile within this process. An empty session or an invalid
// grantee records nothing.
[[nodiscard]] Result<> MarkSession(std::string_view home, base::Time now, std::string_view session,
                                   std::string_view grantee, std::string_view profile);

// ---- the owner's slices and the use ledger (the runner's side) ----

// The kind of every problem of a slices configuration; its errors read
// "invalid shares: " and the problem's sentence.
inline constexpr Sentinel ErrInvalidShares{"invalid shares"};

// One grantee's slice of every 5-hour and weekly window.
struct Slice {
  std::string Grantee{};      // `grantee`: "agent:" and a name
  std::string Name{};         // `name`, left out when empty; at most 80 bytes
  double FiveHourPct = 0;     // `fiveHourPct`, 0 to 100
  double WeekPct = 0;         // `weekPct`, 0 to 100
  int64_t DailyTokens = 0;    // `dailyTokens`, left out when 0; 0 means no cap
};

// The owner's configuration, `claude-slices.json` in the product home.
struct Config {
  double ReservePct = 0;      // `reservePct`: what no slice may take, 0 to 100
  std::vector<Slice> Slices{};  // `slices`, in the owner's order
};

// One guest turn's use of Claude, a line of `usage.jsonl`.
struct Use {
  base::Time At;              // `at`
  std::string Grantee{};      // `grantee`
  std::string Profile{};      // `profile`, left out when empty
  std::string Model{};        // `model`, left out when empty
  int64_t Input = 0;          // `input`
  int64_t CacheWrite = 0;     // `cacheWrite`, left out when 0
  int64_t CacheRead = 0;      // `cacheRead`, left out when 0
  int64_t Output = 0;         // `output`
};

// The first problem of `c`, of kind ErrInvalidShares; none when it holds.
[[nodiscard]] std::optional<Error> Validate(const Config& c);

// A configuration file's text (bounded); an error for anything else. A
// missing `reservePct` reads as 0.
[[nodiscard]] Result<Config> ParseConfig(std::string_view text);
[[nodiscard]] base::Json ToJSON(const Config& c);

// The configuration of `home` and whether the file was there. A missing
// file is reserve 20 and no slices, not found.
[[nodiscard]] Result<std::pair<Config, bool>> Load(std::string_view home);
// Validates and writes the configuration (indented, 0600), replacing the
// file in one step beneath the product home; a problem writes nothing.
[[nodiscard]] Result<> Save(std::string_view home, const Config& c);

// Appends one use to the ledger; a use whose grantee is not a grantee name
// is dropped without error.
[[nodiscard]] Result<> RecordUse(std::string_view home, const Use& u);
// One ledger line (bounded); an error for anything that is not a use.
[[nodiscard]] Result<Use> ParseUse(std::string_view line);
// Every use of the ledger at or after `since`. Blank and unreadable lines
// are skipped; a line past 64 KiB fails the read.
[[nodiscard]] Result<std::vector<Use>> Uses(std::string_view home, base::Time since);

[[nodiscard]] base::Json ToJSON(const Verdicts& v);
// Replaces the verdicts file in one step beneath the product home.
[[nodiscard]] Result<> WriteVerdicts(std::string_view home, const Verdicts& v);

}  // namespace qvl::claudeslices
