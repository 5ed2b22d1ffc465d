// The pocket door: a phone that the person allowed once on this computer's
// screen says hello (and learns how to reach the phone door on the local
// network) and runs one job against a copy of one of the person's
// repositories. Both routes sit behind the ordinary guard, token required;
// through the phone door the token is the door's own pass, swapped there.
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/lan_door.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/workspaces/pocketrun/execute.hpp"
#include "runner/internal/workspaces/pocketrun/patch.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

namespace qvl::server {

namespace {

using base::Json;

struct PocketHello {
  std::string device{};
  std::string name{};
};

constexpr auto kPocketHelloFields =
    base::JsonFields(base::Key("device", &PocketHello::device), base::Key("name", &PocketHello::name));
Result<> FromJSON(const Json& v, PocketHello& h) { return base::DecodeFields(v, h, "pocketHello", kPocketHelloFields); }

// Turns a failed pocket call into an answer. The two consent codes give 403, other refusals give
// 422 with their own code and reason, and an error that is no refusal at all gives 500.
void writePocketRefusal(net::ResponseWriter& w, const Error& err) {
  if (auto refusal = pocketrun::RefusalOf(err)) {
    const bool consent = refusal->Code == "pocket_denied" || refusal->Code == "pocket_not_confirmed";
    (void)runnerkit::WriteErr(w, consent ? 403 : 422, refusal->Code, refusal->Reason);
    return;
  }
  (void)runnerkit::WriteErr(w, 500, "pocket_failed", err.Message());
}

}  // namespace

std::string machineLabel(std::string_view host) {
  std::string label(host);
  // The suffix is six characters long: "studio.local" becomes "studio", while a bare ".local"
  // becomes empty and ends as "this computer".
  if (label.ends_with(".local")) label.resize(label.size() - 6);
  return label.empty() ? "this computer" : label;
}

std::string machineLabel() { return machineLabel(base::HostName()); }

ServerOption WithPocketAsker(pocketrun::Asker ask) {
  return [ask = std::move(ask)](Server& s) { s.pocketAsker_ = ask; };
}

// Builds the service on first use and returns the same one afterwards. The asker is read during
// that first call, so an option that sets it has to be applied before then.
pocketrun::Service& Server::pocketService() {
  std::call_once(pocketOnce_, [this] {
    auto svc = std::make_shared<pocketrun::Service>();
    // Without a home folder there is no place for the device list, and devices stays null; the
    // device lookup that openLanDoor hands out then yields null too.
    if (auto home = base::UserHomeDir(); home && !home->empty()) {
      svc->devices = std::make_shared<pocketrun::Devices>(
          base::Join(homedir::Dir(*home, "pocket"), "devices.json"),
          pocketAsker_ ? pocketAsker_ : pocketrun::Asker(pocketrun::ScreenAsker));
    }
    std::string tmp = proc::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    svc->scratch = base::Join(tmp, "qvl-pocket");
    // The copies are looked up through the server at each call, so a workspace added after the
    // service was built is still found. The capture of this ties the service to the server's
    // lifetime.
    svc->copies = [this](const Context& ctx) { return pocketCopies(ctx); };
    svc->machine = machineLabel();
    svc->prepare = pocketrun::ApplyPocketPatch;
    svc->execute = [](const Context& ctx, const std::string& dir, const std::string& local,
                      const pocketrun::Job& job) -> Result<pocketrun::JobResult> {
      return pocketrun::Execute(ctx, dir, local, job);
    };
    // The service is stored only once it is complete; call_once makes other callers wait until
    // then, so the dereference below finds it set.
    pocket_ = std::move(svc);
  });
  return *pocket_;
}

Result<std::map<std::string, std::string>> Server::pocketCopies(const Context& ctx) const {
  auto listed = m_.List(ctx);
  if (!listed) return Fail(listed.error());
  std::map<std::string, std::string> out;
  for (const auto& ws : *listed) {
    // A workspace without an upstream cannot be matched to a repository and is left out.
    if (ws.Upstream.empty()) continue;
    // The first workspace listed for an upstream wins, because emplace leaves an existing key
    // alone. An empty path stands for the folder named by the ID under the root: root "/w" and ID
    // "a1" give "/w/a1".
    out.emplace(ws.Upstream, ws.Path.empty() ? base::Join(m_.Root, ws.ID) : ws.Path);
  }
  return out;
}

// Gives the port, token and private addresses of the phone door, or nothing when there is no door
// or it has no reach to report; the hello answer then simply lacks "lan".
std::optional<Json> Server::pocketLAN() {
  if (!lanServer_) return std::nullopt;
  auto reach = lanServer_->reach();
  if (!reach) return std::nullopt;
  Json lan = Json::object();
  lan.items().emplace_back("port", Json(reach->port));
  lan.items().emplace_back("token", Json(reach->token));
  lan.items().emplace_back("addrs", Json(privateIPv4(false)));
  return lan;
}

void Server::handlePocketHello(net::ResponseWriter& w, net::Request& r) {
  auto v = runnerkit::DecodeJSONValue(r);
  PocketHello hello;
  if (v) {
    // A decoding failure is folded back into v, so that the single check below answers both broken
    // JSON and wrong members with the same 400.
    if (auto read = FromJSON(*v, hello); !read) v = Fail(read.error());
  }
  if (runnerkit::WriteFailed(w, v, 400, "bad_request")) return;
  pocketrun::Service& svc = pocketService();
  // The device must be accepted before the answer is built, because that answer can carry the
  // phone door's token.
  if (auto ok = svc.ensure(r.Context(), hello.device, hello.name); !ok) {
    writePocketRefusal(w, ok.error());
    return;
  }
  Json answer = Json::object();
  answer.items().emplace_back("machine", Json(svc.machine));
  if (auto lan = pocketLAN()) answer.items().emplace_back("lan", std::move(*lan));
  (void)runnerkit::WriteJSONValue(w, 200, answer);
}

void Server::handlePocketRun(net::ResponseWriter& w, net::Request& r) {
  auto text = runnerkit::ReadBodyPrefix(r, kMaxPocketBody);
  // This error is a placeholder: each branch below assigns job, either with a failure or with the
  // parsed job, so one check afterwards covers them all.
  Result<pocketrun::Job> job = Fail(Error("empty body"));
  std::string device;
  std::string name;
  if (!text) {
    job = Fail(text.error());
  } else if (auto v = base::Unmarshal(*text); !v) {
    job = Fail(v.error());
  } else {
    PocketHello who;
    base::ObjectMapper m(*v, "pocketRunBody");
    Json raw_job;
    m.Map("device", who.device).Map("name", who.name).Map("job", raw_job);
    if (auto read = m.Done(); !read) {
      job = Fail(read.error());
    } else {
      job = pocketrun::JobFromJSON(raw_job);
      // The names are moved out of the inner scope because Run needs them after the parsed body is
      // gone.
      device = std::move(who.device);
      name = std::move(who.name);
    }
  }
  if (!job) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "body is not a pocket job: " + job.error().Message());
    return;
  }
  auto result = pocketService().Run(r.Context(), device, name, *job);
  if (!result) {
    writePocketRefusal(w, result.error());
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, pocketrun::ToJSON(*result));
}

