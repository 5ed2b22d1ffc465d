// The machine group: its routes in the group's order, then the rows the
// program serves.
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/service/health/snapshot.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/flows/effects/effects.hpp"
#include "runner/internal/foundation/decide/route.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/workspaces/wsgroups/groups.hpp"

namespace qvl::server {

namespace {

using base::Json;

// The profile as the store reads it now.
void writeProfile(net::ResponseWriter& w) {
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"privacy", profile::Load()}}));
}

void putProfile(net::ResponseWriter& w, net::Request& r) {
  constexpr std::string_view kBadBody = R"(body must be JSON like {"privacy":"work"})";
  auto body = runnerkit::DecodeObject(w, r, kBadBody);
  if (!body) return;
  runnerkit::Fields f{*body};
  std::string privacy = base::ToLower(base::TrimSpace(f.str("privacy")));
  if (!f.ok) return writeErr(w, 400, "bad_request", kBadBody);
  if (!profile::Valid(privacy)) return writeErr(w, 400, "bad_privacy", "privacy must be personal or work");
  if (auto saved = profile::Save({.Privacy = privacy}); !saved) {
    return writeErr(w, 500, "save_failed", saved.error().Message());
  }
  writeProfile(w);
}

// The zones file as it reads now; `trusted` is false when the file is there
// but unusable, which makes every folder count as work.
void writeZones(net::ResponseWriter& w) {
  zones::State st = zones::Load();
  (void)runnerkit::WriteJSONValue(
      w, 200, Json::object({{"mode", st.mode}, {"entries", runnerkit::Encode(st.entries)}, {"trusted", st.usable}}));
}

void putZones(net::ResponseWriter& w, net::Request& r) {
  constexpr std::string_view kBadBody =
      R"(body must be JSON like {"prefix":"/Users/me/code/employer","zone":"work"} or {"mode":"linked"})";
  auto body = runnerkit::DecodeObject(w, r, kBadBody);
  if (!body) return;
  runnerkit::Fields f{*body};
  std::string prefix = base::TrimSpace(f.str("prefix"));
  std::string zone = base::ToLower(base::TrimSpace(f.str("zone")));
  std::string mode = base::ToLower(base::TrimSpace(f.str("mode")));
  if (!f.ok) return writeErr(w, 400, "bad_request", kBadBody);
  if (mode.empty() && prefix.empty()) {
    return writeErr(w, 400, "bad_request", "say a prefix with a zone, a mode, or both");
  }
  // The mode is saved first and stays saved when the zone is refused.
  if (!mode.empty()) {
    if (auto set = zones::SetMode(mode); !set) return writeErr(w, 400, "bad_mode", set.error().Message());
  }
  if (!prefix.empty()) {
    if (auto set = zones::Set(prefix, zone); !set) return writeErr(w, 400, "bad_zone", set.error().Message());
  }
  writeZones(w);
}

// The book's mode for Claude Code's permission mode: planning allows
// nothing, accepting edits checks, bypassing allows, anything else asks.
std::string bookMode(std::string_view permission_mode) {
  if (permission_mode == "plan") return "off";
  if (permission_mode == "acceptEdits") return "check";
  if (permission_mode == "bypassPermissions") return "full";
  return "approve";
}

// Lets the effects approvals book settle a call the judge left at "ask"
// from what the person already granted, denied or answered. The judge's
// `mode` and `would` stay as the judge said them.
decide::ToolGateAnswer rememberedTool(effects::Book& book, const approve::Request& effect,
                                      const decide::ToolGateRequest& hook, decide::ToolGateAnswer answer) {
  if (answer.Final != "ask") return answer;
  effects::Outcome out =
      book.Raise(effect, approve::Context{.mode = bookMode(hook.PermissionMode), .readingOff = false, .offline = false});
  if (out.error) return answer;
  const std::string& rule = out.verdict.rule;
  if (rule == "offline" || rule == "mode.off" || rule == "grant.deny" || rule == "reading.off") {
    answer.Final = "deny";
  } else if (rule == "answer.once" || rule == "grant.always" || rule == "grant.session") {
    answer.Final = "allow";
  } else {
    return answer;
  }
  answer.Rule = rule;
  answer.Reason = out.verdict.reason;
  return answer;
}

}  // namespace

std::shared_ptr<wsgroups::Groups> Server::groups() {
  if (!groups_) groups_ = std::make_shared<wsgroups::Groups>(m_.Root);
  return groups_;
}

std::function<std::vector<std::string>(std::string_view)> Server::groupRoots() {
  return [g = groups()](std::string_view id) { return g->contourRoots(id); };
}

Result<> Server::registerMachine(net::Mux& mux) {
  auto getProfile = [](net::ResponseWriter& w, net::Request&) { writeProfile(w); };
  if (auto r = mux.Handle("/machine/profile", guard({{"GET", getProfile}, {"PUT", putProfile}})); !r) return r;
  if (!toolGate_) {
    toolGate_ = std::make_shared<decide::ToolGateRoute>();
    if (effects_) {
      toolGate_->remember = [book = effects_](const approve::Request& effect, const decide::ToolGateRequest& hook,
                                              decide::ToolGateAnswer answer) {
        return rememberedTool(*book, effect, hook, std::move(answer));
      };
    }
  }
  auto gate = toolGate_;
  auto toolGate = [gate](net::ResponseWriter& w, net::Request& r) { decide::HandleToolGate(w, r, *gate); };
  if (auto r = mux.Handle("/machine/tool-gate", guard({{"POST", toolGate}})); !r) return r;
  auto getZones = [](net::ResponseWriter& w, net::Request&) { writeZones(w); };
  if (auto r = mux.Handle("/machine/zones", guard({{"GET", getZones}, {"PUT", putZones}})); !r) return r;
  // The same snapshot `qvl machine health` prints, taken at each request:
  // the fleet view reads it from other machines through the control plane.
  auto health = [](net::ResponseWriter& w, net::Request&) {
    (void)runnerkit::WriteJSONValue(w, 200, health::ToJSON(health::Read()));
  };
  if (auto r = mux.Handle("/machine/health", guard({{"GET", health}})); !r) return r;
  if (auto r = wsgroups::RegisterGroupRoutes(mux, [this](Methods m) { return guard(std::move(m)); }, groups()); !r) {
    return r;
  }
  return registerServed(mux, "registerMachine");
}

}  // namespace qvl::server
