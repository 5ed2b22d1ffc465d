#include "runner/internal/workspaces/workspace/run.hpp"

#include "platform/base/json_map.hpp"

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

Json scopeJSON(const Scope& s) {
  Json o = Json::object();
  putList(o, "blockIds", s.BlockIDs);
  putList(o, "paths", s.Paths);
  o["instruction"] = s.Instruction;
  return o;
}

Json nodeJSON(const RunNode& n) {
  Json o = Json::object();
  putStr(o, "parentRunId", n.ParentRunID, true);
  o["depth"] = n.Depth;
  return o;
}

// An object member that is an empty object or null counts as absent.
bool emptyObject(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

bool Archived(std::string_view isolation) { return isolation == "worktree" || isolation == "container"; }

Json ToJSON(const UsageSummary& u) {
  Json o = Json::object();
  putStr(o, "model", u.Model, true);
  if (u.InputTokens) o["inputTokens"] = *u.InputTokens;
  if (u.OutputTokens) o["outputTokens"] = *u.OutputTokens;
  if (u.CachedInputTokens) o["cachedInputTokens"] = *u.CachedInputTokens;
  o["durationMs"] = u.DurationMs;
  o["source"] = u.Source;
  return o;
}

Json ToJSON(const Run& r) {
  Json o = Json::object();
  putStr(o, "accountId", r.AccountID, true);
  putStr(o, "machineId", r.MachineID, true);
  o["id"] = r.ID;
  putStr(o, "orgId", r.OrgID, true);
  o["repoId"] = r.RepoID;
  o["scope"] = scopeJSON(r.Scope);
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
  if (r.Node) o["node"] = nodeJSON(*r.Node);
  putStr(o, "continues", r.Continues, true);
  putStr(o, "baseCommit", r.BaseCommit, true);
  if (r.Changes) {
    o["changes"] = Json{{"files", r.Changes->Files}, {"added", r.Changes->Added}, {"deleted", r.Changes->Deleted}};
  }
  if (r.Sandbox) {
    Json s = Json::object();
    s["state"] = r.Sandbox->State;
    putList(s, "missing", r.Sandbox->Missing);
    putStr(s, "reason", r.Sandbox->Reason, true);
    o["sandbox"] = std::move(s);
  }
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
  o["scope"] = scopeJSON(q.Scope);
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
  if (q.Node) o["node"] = nodeJSON(*q.Node);
  if (q.Room) o["room"] = Json{{"topic", q.Room->Topic}, {"participant", q.Room->Participant}};
  if (q.ClientTools.is_array() && !q.ClientTools.empty()) o["clientTools"] = q.ClientTools;
  return o;
}

// ---- readers ----

Result<> FromJSON(const Json& v, Scope& s) {
  base::ObjectMapper m(v, "Scope");
  m.Map("blockIds", s.BlockIDs).Map("paths", s.Paths).Map("instruction", s.Instruction);
  return m.Done();
}

Result<> FromJSON(const Json& v, RunNode& n) {
  base::ObjectMapper m(v, "RunNode");
  m.Map("parentRunId", n.ParentRunID).Map("depth", n.Depth);
  return m.Done();
}

Result<> FromJSON(const Json& v, RunChanges& c) {
  base::ObjectMapper m(v, "RunChanges");
  m.Map("files", c.Files).Map("added", c.Added).Map("deleted", c.Deleted);
  return m.Done();
}

Result<> FromJSON(const Json& v, SandboxNotice& s) {
  base::ObjectMapper m(v, "SandboxNotice");
  m.Map("state", s.State).Map("missing", s.Missing).Map("reason", s.Reason);
  return m.Done();
}

Result<> FromJSON(const Json& v, UsageSummary& u) {
  base::ObjectMapper m(v, "UsageSummary");
  m.Map("model", u.Model)
      .Map("inputTokens", u.InputTokens)
      .Map("outputTokens", u.OutputTokens)
      .Map("cachedInputTokens", u.CachedInputTokens)
      .Map("durationMs", u.DurationMs)
      .Map("source", u.Source);
  return m.Done();
}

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

Result<> FromJSON(const Json& v, RunRoom& r) {
  base::ObjectMapper m(v, "RunRoom");
  m.Map("topic", r.Topic).Map("participant", r.Participant);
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
