// The engine of durable runs: it holds every run in memory, keeps each run
// file in step with it, and moves the runs forward in one loop. The loop
// calls a step's handler turn by turn; a handler never blocks for the
// length of what it watches: it answers "call me again at this time with
// this token" and the engine does the waiting.
//
//   runs::Config cfg{.Dir = home + "/.quorvel/runs", .Handlers = {{"sleep", sleep}, {"shell", shell}}};
//   auto eng = runs::Engine::New(cfg);
//   if (!eng) ...                                  // "runs dir: ..." or a resume that did not save
//   tasks.Go(root, "runs", [e = *eng](const Context& c) { e->Start(c); return Ok(); });
//   auto run = (*eng)->Submit(spec);               // validated, gated, saved, looked at at once
//
// Every run changes under the engine's one lock and is saved before the
// change counts in memory; handler calls, control-plane calls, journal
// appends and notifications happen outside the lock, on copies.
//
// Its routes, settings and limits, for the person who runs it: docs/LONG_RUNS.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/runs/runs/forecast.hpp"
#include "runner/internal/runs/runs/records.hpp"

namespace qvl::journal {
class Appender;
}  // namespace qvl::journal

namespace qvl::runs {

// Marks a failure that no retry can mend (see Permanent).
inline constexpr Sentinel ErrPermanent{"permanent"};
// `err` marked permanent; it reads as `err` does.
[[nodiscard]] Error Permanent(const Error& err);
[[nodiscard]] bool IsPermanent(const Error& err);

// What a handler is given for one turn.
struct Call {
  std::string Run{};   // the run id
  std::string Kind{};  // the run's kind
  std::string Step{};  // the step id
  Json Args{};         // the arguments, templates filled from earlier outputs
  Json Raw{};          // the arguments as written
  int64_t Attempt = 0;
  std::string Token{};  // the handler's own marker within this attempt
  base::Time Started{};
  std::map<std::string, Json> Prev{};  // earlier steps' outputs by step id
  std::string Dir{};                 // the step's folder (not created)
};

// What a handler answers for one turn. `Err` wins over `Done`; with neither
// the step wants another call.
struct StepResult {
  bool Done = false;
  Json Out{};
  base::Time WaitUntil{};  // zero or past: as soon as possible
  std::string Token{};
  double Progress = -1;
  base::Duration Left{0};
  std::string Note{};
  std::optional<Error> Err{};
  bool Permanent = false;
};

// A failure as a result: progress unknown, permanent when `err` is.
[[nodiscard]] StepResult Failure(const Error& err, bool permanent = false);

// One step kind.
class Handler {
 public:
  virtual ~Handler() = default;
  // One turn; `ctx` ends after the engine's call time.
  [[nodiscard]] virtual StepResult Step(const Context& ctx, const Call& call) = 0;
};

// A person's answer to a question about a gated step.
struct Verdict {
  bool Answered = false;
  bool Approved = false;
  std::string Answer{};
};

// Asks the person about gated steps from afar (the control plane).
class Gate {
 public:
  virtual ~Gate() = default;
  // Puts a question about `step` of `run`; gives its ticket.
  [[nodiscard]] virtual Result<std::string> Ask(const Context& ctx, const Run& run, const Step& step) = 0;
  // The answer so far to the question `ticket`.
  [[nodiscard]] virtual Result<Verdict> Check(const Context& ctx, std::string_view ticket) = 0;
};

// Settings of one engine; a zero duration takes its default.
struct Config {
  std::string Dir{};
  std::map<std::string, std::shared_ptr<Handler>> Handlers{};
  std::shared_ptr<const journal::Appender> Journal{};
  std::shared_ptr<runs::History> History{};
  std::function<base::Time()> Now{};
  base::Duration CallTimeout{0};  // 30 s
  base::Duration MaxIdle{0};      // 30 s
  base::Duration NoteEvery{0};    // 60 s
  std::shared_ptr<runs::Gate> Gate{};
  base::Duration GatePoll{0};     // 20 s
  std::function<Result<>(const Context&, const Run&)> Notify{};
  // How soon a step whose outcome could not be saved is looked at again.
  base::Duration SaveRetry{0};    // 5 s
};

class Engine {
 public:
  // Opens the runs folder, loads every run file, resumes the steps a
  // stopped runner left running. Fails when the folder cannot be made or a
  // resumed run cannot be saved.
  [[nodiscard]] static Result<std::shared_ptr<Engine>> New(Config cfg);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks the request, adds the runner's own gates, saves the new
  // run and wakes the loop.
  [[nodiscard]] Result<Run> Submit(const Spec& spec);
  [[nodiscard]] std::optional<Run> Get(std::string_view id) const;
  // Every run, newest first.
  [[nodiscard]] std::vector<Run> List() const;
  // Approves the gated current step (`step` empty, or its id).
  [[nodiscard]] Result<Run> Approve(std::string_view id, std::string_view step);
  // Cancels a run that has not ended; the reason is kept trimmed.
  [[nodiscard]] Result<Run> Cancel(std::string_view id, std::string_view reason);
  // While `held` says true no run advances: the person pressed stop, and
  // the steps wait where they stand until the stop is lifted. Absent:
  // never held.
  void SetHeld(std::function<bool()> held);
  // The loop, until `ctx` ends.
  void Start(const Context& ctx);
  // One turn of the loop: advances every due run, sends end notices; gives
  // how many runs advanced.
  int Pump(const Context& ctx);
  [[nodiscard]] runs::Forecast Forecast(const Run& run) const;
  [[nodiscard]] runs::View View(const Run& run) const;
  // What `step` will do, with its arguments filled from the outputs of the
  // steps before the run's cursor.
  [[nodiscard]] std::string StepDetail(const Step& step, const Run& run) const;
  // The messages of the run files that could not be read at start.
  [[nodiscard]] const std::vector<std::string>& Broken() const { return broken_; }
  [[nodiscard]] const std::string& Dir() const { return cfg_.Dir; }

