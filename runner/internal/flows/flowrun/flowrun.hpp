// Flow runs: one live execution of a flow pair inside the runner.
//
// `Start` plans the contract and returns a run that waits for a person to
// approve the whole plan; `Approve` walks the steps one after another on a
// task of the run's own, each handed to the lane its body names with the
// values its inputs draw from earlier steps. A lane may ask for a person's
// answer (`Answer` completes the step). Every change is an `Event` of the
// run's log, which `Follow` reads, and one journal line (source "flow",
// kind "run").
//
//   auto run = flowrun::Run::Start(pair, lanes, {.Dir = repo, .Journal = journal});
//   (*run)->Approve(ctx);                       // ctx ends -> the run is cancelled
//   auto [events, changed] = (*run)->Follow(0); // then changed.Wait(ctx), Follow(n)
//   (*run)->Answer("review", {{"verdict", "ship"}});
//   (*run)->Done().Wait(ctx);                   // "ok", "failed" or "cancelled"
//
// A run stops its walk and waits for it when destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plan/plan.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/flows/flowfile/flowfile.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/foundation/oneshot/oneshot.hpp"

namespace qvl::safego {
class Group;
}

namespace qvl::flowrun {

using base::Json;
using ValueMap = std::map<std::string, Json>;

// Run states; the last three are final.
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
// Step states besides those above.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kUnknownLane = "unknown_lane";

// What a lane is given for one step.
struct In {
  std::string Step{};
  flowfile::Body Body{};
  std::optional<ValueMap> Inputs{};  // absent when the step has no wired inputs
  std::string Dir{};               // the folder the run works in
  std::vector<std::string> Outs{};  // the step block's out port names, in contract order
};

// What a lane gives back.
struct Out {
  ValueMap Values{};
  bool Failed = false;
  std::string Reason{};
  bool Waiting = false;  // the step waits for a person's answer
};

// One way of carrying out steps. An error means the lane could not run the
// step at all (the walk stops); a failed Out lets the walk go on.
class Lane {
 public:
  virtual ~Lane() = default;
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual Result<Out> Run(const Context& ctx, const In& in) = 0;
};

// Lanes by the id a body names.
using Lanes = std::map<std::string, std::shared_ptr<Lane>>;

// Claims a step's paths while it runs; gives the release.
using Hold = std::function<Result<std::function<void()>>(std::string_view step, const std::vector<std::string>& paths)>;

// What the acceptance hook judges.
struct Judged {
  std::string Step{};
  std::string Lane{};
  std::string Ask{};
  std::vector<std::string> Outs{};
  ValueMap Values{};
  std::string Reason{};
  bool Failed = false;
};

// An acceptance verdict; every JSON key is left out when empty.
struct Verdict {
  std::string Outcome{};
  std::string Source{};
  std::string Why{};
  bool Proof = false;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};
[[nodiscard]] Json ToJSON(const Verdict& v);

// Judges a finished step; the bool says whether it judged.
using Accept = std::function<std::pair<Verdict, bool>(const Context& ctx, const Judged& judged)>;

// What a run is started with.
struct Options {
  std::string Dir{};  // the folder the run works in; the journal's project path
  std::string ID{};   // the run id; empty: a new one
  std::shared_ptr<const journal::Appender> Journal{};
  flowrun::Hold Hold{};
  flowrun::Accept Accept{};
};

// One plan step's state.
struct StepState {
  std::string Step{};
  std::string Lane{};
  std::string Status{};
  std::string Reason{};
  std::optional<ValueMap> Inputs{};
  std::optional<ValueMap> Values{};
  std::string Ask{};
  std::optional<flowrun::Verdict> Verdict{};

  friend bool operator==(const StepState&, const StepState&) = default;
};
[[nodiscard]] Json ToJSON(const StepState& s);

// A signal that is closed once, for everybody who holds it. Cheap to copy.
class Signal : private oneshot::Signal {
 public:
  Signal() = default;
  [[nodiscard]] bool Closed() const { return Fired(); }
  // Waits until the signal is closed (true) or `ctx` ends (false).
  using oneshot::Signal::Wait;
  void Close() const { Fire(); }
};

// One entry of a run's log.
struct Event {
  int64_t Seq = 0;
  base::Time At{};
  std::string Run{};
  std::string Status{};
  std::optional<StepState> Step{};
};
[[nodiscard]] Json ToJSON(const Event& e);

class Run {
 public:
  // Plans the pair ("plan: %w" when it cannot be planned) and returns the
  // run in "awaiting_approval"; nothing runs until Approve.
  [[nodiscard]] static Result<std::shared_ptr<Run>> Start(flowfile::Pair pair, Lanes lanes, Options opt);

  // Stops the walk and waits for it.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the walk under `ctx`: "run %s is %s, not waiting for approval".
  [[nodiscard]] Result<> Approve(const Context& ctx);
  // Completes the step that waits for a person: "run %s is %s and asks
  // nothing", "run %s waits on %q, not on %q".
  [[nodiscard]] Result<> Answer(std::string_view step, const ValueMap& values);

  [[nodiscard]] std::string Status() const;
  [[nodiscard]] std::vector<StepState> Steps() const;
  [[nodiscard]] const std::string& ID() const { return id_; }
  [[nodiscard]] const flowfile::Pair& Pair() const { return pair_; }
  [[nodiscard]] const plan::Plan& Plan() const { return p_; }
  // Closed once the run has settled.
  [[nodiscard]] Signal Done() const { return done_; }
  // The events from `from` on (clamped to the log) and the change signal
  // that closes at the next event.
  [[nodiscard]] std::pair<std::vector<Event>, Signal> Follow(int64_t from) const;

 private:
  struct Line {
    std::string text;
    std::string step;  // the anchor's node, or empty
    std::string status;
    int64_t seq = -1;  // its place among the run's lines, given under the lock
  };

  Run() = default;
  std::string walk(const Context& ctx);
  std::string chain(const Context& ctx);
  std::string bodiless(const std::string& step) const;
  std::optional<std::string> declined(const flowfile::Body& body);
  Result<std::optional<ValueMap>> inputs(const plan::Step& ps);
  void mark(size_t i, std::string_view status, std::string reason, const ValueMap* values,
            const std::optional<Verdict>& verdict);
  // Record under the lock; the line returned is appended after it, and
  // lines reach the journal in the order they were made, whichever thread
  // appends first.
  void record(std::optional<size_t> step);
  void append(const Line& line);
  void write(const Line& line);
  Line lineFor(std::string text, std::string step) const;
  [[nodiscard]] std::string stepsText() const;

  mutable std::mutex mu_;
  std::string id_;
  flowfile::Pair pair_;
  Lanes lanes_;
  Options opt_;
  plan::Plan p_;
  std::string status_;
  std::vector<StepState> steps_;
  std::vector<Event> log_;
  Signal changed_;
  bool resume_ = false;
  std::condition_variable resumed_;
  Signal done_;
  int64_t waiting_ = -1;
  std::function<void()> stop_;
  std::unique_ptr<safego::Group> tasks_;
  mutable int64_t lines_made_ = 0;  // under mu_
  std::mutex journal_mu_;
  int64_t lines_written_ = 0;      // under journal_mu_
  std::map<int64_t, Line> early_;  // under journal_mu_: lines made after one not yet appended
};

// A new run id: "run-" and 16 lower-case hexadecimal digits.
[[nodiscard]] std::string NewID();

}  // namespace qvl::flowrun
