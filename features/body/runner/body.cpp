/*
 * Turns HTTP requests into calls on one shared link::Service, and that service's results and
 * errors into JSON replies. A handler first checks that there is a service, then reads the query
 * or body, makes a single service call and maps a failure to a status and a code. The server keeps
 * nothing but the service pointer, so who holds the lease is decided by the service and not here.
 * New wraps a service, null included, in a feature whose route closure owns the server; Serial
 * starts a service first, and the registrar at the end picks one of the two.
 */
#include "features/body/runner/body.hpp"

#include <string>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::body {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

// A lease without its default: ten minutes.
constexpr int64_t kDefaultTTL = 600;
// The longest lease a request can ask for, in seconds: 86400 is still granted a try, 86401 is out
// of range.
constexpr int64_t kMaxTTL = 86400;

Json leaseJSON(const link::Lease& l) {
  return Json::object({{"holder", l.Holder}, {"until", base::FormatRFC3339(l.Until.UTC())}});
}

// Only "connected" and "linked" are in each reply. The other keys are left out when their value is
// empty or unset, so a client has to read a missing key as "nothing known". A key added here
// belongs in answers() too.
Json stateJSON(const link::State& s) {
  Json j = Json::object({{"connected", s.Connected}});
  if (!s.Port.empty()) j["port"] = s.Port;
  if (!s.Face.empty()) j["face"] = s.Face;
  j["linked"] = s.Linked;
  if (!s.LastHeard.IsZero()) j["lastHeard"] = base::FormatRFC3339(s.LastHeard.UTC());
  if (!s.LastLine.empty()) j["lastLine"] = s.LastLine;
  if (s.Lease) j["lease"] = leaseJSON(*s.Lease);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

// Returns void so that a handler can end with `return err(...)` in one statement.
void err(W& w, int status, std::string_view code, std::string_view message) {
  (void)runnerkit::WriteErr(w, status, code, message);
}

// An optional whole number of the body: absent or null gives none; a value
// of another kind makes the body unreadable.
bool optionalInt(const Json& body, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = body.find(key);
  // `out` is left alone here, so an optional that came in empty stays empty and the caller can
  // tell "not sent" from 0.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_integer()) return false;
  out = v->as_int();
  return true;
}

// Has to be owned by a shared_ptr before Routes is called, as New does it: shared_from_this throws
// std::bad_weak_ptr on an object nobody shares.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<link::Service> svc) : svc_(std::move(svc)) {}

  Result<> Routes(net::Mux& mux, runnerkit::Host& host) {
    const runnerkit::MemberRoute<Server> rows[] = {
        {"/body", {{"GET", &Server::status}}},
        {"/body/lease", {{"POST", &Server::lease}, {"DELETE", &Server::release}}},
        {"/body/act", {{"POST", &Server::act}}},
    };
    return runnerkit::Members<Server>(mux, host, kName, shared_from_this(), rows);
  }

 private:
  // When this gives false the 503 is already written, so the caller must return without writing
  // more. The handlers call it first because they use svc_ unchecked afterwards.
  bool bodyOr503(W& w) {
    if (svc_) return true;
    err(w, 503, "body_unavailable", "this runner was started without a body bridge");
    return false;
  }

  void status(W& w, R&) {
    if (!bodyOr503(w)) return;
    (void)runnerkit::WriteJSONValue(w, 200, stateJSON(svc_->Status()));
  }

  void lease(W& w, R& r) {
    if (!bodyOr503(w)) return;
    auto body = runnerkit::DecodeJSONValue(r);
    // Tested ahead of the shape, so that an oversized body gets its own answer and not the general
    // 400 below.
    if (runnerkit::WriteTooLarge(w, body)) return;
    std::optional<int64_t> ttl;
    const Json* holder = body && body->is_object() ? body->find("holder") : nullptr;
    // The order of the tests matters: a failed decode and a non-object are ruled out before
    // optionalInt looks into *body. A null holder passes and counts as none.
    if (!body || !body->is_object() || (holder != nullptr && !holder->is_null() && !holder->is_string()) ||
        !optionalInt(*body, "ttlSec", ttl)) {
      return err(w, 400, "bad_request", "send {holder, ttlSec}");
    }
    // The default goes in before the range test, because 0 means "refuse" after it. Absent, null
    // and 0 all end as 600, 7200 stays 7200, while -5 and 90000 become 0.
    int64_t secs = ttl.value_or(0);
    if (secs == 0) secs = kDefaultTTL;
    // Out of range is passed on as no time at all, which the lease refuses
    // with its own sentence.
    if (secs < 1 || secs > kMaxTTL) secs = 0;
    const std::string who = holder != nullptr && holder->is_string() ? holder->as_string() : "";
    auto [l, took] = svc_->Take(who, std::chrono::seconds(secs));
    if (!took) {
      // Take hands back a lease beside this error; it goes into the 409 so that the caller sees
      // the holder and the end time.
      if (Is(took.error(), link::ErrLeased)) {
        Json j = Json::object({{"error", "body_leased"},
                               {"message", "the body is in someone else's hands"},
                               {"lease", leaseJSON(l)}});
        (void)runnerkit::WriteJSONValue(w, 409, j);
        return;
      }
      return err(w, 400, "bad_request", took.error().Message());
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"lease", leaseJSON(l)}}));
  }

  void release(W& w, R& r) {
    if (!bodyOr503(w)) return;
    if (auto done = svc_->Release(base::TrimSpace(r.Query("holder"))); !done) {
      if (Is(done.error(), link::ErrNeedsLease)) return err(w, 403, "not_holder", "only the holder can release the body");
      return err(w, 500, "body_error", done.error().Message());
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"released", true}}));
  }

  void act(W& w, R& r) {
    if (!bodyOr503(w)) return;
    constexpr std::string_view kUsage = "send {holder, kind, ...}";
    auto body = runnerkit::DecodeObject(w, r, kUsage);
    if (!body) return;
    // A field of the wrong kind is not reported where it is read; it shows in f.ok, which is
    // tested once below, before anything is sent.
    runnerkit::Fields f{*body};
    link::Action a;
    const std::string holder = base::TrimSpace(f.str("holder"));
    a.Kind = f.str("kind");
    a.Name = f.str("name");
    a.Text = f.str("text");
    const Json* on = body->find("on");
    if (on != nullptr && !on->is_null()) {
      if (!on->is_bool()) return err(w, 400, "bad_request", kUsage);
      a.On = on->as_bool();
    }
    if (!f.ok || !optionalInt(*body, "level", a.Level) || !optionalInt(*body, "left", a.Left) ||
        !optionalInt(*body, "right", a.Right)) {
      return err(w, 400, "bad_request", kUsage);
    }
    auto [reply, done] = svc_->Act(r.Context(), holder, a);
    if (done) {
      (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"reply", reply}}));
      return;
    }
    const Error& e = done.error();
    if (Is(e, link::ErrBadAction)) return err(w, 400, "bad_action", e.Message());
    if (Is(e, link::ErrNeedsLease)) return err(w, 403, "not_holder", "take the lease first: POST /body/lease");
    if (Is(e, link::ErrNoBody)) return err(w, 503, "body_offline", "no body is connected to this machine");
    if (Is(e, link::ErrSilent)) return err(w, 504, "body_silent", "the spine did not answer in time");
    // Here the body did answer, so its reply is sent along with the error.
    if (Is(e, link::ErrRefused)) {
      Json j = Json::object({{"error", "body_refused"}, {"message", e.Message()}, {"reply", reply}});
      (void)runnerkit::WriteJSONValue(w, 422, j);
      return;
    }
    // An error that matches none of the kinds above ends here.
    err(w, 500, "body_error", e.Message());
  }

  std::shared_ptr<link::Service> svc_;
};

