// Delivery lanes: one lane per task key, from its board card to proven
// work in production, in six stages (PLAN, READY, RUN, CI, LIVE, PROVEN).
//
// `Lanes` folds what was read of six sources (cards, pushed branches, pull
// requests and merges, CI runs, deploys and QA proofs) into a report. It
// reads no file, network or clock: everything, the current time included,
// arrives in a `LaneInput`, and a source that could not be read arrives as
// a gap line ("cards: the board answered 404"), which turns the stages that
// depend on it into "unknown". Building a report never fails.
//
//   qvl::delivery::LaneInput in;
//   in.Now = base::Time::Now().UTC();
//   in.Cards = {{.Key = "ABC-7", .Title = "Login", .Column = "doing", .CreatedAt = t}};
//   qvl::delivery::LaneReport r = qvl::delivery::Lanes(in);
//   base::Json wire = qvl::delivery::ToJSON(r);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::delivery {

// A card of the owner's board; `Column` is "backlog", "doing", "done" or
// "archived".
struct LaneCard {
  std::string Key{};
  std::string Title{};
  std::string Column{};
  base::Time CreatedAt{};
};

// A pushed branch: its name without the remote prefix, its head commit and
// the task keys of the head's `Task:` trailers.
struct LaneBranch {
  std::string Name{};
  std::string SHA{};
  base::Time At{};
  std::vector<std::string> Keys{};
};

// A pull request or a merge; `Branch` is empty for a squashed merge.
struct LanePR {
  int64_t Number = 0;
  std::string Branch{};
  std::string Base{};
  std::string State{};
  std::vector<std::string> Keys{};
  base::Time OpenedAt{};
  base::Time MergedAt{};
};

// One job of a CI run; `Log` may be empty.
struct LaneJob {
  std::string Name{};
  std::string Status{};
  std::string Log{};
};

// A CI run. `Status` is "success", "failure", "running", "cancelled",
// "skipped" or "waiting"; `StoppedAt` is unset while it runs.
struct LaneRun {
  std::string Branch{};
  std::string SHA{};
  std::string Status{};
  base::Time StartedAt{};
  base::Time StoppedAt{};
  std::string URL{};
  std::vector<LaneJob> Jobs{};
};

// A successful deploy to "dev", "staging" or "production".
struct LaneDeploy {
  std::string Env{};
  std::string Revision{};
  base::Time At{};
  std::vector<std::string> Keys{};
};

// A QA proof attached to the card `Card`.
struct LaneProof {
  std::string Card{};
  std::string ID{};
  std::string Verdict{};
  base::Time At{};
};

// What one report is built from.
struct LaneInput {
  base::Time Now{};
  std::vector<LaneCard> Cards{};
  std::vector<LaneBranch> Branches{};
  std::vector<LanePR> PRs{};
  std::vector<LaneRun> Runs{};
  std::vector<LaneDeploy> Deploys{};
  std::vector<LaneProof> Proofs{};
  // One line per source that could not be read: "<source>: <words>".
  std::vector<std::string> Gaps{};
  // A branch without a commit for longer is stale; 0 or less: 48 hours.
  base::Duration StaleAfter{};
  // The limit of open lanes; 0 or less: 8.
  int WIPLimit = 0;
};

// One stage of a lane.
struct Stage {
  std::string Name{};
  std::string Status{};
  int64_t Minutes = 0;
  std::string Reason{};  // why it is not done
  std::string Note{};    // what was seen when it is done or running
};

// One task's lane.
struct Lane {
  std::string Key{};
  std::string Title{};
  std::string Branch{};
  int64_t PR = 0;
  std::string Current{};
  std::string Status{};
  std::string Reason{};
  bool Open = false;
  std::vector<Stage> Stages{};
};

// A branch that belongs to no lane.
struct UnlinkedBranch {
  std::string Branch{};
  std::string SHA{};  // the first seven characters of its head
  int64_t Hours = 0;
  std::string Reason{};
};

// The lanes report.
struct LaneReport {
  base::Time At{};
  std::vector<Lane> Lanes{};
  std::vector<UnlinkedBranch> Unlinked{};
  int64_t WIP = 0;
  int64_t WIPLimit = 0;
  std::vector<std::string> Gaps{};
};

// The report as the routes serve it: `lanes` and `unlinked` always lists,
// `gaps` left out when empty.
[[nodiscard]] base::Json ToJSON(const LaneReport& r);
[[nodiscard]] base::Json ToJSON(const Lane& l);

// The task key of `s` (trimmed, upper-cased) when it is one: a letter, up
// to nine more letters or digits, a dash and digits; else "".
[[nodiscard]] std::string NormalizeKey(std::string_view s);
// The key of a branch named task/<KEY>... (the name taken as it is).
[[nodiscard]] std::string TaskBranchKey(std::string_view name);

// The whole report; never fails.
[[nodiscard]] LaneReport Lanes(const LaneInput& in);

// The first line of a CI log that reads as an error (ANSI sequences and a
// leading timestamp removed, benign lines skipped, secrets masked, then cut
// to 160 characters),
// or "".
[[nodiscard]] std::string FirstErrorLine(std::string_view log);
// True when `line` says the CI machine lacks a tool, disk space or a
// daemon, rather than the change being wrong.
[[nodiscard]] bool IsEnvironmentGap(std::string_view line);

// At most four distinct commit ids of 7 to 40 lower-case hex digits, from
// comma-separated texts, sorted.
[[nodiscard]] std::vector<std::string> CleanSHAs(const std::vector<std::string>& texts);

// True when both ids, lower-cased, agree: the shorter non-empty one is a
// prefix of the longer.
[[nodiscard]] bool sameSHA(std::string_view a, std::string_view b);
// Task keys in board order: ABC-9 before ABC-10 before ABD-1.
[[nodiscard]] bool keyLess(std::string_view a, std::string_view b);
// Whole minutes from `from` to `to`; 0 when either is unset or `to` is
// earlier.
[[nodiscard]] int64_t minutesBetween(base::Time from, base::Time to);
// Whole hours from `from` to `now`; 0 when `from` is unset or later.
[[nodiscard]] int64_t hoursSince(base::Time from, base::Time now);

}  // namespace qvl::delivery
