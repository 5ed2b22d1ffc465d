// The life doors: the assistant's pulse, its clones and the night shift,
// driven and read by the desktop app and the phone through the qor
// feature's life port. A service that this runner does not have answers
// 503 with a sentence under `error` and nothing else.
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/clones/clones.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/night/nightshift/service.hpp"
#include "runner/internal/night/nightshift/state.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::server {

using base::Json;

namespace {

constexpr std::string_view kPulseOff = "pulse is off on this runner (QUORVEL_PULSE=off or no home directory)";
constexpr std::string_view kClonesOff =
    "clones are off on this runner (the pulse is off or there is no home directory)";
constexpr std::string_view kNightOff = "night shift is off on this machine";

void sentence(net::ResponseWriter& w, std::string_view text) {
  Json j = Json::object();
  j["error"] = text;
  (void)runnerkit::WriteJSONValue(w, 503, j);
}

void badBody(net::ResponseWriter& w) { writeErr(w, 400, "bad_request", "invalid JSON body"); }

// The member `key` of an object body, as `read` takes it: none with the
// refusal written.
template <class T>
std::optional<T> memberBody(net::ResponseWriter& w, net::Request& r, std::string_view key,
                            T (runnerkit::Fields::*read)(std::string_view)) {
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return std::nullopt;
  runnerkit::Fields f{*body};
  T value = (f.*read)(key);
  if (!f.ok) {
    badBody(w);
    return std::nullopt;
  }
  return value;
}

// {"on": flag}: none with the refusal written.
std::optional<bool> switchBody(net::ResponseWriter& w, net::Request& r) {
  return memberBody(w, r, "on", &runnerkit::Fields::boolean);
}

Json tickAnswer(const pulse::TickResult& tick, pulse::Service& p) {
  Json j = Json::object();
  j["tick"] = pulse::ToJSON(tick);
  j["status"] = pulse::ToJSON(p.GetStatus());
  return j;
}

// The answer to a verdict: the proposal as it now stands, and the pulse.
Json verdictAnswer(const pulse::Proposal& proposal, pulse::Service& p) {
  Json j = Json::object();
  j["proposal"] = pulse::ToJSON(proposal);
  j["status"] = pulse::ToJSON(p.GetStatus());
  return j;
}

// The answer to a failed verdict; `births` maps the clone registry's
// refusals too (the assistant's own pulse gives birth to clones).
void verdictErr(net::ResponseWriter& w, const Error& err, bool births) {
  if (Is(err, pulse::ErrBadVerdict)) return writeErr(w, 400, "bad_verdict", err.Message());
  if (Is(err, pulse::ErrNoProposal)) return writeErr(w, 404, "no_proposal", err.Message());
  if (births) {
    if (Is(err, pulse::ErrClonesNotWired)) return writeErr(w, 503, "clones_off", err.Message());
    if (Is(err, clones::ErrRepoTaken) || Is(err, clones::ErrTooMany)) {
      return writeErr(w, 409, "clone_conflict", err.Message());
    }
  }
  writeErr(w, 500, "pulse", err.Message());
}

// Reads {"verdict": text} and gives it to the proposal `id` of `p`; answers
// the proposal and the pulse, or the refusal (`births` as for verdictErr).
void answerVerdict(net::ResponseWriter& w, net::Request& r, pulse::Service& p, std::string_view id, bool births) {
  auto verdict = memberBody(w, r, "verdict", &runnerkit::Fields::str);
  if (!verdict) return;
  auto got = p.Verdict(id, *verdict);
  if (!got) return verdictErr(w, got.error(), births);
  (void)runnerkit::WriteJSONValue(w, 200, verdictAnswer(*got, p));
}

void cloneErr(net::ResponseWriter& w, const Error& err) {
  runnerkit::RefuseError(w, err,
                         {{clones::ErrNoClone, 404, "no_clone"},
                          {clones::ErrRepoTaken, 409, "clone_conflict"},
                          {clones::ErrTooMany, 409, "clone_conflict"},
                          {clones::ErrNoRepo, 400, "bad_clone"},
                          {clones::ErrBadParent, 400, "bad_clone"},
                          {clones::ErrWider, 400, "bad_clone"},
                          {clones::ErrBookFull, 400, "bad_clone"}},
                         500, "clones");
}

Json cloneList(clones::Registry& reg) {
  Json list = Json::array();
  for (const clones::View& v : reg.List()) list.as_array().push_back(clones::ToJSON(v));
  return list;
}

// The clone a change left and the registry after it, or the refusal.
void answerClone(net::ResponseWriter& w, int status, const Result<clones::Clone>& c, clones::Registry& reg) {
  if (!c) return cloneErr(w, c.error());
  Json j = Json::object();
  j["clone"] = clones::ToJSON(*c);
  j["clones"] = cloneList(reg);
  (void)runnerkit::WriteJSONValue(w, status, j);
}

// The night shift service behind the night handlers.
class ServiceNight final : public NightShift {
 public:
  explicit ServiceNight(std::shared_ptr<nightshift::Service> s) : s_(std::move(s)) {}
  Json Status(const Context& ctx) override { return nightshift::ToJSON(s_->Status(ctx)); }
  Result<Json> Shifts(const Context& ctx) override {
    auto shifts = nightshift::ShiftsFrom(ctx, *s_->state());
    if (!shifts) return Fail(shifts.error());
    Json list = Json::array();
    for (const auto& v : *shifts) list.as_array().push_back(nightshift::ToJSON(v));
    return list;
  }
  Result<> SeedLine(const Context& ctx, const std::string& text) override {
    auto s = s_->Seed(ctx, text);
    if (!s) return Fail(s.error());
    return Ok();
  }
  Result<int> Seeds(const Context& ctx, const std::vector<nightshift::Seed>& seeds) override {
    return s_->Seeds(ctx, seeds);
  }
  Result<> Pause(const Context& ctx, bool on) override { return s_->Pause(ctx, on); }
  Result<> SleepNow(const Context& ctx) override { return s_->SleepNow(ctx); }
  void Touch() override { s_->Touch(); }
  std::string Life() override { return s_->Life().state; }

