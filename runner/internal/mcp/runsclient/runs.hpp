// The client side of the runner's long runs: a chain of steps (a build, a
// CI wait, a print, a sleep, a generation) that the runner carries across
// agent sessions and its own restarts. This package holds the submitted
// run description, the strict reader of it, the client of the long-runs
// routes (`Remote`) and the text views of a run (`Brief`, `Describe`).
//
//   runsclient::Remote remote = runsclient::NewRemote();
//   auto spec = runsclient::ParseSpec(R"({"title":"ci","steps":[{"id":"w","use":"ci"}]})");
//   auto view = remote.Start(ctx, spec->kind, spec->title, spec->steps);
//   std::cout << runsclient::Brief(*view) << "\n";
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

namespace qvl::runsclient {

// How a failed step is tried again.
struct Retry {
  int64_t max = 0;
  int64_t backoffSec = 0;
  double factor = 0;

  // The wait before attempt `attempt` (1 is the first retry): backoffSec
  // (10 s when 0 or less) times factor (1 when below 1) for every attempt
  // after the first, at most 6 hours, in whole seconds.
  [[nodiscard]] base::Duration Delay(int attempt) const;
};

// One step as submitted.
struct StepSpec {
  std::string id{};
  std::string title{};
  std::string use{};  // sleep, poll, shell, ci, printer or generate
  base::Json args = base::Json::object();
  int64_t estimateSec = 0;
  Retry retry{};
  std::string gate{};  // consent, payment or other
};

// A run as submitted.
struct Spec {
  std::string kind{};
  std::string title{};
  std::vector<StepSpec> steps{};
};

// The JSON of a spec; empty step members are left out.
[[nodiscard]] base::Json ToJSON(const Spec& s);
[[nodiscard]] base::Json ToJSON(const StepSpec& s);
[[nodiscard]] base::Json ToJSON(const Retry& r);

// Reads one JSON value strictly as a spec: a key the records do not have
// (at any level) or a value of the wrong type is "run spec: <reader's
// message>".
[[nodiscard]] Result<Spec> ParseSpec(std::string_view json);

// What the runner answers for a run: the run record, its `forecast` and
// its `headline`, kept as the JSON it came in.
struct View {
  base::Json json = base::Json::object();

  [[nodiscard]] std::string ID() const { return json["id"].as_string(); }
  [[nodiscard]] std::string Status() const { return json["status"].as_string(); }
  [[nodiscard]] std::string Headline() const { return json["headline"].as_string(); }
  // True for the statuses "ok", "failed" and "cancelled".
  [[nodiscard]] bool Over() const;
  // The step at `cursor`; none when the cursor is below 0 or past the steps.
  [[nodiscard]] std::optional<base::Json> Current() const;
};

// The runs of the runner, newest first, and the run files it could not read.
struct Listing {
  std::vector<View> runs;
  std::vector<std::string> broken;
};

// The client of the long-runs routes over a runner door.
class Remote {
 public:
  explicit Remote(runnerdoor::Door door) : door_(std::move(door)) {}

  // GET /companion/runs.
  [[nodiscard]] Result<Listing> List(const Context& ctx) const;
  // GET /companion/runs/<id>; an empty id is refused with "which run?
  // run_list or `qvl runs` gives the ids".
  [[nodiscard]] Result<View> Get(const Context& ctx, std::string_view id) const;
  // POST /companion/runs with {kind, title, steps}.
  [[nodiscard]] Result<View> Start(const Context& ctx, std::string_view kind, std::string_view title,
                                   const std::vector<StepSpec>& steps) const;

 private:
  runnerdoor::Door door_;
};

// A client over the runner door found the usual way.
[[nodiscard]] Remote NewRemote();

// "<id>  <status padded to 9> <headline>".
[[nodiscard]] std::string Brief(const View& v);
// The full text of a run at `now`: its steps, where it is, the estimate or
// how long it took, reasons of red steps and outputs of green ones.
[[nodiscard]] std::string Describe(base::Time now, const View& v);

// The input schema of one step, for the tool that starts runs.
[[nodiscard]] base::Json StepSchema();

// `qvl runs`: lists, shows (optionally following until the end) and starts
// long runs through the runner's routes; `words` are those after "runs".
// Answers the exit code: 0, 1 when the runner or a file fails (or, shown as
// text, the run has failed), 2 for a usage error or a spec that does not
// parse.
[[nodiscard]] int RunCLI(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                         std::ostream& err);

// As RunCLI over a given client, asking again every `poll` while following.
[[nodiscard]] int RunCLIWith(const Remote& remote, base::Duration poll, const std::vector<std::string>& words,
                             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::runsclient
