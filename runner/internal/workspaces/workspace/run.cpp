#include "runner/internal/workspaces/workspace/run.hpp"

#include "platform/base/json_fields.hpp"

namespace qvl::workspace {

namespace {

using base::Json;

void putStr(Json& o, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  o[key] = v;
}

void putList(Json& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  o[key] = Json(v);
}

void putTime(Json& o, std::string_view key, const base::Time& t) { o[key] = base::FormatRFC3339Nano(t.UTC()); }

// An object member that is an empty object or null counts as absent.
bool emptyObject(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

bool Archived(std::string_view isolation) { return isolation == "worktree" || isolation == "container"; }

// The records whose members are all plain, read and written from one list.

constexpr auto kScopeFields =
    base::JsonFields(base::OmitEmpty("blockIds", &Scope::BlockIDs), base::OmitEmpty("paths", &Scope::Paths),
                     base::Key("instruction", &Scope::Instruction));
Json ToJSON(const Scope& x) { return base::EncodeFields(x, kScopeFields); }
Result<> FromJSON(const Json& v, Scope& x) { return base::DecodeFields(v, x, "Scope", kScopeFields); }

constexpr auto kRunNodeFields =
    base::JsonFields(base::OmitEmpty("parentRunId", &RunNode::ParentRunID), base::Key("depth", &RunNode::Depth));
Json ToJSON(const RunNode& x) { return base::EncodeFields(x, kRunNodeFields); }
Result<> FromJSON(const Json& v, RunNode& x) { return base::DecodeFields(v, x, "RunNode", kRunNodeFields); }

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

Json ToJSON(const Run& r) {
  Json o = Json::object();
  putStr(o, "accountId", r.AccountID, true);
  putStr(o, "machineId", r.MachineID, true);
  o["id"] = r.ID;
  putStr(o, "orgId", r.OrgID, true);
  o["repoId"] = r.RepoID;
  o["scope"] = ToJSON(r.Scope);
  o["isolation"] = r.Isolation;
  o["driver"] = r.Driver;
  putStr(o, "branch", r.Branch, true);
  putStr(o, "worktreePath", r.WorktreePath, true);
  putStr(o, "taskId", r.TaskID, true);
  putStr(o, "taskSource", r.TaskSource, true);
  putStr(o, "variantOf", r.VariantOf, true);
  o["status"] = r.Status;
  putStr(o, "error", r.Error, true);
  putTime(o, "createdAt", r.CreatedAt);
  putTime(o, "updatedAt", r.UpdatedAt);
  putStr(o, "connectionId", r.ConnectionID, true);
  if (r.Usage) o["usage"] = ToJSON(*r.Usage);
  putStr(o, "routeDecisionId", r.RouteDecisionID, true);
  if (r.Node) o["node"] = ToJSON(*r.Node);
  putStr(o, "continues", r.Continues, true);
  putStr(o, "baseCommit", r.BaseCommit, true);
  if (r.Changes) o["changes"] = ToJSON(*r.Changes);
  if (r.Sandbox) o["sandbox"] = ToJSON(*r.Sandbox);
  if (r.Interrupted) o["interrupted"] = true;
  if (r.DriverExited) o["driverExited"] = true;
  if (r.InterruptionReviewedAt) putTime(o, "interruptionReviewedAt", *r.InterruptionReviewedAt);
  putStr(o, "historyError", r.HistoryError, true);
  if (!emptyObject(r.Result)) o["result"] = r.Result;
  return o;
}

Json ToJSON(const RunRequest& q) {
  Json o = Json::object();
  putStr(o, "accountId", q.AccountID, true);
  putStr(o, "machineId", q.MachineID, true);
  o["repoId"] = q.RepoID;
  o["scope"] = ToJSON(q.Scope);
  o["isolation"] = q.Isolation;
  o["driver"] = q.Driver;
  if (q.ReadOnly) o["readOnly"] = true;
  putStr(o, "model", q.Model, true);
  if (q.Route) {
    Json r = Json::object();
    r["mode"] = q.Route->Mode;
    Json intent = Json::object();
    putStr(intent, "latency", q.Route->Latency, true);
    putList(intent, "providerAllowlist", q.Route->ProviderAllowlist);
    putStr(intent, "overage", q.Route->Overage, true);
    if (!intent.empty()) r["intent"] = std::move(intent);
    o["route"] = std::move(r);
  }
  o["branch"] = q.Branch;
  putStr(o, "base", q.Base, true);
  putStr(o, "continue", q.Continue, true);
  if (q.ReviewedRun) {
    Json r = Json::object();
    r["id"] = q.ReviewedRun->ID;
    putTime(r, "updatedAt", q.ReviewedRun->UpdatedAt);
    o["reviewedRun"] = std::move(r);
  }
  o["taskId"] = q.TaskID;
  putStr(o, "taskSource", q.TaskSource, true);
  o["variantOf"] = q.VariantOf;
  if (q.Node) o["node"] = ToJSON(*q.Node);
  if (q.Room) o["room"] = ToJSON(*q.Room);
  if (q.ClientTools.is_array() && !q.ClientTools.empty()) o["clientTools"] = q.ClientTools;
  return o;
}

// ---- readers ----

namespace {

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
  std::optional<Intent> intent;
  base::ObjectMapper m(v, "RouteSpec");
  m.Map("mode", r.Mode).Map("intent", intent);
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

Json AgentGroupJSON(const proc::GroupMark& g) {
  Json o = Json::object();
  o["pgid"] = static_cast<int64_t>(g.pgid);
  o["startTicks"] = g.start_ticks;
  o["bootId"] = g.boot_id;
  return o;
}

Result<> FromJSON(const Json& v, Run& r) {
  base::ObjectMapper m(v, "Run");
  m.Map("accountId", r.AccountID)
      .Map("machineId", r.MachineID)
      .Map("id", r.ID)
      .Map("orgId", r.OrgID)
      .Map("repoId", r.RepoID)
      .Map("scope", r.Scope)
      .Map("isolation", r.Isolation)
      .Map("driver", r.Driver)
      .Map("branch", r.Branch)
      .Map("worktreePath", r.WorktreePath)
      .Map("taskId", r.TaskID)
      .Map("taskSource", r.TaskSource)
      .Map("variantOf", r.VariantOf)
      .Map("status", r.Status)
      .Map("error", r.Error)
      .Map("createdAt", r.CreatedAt)
      .Map("updatedAt", r.UpdatedAt)
      .Map("connectionId", r.ConnectionID)
      .Map("usage", r.Usage)
      .Map("routeDecisionId", r.RouteDecisionID)
      .Map("node", r.Node)
      .Map("continues", r.Continues)
      .Map("baseCommit", r.BaseCommit)
      .Map("changes", r.Changes)
      .Map("sandbox", r.Sandbox)
      .Map("interrupted", r.Interrupted)
      .Map("driverExited", r.DriverExited)
      .Map("interruptionReviewedAt", r.InterruptionReviewedAt)
      .Map("historyError", r.HistoryError)
      .Map("result", r.Result);
  if (auto d = m.Done(); !d) return d;
  if (const Json* g = v.is_object() ? v.find("agentGroup") : nullptr; g != nullptr && !g->is_null()) {
    proc::GroupMark mark;
    if (auto rg = FromJSON(*g, mark); !rg) return rg;
    r.AgentGroup = std::move(mark);
  }
  if (!r.Result.is_null() && !r.Result.is_object()) return Failf("json: run result must be an object");
  return Ok();
}

Result<> FromJSON(const Json& v, RunRequest& q) {
  base::ObjectMapper m(v, "RunRequest");
  m.Map("accountId", q.AccountID)
      .Map("machineId", q.MachineID)
      .Map("repoId", q.RepoID)
      .Map("scope", q.Scope)
      .Map("isolation", q.Isolation)
      .Map("driver", q.Driver)
      .Map("readOnly", q.ReadOnly)
      .Map("model", q.Model)
      .Map("route", q.Route)
      .Map("branch", q.Branch)
      .Map("base", q.Base)
      .Map("continue", q.Continue)
      .Map("reviewedRun", q.ReviewedRun)
      .Map("taskId", q.TaskID)
      .Map("taskSource", q.TaskSource)
      .Map("variantOf", q.VariantOf)
      .Map("node", q.Node)
      .Map("room", q.Room)
      .Map("clientTools", q.ClientTools);
  if (auto d = m.Done(); !d) return d;
  if (!q.ClientTools.is_null() && !q.ClientTools.is_array()) return Failf("json: clientTools must be a list");
  return Ok();
}

}  // namespace qvl::workspace