 private:
  std::shared_ptr<nightshift::Service> s_;
};

}  // namespace

std::shared_ptr<NightShift> NightShiftOf(std::shared_ptr<nightshift::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceNight>(std::move(service));
}

ServerOption WithPulse(std::shared_ptr<pulse::Service> pulse) {
  return [pulse = std::move(pulse)](Server& s) { s.pulse_ = pulse; };
}
ServerOption WithClones(std::shared_ptr<clones::Registry> clones) {
  return [clones = std::move(clones)](Server& s) { s.clones_ = clones; };
}
ServerOption WithNight(std::shared_ptr<NightShift> night) {
  return [night = std::move(night)](Server& s) { s.night_ = night; };
}

// ---- pulse ----

void Server::handlePulseStatus(net::ResponseWriter& w, net::Request&) {
  if (!pulse_) return sentence(w, kPulseOff);
  (void)runnerkit::WriteJSONValue(w, 200, pulse::ToJSON(pulse_->GetStatus()));
}

void Server::handlePulseTick(net::ResponseWriter& w, net::Request& r) {
  if (!pulse_) return sentence(w, kPulseOff);
  const pulse::TickResult tick = pulse_->Tick(r.Context());
  (void)runnerkit::WriteJSONValue(w, 200, tickAnswer(tick, *pulse_));
}

void Server::handlePulseNow(net::ResponseWriter& w, net::Request& r) {
  if (!pulse_) return sentence(w, kPulseOff);
  const pulse::TickResult tick = pulse_->Look(r.Context());
  (void)runnerkit::WriteJSONValue(w, 200, tickAnswer(tick, *pulse_));
}

void Server::handlePulseEnabled(net::ResponseWriter& w, net::Request& r) {
  if (!pulse_) return sentence(w, kPulseOff);
  auto on = switchBody(w, r);
  if (!on) return;
  pulse_->SetEnabled(*on);
  (void)runnerkit::WriteJSONValue(w, 200, pulse::ToJSON(pulse_->GetStatus()));
}

void Server::handlePulseVerdict(net::ResponseWriter& w, net::Request& r) {
  if (!pulse_) return sentence(w, kPulseOff);
  answerVerdict(w, r, *pulse_, r.PathValue("id"), true);
}

void Server::handlePulseUnmute(net::ResponseWriter& w, net::Request& r) {
  if (!pulse_) return sentence(w, kPulseOff);
  pulse_->Unmute(r.PathValue("kind"));
  (void)runnerkit::WriteJSONValue(w, 200, pulse::ToJSON(pulse_->GetStatus()));
}

// ---- clones ----

