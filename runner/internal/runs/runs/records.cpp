/*
 * Turns run requests and stored runs into JSON and back, checks requests, and keeps each run as a
 * file in one folder. A request body is decoded by FromJSON, which checks key types, then by
 * Validate, which checks meaning. A run goes out through ToJSON, a size check and an atomic write;
 * Load takes the way back at the next start and reports what it can't read instead of failing.
 * Writers are mostly by hand and readers go by field tables, so a new member needs a line in both.
 */
#include "runner/internal/runs/runs/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"

namespace qvl::runs {

namespace {

// Six hours, 6 × 3600 seconds. Delay uses it both to stop multiplying and as the final cap.
constexpr int64_t kMaxDelaySec = 21600;

// Puts the sentinel's text after the message and passes the sentinel as the kind, so callers can
// test with `Is` while people read, say, "title is required: invalid run spec".
Error invalid(std::string message) { return Error(message + ": " + std::string(ErrInvalidSpec.message), ErrInvalidSpec); }

// False for null as well as for `{}`, so the writers leave both out and either one reads back as
// null.
bool hasMembers(const Json& v) { return v.is_object() && !v.items().empty(); }

// Whether `v` nests deeper than `most` levels, looked at without recursion.
bool nestsDeeper(const Json& v, size_t most) {
  // The explicit stack holds pointers into `v`, so hostile-looking depth costs heap, not call
  // stack. The outermost value is level 1.
  std::vector<std::pair<const Json*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    // Texts, numbers and null don't count as a level. With `most` 64, a text inside the 64th
    // container passes, while even an empty list there is a 65th level and fails.
    if (!at->is_array() && !at->is_object()) continue;
    if (depth > most) return true;
    if (at->is_array()) {
      for (const Json& e : at->as_array()) todo.emplace_back(&e, depth + 1);
    } else {
      for (const auto& [k, e] : at->as_object()) todo.emplace_back(&e, depth + 1);
    }
  }
  return false;
}

// A zero time means absent, so its key is left out and the reader leaves the member at its zero
// default.
void putTime(Json& o, std::string_view key, Time t) {
  if (!t.IsZero()) o[std::string(key)] = FormatTime(t);
}

}  // namespace

int64_t Retry::Delay(int64_t attempt) const {
  double wait = backoffSec <= 0 ? 10.0 : static_cast<double>(backoffSec);
  const double f = factor < 1 ? 1.0 : factor;
  // Attempt 1 waits the plain backoff and each later one multiplies once more: backoff 10 and
  // factor 1.5 give 10, 15, then 22.5, floored to 22. Stopping at the cap keeps a growing wait
  // finite and the loop short: 3600 with factor 10 is past the cap after one step, even for
  // attempt 1,000,000.
  for (int64_t i = 1; i < attempt && wait < kMaxDelaySec; ++i) wait *= f;
  if (wait > kMaxDelaySec) wait = kMaxDelaySec;
  return static_cast<int64_t>(std::floor(wait));
}

Result<> Spec::Validate(const std::function<bool(std::string_view)>& known) const {
  if (base::TrimSpace(title).empty()) return Fail(invalid("title is required"));
  if (steps.empty()) return Fail(invalid("a run needs at least one step"));
  std::set<std::string, std::less<>> seen;
  int p = 0;
  for (const auto& st : steps) {
    ++p;
    // Ids are compared trimmed, so "a" and " a " repeat each other, and an id of blanks counts as
    // missing. That fault is reported by position, counted from 1, as there is no id to name.
    const std::string id = base::TrimSpace(st.id);
    if (id.empty()) return Fail(invalid(fmt::format("step {}: id is required", p)));
    const std::string qid = base::Quote(id);
    if (!seen.insert(id).second) return Fail(invalid(fmt::format("step {}: id repeats", qid)));
    // The id names the step's folder under the run's: one plain name.
    if (id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos ||
        id.find('\0') != std::string::npos) {
      return Fail(invalid(fmt::format("step {}: id must be a plain folder name", qid)));
    }
    // An empty std::function tests false, which is how a call without `known` lets every use pass.
    if (known && !known(st.use)) {
      return Fail(invalid(fmt::format("step {}: unknown use {}", qid, base::Quote(st.use))));
    }
    if (!st.gate.empty() && st.gate != "consent" && st.gate != "payment" && st.gate != "other") {
      return Fail(invalid(fmt::format("step {}: unknown gate {}", qid, base::Quote(st.gate))));
    }
    // The depth is checked before the run is ever stored, because a file nested too deep for the
    // JSON reader could not be loaded again.
    if (nestsDeeper(st.args, kMaxArgsDepth)) {
      return Fail(invalid(fmt::format("step {}: args nest deeper than {} levels", qid, kMaxArgsDepth)));
    }
    // A negative backoff or a factor below 1 is not refused here, since Delay has a meaning for
    // both.
    if (st.retry.max < 0 || st.estimateSec < 0) {
      return Fail(invalid(fmt::format("step {}: negative retry or estimate", qid)));
    }
  }
  return Ok();
}

