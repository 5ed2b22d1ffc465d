// The records of durable runs: what a client asks for (`Spec`), what the
// runner keeps (`Run`), the checks of a request, the retry rule, and the
// store that keeps one JSON file per run in the runs folder.
//
//   runs::Spec spec;
//   if (auto r = runs::FromJSON(body, spec); !r) ...            // a request body
//   if (auto r = spec.Validate(known); !r && Is(r.error(), runs::ErrInvalidSpec)) ...
//
// A run is a titled list of steps done one after another; it survives
// restarts of the runner because every change is written to its file
// (indented JSON, replaced whole by a rename) before it counts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::runs {

using base::Json;
using base::Time;

// Wrapped by every refusal of `Validate`: the runs routes answer it with 400.
inline constexpr Sentinel ErrInvalidSpec{"invalid run spec"};
// The engine's refusals that callers tell apart.
inline constexpr Sentinel ErrRunNotFound{"run not found"};
inline constexpr Sentinel ErrWrongState{"run is not in a state for this"};
// The kind of the refusal of a save whose file would be larger than Load
// reads back (kMaxRunFile); nothing is written.
inline constexpr Sentinel ErrRunTooLarge{"run file too large"};

// Run statuses.
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kGated = "gated";
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
// Step statuses besides "gated", "ok", "failed" and "cancelled".
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kRetrying = "retrying";

// The retry rule of one step.
struct Retry {
  int64_t max = 0;         // retries after the first attempt
  int64_t backoffSec = 0;  // wait before the first retry; 0 or less means 10
  double factor = 0;       // growth of the wait per retry; below 1 counts as 1

  // The whole seconds to wait before attempt n+1 (n counted from 1),
  // capped at six hours.
  [[nodiscard]] int64_t Delay(int64_t attempt) const;
};

// One requested step.
struct StepSpec {
  std::string id{};
  std::string title{};
  std::string use{};    // the handler's name
  Json args{};          // an object, or null when none
  int64_t estimateSec = 0;
  Retry retry{};
  std::string gate{};   // "", "consent", "payment" or "other"
};

// The request for a new run.
struct Spec {
  std::string kind{};
  std::string title{};
  std::vector<StepSpec> steps{};

  // The first fault, in a fixed order of checks, each wrapping
  // ErrInvalidSpec. `known` tells the registered step kinds; without it
  // every use passes.
  [[nodiscard]] Result<> Validate(const std::function<bool(std::string_view)>& known = nullptr) const;
};

// One step of a stored run: its request and where it stands.
struct Step {
  StepSpec spec{};
  std::string status{};
  int64_t attempt = 0;
  bool approved = false;
  std::string gateTicket{};
  Time startedAt{};  // zero: absent (so for the other times)
  Time endedAt{};
  Time wakeAt{};
  double progress = -1;
  std::string token{};
  int64_t leftSec = 0;
  Time leftAt{};
  std::string note{};
  std::string reason{};
  Json out{};  // an object, or null when none

  // "«title»", or "«id»" when the title is empty.
  [[nodiscard]] std::string Name() const;
};

// A stored run.
struct Run {
  std::string id{};
  std::string kind{};
  std::string title{};
  std::string status{};
  Time created{};
  Time updated{};
  int64_t cursor = 0;
  std::vector<Step> steps{};
  std::string reason{};
  int64_t resumed = 0;
  bool notified = false;

  // True in the three end states.
  [[nodiscard]] bool Over() const;
  // The step at the cursor, or null when the cursor points at none.
  [[nodiscard]] const Step* Current() const;
  [[nodiscard]] Step* Current();
};

// JSON of the records: keys in a fixed order, empty optional keys left
// out, times in local time with their offset, a run indented in its file.
[[nodiscard]] Json ToJSON(const Retry& r);
[[nodiscard]] Json ToJSON(const StepSpec& s);
[[nodiscard]] Json ToJSON(const Spec& s);
[[nodiscard]] Json ToJSON(const Step& s);
[[nodiscard]] Json ToJSON(const Run& r);
// The records of decoded JSON; unknown keys are ignored, a key of the
// wrong type fails. Numbers inside `args` and `out` read back as they were
// written: a whole number stays whole, so a template fills in the same
// digits before and after a restart.
[[nodiscard]] Result<> FromJSON(const Json& v, Retry& r);
[[nodiscard]] Result<> FromJSON(const Json& v, StepSpec& s);
[[nodiscard]] Result<> FromJSON(const Json& v, Spec& s);
[[nodiscard]] Result<> FromJSON(const Json& v, Step& s);
[[nodiscard]] Result<> FromJSON(const Json& v, Run& r);
// A time as run files write it: RFC 3339 in local time with its offset,
// the fraction of a second when it is not zero.
[[nodiscard]] std::string FormatTime(Time t);

// A new run id: "r" and 16 lowercase hexadecimal digits of random bytes.
[[nodiscard]] std::string NewID();

// The runs folder: one file "<id>.json" per run.
class Store {
 public:
  // Creates the folder (mode 0700, parents too) when missing.
  [[nodiscard]] static Result<Store> Open(std::string dir);
  // Writes the run's file whole: a temporary file beside it, flushed to
  // disk, renamed over the old one. On failure the old file stays. A file
  // that Load would refuse for its size is not written (ErrRunTooLarge).
  // With `room`, the file must also leave that many bytes free below the
  // limit, for what the run's later states add to it.
  [[nodiscard]] Result<> Save(const Run& run, size_t room = 0) const;
  // Save for a run that is new: one whose file would leave less than
  // kRunFileRoom below what Load reads back is refused as an invalid spec,
  // and nothing is written.
  [[nodiscard]] Result<> SaveNew(const Run& run) const;
  // The runs that read, oldest `created` first, and one message per file
  // that did not.
  struct Loaded {
    std::vector<Run> runs{};
    std::vector<std::string> broken{};
  };
  [[nodiscard]] Loaded Load() const;
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Result<> write(const Run& run, const std::string& text) const;
  std::string dir_{};
};

// The deepest nesting of a step's args that Validate takes (the args object
// itself is the first level). A run file wraps the args in a few levels of
// its own, and a file nested past what the JSON reader reads would be lost
// on the next start.
inline constexpr size_t kMaxArgsDepth = 64;

// The largest run file Load reads; larger ones are reported unreadable.
inline constexpr size_t kMaxRunFile = size_t{16} << 20;

// What a new run and each step's outcome leave free below kMaxRunFile: the
// later states of a run (its status words and times, a cancel's reason,
// which comes from a request of at most 1 MiB, a failure's reason) always
// fit in the file.
inline constexpr size_t kRunFileRoom = (size_t{1} << 20) + (size_t{64} << 10);

}  // namespace qvl::runs
