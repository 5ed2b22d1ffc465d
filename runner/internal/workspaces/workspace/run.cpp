/*
 * Turns runs, run requests and the records inside them into JSON and back. A plain record has one
 * field list that drives both its writer and its reader, so the two cannot drift apart on a key.
 * Run and RunRequest need members written by hand between the listed ones, so their fields are
 * split into several lists, and the writers join the pieces in the order the keys are to appear.
 * Readers map members through one ObjectMapper, stop if Done() reports an error, and only then
 * check what the mapper does not, such as number ranges and whether a free-form value is an object
 * or a list.
 */
#include "runner/internal/workspaces/workspace/run.hpp"

#include "platform/base/json_fields.hpp"

namespace qvl::workspace {

namespace {

using base::Json;

void putStr(Json& o, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  o[key] = v;
}

// An empty list adds no key. ToJSON(RunRequest) relies on this to see that a routing intent holds
// nothing and can be dropped.
void putList(Json& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  o[key] = Json(v);
}

// Converting to UTC first makes one instant give one text whatever zone the value carries. The key
// is written unconditionally, so a caller with an optional time has to test it before calling.
void putTime(Json& o, std::string_view key, const base::Time& t) { o[key] = base::FormatRFC3339Nano(t.UTC()); }

// An object member that is an empty object or null counts as absent.
bool emptyObject(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

// The match is exact: "inplace", an empty text and an unknown isolation all give false.
bool Archived(std::string_view isolation) { return isolation == "worktree" || isolation == "container"; }

// The records whose members are all plain, read and written from one list.

constexpr auto kScopeFields =
    base::JsonFields(base::OmitEmpty("blockIds", &Scope::BlockIDs), base::OmitEmpty("paths", &Scope::Paths),
                     base::Key("instruction", &Scope::Instruction));
Json ToJSON(const Scope& x) { return base::EncodeFields(x, kScopeFields); }
Result<> FromJSON(const Json& v, Scope& x) { return base::DecodeFields(v, x, "Scope", kScopeFields); }

// The depth is written even when it is 0, so a top-level node with no parent becomes {"depth":0}
// rather than an empty object.
constexpr auto kRunNodeFields =
    base::JsonFields(base::OmitEmpty("parentRunId", &RunNode::ParentRunID), base::Key("depth", &RunNode::Depth));
Json ToJSON(const RunNode& x) { return base::EncodeFields(x, kRunNodeFields); }
Result<> FromJSON(const Json& v, RunNode& x) { return base::DecodeFields(v, x, "RunNode", kRunNodeFields); }

// All three counts are written even at 0, which keeps a recorded change of nothing distinct from a
// run whose changes record is absent.
constexpr auto kRunChangesFields =
    base::JsonFields(base::Key("files", &RunChanges::Files), base::Key("added", &RunChanges::Added),
                     base::Key("deleted", &RunChanges::Deleted));
Json ToJSON(const RunChanges& x) { return base::EncodeFields(x, kRunChangesFields); }
Result<> FromJSON(const Json& v, RunChanges& x) { return base::DecodeFields(v, x, "RunChanges", kRunChangesFields); }

constexpr auto kSandboxFields =
    base::JsonFields(base::Key("state", &SandboxNotice::State), base::OmitEmpty("missing", &SandboxNotice::Missing),
                     base::OmitEmpty("reason", &SandboxNotice::Reason));
Json ToJSON(const SandboxNotice& x) { return base::EncodeFields(x, kSandboxFields); }
Result<> FromJSON(const Json& v, SandboxNotice& x) { return base::DecodeFields(v, x, "SandboxNotice", kSandboxFields); }

// Token counts are optional because unknown differs from zero, whereas the duration and the source
// are written in every case.
constexpr auto kUsageFields = base::JsonFields(
    base::OmitEmpty("model", &UsageSummary::Model), base::OmitEmpty("inputTokens", &UsageSummary::InputTokens),
    base::OmitEmpty("outputTokens", &UsageSummary::OutputTokens),
    base::OmitEmpty("cachedInputTokens", &UsageSummary::CachedInputTokens),
    base::Key("durationMs", &UsageSummary::DurationMs), base::Key("source", &UsageSummary::Source));
Json ToJSON(const UsageSummary& x) { return base::EncodeFields(x, kUsageFields); }
Result<> FromJSON(const Json& v, UsageSummary& x) { return base::DecodeFields(v, x, "UsageSummary", kUsageFields); }

constexpr auto kRunRoomFields =
    base::JsonFields(base::Key("topic", &RunRoom::Topic), base::Key("participant", &RunRoom::Participant));
Json ToJSON(const RunRoom& x) { return base::EncodeFields(x, kRunRoomFields); }
Result<> FromJSON(const Json& v, RunRoom& x) { return base::DecodeFields(v, x, "RunRoom", kRunRoomFields); }

// A run's members but its times and its result, which are written by
// hand: times in UTC, and a result only when it holds anything.
constexpr auto kRunHead = base::JsonFields(
    base::OmitEmpty("accountId", &Run::AccountID), base::OmitEmpty("machineId", &Run::MachineID),
    base::Key("id", &Run::ID), base::OmitEmpty("orgId", &Run::OrgID), base::Key("repoId", &Run::RepoID),
    base::Key("scope", &Run::Scope), base::Key("isolation", &Run::Isolation), base::Key("driver", &Run::Driver),
    base::OmitEmpty("branch", &Run::Branch), base::OmitEmpty("worktreePath", &Run::WorktreePath),
    base::OmitEmpty("taskId", &Run::TaskID), base::OmitEmpty("taskSource", &Run::TaskSource),
    base::OmitEmpty("variantOf", &Run::VariantOf), base::Key("status", &Run::Status),
    base::OmitEmpty("error", &Run::Error));
// These members follow the two times in the output. Moving a member between this list and kRunHead
// moves its key, and so changes the bytes written for the same run.
constexpr auto kRunMid = base::JsonFields(
    base::OmitEmpty("connectionId", &Run::ConnectionID), base::OmitEmpty("usage", &Run::Usage),
    base::OmitEmpty("routeDecisionId", &Run::RouteDecisionID), base::OmitEmpty("node", &Run::Node),
    base::OmitEmpty("continues", &Run::Continues), base::OmitEmpty("baseCommit", &Run::BaseCommit),
    base::OmitEmpty("changes", &Run::Changes), base::OmitEmpty("sandbox", &Run::Sandbox),
    base::OmitEmpty("interrupted", &Run::Interrupted), base::OmitEmpty("driverExited", &Run::DriverExited));

// The order of statements here is the order of the keys. AgentGroup is not written, so what is
// served from this form does not show it; code that wants it kept adds the output of
// AgentGroupJSON under "agentGroup", the key the reader looks up.
Json ToJSON(const Run& r) {
  Json o = base::EncodeFields(r, kRunHead);
  putTime(o, "createdAt", r.CreatedAt);
  putTime(o, "updatedAt", r.UpdatedAt);
  base::AppendFields(o, r, kRunMid);
  if (r.InterruptionReviewedAt) putTime(o, "interruptionReviewedAt", *r.InterruptionReviewedAt);
  putStr(o, "historyError", r.HistoryError, true);
  // Null and {} both write nothing, so they cannot be told apart after a round trip, but writing
  // the run again gives the same text.
  if (!emptyObject(r.Result)) o["result"] = r.Result;
  return o;
}

// A request's members but its route, the run it reviews and its client
// tools, which are written by hand.
constexpr auto kRequestHead = base::JsonFields(
    base::OmitEmpty("accountId", &RunRequest::AccountID), base::OmitEmpty("machineId", &RunRequest::MachineID),
    base::Key("repoId", &RunRequest::RepoID), base::Key("scope", &RunRequest::Scope),
    base::Key("isolation", &RunRequest::Isolation), base::Key("driver", &RunRequest::Driver),
    base::OmitEmpty("readOnly", &RunRequest::ReadOnly), base::OmitEmpty("model", &RunRequest::Model));
// Unlike in a run, the branch here, and the task id and variant in kRequestTail, are written even
// when empty. The request lists therefore cannot be replaced by those of Run.
constexpr auto kRequestMid =
    base::JsonFields(base::Key("branch", &RunRequest::Branch), base::OmitEmpty("base", &RunRequest::Base),
                     base::OmitEmpty("continue", &RunRequest::Continue));
constexpr auto kRequestTail = base::JsonFields(
    base::Key("taskId", &RunRequest::TaskID), base::OmitEmpty("taskSource", &RunRequest::TaskSource),
    base::Key("variantOf", &RunRequest::VariantOf), base::OmitEmpty("node", &RunRequest::Node),
    base::OmitEmpty("room", &RunRequest::Room));

Json ToJSON(const RunRequest& q) {
  Json o = base::EncodeFields(q, kRequestHead);
  if (q.Route) {
    Json r = Json::object();
    r["mode"] = q.Route->Mode;
    // RouteSpec holds the three wishes flat, while the JSON nests them under "intent". Mode "auto"
    // with latency "low" gives {"mode":"auto","intent":{"latency":"low"}}; with no wish set it is
    // just {"mode":"auto"}.
    Json intent = Json::object();
    putStr(intent, "latency", q.Route->Latency, true);
    putList(intent, "providerAllowlist", q.Route->ProviderAllowlist);
    putStr(intent, "overage", q.Route->Overage, true);
    if (!intent.empty()) r["intent"] = std::move(intent);
    o["route"] = std::move(r);
  }
  base::AppendFields(o, q, kRequestMid);
  if (q.ReviewedRun) {
    Json r = Json::object();
    r["id"] = q.ReviewedRun->ID;
    putTime(r, "updatedAt", q.ReviewedRun->UpdatedAt);
    o["reviewedRun"] = std::move(r);
  }
  base::AppendFields(o, q, kRequestTail);
  // Only a list with at least one entry is written; null and an empty list leave the key out.
  if (q.ClientTools.is_array() && !q.ClientTools.empty()) o["clientTools"] = q.ClientTools;
  return o;
}

// ---- readers ----

namespace {

// The nested JSON shape of the routing wishes, used only while reading; the RouteSpec reader
// copies it into the flat members.
struct Intent {
  std::string Latency;
  std::vector<std::string> ProviderAllowlist;
  std::string Overage;
};

Result<> FromJSON(const Json& v, Intent& i) {
  base::ObjectMapper m(v, "WorkIntent");
  m.Map("latency", i.Latency).Map("providerAllowlist", i.ProviderAllowlist).Map("overage", i.Overage);
  return m.Done();
}

}  // namespace

Result<> FromJSON(const Json& v, RouteSpec& r) {
  // The optional tells a missing intent from a present one. When it is missing, the three wishes
  // in the target keep what they held before the call.
  std::optional<Intent> intent;
  base::ObjectMapper m(v, "RouteSpec");
  m.Map("mode", r.Mode).Map("intent", intent);
  // Leaving before the copy below means a malformed route does not touch those three members.
  if (auto d = m.Done(); !d) return d;
  if (intent) {
    r.Latency = intent->Latency;
    r.ProviderAllowlist = intent->ProviderAllowlist;
    r.Overage = intent->Overage;
  }
  return Ok();
}

Result<> FromJSON(const Json& v, RunReview& r) {
  base::ObjectMapper m(v, "RunReview");
  m.Map("id", r.ID).Map("updatedAt", r.UpdatedAt);
  return m.Done();
}

// The group id is read as 64 bits and checked before it is narrowed, because a plain cast could
// turn a bad number into the id of some other process group: 4294967297 would become 1. Accepted
// values run from 0 to INT32_MAX, both included. The boot id is mapped straight into the target,
// so a failed read can leave the mark partly filled.
Result<> FromJSON(const Json& v, proc::GroupMark& g) {
  base::ObjectMapper m(v, "GroupMark");
  int64_t pgid = 0;
  uint64_t ticks = 0;
  m.Map("pgid", pgid).Map("startTicks", ticks).Map("bootId", g.boot_id);
  if (auto d = m.Done(); !d) return d;
  if (pgid < 0 || pgid > INT32_MAX) return Failf("json: agent group id out of range");
  g.pgid = static_cast<pid_t>(pgid);
  g.start_ticks = ticks;
  return Ok();
}

// Writes the same three keys that the GroupMark reader takes; a key renamed here must be renamed
// there too.
Json AgentGroupJSON(const proc::GroupMark& g) {
  Json o = Json::object();
  o["pgid"] = static_cast<int64_t>(g.pgid);
  o["startTicks"] = g.start_ticks;
  o["bootId"] = g.boot_id;
  return o;
}

Result<> FromJSON(const Json& v, Run& r) {
  base::ObjectMapper m(v, "Run");
  base::MapFields(m, r, kRunHead).Map("createdAt", r.CreatedAt).Map("updatedAt", r.UpdatedAt);
  base::MapFields(m, r, kRunMid)
      .Map("interruptionReviewedAt", r.InterruptionReviewedAt)
      .Map("historyError", r.HistoryError)
      .Map("result", r.Result);
  if (auto d = m.Done(); !d) return d;
  // The group is looked up by hand, outside the field lists. An absent or null member is no error
  // and leaves AgentGroup as it was.
  if (const Json* g = v.is_object() ? v.find("agentGroup") : nullptr; g != nullptr && !g->is_null()) {
    // Reading into a local mark keeps a half-read group out of the run when the range check fails.
    proc::GroupMark mark;
    if (auto rg = FromJSON(*g, mark); !rg) return rg;
    r.AgentGroup = std::move(mark);
  }
  // Result is free-form JSON to the mapper, so its kind is checked here: null and any object pass,
  // while a text, number or list fails the whole read.
  if (!r.Result.is_null() && !r.Result.is_object()) return Failf("json: run result must be an object");
  return Ok();
}

// Mirrors the writer, with the hand-written members mapped between the same three lists. Null and
// an empty list of client tools are both accepted.
Result<> FromJSON(const Json& v, RunRequest& q) {
  base::ObjectMapper m(v, "RunRequest");
  base::MapFields(m, q, kRequestHead).Map("route", q.Route);
  base::MapFields(m, q, kRequestMid).Map("reviewedRun", q.ReviewedRun);
  base::MapFields(m, q, kRequestTail).Map("clientTools", q.ClientTools);
  if (auto d = m.Done(); !d) return d;
  if (!q.ClientTools.is_null() && !q.ClientTools.is_array()) return Failf("json: clientTools must be a list");
  return Ok();
}

}  // namespace qvl::workspace