std::string Step::Name() const { return "«" + (spec.title.empty() ? spec.id : spec.title) + "»"; }

bool Run::Over() const { return status == kOK || status == kFailed || status == kCancelled; }

const Step* Run::Current() const {
  // The cursor is signed and is read from a file, so both ends are checked before the cast to
  // size_t. A cursor equal to the number of steps, one past the last, gives null.
  if (cursor < 0 || cursor >= static_cast<int64_t>(steps.size())) return nullptr;
  return &steps[static_cast<size_t>(cursor)];
}

Step* Run::Current() {
  if (cursor < 0 || cursor >= static_cast<int64_t>(steps.size())) return nullptr;
  return &steps[static_cast<size_t>(cursor)];
}

std::string FormatTime(Time t) { return base::FormatRFC3339Nano(t.Local()); }

// ---- JSON ----

constexpr auto kRetryFields =
    base::JsonFields(base::OmitEmpty("max", &Retry::max), base::OmitEmpty("backoffSec", &Retry::backoffSec),
                     base::OmitEmpty("factor", &Retry::factor));
// One table serves both directions. Zero members are left out and zero is also their default, so
// `{}` stands for a default retry rule and reads back as one.
Json ToJSON(const Retry& r) { return base::EncodeFields(r, kRetryFields); }

namespace {

// Shared by the StepSpec and Step writers: a stored step has its request's keys in the same flat
// object as its state, not in a nested one. `id`, `use` and `retry` are written even when empty.
void putSpec(Json& o, const StepSpec& s) {
  o["id"] = s.id;
  if (!s.title.empty()) o["title"] = s.title;
  o["use"] = s.use;
  if (hasMembers(s.args)) o["args"] = s.args;
  if (s.estimateSec != 0) o["estimateSec"] = s.estimateSec;
  o["retry"] = ToJSON(s.retry);
  if (!s.gate.empty()) o["gate"] = s.gate;
}

// The members a step is read from. The writers are by hand: a step's times
// go out in the local zone, and its args only when they hold members.
constexpr auto kStepSpecFields = base::JsonFields(
    base::Key("id", &StepSpec::id), base::Key("title", &StepSpec::title), base::Key("use", &StepSpec::use),
    base::Key("args", &StepSpec::args), base::Key("estimateSec", &StepSpec::estimateSec),
    base::Key("retry", &StepSpec::retry), base::Key("gate", &StepSpec::gate));
constexpr auto kStepFields = base::JsonFields(
    base::Key("status", &Step::status), base::Key("attempt", &Step::attempt), base::Key("approved", &Step::approved),
    base::Key("gateTicket", &Step::gateTicket), base::Key("startedAt", &Step::startedAt),
    base::Key("endedAt", &Step::endedAt), base::Key("wakeAt", &Step::wakeAt), base::Key("progress", &Step::progress),
    base::Key("token", &Step::token), base::Key("leftSec", &Step::leftSec), base::Key("leftAt", &Step::leftAt),
    base::Key("note", &Step::note), base::Key("reason", &Step::reason), base::Key("out", &Step::out));

// `args` is held as raw Json, so the field table does not settle its shape. Both readers of a step
// end here, after decoding, when the id for the message has been filled in.
Result<> finishSpec(StepSpec& s) {
  if (!s.args.is_null() && !s.args.is_object()) return Failf("json: args of step {} is not an object", base::Quote(s.id));
  return Ok();
}

}  // namespace

