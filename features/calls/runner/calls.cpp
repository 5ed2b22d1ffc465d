#include "features/calls/runner/calls.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/sharing/screenagents/screenagents.hpp"

namespace qvl::features::calls {

namespace {

using W = net::ResponseWriter;
using R = net::Request;

// The machine's routes in registration order, each served through the
// `Machine`.
const std::vector<runnerkit::MemberRoute<Machine>>& machineTable() {
  static const std::vector<runnerkit::MemberRoute<Machine>> rows = {
      {"/screen/ask", {{"GET", [](Machine& m, W& w, R&) { (void)runnerkit::WriteJSONValue(w, 200, m.ScreenAsk()); }}}},
      {"/screen/control/desks",
       {{"GET", [](Machine& m, W& w, R& req) { (void)runnerkit::WriteJSONValue(w, 200, m.Desks(req.Context())); }},
        {"POST",
         [](Machine& m, W& w, R& req) {
           std::optional<std::string> body;
           if (req.ContentLength() != 0) {
             auto got = runnerkit::ReadBodyPrefix(req, size_t{1} << 20);
             if (!got) return m.WriteErr(w, {400, "bad_request", got.error().Message()});
             body = std::move(*got);
           }
           auto desk = m.DeskNew(std::move(body));
           if (!desk) return m.WriteErr(w, desk.error());
           (void)runnerkit::WriteJSONValue(w, 201, *desk);
         }}}},
      {"/screen/control/desks/{name}",
       {{"DELETE",
         [](Machine& m, W& w, R& req) {
           auto gone = m.DeskRemove(req.PathValue("name"));
           if (!gone) return m.WriteErr(w, gone.error());
           (void)runnerkit::WriteJSONValue(w, 200, *gone);
         }}}},
      {"/voice/status", {{"GET", [](Machine& m, W& w, R&) { (void)runnerkit::WriteJSONValue(w, 200, m.VoiceStatus()); }}}},
      {"/voice/speak",
       {{"POST",
         [](Machine& m, W& w, R& req) {
           auto body = runnerkit::ReadBodyPrefix(req, size_t{64} << 10);
           auto j = body ? base::DecodeFirst(*body, size_t{64} << 10) : Result<base::Json>(Fail(body.error()));
           const base::Json* text = j && j->is_object() ? j->find("text") : nullptr;
           runnerkit::Fields f{j && j->is_object() ? *j : base::Json()};
           const std::string voice = j && j->is_object() ? f.str("voice") : "";
           const std::string lang = j && j->is_object() ? f.str("lang") : "";
           const bool text_ok = text == nullptr || text->is_null() || text->is_string();
           if (!j || !j->is_object() || !f.ok || !text_ok) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "send {text, voice?, lang?}");
             return;
           }
           auto wav = m.VoiceSay(req.Context(), text != nullptr && text->is_string() ? text->as_string() : "", voice,
                                 lang);
           if (!wav) return m.WriteErr(w, wav.error());
           w.Header().Set("Content-Type", "audio/wav");
           w.Header().Set("Cache-Control", "no-store");
           w.WriteHeader(200);
           (void)w.Write(*wav);
         }}}},
      {"/screen/grants/ask",
       {{"POST",
         [](Machine& m, W& w, R& req) {
           auto body = runnerkit::ReadBodyPrefix(req, size_t{1} << 20);
           if (!body) return m.WriteErr(w, {400, "bad_request", body.error().Message()});
           auto got = m.GrantsAsk(*body);
           if (!got) return m.WriteErr(w, got.error());
           (void)runnerkit::WriteJSONValue(w, got->first, got->second);
         }}}},
      {"/screen/frame",
       {{"GET",
         [](Machine& m, W& w, R& req) {
           auto png = m.ScreenFrame(req.Context());
           if (!png) return m.WriteErr(w, png.error());
           w.Header().Set("Content-Type", "image/png");
           w.Header().Set("Content-Length", std::to_string(png->size()));
           w.Header().Set("Cache-Control", "no-store");
           w.WriteHeader(200);
           (void)w.Write(*png);
         }}}},
      {"/screen/stream", {{"GET", &Machine::ScreenStream}}},
      {"/screen/control/stream", {{"GET", &Machine::ScreenStream}}},
      {"/screen/control/rtc/stream", {{"GET", &Machine::ScreenRTC}}},
      {"/screen/rtc/host", {{"GET", &Machine::ScreenRTCHost}}},
  };
  return rows;
}

// The pause record.
base::Json pauseJSON(bool paused, base::Time until, base::Duration pause_for) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("paused", paused);
  o.emplace_back("pauseMinutes", int64_t(std::chrono::duration_cast<std::chrono::minutes>(pause_for).count()));
  if (paused && !until.IsZero()) o.emplace_back("until", base::FormatRFC3339(until.UTC()));
  return j;
}

