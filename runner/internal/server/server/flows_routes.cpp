// The flows group: flow files over HTTP, live flow runs and their stream,
// the lanes a run is given, and the project agents shelf and call.
#include <map>
#include <string>
#include <vector>

#include "core/model/model.hpp"
#include "core/plan/plan.hpp"
#include "core/schema/laws.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/shelf.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/server/server/flows.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/workspaces/keyrail/keyrail.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::server {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoFleet = "this runner has no fleet to call an agent with";
constexpr std::string_view kNoProject =
    "an agent works inside a repository, and this run was started without an open project";

bool runSettled(std::string_view s) {
  return s == flowrun::kOK || s == flowrun::kFailed || s == flowrun::kCancelled;
}

std::string_view laneKind(std::string_view id) { return id.substr(0, id.find('.')); }

void reply(net::ResponseWriter& w, const base::Json& j) { (void)runnerkit::WriteJSONValue(w, 200, j); }

Result<> keyRail(std::string_view rail) {
  auto c = keyrail::keyRailCredential(rail);
  if (!c) return Fail(c.error());
  return Ok();
}

bool canRoute(const workspace::Dispatcher* d) {
  return d != nullptr && d->broker().router != nullptr && static_cast<bool>(d->broker().snapshots);
}

}  // namespace

std::optional<FlowHome> flowHome(net::ResponseWriter& w, const workspace::Manager& m, std::string_view ws) {
  std::string root;
  if (ws.empty()) {
    root = m.Root;
  } else {
    auto folder = workspace::routeDir(w, m, ws);
    if (!folder) return std::nullopt;
    auto real = base::EvalSymlinks(*folder);
    root = real ? *real : *folder;
  }
  return FlowHome{.root = root, .flows = base::Join(root, ".quorvel", "flows")};
}

namespace {

bool flowName(net::ResponseWriter& w, std::string_view name) {
  if (flowfile::ValidName(name)) return true;
  writeErr(w, 400, "bad_name",
           fmt::format("flow name {} must match {}", base::Quote(name), flowfile::kNamePattern));
  return false;
}

void writeUnlawful(net::ResponseWriter& w, const std::vector<std::string>& issues) {
  base::Json j = base::Json::object();
  j["error"] = "unlawful_flow";
  j["message"] = base::Join(issues, "; ");
  base::Json list = base::Json::array();
  for (const auto& i : issues) list.push_back(i);
  j["issues"] = std::move(list);
  (void)runnerkit::WriteJSONValue(w, 400, j);
}

// The folder of a working copy's flow pairs, beneath its root.
constexpr std::string_view kFlowsDir = ".quorvel/flows";

// The pair `name` of a working copy, read beneath its root: a link out of
// the working copy is refused like every other outside path.
// What every flow-run body that cannot be read, or is not an object, is
// answered with.
void notJSON(net::ResponseWriter& w) { writeErr(w, 400, "bad_json", "body must be JSON"); }

// The request body as a JSON object; nothing once `notJSON` has answered.
std::optional<base::Json> objectBody(net::ResponseWriter& w, net::Request& r) {
  base::Json body;
  if (auto d = runnerkit::DecodeJSON(r, body); !d || !body.is_object()) {
    notJSON(w);
    return std::nullopt;
  }
  return body;
}

std::optional<flowfile::Pair> loadFlow(net::ResponseWriter& w, const FlowHome& home, std::string_view name) {
  auto pair = flowfile::LoadBeneath(home.root, kFlowsDir, name);
  if (pair) return std::move(*pair);
  if (Is(pair.error(), ErrNotExist)) {
    writeErr(w, 404, "not_found", fmt::format("there is no flow {} here", base::Quote(name)));
  } else {
    writeErr(w, 400, "unreadable_flow", pair.error().Message());
  }
  return std::nullopt;
}

}  // namespace