// Sample values that show the shape of the 200 replies: "" marks text and false a boolean. The
// state lists its optional keys as well, though a real reply may lack them.
runnerkit::Answers answers() {
  const Json lease = Json::object({{"holder", ""}, {"until", ""}});
  runnerkit::Answers a;
  a["GET /body 200"] = runnerkit::AnyOf{{Json::object({{"connected", false},
                                                       {"port", ""},
                                                       {"face", ""},
                                                       {"linked", false},
                                                       {"lastHeard", ""},
                                                       {"lastLine", ""},
                                                       {"lease", lease},
                                                       {"error", ""}})}};
  a["POST /body/lease 200"] = runnerkit::AnyOf{{Json::object({{"lease", lease}})}};
  a["DELETE /body/lease 200"] = runnerkit::AnyOf{{Json::object({{"released", false}})}};
  a["POST /body/act 200"] = runnerkit::AnyOf{{Json::object({{"reply", ""}})}};
  return a;
}

}  // namespace

// The closure's copy of the pointer keeps the server alive as long as the feature's Routes exists.
runnerkit::Feature New(std::shared_ptr<link::Service> svc) {
  auto server = std::make_shared<Server>(std::move(svc));
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [server](net::Mux& mux, runnerkit::Host& host) { return server->Routes(mux, host); },
      .Answers = answers()};
}

runnerkit::Feature Serial(const Context& ctx) {
  return New(link::Service::Start(ctx, {.Find = link::FindSerial, .Open = link::OpenSerial, .Retry = {},
                                        .Reply = {}, .Now = {}}));
}

namespace {

// The feature's row in the runner's table; without the runner's lifetime
// there is nothing to run the link under, and the routes say so.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 100,
    .Make = [](const featurehost::Options& opts) { return opts.Lifetime ? Serial(*opts.Lifetime) : New(nullptr); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::body