 private:
  explicit Engine(Config cfg);

  using Change = std::function<Result<>(Run&, base::Time)>;
  [[nodiscard]] Result<Run> mutate(std::string_view id, const Change& change);
  // When the run is next due, reading `t` as now.
  [[nodiscard]] std::optional<base::Time> dueAt(const Run& run, base::Time t) const;
  [[nodiscard]] std::optional<base::Time> nextWake() const;
  bool advance(const Context& ctx, const std::string& id);
  bool gate(const Context& ctx, const std::string& id);
  void apply(Run& run, const StepResult& res, base::Time now);
  [[nodiscard]] StepResult safeCall(const Context& ctx, Handler* h, const Call& call) const;
  void note(const Run& run);
  void notifyFinished(const Context& ctx);
  void poke();
  [[nodiscard]] bool known(std::string_view use) const { return cfg_.Handlers.contains(std::string(use)); }
  [[nodiscard]] base::Time now() const { return cfg_.Now(); }

  struct Noted {
    std::string key{};
    base::Time at{};
  };

  Config cfg_{};
  std::optional<Store> st_{};
  mutable std::mutex mu_{};
  std::map<std::string, Run, std::less<>> runs_{};
  std::vector<std::string> order_{};
  std::map<std::string, Noted> noted_{};
  std::vector<std::string> broken_{};
  mutable std::mutex heldMu_{};
  std::function<bool()> held_{};
  [[nodiscard]] bool held() const;
  std::mutex pokeMu_{};
  std::condition_variable pokeCv_{};
  bool poked_ = false;
};

// The text form of a value as templates write it: text as it stands, whole
// numbers held as integers in decimal, reals in their shortest form
// (1e+06 from a million), "<nil>" for null, "[a b]", "map[k:v]".
[[nodiscard]] std::string TextForm(const Json& v);

// `args` with every "{{ step.key }}" in its strings replaced by the text
// form of that output of an earlier step; unknown ones stay as written.
[[nodiscard]] Json Expand(const Json& args, const std::map<std::string, Json>& prev);

// The outputs of the steps before the run's cursor that have outputs, by
// step id: what templates of the current step are filled from.
[[nodiscard]] std::map<std::string, Json> EarlierOutputs(const Run& run);

// One template found in a text: where it is and what it names.
struct TemplateRef {
  size_t pos = 0;
  size_t len = 0;
  std::string step{};
  std::string key{};
};
// Every template in `text`, in order.
[[nodiscard]] std::vector<TemplateRef> FindTemplates(std::string_view text);

}  // namespace qvl::runs