void Server::handleClonesList(net::ResponseWriter& w, net::Request&) {
  if (!clones_) return sentence(w, kClonesOff);
  Json j = Json::object();
  j["clones"] = cloneList(*clones_);
  j["maxLive"] = static_cast<int64_t>(clones::kMaxAlive);
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void Server::handleClonesCreate(net::ResponseWriter& w, net::Request& r) {
  if (!clones_) return sentence(w, kClonesOff);
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  runnerkit::Fields f{*body};
  const std::string name = f.str("name");
  const std::string parent = f.str("parent");
  const std::string repo = f.str("repo");
  const std::vector<std::string> kinds = f.strings("kinds");
  if (!f.ok) return badBody(w);
  answerClone(w, 201, clones_->Create(name, parent, repo, kinds, "person"), *clones_);
}

void Server::handleClonesRetire(net::ResponseWriter& w, net::Request& r) {
  if (!clones_) return sentence(w, kClonesOff);
  answerClone(w, 200, clones_->Retire(r.PathValue("id")), *clones_);
}

void Server::handleClonesEnabled(net::ResponseWriter& w, net::Request& r) {
  if (!clones_) return sentence(w, kClonesOff);
  auto on = switchBody(w, r);
  if (!on) return;
  answerClone(w, 200, clones_->SetEnabled(r.PathValue("id"), *on), *clones_);
}

void Server::handleClonesTick(net::ResponseWriter& w, net::Request& r) {
  if (!clones_) return sentence(w, kClonesOff);
  auto p = clones_->Service(r.PathValue("id"));
  if (!p) return writeErr(w, 404, "no_clone", clones::ErrNoClone.message);
  const pulse::TickResult tick = p->Tick(r.Context());
  (void)runnerkit::WriteJSONValue(w, 200, tickAnswer(tick, *p));
}

void Server::handleClonesVerdict(net::ResponseWriter& w, net::Request& r) {
  if (!clones_) return sentence(w, kClonesOff);
  // An unknown clone is answered before the body is read.
  auto p = clones_->Service(r.PathValue("id"));
  if (!p) return writeErr(w, 404, "no_clone", clones::ErrNoClone.message);
  answerVerdict(w, r, *p, r.PathValue("pid"), false);
}

// ---- night shift ----

void Server::handleNightStatus(net::ResponseWriter& w, net::Request& r) {
  if (!night_) return sentence(w, kNightOff);
  (void)runnerkit::WriteJSONValue(w, 200, night_->Status(r.Context()));
}

void Server::handleNightShifts(net::ResponseWriter& w, net::Request& r) {
  if (!night_) return sentence(w, kNightOff);
  auto shifts = night_->Shifts(r.Context());
  if (!shifts) return writeErr(w, 502, "night_redis", shifts.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"shifts", *shifts}}));
}

void Server::handleNightSeeds(net::ResponseWriter& w, net::Request& r) {
  if (!night_) return sentence(w, kNightOff);
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  runnerkit::Fields f{*body};
  const std::string text = f.str("text");
  std::vector<nightshift::Seed> seeds;
  if (const Json* list = body->find("seeds"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return badBody(w);
    for (const Json& item : list->as_array()) {
      nightshift::Seed s;
      if (!item.is_null() && !nightshift::FromJSON(item, s)) return badBody(w);
      seeds.push_back(std::move(s));
    }
  }
  if (!f.ok) return badBody(w);
  const bool has_text = !base::TrimSpace(text).empty();
  if (!has_text && seeds.empty()) return writeErr(w, 400, "bad_request", "text or seeds is required");
  int64_t queued = 0;
  if (has_text) {
    if (auto s = night_->SeedLine(r.Context(), text); !s) return writeErr(w, 502, "night_redis", s.error().Message());
    queued = 1;
  }
  if (!seeds.empty()) {
    auto n = night_->Seeds(r.Context(), seeds);
    if (!n) return writeErr(w, 502, "night_redis", n.error().Message());
    queued += *n;
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"queued", queued}}));
}

void Server::handleNightPause(net::ResponseWriter& w, net::Request& r) {
  if (!night_) return sentence(w, kNightOff);
  auto on = switchBody(w, r);
  if (!on) return;
  if (auto p = night_->Pause(r.Context(), *on); !p) return writeErr(w, 502, "night_redis", p.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"paused", *on}}));
}

void Server::handleNightSleep(net::ResponseWriter& w, net::Request& r) {
  if (!night_) return sentence(w, kNightOff);
  if (auto s = night_->SleepNow(r.Context()); !s) return writeErr(w, 502, "night_redis", s.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"state", "asleep"}}));
}

void Server::handleNightTouch(net::ResponseWriter& w, net::Request&) {
  if (!night_) return sentence(w, kNightOff);
  night_->Touch();
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"state", night_->Life()}}));
}

}  // namespace qvl::server
