/*
 * Computes a focus timer's elapsed and remaining time from its stored record, converts that record
 * to and from JSON, and applies each timer operation to one file. The public operations that
 * change state pass an edit to `change`, which locks, loads, edits, writes and returns the new
 * state, while `Read` only locks and loads. Times are passed in as `now` by the caller, and no
 * clock is read here. A `startedAt` of 0 is what marks a focus as paused, and both the time
 * arithmetic and the pause, resume and stop rules depend on it.
 */
#include "runner/internal/features/focus/focus.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::focus {

using base::Json;

int64_t Running::Spent(int64_t now) const {
  // Earlier stretches count even while paused. With spentBefore 300000, startedAt 1000000 and now
  // 1600000 the result is 900000; with startedAt 0 it stays 300000.
  int64_t spent = spentBefore;
  if (startedAt != 0 && now >= startedAt) spent = base::SatAdd(spent, base::SatSub(now, startedAt));
  return spent;
}

std::optional<int64_t> Running::Left(int64_t now) const {
  if (plannedMs <= 0) return std::nullopt;
  // An overrun plan gives 0, not a negative number: 1500000 planned and 1600000 spent leaves 0.
  // `Done` relies on this, since it compares with exactly 0.
  return std::max<int64_t>(base::SatSub(plannedMs, Spent(now)), 0);
}

bool Running::Done(int64_t now) const {
  const auto left = Left(now);
  // A focus without a plan has no `Left` value, so it is never done, however long it runs.
  return left.has_value() && *left == 0;
}

// ---- JSON ----

namespace {

// The members of the two slot records, in the order they are written; a
// record without a reference leaves "ref" and "refKey" out.
constexpr auto kRunningFields =
    base::JsonFields(base::Key("focusId", &Running::focusId), base::Key("title", &Running::title),
                     base::OmitEmpty("ref", &Running::ref), base::OmitEmpty("refKey", &Running::refKey),
                     base::Key("plannedMs", &Running::plannedMs), base::Key("startedAt", &Running::startedAt),
                     base::Key("spentBefore", &Running::spentBefore), base::Key("visibility", &Running::visibility));
// This list drives both writing and reading, so changing a key here also changes which key is
// looked up in files already stored.
constexpr auto kSlotFields = base::JsonFields(
    base::Key("focusId", &Slot::focusId), base::Key("title", &Slot::title), base::OmitEmpty("ref", &Slot::ref),
    base::OmitEmpty("refKey", &Slot::refKey), base::Key("at", &Slot::at), base::Key("endedAt", &Slot::endedAt),
    base::Key("ms", &Slot::ms), base::Key("visibility", &Slot::visibility));

// The fields of one stored object, read with their types checked.
class Fields {
 public:
  // Keeps a reference to `j` and a view of `what`, so both must outlive the object; the callers
  // here use it only as a temporary.
  Fields(const Json& j, std::string_view what) : j_(j), what_(what) {}

  Result<> Str(std::string_view key, std::string& out) const {
    const Json* v = j_.find(key);
    // A missing or null key leaves `out` alone, so the record keeps its member's default.
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Failf("{}.{} is {}, not a string", what_, key, v->type_name());
    out = v->as_string();
    return Ok();
  }
  Result<> Int(std::string_view key, int64_t& out) const {
    const Json* v = j_.find(key);
    if (v == nullptr || v->is_null()) return Ok();
    // An unsigned value above INT64_MAX, such as 9223372036854775808, has no int64_t form and is
    // refused before `as_int` is called.
    if (!v->is_integer() || (v->is_unsigned() && v->as_uint() > uint64_t{INT64_MAX})) {
      return Failf("{}.{} is {}, not a 64-bit integer", what_, key, v->type_name());
    }
    out = v->as_int();
    return Ok();
  }

