// The savers ledger and report: what the context savers of this machine
// spent and saved.
//
// Several parts of the system exist to save context tokens (the provider's
// prompt cache, the repository map, the conversation fold, the local lane,
// ...). Each records what it spent and saved as one JSON line in the savers
// ledger `~/.quorvel/savers.jsonl`, through a `Ledger`. A `Registry` names the
// three ledgers a report reads (the savers ledger, the capacity broker's
// usage ledger and the harness ledger) and builds the `Report` of a window of
// 24 hours or 7 days, for the whole machine or for some projects.
//
//   // Writing: one whole line per event, appended and synced.
//   auto path = qvl::savers::DefaultPath();
//   if (!path) return;
//   qvl::savers::FileLedger ledger(*path);
//   (void)ledger.Append({.Saver = "compact", .Spent = 120, .Saved = 4000});
//
//   // Reading: the report of the last day.
//   auto reg = qvl::savers::DefaultRegistry();
//   if (!reg) return Fail(reg.error());
//   auto rep = reg->Report("", "24h");
//   if (!rep && qvl::Is(rep.error(), qvl::savers::ErrBadWindow)) { ... }
//   qvl::savers::Print(std::cout, *rep);
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::savers {

// A window that is neither "24h" nor "7d".
inline constexpr Sentinel ErrBadWindow{"window must be 24h or 7d"};

// One line of the savers ledger.
struct Event {
  base::Time At;        // when the saving happened
  std::string Saver;    // a saver id such as "prompt_cache"
  std::string Project;  // "" when none
  int64_t Spent = 0;    // tokens that went to the provider
  int64_t Saved = 0;    // tokens that would have gone without the saver
  bool Estimated = false;
  std::string Key;  // identity of a saving that counts once per window
};

// The compact JSON of an event: `at`, `saver`, `project` (left out when
// empty), `spent`, `saved`, `estimated`, `key` (left out when empty), in that
// order; `at` in RFC 3339 with its fraction of a second and its own offset.
[[nodiscard]] base::Json ToJSON(const Event& e);
// The ledger line of an event: its compact JSON, without the newline.
[[nodiscard]] std::string EncodeEvent(const Event& e);

// Where the writers of events put them.
class Ledger {
 public:
  virtual ~Ledger() = default;
  // Records one event; an event whose `At` is zero is stamped with now. On
  // failure the event is lost and the error says why.
  [[nodiscard]] virtual Result<> Append(Event e) = 0;
};

// A ledger on one JSON-lines file. Appends through one object are
// serialised by its lock; appends from other objects or processes rely on
// each line being written whole in one append-mode write, so lines never
// interleave. The file is created 0600, its folder 0700.
class FileLedger : public Ledger {
 public:
  FileLedger() = default;
  explicit FileLedger(std::string path) : Path(std::move(path)) {}

  // Appends the event as one line and forces it to stable storage. Fails
  // with "savers ledger: no path" when `Path` is empty, with "savers ledger
  // dir: <cause>" when the folder cannot be made, and with the error of the
  // open, write or sync as it is.
  [[nodiscard]] Result<> Append(Event e) override;

  // The ledger file.
  std::string Path;

 private:
  std::mutex mu_;
};

// The event of a replayed thought-shelf card: saver "thought_shelf", the
// current time, `spent` the card's size in characters / 4, `saved` the
// tokens the card first cost (input + output), exact, keyed by the card id so
// that its saving counts once per window. None when the recorded cost is 0
// or less.
[[nodiscard]] std::optional<Event> ReplayEvent(std::string_view project, std::string_view card_id, int64_t size,
                                               int64_t input_cost, int64_t output_cost);

// One row of the report.
struct Saver {
  std::string ID, Title, Origin, License;
  std::string State;  // "unknown", "off" or "on"
  int64_t Spent = 0, Saved = 0;
  bool Estimated = false;
  std::string Note;
  int64_t Reused = 0;  // events whose saving was not counted again
};

// Sums over every counted event.
struct Totals {
  int64_t SpentExact = 0, SavedExact = 0, SpentEstimated = 0, SavedEstimated = 0;
};

// The report of one window.
struct Report {
  std::string Window;  // "24h" or "7d"
  base::Time Since;    // start of the window
  std::string Project;  // "" for the whole machine
  std::vector<Saver> Savers;  // always one per saver, in the fixed order
  savers::Totals Totals;
};

// Where a report reads from. An empty path means that source is absent.
struct Registry {
  std::string SaversPath, UsagePath, HarnessPath;
  std::function<base::Time()> Now;  // the system clock when empty

  // The report of `project` (trimmed; "" for the whole machine) over
  // `window` ("7d" when empty, or "24h"). Fails with ErrBadWindow or with
  // the error of a ledger that cannot be read.
  [[nodiscard]] Result<savers::Report> Report(std::string_view project, std::string_view window) const;
  // The same for a set of projects (none for the whole machine).
  [[nodiscard]] Result<savers::Report> ReportProjects(const std::vector<std::string>& projects,
                                                      std::string_view window) const;
};

// The window's name and length: "" and "7d" are 7 days, "24h" 24 hours;
// otherwise `window must be 24h or 7d, not "x"` (of kind ErrBadWindow).
[[nodiscard]] Result<std::pair<std::string, base::Duration>> WindowDuration(std::string_view window);

// The events of the savers ledger at or after `start` (zero: no limit), in
// file order; lines that are not events are skipped; a missing file is none.
[[nodiscard]] Result<std::vector<Event>> ReadSince(const std::string& path, base::Time start);

// `savers.jsonl` in the product home.
[[nodiscard]] Result<std::string> DefaultPath();
// `ledger.jsonl` in $QVL_HARNESS_HOME, else in `harness` of the product home.
[[nodiscard]] Result<std::string> HarnessLedgerPath();
// The capacity broker's usage ledger, `usage.jsonl` in the product home.
[[nodiscard]] Result<std::string> UsageLedgerPath();
// The registry of the three default paths and the system clock.
[[nodiscard]] Result<Registry> DefaultRegistry();

// The short form of a count: 999, 1.2k, 15k, 1.3M.
[[nodiscard]] std::string Short(int64_t n);

// Writes the text form of a report.
void Print(std::ostream& out, const Report& r);
// The wire forms of a report and its rows.
[[nodiscard]] base::Json ToJSON(const Saver& s);
[[nodiscard]] base::Json ToJSON(const Totals& t);
[[nodiscard]] base::Json ToJSON(const Report& r);
// Writes the report as JSON indented by two spaces and a newline; returns
// the write error.
[[nodiscard]] Result<> PrintJSON(std::ostream& out, const Report& r);

}  // namespace qvl::savers