Result<> Server::registerFlows(net::Mux& mux) {
  if (!flowRuns_) flowRuns_ = std::make_shared<FlowRuns>();
  if (!packer_) packer_ = std::make_shared<ctxpack::Engine>();
  constexpr std::string_view g = "registerFlows";
  if (auto r = memberRoutes(mux, g,
                            {{"/flows/validate", {{"POST", &Server::handleFlowValidate}}},
                             {"/flows", {{"GET", &Server::handleFlowList}}},
                             {"/flows/file", {{"GET", &Server::handleFlowRead}, {"PUT", &Server::handleFlowWrite}}},
                             {"/flows/runs",
                              {{"GET", &Server::handleFlowRunList}, {"POST", &Server::handleFlowRunStart}}},
                             {"/flows/runs/{id}", {{"GET", &Server::handleFlowRunGet}}},
                             {"/flows/runs/{id}/approve", {{"POST", &Server::handleFlowRunApprove}}},
                             {"/flows/runs/{id}/answer", {{"POST", &Server::handleFlowRunAnswer}}},
                             {"/flows/runs/{id}/cancel", {{"POST", &Server::handleFlowRunCancel}}},
                             {"/flows/runs/{id}/stream", {{"GET", &Server::handleFlowRunStream}}}});
      !r) {
    return r;
  }
  if (auto r = registerGraph(mux); !r) return r;
  if (auto r = registerApprovals(mux); !r) return r;
  return memberRoutes(mux, g,
                      {{"/agents", {{"GET", &Server::handleAgentShelf}}},
                       {"/agents/{name}/run", {{"POST", &Server::handleAgentCall}}}});
}

// ---- flow files ----

void Server::handleFlowList(net::ResponseWriter& w, net::Request& r) {
  auto home = flowHome(w, m_, r.Query("ws"));
  if (!home) return;
  auto names = flowfile::ListBeneath(home->root, kFlowsDir);
  if (runnerkit::WriteFailed(w, names, 500, "flows_unreadable")) return;
  (void)runnerkit::WriteList(w, "flows", *names);
}

void Server::handleFlowRead(net::ResponseWriter& w, net::Request& r) {
  const std::string name = r.Query("name");
  if (!flowName(w, name)) return;
  auto home = flowHome(w, m_, r.Query("ws"));
  if (!home) return;
  auto pair = loadFlow(w, *home, name);
  if (!pair) return;
  reply(w, flowfile::ToJSON(*pair));
}

void Server::handleFlowWrite(net::ResponseWriter& w, net::Request& r) {
  flowfile::Pair pair;
  if (auto d = runnerkit::DecodeJSON(r, pair); !d) {
    writeErr(w, 400, "bad_json", "body must be a flow pair in JSON: " + d.error().Message());
    return;
  }
  if (!flowName(w, pair.Name)) return;
  auto home = flowHome(w, m_, r.Query("ws"));
  if (!home) return;
  // Check and save under one lock per flow, so that two writers of the same
  // flow at once never leave one's contract beside the other's run file.
  auto lock = flowWriteLock(home->flows, pair.Name);
  std::lock_guard held(*lock);
  if (auto issues = flowfile::Check(pair); !issues.empty()) {
    writeUnlawful(w, issues);
    return;
  }
  // The folder is made and both files written beneath the working copy:
  // never through a link that leads out of it.
  if (runnerkit::WriteFailed(w, flowfile::SaveBeneath(home->root, kFlowsDir, pair), 500, "flows_unwritable")) return;
  reply(w, base::Json::object({{"ok", true}}));
}

void Server::handleFlowValidate(net::ResponseWriter& w, net::Request& r) {
  model::BlockGraph graph;
  if (auto d = runnerkit::DecodeJSON(r, graph); !d) {
    writeErr(w, 400, "bad_request", "invalid graph JSON: " + d.error().Message());
    return;
  }
  base::Json issues = base::Json::array();
  for (const auto& i : schema::ValidateGraph(graph)) issues.push_back(i.String());
  auto planned = plan::BuildGraphWith(graph, nullptr, nullptr, lane::Preference{});
  base::Json j = base::Json::object();
  j["ok"] = issues.empty() && !planned.error;
  base::Json p = plan::ToJSON(planned.plan);
  if (!p["steps"].is_array()) p["steps"] = base::Json::array();
  j["issues"] = std::move(issues);
  j["plan"] = std::move(p);
  if (planned.error && !planned.error->Message().empty()) j["error"] = planned.error->Message();
  reply(w, j);
}

// ---- lanes of a live run ----