Result<> Server::registerPocket(net::Mux& mux) {
  auto hello = [this](net::ResponseWriter& w, net::Request& r) { handlePocketHello(w, r); };
  auto run = [this](net::ResponseWriter& w, net::Request& r) { handlePocketRun(w, r); };
  if (auto r = mux.Handle("/pocket/hello", guard({{"POST", hello}})); !r) return r;
  return mux.Handle("/pocket/run", guard({{"POST", run}}));
}

// Passes the present policy on to the door; without a keeper the door is told false.
void Server::syncLanFromPolicy() {
  if (!lanServer_) return;
  lanServer_->Follow(awake_ != nullptr && awake_->Status().policy.lanServe);
}

void Server::openLanDoor(net::Mux& mux) {
  // A phone door or LAN door given through the options takes precedence, and the server then
  // builds none of its own. The same test makes a second call do nothing, since the first one sets
  // both members.
  if (!awake_ || phoneDoor_ || lan_) return;
  // The router holds the mux by reference, so the mux must outlive the door. The devices are
  // fetched by a call, which puts off building the pocket service until the door asks for them.
  lanServer_ = std::make_shared<LanServer>(LanServer::Deps{
      .router = [&mux](net::ResponseWriter& w, net::Request& r) { mux.ServeHTTP(w, r); },
      .token = token_,
      .devices = [this]() { return pocketService().devices.get(); }});
  phoneDoor_ = lanServer_;
  lan_ = lanServer_;
  // Comes last because it works on lanServer_, set above.
  syncLanFromPolicy();
}

}  // namespace qvl::server