Json ToJSON(const StepSpec& s) {
  Json o = Json::object();
  putSpec(o, s);
  return o;
}

Json ToJSON(const Spec& s) {
  Json steps = Json::array();
  for (const auto& st : s.steps) steps.push_back(ToJSON(st));
  return Json{{"kind", s.kind}, {"title", s.title}, {"steps", std::move(steps)}};
}

Json ToJSON(const Step& s) {
  Json o = Json::object();
  putSpec(o, s.spec);
  o["status"] = s.status;
  if (s.attempt != 0) o["attempt"] = s.attempt;
  if (s.approved) o["approved"] = true;
  if (!s.gateTicket.empty()) o["gateTicket"] = s.gateTicket;
  putTime(o, "startedAt", s.startedAt);
  putTime(o, "endedAt", s.endedAt);
  putTime(o, "wakeAt", s.wakeAt);
  // Written even when nothing was reported, because the default is -1: 0 is a real value, so
  // leaving out an "empty" progress would read back as unknown.
  o["progress"] = s.progress;
  if (!s.token.empty()) o["token"] = s.token;
  if (s.leftSec != 0) o["leftSec"] = s.leftSec;
  putTime(o, "leftAt", s.leftAt);
  if (!s.note.empty()) o["note"] = s.note;
  if (!s.reason.empty()) o["reason"] = s.reason;
  if (hasMembers(s.out)) o["out"] = s.out;
  return o;
}

Json ToJSON(const Run& r) {
  Json steps = Json::array();
  for (const auto& st : r.steps) steps.push_back(ToJSON(st));
  Json o = Json::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["title"] = r.title;
  o["status"] = r.status;
  // Unlike a step's times, these two don't go through putTime, so they are in every run file.
  o["created"] = FormatTime(r.created);
  o["updated"] = FormatTime(r.updated);
  o["cursor"] = r.cursor;
  o["steps"] = std::move(steps);
  if (!r.reason.empty()) o["reason"] = r.reason;
  if (r.resumed != 0) o["resumed"] = r.resumed;
  if (r.notified) o["notified"] = true;
  return o;
}

Result<> FromJSON(const Json& v, Retry& r) { return base::DecodeFields(v, r, "Retry", kRetryFields); }

Result<> FromJSON(const Json& v, StepSpec& s) {
  if (auto r = base::DecodeFields(v, s, "StepSpec", kStepSpecFields); !r) return r;
  return finishSpec(s);
}

constexpr auto kSpecFields = base::JsonFields(base::Key("kind", &Spec::kind), base::Key("title", &Spec::title),
                                              base::Key("steps", &Spec::steps));
Result<> FromJSON(const Json& v, Spec& s) { return base::DecodeFields(v, s, "Spec", kSpecFields); }

Result<> FromJSON(const Json& v, Step& s) {
  // One mapper reads the same flat object through two tables, first the request's members and then
  // the state's. Faults met on the way come out at Done, so nothing of `s` may be relied on before
  // it succeeds.
  base::ObjectMapper m(v, "Step");
  base::MapFields(m, s.spec, kStepSpecFields);
  base::MapFields(m, s, kStepFields);
  if (auto r = m.Done(); !r) return r;
  if (!s.out.is_null() && !s.out.is_object()) return Failf("json: out of step {} is not an object", base::Quote(s.spec.id));
  return finishSpec(s.spec);
}

constexpr auto kRunFields = base::JsonFields(
    base::Key("id", &Run::id), base::Key("kind", &Run::kind), base::Key("title", &Run::title),
    base::Key("status", &Run::status), base::Key("created", &Run::created), base::Key("updated", &Run::updated),
    base::Key("cursor", &Run::cursor), base::Key("steps", &Run::steps), base::Key("reason", &Run::reason),
    base::Key("resumed", &Run::resumed), base::Key("notified", &Run::notified));