 private:
  const Json& j_;
  std::string_view what_;
};

// Reads the record's members of the list from `f`: its texts first, then
// its numbers, each in list order, up to the first of a wrong type.
template <class R, class... F>
Result<R> readFields(const Fields& f, const std::tuple<F...>& fields) {
  R out;
  Result<> read = Ok();
  // Each pass picks members by their C++ type at compile time. A member that is neither
  // std::string nor int64_t matches neither pass and would be left at its default without an
  // error.
  auto texts = [&](const auto& k) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*k.field)>, std::string>) {
      // Once one read has failed, the later ones are skipped, so the first error is the one
      // returned.
      if (read) read = f.Str(k.key, out.*k.field);
    }
  };
  auto numbers = [&](const auto& k) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*k.field)>, int64_t>) {
      if (read) read = f.Int(k.key, out.*k.field);
    }
  };
  // The comma folds run left to right. If both "plannedMs" and "visibility" have wrong types, the
  // error names "visibility", because all texts are read before any number.
  std::apply([&](const auto&... k) { (texts(k), ...); }, fields);
  std::apply([&](const auto&... k) { (numbers(k), ...); }, fields);
  if (!read) return Fail(read.error());
  return out;
}

Result<Running> runningFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("running is {}, not an object", j.type_name());
  return readFields<Running>(Fields(j, "running"), kRunningFields);
}

Result<Slot> slotFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("closed holds {}, not an object", j.type_name());
  return readFields<Slot>(Fields(j, "closed"), kSlotFields);
}

}  // namespace

Json ToJSON(const Running& r) { return base::EncodeFields(r, kRunningFields); }

Json ToJSON(const Slot& s) { return base::EncodeFields(s, kSlotFields); }

Json ToJSON(const State& s) {
  static constexpr auto kFields = base::JsonFields(base::Key("running", &State::running),
                                                   base::Key("closed", &State::closed),
                                                   base::Key("updatedAt", &State::updatedAt));
  return base::EncodeFields(s, kFields);
}

Result<State> StateFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("the document is {}, not an object", j.type_name());
  State s;
  if (const Json* r = j.find("running"); r != nullptr && !r->is_null()) {
    auto running = runningFromJSON(*r);
    if (!running) return Fail(running.error());
    s.running = std::move(*running);
  }
  if (const Json* c = j.find("closed"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) return Failf("closed is {}, not a list", c->type_name());
    // One bad slot fails the whole document; no partly read list is returned.
    for (const Json& item : c->as_array()) {
      auto slot = slotFromJSON(item);
      if (!slot) return Fail(slot.error());
      s.closed.push_back(std::move(*slot));
    }
  }
  if (auto ok = Fields(j, "state").Int("updatedAt", s.updatedAt); !ok) return Fail(ok.error());
  return s;
}

// ---- the store ----

namespace {
// A state file is small; one far larger is not ours to read into memory.
constexpr size_t kMaxFileBytes = size_t{8} << 20;
}  // namespace

Result<std::shared_ptr<Store>> Store::Open(std::string path) {
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return Fail(Wrap(made.error(), "focus dir"));
  return std::make_shared<Store>(std::move(path));
}

// Takes no lock itself: the caller must already hold `mu_`.
Result<State> Store::read() {
  auto data = base::ReadFileLimit(path_, kMaxFileBytes);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return State{};
    return Fail(data.error());
  }
  auto parsed = base::Unmarshal(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "focus state is broken"));
  auto state = StateFromJSON(*parsed);
  if (!state) return Fail(Wrap(state.error(), "focus state is broken"));
  return state;
}

// Used only on the way to a change, so a plain `Read` reports a broken file and leaves it in
// place.
Result<State> Store::current() {
  auto state = read();
  if (state) return state;
  // With nothing at the path there is nothing to set aside, so the read error is returned as it
  // is.
  if (!base::Lstat(path_)) return Fail(state.error());
  // A damaged file must never block the timer: it is set aside, where a
  // person can still look at it, and the timer starts afresh.
  if (auto moved = base::Rename(path_, path_ + ".broken"); !moved) return Fail(state.error());
  return State{};
}

Result<> Store::write(State& s, int64_t now) {
  s.updatedAt = now;
  // The size test keeps `end() - kMaxClosed` inside the vector. New slots are appended, so the
  // front holds the oldest: with 203 slots the first 3 go. `s` itself is trimmed and stamped, so
  // the state `change` returns matches the file.
  if (s.closed.size() > kMaxClosed) {
    s.closed.erase(s.closed.begin(), s.closed.end() - static_cast<std::ptrdiff_t>(kMaxClosed));
  }
  std::string data = base::MarshalIndent(ToJSON(s));
  data.push_back('\n');
  // The folder may have been removed since `Open` created it.
  if (auto made = base::MkdirAll(base::Dir(path_), 0700); !made) return Fail(made.error());
  return base::WriteFileAtomic(path_, data, 0600);
}