// The screen agents' routes in registration order, each served through the
// `Port`.
const std::vector<runnerkit::MemberRoute<Port>>& agentsTable() {
  static const std::vector<runnerkit::MemberRoute<Port>> rows = {
      {"/screen/agents",
       {{"GET",
         [](Port& p, W& w, R&) {
           const AgentsView v = p.Agents();
           base::Json j = pauseJSON(v.paused, v.until, p.PauseFor());
           j.as_object().emplace_back("agents", v.agents.is_array() ? v.agents : base::Json::array());
           (void)runnerkit::WriteJSONValue(w, 200, j);
         }}}},
      {"/screen/agents/touch",
       {{"POST",
         [](Port& p, W& w, R& req) {
           auto body = runnerkit::DecodeObject(w, req, "body must be JSON {session, tool, cwd, doing}");
           if (!body) return;
           runnerkit::Fields f{*body};
           const std::string session = stopswitch::screenClip(f.str("session"), 80);
           std::string agent = stopswitch::screenClip(f.str("agent"), 40);
           const std::string tool = f.str("tool");
           const std::string cwd = base::TrimSpace(f.str("cwd"));
           const std::string doing = stopswitch::screenClip(f.str("doing"), 120);
           if (!f.ok) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON {session, tool, cwd, doing}");
             return;
           }
           if (session.empty()) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "session is required");
             return;
           }
           if (agent.empty()) agent = "Claude Code";
           const std::string project = cwd.empty() ? "" : stopswitch::screenClip(base::Base(base::Clean(cwd)), 60);
           auto [paused, until] = p.Touch(session, agent, project, screenagents::Tool(tool), doing);
           base::Json j = pauseJSON(paused, until, p.PauseFor());
           if (const std::string halt = p.Halt(); !halt.empty()) {
             *j.find("paused") = true;
             j.as_object().emplace_back("reason", halt);
           }
           (void)runnerkit::WriteJSONValue(w, 200, j);
         }}}},
      {"/screen/agents/pause",
       {{"POST",
         [](Port& p, W& w, R& req) {
           auto body = runnerkit::DecodeObject(w, req, "body must be JSON {on: true|false}");
           if (!body) return;
           const base::Json* on = body->find("on");
           if (on == nullptr || !on->is_bool()) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON {on: true|false}");
             return;
           }
           auto [paused, until] = p.Pause(on->as_bool());
           (void)runnerkit::WriteJSONValue(w, 200, pauseJSON(paused, until, p.PauseFor()));
         }}}},
  };
  return rows;
}

// The two groups of routes while their service is missing: the agents',
// then the machine's.
const runnerkit::OffTable& agentsOff() {
  static const runnerkit::OffTable off(agentsTable(), "screen_agents_unavailable", kAgentsOffMessage);
  return off;
}
const runnerkit::OffTable& machineOff() {
  static const runnerkit::OffTable off(machineTable(), kOffCode, kOffMessage);
  return off;
}

// The zero value of each answer record, keys in their declared order.
base::Json shape(std::initializer_list<std::pair<std::string_view, base::Json>> members) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : members) j.as_object().emplace_back(std::string(k), v);
  return j;
}

runnerkit::Answers answers() {
  using base::Json;
  const Json pause = shape({{"paused", false}, {"pauseMinutes", int64_t{0}}, {"until", ""}, {"reason", ""}});
  const Json agents = shape({{"paused", false},
                             {"pauseMinutes", int64_t{0}},
                             {"until", ""},
                             {"reason", ""},
                             {"agents", Json::array()}});
  const Json ask = shape({{"asking", false},
                          {"waiting", int64_t{0}},
                          {"since", int64_t{0}},
                          {"control", false},
                          {"watching", int64_t{0}},
                          {"grants", shape({{"need", Json::array()}, {"since", int64_t{0}}})}});
  const Json asked = shape({{"asked", false}, {"recent", false}, {"retry_in", int64_t{0}}});
  const Json desks = shape({{"supported", false},
                            {"max", int64_t{0}},
                            {"size", ""},
                            {"fps", int64_t{0}},
                            {"desks", Json::array()},
                            {"control", false},
                            {"error", ""},
                            {"message", ""}});
  const Json desk =
      shape({{"name", ""}, {"screen", ""}, {"state", ""}, {"image", ""}, {"size", ""}, {"createdAt", ""}});
  const Json voice = shape(
      {{"ready", false}, {"installed", false}, {"bin", ""}, {"voiceDir", ""}, {"voices", Json::array()}});
  return {
      {"GET /screen/agents 200", {{agents}}},
      {"POST /screen/agents/touch 200", {{pause}}},
      {"POST /screen/agents/pause 200", {{pause}}},
      {"GET /screen/ask 200", {{ask}}},
      {"POST /screen/grants/ask 200", {{asked}}},
      {"POST /screen/grants/ask 202", {{asked}}},
      {"GET /screen/control/desks 200", {{desks}}},
      {"POST /screen/control/desks 201", {{desk}}},
      {"DELETE /screen/control/desks/{name} 200", {{shape({{"removed", ""}})}}},
      {"GET /voice/status 200", {{voice}}},
  };
}

}  // namespace

std::span<const Route> RouteTable() {
  static const std::vector<Route> all = runnerkit::JoinRoutes(agentsOff().Routes(), machineOff().Routes());
  return all;
}

runnerkit::Feature New(std::shared_ptr<Port> agents, std::shared_ptr<Machine> machine) {
  auto routes = [agents, machine](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    // The routes of a missing service come first, as they answer 503.
    if (!agents) {
      if (auto r = runnerkit::RegisterOff(mux, host, kName, agentsOff().Routes()); !r) return r;
    }
    if (!machine) {
      if (auto r = runnerkit::RegisterOff(mux, host, kName, machineOff().Routes()); !r) return r;
    }
    if (agents) {
      if (auto r = runnerkit::Members<Port>(mux, host, kName, agents, agentsTable()); !r) return r;
    }
    if (machine) return runnerkit::Members<Machine>(mux, host, kName, machine, machineTable());
    return {};
  };
  return runnerkit::Feature{.Name = std::string(kName), .Routes = std::move(routes), .Answers = answers()};
}

runnerkit::Feature Feature() { return New(nullptr, nullptr); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 120,
    .Make = [](const featurehost::Options& opts) { return New(opts.Ports.Get(kScreenAgentsPort), opts.Ports.Get(kCallsPort)); },
    .Ports = {kScreenAgentsPort, kCallsPort},
});

}  // namespace

}  // namespace qvl::features::calls
