/*
 * Reads and writes run specs, calls the runner's run routes and turns its answers into text. A
 * spec passes from JSON through the FromJSON overloads into records, and Remote::Start sends it
 * back out through the ToJSON ones; both directions share the field tables below. Answers stay
 * JSON inside a View, and Brief and Describe read members from it when they print. Apart from the
 * door a Remote holds, nothing is kept between calls, so each List or Get asks the runner again.
 */
#include "runner/internal/mcp/runsclient/runs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"

namespace qvl::runsclient {

namespace {

// The decoders of Retry, StepSpec and Spec all take these rules; one without them would let a
// misspelled key pass at its level.
constexpr base::MapRules kStrict{.strict = true};
constexpr int64_t kMaxDelaySec = 21600;
constexpr size_t kCompactLimit = 400;

// One-line JSON with sorted keys, so equal values give equal text. The limit counts bytes, and the
// ellipsis is added after the cut, so the result may run slightly over 400.
std::string compact(const base::Json& v) {
  std::string s = base::Marshal(base::SortKeys(v));
  if (s.size() > kCompactLimit) s = std::string(base::TruncateBytes(s, kCompactLimit)) + "…";
  return s;
}

// A duration in whole seconds, as the system prints durations ("1m30s").
std::string durationText(base::Duration d) {
  // The cast drops the fraction, so 90.9 s prints as "1m30s". A negative span, as when two clocks
  // disagree, becomes zero.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return base::FormatDuration(std::max(secs, std::chrono::seconds(0)));
}

// Gives nothing for a missing, empty, malformed or zero time alike, so callers test one condition
// and leave out the text that depends on it.
std::optional<base::Time> timeOf(const base::Json& v) {
  if (!v.is_string() || v.as_string().empty()) return std::nullopt;
  auto t = base::ParseRFC3339(v.as_string());
  if (!t) return std::nullopt;
  if (t->IsZero()) return std::nullopt;
  return *t;
}

// With 90 seconds remaining the text is "about 1m30s left" when the forecast is known and "at
// least 1m30s left" when it is not. Only an unknown forecast below one second has no number to
// show.
std::string estimateText(const base::Json& f) {
  const int64_t remaining = f["remainingSec"].as_int();
  const bool known = f["known"].as_bool();
  if (remaining < 1 && !known) return "unknown (no estimate yet)";
  std::string out = (known ? "about " : "at least ") + durationText(std::chrono::seconds(remaining)) + " left";
  if (known) {
    // The finish is converted to UTC before formatting, because the text labels it so.
    if (auto finish = timeOf(f["finish"])) out += ", finishes around " + base::Format(finish->UTC(), "15:04") + " UTC";
  }
  if (f["overdue"].as_bool()) out += ", running past its estimate";
  return out;
}

}  // namespace

namespace {

// These tables serve both reading and writing: a member added to a record but not to its table is
// refused in a spec and missing from what is sent.
constexpr auto kRetryFields = base::JsonFields(base::OmitEmpty("max", &Retry::max, "int"),
                                               base::OmitEmpty("backoffSec", &Retry::backoffSec, "int"),
                                               base::OmitEmpty("factor", &Retry::factor));
// A step's members before and after its arguments, which are written only
// when they hold something.
constexpr auto kStepHead = base::JsonFields(base::Key("id", &StepSpec::id), base::OmitEmpty("title", &StepSpec::title),
                                            base::Key("use", &StepSpec::use));
constexpr auto kStepTail = base::JsonFields(base::OmitEmpty("estimateSec", &StepSpec::estimateSec, "int"),
                                            base::OmitEmpty("retry", &StepSpec::retry),
                                            base::OmitEmpty("gate", &StepSpec::gate));
constexpr auto kSpecFields = base::JsonFields(base::Key("kind", &Spec::kind), base::Key("title", &Spec::title),
                                              base::Key("steps", &Spec::steps, "[]StepSpec"));

}  // namespace

Result<> FromJSON(const base::Json& v, Retry& r) { return base::DecodeFields(v, r, "Retry", kRetryFields, kStrict); }

Result<> FromJSON(const base::Json& v, StepSpec& s) {
  // Head, args and tail go through one mapper, and its result is read once at Done, after the last
  // member is mapped. The args are mapped by hand because they are free-form JSON.
  base::ObjectMapper m(v, "StepSpec", kStrict);
  base::MapFields(m, s, kStepHead).Map("args", s.args, "map[string]interface {}");
  if (auto r = base::MapFields(m, s, kStepTail).Done(); !r) return r;
  // A decoded step holds an object here even when the spec gave no args or a null.
  if (!s.args.is_object()) s.args = base::Json::object();
  return Ok();
}

Result<> FromJSON(const base::Json& v, Spec& s) { return base::DecodeFields(v, s, "Spec", kSpecFields, kStrict); }

// With backoffSec 30 and factor 2, attempt 3 multiplies twice: 30, 60, 120 seconds. An attempt of
// 1 or less gives the plain backoff. The loop stops once the cap is reached, so a growing delay
// cannot overflow on a high attempt number, and min then trims the last overshoot: 20000 doubled
// is 40000, cut to 21600. The cap also keeps the final cast in range.
base::Duration Retry::Delay(int attempt) const {
  double secs = backoffSec > 0 ? static_cast<double>(backoffSec) : 10.0;
  const double f = factor < 1 ? 1.0 : factor;
  for (int i = 1; i < attempt && secs < kMaxDelaySec; ++i) secs *= f;
  secs = std::min(secs, static_cast<double>(kMaxDelaySec));
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

base::Json ToJSON(const Retry& r) { return base::EncodeFields(r, kRetryFields); }

base::Json ToJSON(const StepSpec& s) {
  base::Json j = base::EncodeFields(s, kStepHead);
  // Leaving out an empty object loses nothing, since FromJSON puts one back.
  if (s.args.is_object() && !s.args.empty()) j["args"] = s.args;
  base::AppendFields(j, s, kStepTail);
  return j;
}

base::Json ToJSON(const Spec& s) { return base::EncodeFields(s, kSpecFields); }

Result<Spec> ParseSpec(std::string_view json) {
  auto s = base::UnmarshalAs<Spec>(json);
  if (!s) return Fail(Wrap(s.error(), "run spec"));
  return s;
}

// Any other status, even one this client does not know, counts as still going: Describe then
// prints an estimate, and a follower keeps asking.
bool View::Over() const {
  const std::string s = Status();
  return s == "ok" || s == "failed" || s == "cancelled";
}

std::optional<base::Json> View::Current() const {
  const base::Json::Array& steps = json["steps"].as_array();
  const int64_t cursor = json["cursor"].as_int();
  // A cursor of 3 in a run of 3 steps gives none. The negative test must come before the cast to
  // size_t, which would turn -1 into a huge index.
  if (cursor < 0 || cursor >= static_cast<int64_t>(steps.size())) return std::nullopt;
  return steps[static_cast<size_t>(cursor)];
}

Result<Listing> Remote::List(const Context& ctx) const {
  base::Json reply;
  if (auto r = door_.GetJSON(ctx, "/companion/runs", &reply); !r) return Fail(r.error());
  Listing out;
  // as_const picks the read-only lookup, which cannot alter the reply. Entries of the wrong type
  // are skipped here and below, so one odd entry does not cost the whole listing.
  for (const base::Json& v : std::as_const(reply)["runs"].as_array()) {
    if (v.is_object()) out.runs.push_back(View{v});
  }
  for (const base::Json& b : std::as_const(reply)["broken"].as_array()) {
    if (b.is_string()) out.broken.push_back(b.as_string());
  }
  return out;
}

namespace {

// The address of the runner may hold the login of a proxy in front of it:
// the message names it without the password.
Error notARun(const runnerdoor::Door& door) {
  return Errorf("the runner at {} answered something that is not a run", secretmask::Mask(door.Base).text);
}

}  // namespace

Result<View> Remote::Get(const Context& ctx, std::string_view id_in) const {
  const std::string id = base::TrimSpace(id_in);
  if (id.empty()) return Fail(Error("which run? run_list or `qvl runs` gives the ids"));
  // The id is one segment of the route; a dot segment is resolved on the
  // way out ("/companion/runs/." leaves as the listing's route), so the
  // answer would be another route's, shown as this run.
  if (id == "." || id == "..") {
    return Fail(Errorf("{} is not a run id: run_list or `qvl runs` gives the ids", base::Quote(id)));
  }
  base::Json reply;
  // Escaping keeps an id with a slash in it one segment of the route.
  if (auto r = door_.GetJSON(ctx, "/companion/runs/" + mcplocal::PathEscape(id), &reply); !r) return Fail(r.error());
  // View's accessors look members up by name, so an answer that is not an object is refused before
  // one is built.
  if (!reply.is_object()) return Fail(notARun(door_));
  return View{std::move(reply)};
}

Result<View> Remote::Start(const Context& ctx, std::string_view kind, std::string_view title,
                           const std::vector<StepSpec>& steps) const {
  // Nothing is checked here: the arguments are packed into a Spec so that ToJSON decides the body,
  // and the runner's refusal comes back as the error.
  Spec spec{.kind = std::string(kind), .title = std::string(title), .steps = steps};
  base::Json reply;
  if (auto r = door_.PostJSON(ctx, "/companion/runs", ToJSON(spec), &reply); !r) return Fail(r.error());
  if (!reply.is_object()) return Fail(notARun(door_));
  return View{std::move(reply)};
}

Remote NewRemote() { return Remote(runnerdoor::Discover()); }

std::string Brief(const View& v) {
  // "cancelled" has nine letters, so the headlines of the known final statuses line up after ids
  // of equal length.
  return v.ID() + "  " + base::PadRight(v.Status(), 9) + " " + v.Headline();
}

// Takes the time as an argument, so all the steps still running are measured against the same
// moment and the same input gives the same text.
std::string Describe(base::Time now, const View& v) {
  const base::Json& j = v.json;
  std::string out = fmt::format("run {}: {}", v.ID(), j["title"].as_string());
  if (const std::string kind = j["kind"].as_string(); !kind.empty()) out += " (" + kind + ")";
  out += "\nstatus: " + v.Status() + "\nnow: " + v.Headline() + "\n";
  if (v.Over()) {
    // Both times are needed for a span; if either is missing the run is shown as having taken
    // zero.
    auto created = timeOf(j["created"]), updated = timeOf(j["updated"]);
    out += "took: " + durationText(created && updated ? updated->Sub(*created) : base::Duration(0)) + "\n";
  } else {
    out += "eta: " + estimateText(j["forecast"]) + "\n";
  }
  if (const std::string reason = j["reason"].as_string(); !reason.empty()) out += "reason: " + reason + "\n";
  if (const int64_t resumed = j["resumed"].as_int(); resumed > 0) {
    out += fmt::format("resumed after a runner restart: {} time(s)\n", resumed);
  }
  out += "steps:\n";
  const int64_t cursor = j["cursor"].as_int();
  const base::Json::Array& steps = j["steps"].as_array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const base::Json& s = steps[i];
    // A run that is over has no current step, whatever its cursor says.
    const bool current = !v.Over() && static_cast<int64_t>(i) == cursor;
    std::string label = s["title"].as_string();
    if (label.empty()) label = s["id"].as_string();
    const std::string status = s["status"].as_string();
    out += fmt::format("{} {}. «{}» {} [{}]", current ? ">" : " ", i + 1, label, s["use"].as_string(), status);
    if (const std::string gate = s["gate"].as_string(); !gate.empty()) out += " gate " + gate;
    if (const int64_t attempt = s["attempt"].as_int(); attempt > 1) out += fmt::format(" attempt {}", attempt);
    if (auto started = timeOf(s["startedAt"])) {
      // A step without an end is measured up to now; one that never started shows no time at all.
      auto ended = timeOf(s["endedAt"]);
      out += " " + durationText((ended ? *ended : now).Sub(*started));
    }
    // Progress is a fraction: 0.375 prints as 37%. Below 0.01 it would read 0%, so it is left out,
    // as is a full 1.
    if (const double p = s["progress"].as_double(); p >= 0.01 && p < 1) {
      out += fmt::format(" {}%", static_cast<int64_t>(p * 100));
    }
    const std::string reason = s["reason"].as_string(), note = s["note"].as_string();
    // A reason belongs to a failed step and a note to one that is held up. A note on a step in
    // another status is not printed.
    if (status == "failed" && !reason.empty()) {
      out += ": " + reason;
    } else if ((status == "waiting" || status == "retrying" || status == "gated") && !note.empty()) {
      out += ": " + note;
    }
    if (status == "ok" && s["out"].is_object() && !s["out"].empty()) out += "\n     out: " + compact(s["out"]);
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The text ends without a newline, and the caller that prints it adds one.
  return out;
}

// Describes the same members as the StepSpec tables above. A new member has to be added in both
// places, or callers cannot learn of it.
base::Json StepSchema() {
  base::Json props = base::Json::object();
  props["id"] = base::Json{{"type", "string"}, {"description", "unique within the run; later steps read its output as {{id.field}}"}};
  props["title"] = base::Json{{"type", "string"}};
  props["use"] = base::Json{{"type", "string"}, {"description", "sleep | poll | shell | ci | printer | generate"}};
  props["args"] = base::Json{
      {"type", "object"},
      {"description",
       "sleep: seconds|until; shell: cmd, dir; poll: url, field, equals, fail, every; ci: provider, repo, ref; printer: "
       "host, serial; generate: prompt, system, route (auto, cloud, local), model, maxTokens, out text and file for "
       "{{step.text}}"}};
  props["estimateSec"] = base::Json{
      {"type", "integer"}, {"description", "your estimate; without it the ETA learns from past runs of the same kind"}};
  props["retry"] = base::Json{{"type", "object"}, {"description", "max, backoffSec, factor"}};
  props["gate"] = base::Json{
      {"type", "string"},
      {"description",
       "consent | payment | other: the step waits for the person in QOR. shell, poll and ci with its own base always "
       "wait (consent), whatever you set here"}};
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = base::Json::array({"id", "use"});
  // Agrees with the strict reader, which refuses unknown keys as well.
  s["additionalProperties"] = false;
  return s;
}

}  // namespace qvl::runsclient