template <typename Edit>
Result<State> Store::change(int64_t now, Edit edit) {
  // `mu_` is not recursive, so `edit` must not call a public operation of the same store.
  std::lock_guard lock(mu_);
  auto state = current();
  if (!state) return state;
  // The edit works on a local copy, so whatever it changed before refusing is dropped unwritten.
  if (auto edited = edit(*state); !edited) return Fail(edited.error());
  if (auto w = write(*state, now); !w) return Fail(w.error());
  return state;
}

Result<State> Store::Read() {
  std::lock_guard lock(mu_);
  return read();
}

Result<State> Store::Start(const StartArgs& args, int64_t now) {
  const std::string title = base::TrimSpace(args.title);
  if (title.empty()) return Failf("focus needs a title");
  if (base::RuneCount(title) > kMaxTitle) return Failf("title is longer than {} characters", kMaxTitle);
  // The bound also keeps the conversion to milliseconds small: 480 minutes is 28800000.
  if (args.minutes < 0 || args.minutes > kMaxMinutes) return Failf("minutes must be between 0 and {}", kMaxMinutes);
  std::string visibility = args.visibility.empty() ? std::string("log") : args.visibility;
  if (visibility != "self" && visibility != "log") {
    return Failf("unknown visibility {}: self or log", base::Quote(visibility));
  }
  return change(now, [&](State& state) -> Result<> {
    // A paused focus is still held in `running`, so it blocks a new start too.
    if (state.running) return Failf("{}{}", kBusyPrefix, state.running->title);
    std::string id = base::TrimSpace(args.focusId);
    if (id.empty()) id = "focus:" + std::to_string(now);
    state.running = Running{.focusId = std::move(id),
                            .title = title,
                            .ref = args.ref,
                            .refKey = args.refKey,
                            .plannedMs = args.minutes * 60'000,
                            .startedAt = now,
                            .spentBefore = 0,
                            .visibility = std::move(visibility)};
    return Ok();
  });
}

Result<State> Store::end(int64_t now, bool remove) {
  return change(now, [&](State& state) -> Result<> {
    if (!state.running) return Failf("no focus is running");
    Running& r = *state.running;
    // The paused case adds no slot, because the pause already closed the stretch; a stop then only
    // removes the focus.
    if (r.startedAt == 0) {
      if (!remove) return Failf("{} is already paused", r.title);
    } else {
      // If the clock went back, the slot gets 0 ms and nothing is subtracted from the total.
      const int64_t ms = std::max<int64_t>(base::SatSub(now, r.startedAt), 0);
      state.closed.push_back(Slot{.focusId = r.focusId,
                                  .title = r.title,
                                  .ref = r.ref,
                                  .refKey = r.refKey,
                                  .at = r.startedAt,
                                  .endedAt = now,
                                  .ms = ms,
                                  .visibility = r.visibility});
      // Must follow the slot, which copies `startedAt`. Started at 1000000 and paused at 1600000,
      // the focus keeps spentBefore 600000 and the slot has at 1000000.
      r.startedAt = 0;
      r.spentBefore = base::SatAdd(r.spentBefore, ms);
    }
    // Comes last because `r` refers into `state.running`.
    if (remove) state.running.reset();
    return Ok();
  });
}

Result<State> Store::Pause(int64_t now) { return end(now, false); }

Result<State> Store::Stop(int64_t now) { return end(now, true); }

Result<State> Store::Resume(int64_t now) {
  return change(now, [now](State& state) -> Result<> {
    if (!state.running) return Failf("no focus is running");
    if (state.running->startedAt != 0) return Failf("{} is already running", state.running->title);
    // `spentBefore` is left as it is, so `Spent` goes on from the earlier total.
    state.running->startedAt = now;
    return Ok();
  });
}

Result<State> Store::Ack(int64_t upto, int64_t now) {
  return change(now, [upto](State& state) -> Result<> {
    // The bound is inclusive: with upto 2000, a slot ended at 2000 goes and one ended at 2001
    // stays. Repeating an acknowledgement removes nothing more, though the file is still rewritten
    // with a new `updatedAt`.
    std::erase_if(state.closed, [upto](const Slot& s) { return s.endedAt <= upto; });
    return Ok();
  });
}

Result<std::string> DefaultPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "focus.json");
}

}  // namespace qvl::focus
