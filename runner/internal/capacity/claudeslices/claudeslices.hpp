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
// Only names of the form "agent:<name>" or "person:<name>" are ever
// stopped or marked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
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

}  // namespace qvl::claudeslices