std::pair<flowrun::Lanes, FlowLaneFacts> Server::flowLanes(const std::string& root, const std::string& ws,
                                                           const flowfile::Pair& pair) {
  flowlanes::Send send;
  std::string lack;
  if (disp_ == nullptr) {
    lack = std::string(kNoFleet);
  } else if (ws.empty()) {
    lack = std::string(kNoProject);
  } else {
    send = [this, ws](const Context& ctx, const flowlanes::AgentCall& call) { return sendToFleet(ctx, ws, call); };
  }
  flowlanes::Pack pack = [engine = packer_](const Context& ctx, const std::string& dir,
                                            const std::string& task) -> Result<std::string> {
    auto p = engine->Pack(ctx, dir, task, "small");
    if (!p) return Fail(p.error());
    return p->Text;
  };
  flowrun::Lanes lanes;
  FlowLaneFacts facts;
  const std::string agents = base::Join(root, ".quorvel", "agents");
  for (const auto& offer : pair.Run.Lanes.lanes) {
    const std::string_view kind = laneKind(offer.id);
    if (kind == "agent") {
      if (send) {
        lanes[offer.id] = std::make_shared<flowlanes::AgentLane>(agents, send, pack);
        facts[offer.id] = {.egress = "leaves", .where = "Anthropic"};
      } else {
        lanes[offer.id] = std::make_shared<LaneOutOfReach>(offer.id, lack);
      }
    } else if (kind == "human") {
      lanes[offer.id] = std::make_shared<flowlanes::HumanLane>();
      facts[offer.id] = {.egress = "stays", .where = ""};
    } else if (kind == "shell") {
      lanes[offer.id] = std::make_shared<flowlanes::ShellLane>();
      facts[offer.id] = {.egress = "stays", .where = ""};
    } else if (kind == "navigate") {
      lanes[offer.id] = std::make_shared<flowlanes::NavigateLane>();
      facts[offer.id] = {.egress = "stays", .where = ""};
    }
  }
  return {std::move(lanes), std::move(facts)};
}

std::optional<workspace::Run> Server::awaitFleetRun(const Context& ctx, const std::string& id) {
  auto [queue, unsubscribe] = disp_->reg().subscribe(id);
  std::optional<workspace::Run> out;
  while (true) {
    auto run = disp_->reg().get(id);
    if (!run) break;
    if (run->Status == "succeeded" || run->Status == "failed" || run->Status == "cancelled") {
      out = std::move(run);
      break;
    }
    if (ctx.Done()) break;
    (void)queue->Wait(ctx, 2s);
    if (ctx.Done()) break;
  }
  unsubscribe();
  return out;
}

Result<flowlanes::AgentReply> Server::sendToFleet(const Context& ctx, const std::string& ws,
                                                  const flowlanes::AgentCall& call) {
  auto req = fleetRequest(ws, canRoute(disp_), call, keyRail);
  if (!req) return Fail(req.error());
  auto started = disp_->Start(ctx, std::move(*req));
  if (!started) return Fail(started.error());
  auto done = awaitFleetRun(ctx, started->ID);
  if (!done) {
    Error cause = ctx.Err().value_or(Error("the fleet run is no longer in the run table"));
    return Fail(Wrapf(cause, "прогон {} не дождались", started->ID));
  }
  const base::Json result = drivers::parseStreamResult(disp_->reg().events(done->ID));
  flowlanes::AgentReply out;
  if (const base::Json* outs = result.find("outputs"); outs != nullptr && outs->is_object()) {
    for (const auto& [k, v] : outs->items()) out.Values[k] = v;
  }
  if (done->Status == "failed") {
    std::string printed = "<nil>";
    if (const base::Json* e = result.find("error"); e != nullptr) {
      printed = e->is_string() ? e->as_string() : base::Marshal(*e);
    }
    out.Failed = true;
    out.Reason = firstWord({done->Error, printed});
  } else if (done->Status == "cancelled") {
    out.Failed = true;
    out.Reason = "прогон агента отменён";
  }
  return out;
}

// ---- live runs ----

std::shared_ptr<FlowEntry> Server::flowRun(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  auto e = flowRuns_->get(id);
  if (!e) writeErr(w, 404, "not_found", fmt::format("this runner has no flow run {}", base::Quote(id)));
  return e;
}

