// Where a run stands and when it will end: the duration history of steps
// (`History`, kept in history.jsonl of the runs folder), a run's
// `Forecast`, and the headline and numbered step lines that every view,
// journal note, question and notification of a run shows.
//
//   auto h = runs::OpenHistory(dir + "/history.jsonl");
//   runs::Forecast f = runs::ForecastOf(run, h.get(), now);
//   std::string line = runs::Headline(f, run);   // "Deploy: step 2 of 3 «Push», about 4 min left"
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/runs/runs/records.hpp"

namespace qvl::runs {

// Tells how long a step of a kind of run usually takes.
class Estimator {
 public:
  virtual ~Estimator() = default;
  // The expected duration, or none when nothing is known.
  [[nodiscard]] virtual std::optional<base::Duration> Expect(std::string_view kind, std::string_view step) const = 0;
};

// The last twenty durations of each step of each kind of run.
class History : public Estimator {
 public:
  // An empty history kept only in memory when `path` is empty.
  explicit History(std::string path = "") : path_(std::move(path)) {}
  // Adds a duration (nothing when it is not above zero) and, with a file,
  // appends its line; gives the write's failure. A line longer than
  // OpenHistory reads is refused and the duration left out.
  [[nodiscard]] Result<> Record(std::string_view kind, std::string_view step, base::Duration d, base::Time at);
  // The median of the kept durations.
  [[nodiscard]] std::optional<base::Duration> Expect(std::string_view kind, std::string_view step) const override;

 private:
  friend std::shared_ptr<History> OpenHistory(std::string path);
  void add(const std::string& key, double sec);
  mutable std::mutex mu_{};
  std::string path_{};
  std::map<std::string, std::deque<double>> m_{};
};

// The history in the file at `path`, read in pieces whatever its size; a
// file that does not open gives an empty one. A line longer than 64 KiB
// ends the reading; bad lines are skipped.
[[nodiscard]] std::shared_ptr<History> OpenHistory(std::string path);

// The forecast of a run.
struct Forecast {
  int64_t step = 0;  // the current step from 1; 0 once the run ended
  int64_t steps = 0;
  int64_t totalSec = 0;
  int64_t remainingSec = 0;
  bool known = false;  // every part rests on an expectation
  std::optional<base::Time> finish{};
  bool overdue = false;
};
[[nodiscard]] Json ToJSON(const Forecast& f);

// The expected duration of a step: its own estimate, else the estimator's.
[[nodiscard]] std::optional<base::Duration> Expected(const Estimator* est, std::string_view kind, const Step& step);
// The forecast of `run` at `now`.
[[nodiscard]] Forecast ForecastOf(const Run& run, const Estimator* est, base::Time now);
// One line on where the run stands.
[[nodiscard]] std::string Headline(const Forecast& f, const Run& run);
// "1. «Build» [ok]" and so on, one line per step, joined by line feeds.
[[nodiscard]] std::string Lines(const Run& run);
// The short duration wording: "59 s", "2 min", "1 h", "1 h 1 min".
[[nodiscard]] std::string Human(base::Duration d);

// A run as the routes answer it: the run's keys, then its forecast and
// headline.
struct View {
  Run run{};
  Forecast forecast{};
  std::string headline{};
};
[[nodiscard]] Json ToJSON(const View& v);

}  // namespace qvl::runs
