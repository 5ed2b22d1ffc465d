// The focus timer's state and its store.
//
// The focus timer keeps the slot that is running as a `Running` record; how
// long it has run, how much of its plan is left and whether the plan is used
// up are computed from the record at a given moment (milliseconds since
// 1970-01-01 UTC), without changing it. Every active stretch that ends (by
// a pause or a stop) becomes a closed `Slot`, kept until a client
// acknowledges it.
//
// All of it is one JSON file, held by a `Store`. Each operation takes the
// store's lock for its whole read, change and write, and the file is always
// replaced whole, so a process that keeps one store per path never loses a
// change to a concurrent one.
//
//   qvl::focus::Running r;
//   r.plannedMs = 1'500'000;
//   r.startedAt = 1'000'000;
//   r.Spent(1'600'000);  // 600000
//   r.Left(1'600'000);   // 900000
//   r.Done(1'600'000);   // false
//
//   auto store = qvl::focus::Store::Open(*qvl::focus::DefaultPath());
//   auto state = (*store)->Start({.title = "write the parser", .minutes = 25}, now_ms);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::focus {

// The most characters (code points) of a title.
inline constexpr size_t kMaxTitle = 240;
// The most planned minutes.
inline constexpr int64_t kMaxMinutes = 480;
// The most closed slots kept; the oldest go first.
inline constexpr size_t kMaxClosed = 200;

// The focus slot that is running (or paused).
struct Running {
  std::string focusId{};
  std::string title{};
  std::string ref{};     // "" when none
  std::string refKey{};  // "" when none
  int64_t plannedMs = 0;    // planned length; 0 or less means no plan
  int64_t startedAt = 0;    // last start, ms since the epoch; 0 while paused
  int64_t spentBefore = 0;  // ms spent before that start
  std::string visibility{};

  // Milliseconds the slot has run by `now`; a clock that went back adds
  // nothing.
  [[nodiscard]] int64_t Spent(int64_t now) const;
  // Milliseconds of the plan left by `now`, never below 0; nothing without
  // a plan.
  [[nodiscard]] std::optional<int64_t> Left(int64_t now) const;
  // True when there is a plan and none of it is left.
  [[nodiscard]] bool Done(int64_t now) const;
};

// One closed active stretch.
struct Slot {
  std::string focusId{};
  std::string title{};
  std::string ref{};
  std::string refKey{};
  int64_t at = 0;       // when the stretch began
  int64_t endedAt = 0;  // the pause or stop that ended it
  int64_t ms = 0;       // endedAt - at, never below 0
  std::string visibility{};
};

// The whole stored document.
struct State {
  std::optional<Running> running;
  std::vector<Slot> closed;  // oldest first
  int64_t updatedAt = 0;
};

// JSON forms: keys in the stored order; "ref" and "refKey" left out when
// empty.
[[nodiscard]] base::Json ToJSON(const Running& r);
[[nodiscard]] base::Json ToJSON(const Slot& s);
[[nodiscard]] base::Json ToJSON(const State& s);
// Reads a stored document; a key of the wrong type fails. Unknown keys are
// ignored, a missing or null "closed" is an empty list.
[[nodiscard]] Result<State> StateFromJSON(const base::Json& j);

// What a start asks for.
struct StartArgs {
  std::string title{};
  int64_t minutes = 0;
  std::string ref{};
  std::string refKey{};
  std::string focusId{};    // "" gives "focus:" and the start instant
  std::string visibility{}; // "" gives "log"
};

// The message prefix of a start refused because a focus exists.
inline constexpr std::string_view kBusyPrefix = "focus already running: ";

// The store of one state file. Every operation holds the store's lock while
// it reads, changes and writes the file.
class Store {
 public:
  // A store for the file `path`; creates its folder (0700). Fails with
  // "focus dir: <cause>".
  [[nodiscard]] static Result<std::shared_ptr<Store>> Open(std::string path);

  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The stored state, unchanged. A missing file is the empty state; a file
  // that does not parse fails with "focus state is broken: <cause>".
  [[nodiscard]] Result<State> Read();
  // Creates the focus. Refusals (title, minutes, visibility, a focus that
  // exists) leave the file untouched.
  [[nodiscard]] Result<State> Start(const StartArgs& args, int64_t now);
  // Ends the active stretch and keeps the focus, paused.
  [[nodiscard]] Result<State> Pause(int64_t now);
  // Begins a new active stretch of a paused focus.
  [[nodiscard]] Result<State> Resume(int64_t now);
  // Ends the active stretch, if any, and removes the focus.
  [[nodiscard]] Result<State> Stop(int64_t now);
  // Removes the closed slots that end at or before `upto`.
  [[nodiscard]] Result<State> Ack(int64_t upto, int64_t now);

 private:
  Result<State> read();
  Result<State> current();
  Result<> write(State& s, int64_t now);
  // Under the lock: the current state, changed by `edit` (a Result<> of
  // State&), written at `now` and given back; a refusal of `edit` leaves
  // the file as it was.
  template <typename Edit>
  Result<State> change(int64_t now, Edit edit);
  Result<State> end(int64_t now, bool remove);

  std::mutex mu_;
  std::string path_;
};

// `focus.json` in the product home; fails when the home folder is unknown.
[[nodiscard]] Result<std::string> DefaultPath();

}  // namespace qvl::focus