void Server::handleFlowRunStart(net::ResponseWriter& w, net::Request& r) {
  auto body = objectBody(w, r);
  if (!body) return;
  runnerkit::Fields f{*body};
  const std::string name = f.str("name");
  std::string ws = f.str("ws");
  if (!f.ok) return notJSON(w);
  if (!flowName(w, name)) return;
  if (ws.empty()) ws = r.Query("ws");
  auto home = flowHome(w, m_, ws);
  if (!home) return;
  auto pair = loadFlow(w, *home, name);
  if (!pair) return;
  if (auto issues = flowfile::Check(*pair); !issues.empty()) {
    writeUnlawful(w, issues);
    return;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  flowrun::Options opt{.Dir = home->root, .ID = "", .Journal = journal_, .Hold = holdFor(home->root, name),
                       .Accept = acceptFor(home->root)};
  auto [lanes, facts] = flowLanes(home->root, ws, *pair);
  auto run = flowrun::Run::Start(*pair, std::move(lanes), std::move(opt));
  if (!run) {
    cancel();
    writeErr(w, 400, "unplannable_flow", run.error().Message());
    return;
  }
  auto entry = std::make_shared<FlowEntry>();
  entry->run = *run;
  entry->name = name;
  entry->ws = ws;
  entry->at = base::Time::Now();
  entry->plan = flowPlanOf((*run)->Plan(), facts, *pair);
  entry->ctx = ctx;
  entry->cancel = cancel;
  flowRuns_->put((*run)->ID(), entry);
  reply(w, entry->state());
}

void Server::handleFlowRunList(net::ResponseWriter& w, net::Request& r) {
  const std::string ws = r.Query("ws");
  base::Json list = base::Json::array();
  for (const auto& e : flowRuns_->all()) {
    if (!ws.empty() && e->ws != ws) continue;
    list.push_back(e->state());
  }
  reply(w, base::Json::object({{"runs", std::move(list)}}));
}

void Server::handleFlowRunGet(net::ResponseWriter& w, net::Request& r) {
  if (auto e = flowRun(w, r)) reply(w, e->state());
}

void Server::handleFlowRunApprove(net::ResponseWriter& w, net::Request& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  if (e->stopped()) {
    writeErr(w, 409, "run_cancelled", "this run was cancelled");
    return;
  }
  if (runnerkit::WriteFailed(w, e->run->Approve(e->ctx), 409, "not_awaiting_approval")) return;
  reply(w, e->state());
}

void Server::handleFlowRunAnswer(net::ResponseWriter& w, net::Request& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  auto body = objectBody(w, r);
  if (!body) return;
  const base::Json* step_j = body->find("step");
  const base::Json* values_j = body->find("values");
  if ((step_j != nullptr && !step_j->is_string() && !step_j->is_null()) ||
      (values_j != nullptr && !values_j->is_object() && !values_j->is_null())) {
    return notJSON(w);
  }
  const std::string step = step_j != nullptr && step_j->is_string() ? step_j->as_string() : "";
  flowrun::ValueMap values;
  if (values_j != nullptr && values_j->is_object()) {
    for (const auto& [k, v] : values_j->items()) values[k] = v;
  }
  // The answer may name only the outputs the step's block declares.
  const schema::Block* block = nullptr;
  for (const auto& b : e->run->Pair().Flow.blocks) {
    if (b.name == step) {
      block = &b;
      break;
    }
  }
  if (block == nullptr) {
    writeErr(w, 400, "unknown_step", fmt::format("this flow has no step {}", base::Quote(step)));
    return;
  }
  std::vector<std::string> declared;
  for (const auto& port : block->out) declared.push_back(port.name);
  if (values_j != nullptr && values_j->is_object()) {
    for (const auto& [k, v] : values_j->items()) {
      if (std::find(declared.begin(), declared.end(), k) != declared.end()) continue;
      writeErr(w, 400, "unknown_answer_key",
               fmt::format("step {} has no output {} (it declares: {})", base::Quote(step), base::Quote(k),
                           base::Join(declared, ", ")));
      return;
    }
  }
  if (runnerkit::WriteFailed(w, e->run->Answer(step, values), 409, "not_waiting")) return;
  reply(w, e->state());
}

void Server::handleFlowRunCancel(net::ResponseWriter& w, net::Request& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  e->stop();
  reply(w, e->state());
}

void Server::handleFlowRunStream(net::ResponseWriter& w, net::Request& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // One state per batch of run events; true when the stream has ended.
  auto send = [&]() -> bool {
    base::Json st = e->state();
    base::Json j = base::Json::object();
    j["plan"] = st["plan"];
    j["status"] = st["status"];
    j["steps"] = st["steps"];
    auto text = base::MarshalChecked(j);
    if (!text) return true;
    if (!w.Write(fmt::format("event: state\ndata: {}\n\n", *text)) || !w.Flush()) return true;
    const std::string status = st["status"].as_string();
    if (runSettled(status)) {
      (void)w.Write(fmt::format("event: done\ndata: {}\n\n", base::Marshal(base::Json(status))));
      (void)w.Flush();
      return true;
    }
    return false;
  };
  int64_t seen = 0;
  bool first = true;
  while (true) {
    auto [events, changed] = e->run->Follow(seen);
    if (!events.empty() || first) {
      if (send()) return;
    }
    seen += static_cast<int64_t>(events.size());
    first = false;
    // Wake on the client leaving, the entry stopping or the run changing.
    auto [wait_ctx, stop_wait] = WithCancel(r.Context());
    auto on_stop = e->ctx.OnDone(stop_wait);
    (void)changed.Wait(wait_ctx);
    on_stop.Cancel();
    stop_wait();
    if (r.Context().Done()) return;
    if (e->stopped()) break;
  }
  (void)send();
}

// ---- the agents shelf ----

void Server::handleAgentShelf(net::ResponseWriter& w, net::Request& r) {
  auto home = flowHome(w, m_, r.Query("ws"));
  if (!home) return;
  const std::string dir = base::Join(home->root, ".quorvel", "agents");
  auto names = agentdef::List(dir);
  if (runnerkit::WriteFailed(w, names, 500, "agents_unreadable")) return;
  runnerkit::WriteShelf(w, "agents", *names, [&](const std::string& n) -> Result<base::Json> {
    auto def = agentdef::Load(dir, n);
    if (!def) return Fail(def.error());
    base::Json tools = base::Json::array();
    for (const auto& t : def->Tools) tools.push_back(t);
    base::Json a = base::Json::object();
    a["name"] = def->Name;
    a["prompt"] = def->Prompt;
    a["model"] = def->Model;
    a["tools"] = std::move(tools);
    a["readOnly"] = def->ReadOnly;
    a["isolation"] = def->Isolation;
    a["description"] = def->Description;
    a["rail"] = def->Rail;
    return a;
  });
}

void Server::handleAgentCall(net::ResponseWriter& w, net::Request& r) {
  const std::string ws = base::TrimSpace(r.Query("ws"));
  if (ws.empty()) {
    writeErr(w, 400, "no_workspace", "an agent works inside a repository: name the workspace with ?ws=");
    return;
  }
  auto home = flowHome(w, m_, ws);
  if (!home) return;
  auto def = agentdef::Load(base::Join(home->root, ".quorvel", "agents"), r.PathValue("name"));
  if (runnerkit::WriteFailed(w, def, 404, "agent_unreadable")) return;
  if (disp_ == nullptr) {
    writeErr(w, 503, "no_fleet", kNoFleet);
    return;
  }
  // The body is optional; what does not read as one means no task. It is
  // read from at most 1 MiB like every other body.
  std::string task;
  if (auto body = runnerkit::DecodeJSONValue(r); body && body->is_object()) {
    if (const base::Json* t = body->find("task"); t != nullptr && t->is_string()) task = t->as_string();
  }
  flowlanes::AgentCall call{.Def = *def, .Prompt = callPrompt(*def, task), .Outs = {}, .Dir = ""};
  auto req = fleetRequest(ws, canRoute(disp_), call, keyRail);
  if (runnerkit::WriteFailed(w, req, 409, "rail_absent")) return;
  const std::string driver = req->Driver;
  auto run = disp_->Start(r.Context(), std::move(*req));
  if (runnerkit::WriteFailed(w, run, 400, "run_not_started")) return;
  reply(w, base::Json::object({{"runId", run->ID}, {"driver", driver}}));
}

}  // namespace qvl::server