Result<> FromJSON(const Json& v, Run& r) { return base::DecodeFields(v, r, "Run", kRunFields); }

// The leading letter also keeps the file name from starting with a dot, which Load would skip.
std::string NewID() { return "r" + base::RandomHex(8); }

// ---- store ----

Result<Store> Store::Open(std::string dir) {
  // The constructor is private, so a Store is first obtained here, once its folder exists.
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(Wrap(r.error(), "runs dir"));
  return Store(std::move(dir));
}

namespace {

std::string runFileText(const Run& run) { return base::MarshalIndent(ToJSON(run)) + "\n"; }

}  // namespace

Result<> Store::write(const Run& run, const std::string& text) const {
  // Run files hold the commands and addresses of a person's runs: 0600.
  return base::WriteFileAtomic(base::Join(dir_, run.id + ".json"), text, 0600, "." + run.id + ".*.tmp");
}

namespace {
// A file past what Load reads would lose the run on the next start: it is
// never written.
std::optional<Error> tooLarge(const std::string& text, size_t room) {
  // `room` must not exceed kMaxRunFile, or this unsigned subtraction wraps to a huge limit.
  // SaveNew's room is 1,114,112 bytes, which leaves 16,777,216 - 1,114,112 = 15,663,104 for a new
  // run; a text of exactly that size passes.
  const size_t most = kMaxRunFile - room;
  if (text.size() <= most) return std::nullopt;
  return Error(fmt::format("the run would take {} bytes on disk, past the {} a run file may hold", text.size(), most),
               ErrRunTooLarge);
}
}  // namespace

Result<> Store::Save(const Run& run, size_t room) const {
  // The text is made once and handed to both the check and the write, so the size measured is the
  // size stored.
  const std::string text = runFileText(run);
  if (auto big = tooLarge(text, room)) return Fail(std::move(*big));
  return write(run, text);
}

Result<> Store::SaveNew(const Run& run) const {
  const std::string text = runFileText(run);
  // Keeps the size message but changes the kind to ErrInvalidSpec: for a new run the size is the
  // request's fault, whereas Save reports ErrRunTooLarge.
  if (auto big = tooLarge(text, kRunFileRoom)) return Fail(invalid(big->Message()));
  return write(run, text);
}

Store::Loaded Store::Load() const {
  Loaded out;
  auto entries = base::ReadDir(dir_);
  if (!entries) {
    // A folder that can't be listed gives no runs and one message, so callers must look at
    // `broken` to tell it from an empty folder.
    out.broken.push_back(entries.error().Message());
    return out;
  }
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.starts_with(".") || !e.name.ends_with(".json")) continue;
    const std::string path = base::Join(dir_, e.name);
    // Only regular files, opened without following a link or blocking.
    auto info = base::Lstat(path);
    // Lstat looks at a link itself, so a link named like a run file is reported as broken, not
    // followed. A folder is passed over without a message.
    if (!info || !info->is_regular) {
      if (info && info->is_dir) continue;
      out.broken.push_back(e.name + ": unreadable run file");
      continue;
    }
    auto data = base::ReadFileLimit(path, kMaxRunFile);
    if (!data) {
      out.broken.push_back(e.name + ": " + data.error().Message());
      continue;
    }
    Run run;
    auto doc = base::Unmarshal(*data);
    // The order matters: `doc` may be dereferenced once it is known to hold a value. A run with no
    // id is refused too, because saving it would produce the name ".json", which Load skips.
    if (!doc || !FromJSON(*doc, run) || run.id.empty()) {
      out.broken.push_back(e.name + ": unreadable run file");
      continue;
    }
    out.runs.push_back(std::move(run));
  }
  // Stable, so runs created at the same instant keep the order of the folder listing.
  std::stable_sort(out.runs.begin(), out.runs.end(),
                   [](const Run& a, const Run& b) { return a.created < b.created; });
  return out;
}

}  // namespace qvl::runs
