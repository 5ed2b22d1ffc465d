#include "features/focus/runner/focus.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/features/focus/focus.hpp"

namespace qvl::features::focus {

namespace {

using base::Json;
using qvl::focus::State;
using qvl::focus::Store;

constexpr std::string_view kStartUsage = "ожидается {title, minutes?, ref?, refKey?, visibility?}";
constexpr std::string_view kAckUsage = "ожидается {upto}: время конца последнего забранного отрезка";

// The stores the feature holds, one per state file: two stores of one
// file would each hold their own lock, and two concurrent changes could
// then read the same state and the later write would drop the earlier one.
class Stores {
 public:
  explicit Stores(std::string path) : path_(std::move(path)) {}

  // The store of the configured file (else the default one), its folder
  // made; fails as the route's "focus_home".
  Result<std::shared_ptr<Store>> Get() {
    std::string path = path_;
    if (path.empty()) {
      auto def = qvl::focus::DefaultPath();
      if (!def) return Fail(def.error());
      path = std::move(*def);
    }
    // Opening makes the folder again, so a folder removed under a running
    // runner comes back; the held store keeps its lock.
    auto opened = Store::Open(path);
    if (!opened) return opened;
    std::lock_guard lock(mu_);
    auto [it, added] = held_.try_emplace(path, *opened);
    return it->second;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> held_;
};

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

Json runningOut(const qvl::focus::Running& r, int64_t now) {
  Json j = qvl::focus::ToJSON(r);
  auto& o = j.as_object();
  const auto left = r.Left(now);
  o.emplace_back("left", left ? Json(*left) : Json());
  o.emplace_back("spent", r.Spent(now));
  o.emplace_back("done", r.Done(now));
  return j;
}

// The reply of every route: the state for the handler's `now`.
Json focusView(const State& s, int64_t now) {
  Json closed = Json::array();
  for (const auto& slot : s.closed) closed.as_array().push_back(qvl::focus::ToJSON(slot));
  return Json::object({{"running", s.running ? runningOut(*s.running, now) : Json()},
                       {"closed", std::move(closed)},
                       {"updatedAt", s.updatedAt},
                       {"now", now}});
}

// The first JSON value of the body, which must be complete within `limit`
// bytes; nothing past limit + 1 bytes is read.
Result<Json> readBody(net::Request& r, size_t limit) {
  std::string data(limit + 1, '\0');
  size_t have = 0;
  auto& body = r.Body();
  while (have < data.size()) {
    auto n = body.Read(data.data() + have, data.size() - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return base::DecodeFirst(data, limit);
}

// Whether `v` is a JSON integer that fits 64 signed bits.
bool isInt64(const Json& v) {
  return v.is_integer() && !(v.is_unsigned() && v.as_uint() > uint64_t{INT64_MAX});
}

// A start body as the route takes it; false when a known key has the wrong
// type.
bool startArgs(const Json& j, qvl::focus::StartArgs& out) {
  if (!j.is_object()) return false;
  for (auto [key, dest] : {std::pair{"title", &out.title}, {"ref", &out.ref}, {"refKey", &out.refKey},
                           {"focusId", &out.focusId}, {"visibility", &out.visibility}}) {
    const Json* v = j.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    *dest = v->as_string();
  }
  if (const Json* m = j.find("minutes"); m != nullptr && !m->is_null()) {
    if (!isInt64(*m)) return false;
    out.minutes = m->as_int();
  }
  return true;
}

using W = net::ResponseWriter;
using R = net::Request;
using Change = std::function<Result<State>(Store&, int64_t now)>;

// Runs one changing operation and answers it; its failures are `code`
// with 409 or 500 as given.
void change(W& w, Stores& stores, const Change& op, int fail_status, std::string_view fail_code) {
  auto store = stores.Get();
  if (runnerkit::WriteFailed(w, store, 500, "focus_home")) return;
  const int64_t now = nowMs();
  auto state = op(**store, now);
  if (!state) {
    (void)runnerkit::WriteErr(w, fail_status, fail_code, state.error().Message());
    return;
  }
  (void)runnerkit::WriteJSON(w, 200, focusView(*state, now));
}

Json answerShape() {
  // One empty FocusState: its parts FocusStateRunning and FocusStateClosedItem.
  qvl::focus::State s;
  s.running = qvl::focus::Running{};
  s.closed.emplace_back();
  return focusView(s, 0);
}

}  // namespace

Result<> RoutesAt(net::Mux& mux, runnerkit::Host& host, std::string path) {
  auto stores = std::make_shared<Stores>(std::move(path));
  const auto route = [&](std::string_view pattern, std::string method, runnerkit::Handler h) -> Result<> {
    runnerkit::Methods m;
    m.emplace(std::move(method), std::move(h));
    return runnerkit::Guarded(mux, host, kName, pattern, std::move(m));
  };
  const auto plain = [stores](Change op) {
    return [stores, op = std::move(op)](W& w, R&) { change(w, *stores, op, 409, "focus_idle"); };
  };

  if (auto r = route("/focus", "GET",
                     [stores](W& w, R&) {
                       auto store = stores->Get();
                       if (runnerkit::WriteFailed(w, store, 500, "focus_home")) return;
                       auto state = (*store)->Read();
                       const int64_t now = nowMs();
                       if (runnerkit::WriteFailed(w, state, 500, "focus_broken")) return;
                       (void)runnerkit::WriteJSON(w, 200, focusView(*state, now));
                     });
      !r) {
    return r;
  }
  if (auto r = route("/focus/start", "POST",
                     [stores](W& w, R& req) {
                       auto body = readBody(req, kStartLimit);
                       qvl::focus::StartArgs args;
                       if (!body || !startArgs(*body, args)) {
                         (void)runnerkit::WriteErr(w, 400, "bad_request", kStartUsage);
                         return;
                       }
                       auto store = stores->Get();
                       if (runnerkit::WriteFailed(w, store, 500, "focus_home")) return;
                       const int64_t now = nowMs();
                       auto state = (*store)->Start(args, now);
                       if (!state) {
                         const std::string msg = state.error().Message();
                         const bool busy = msg.starts_with(qvl::focus::kBusyPrefix);
                         (void)runnerkit::WriteErr(w, busy ? 409 : 400, busy ? "focus_busy" : "focus_refused", msg);
                         return;
                       }
                       (void)runnerkit::WriteJSON(w, 200, focusView(*state, now));
                     });
      !r) {
    return r;
  }
  if (auto r = route("/focus/pause", "POST", plain([](Store& s, int64_t now) { return s.Pause(now); })); !r) return r;
  if (auto r = route("/focus/resume", "POST", plain([](Store& s, int64_t now) { return s.Resume(now); })); !r) {
    return r;
  }
  if (auto r = route("/focus/stop", "POST", plain([](Store& s, int64_t now) { return s.Stop(now); })); !r) return r;
  return route("/focus/ack", "POST", [stores](W& w, R& req) {
    auto body = readBody(req, kAckLimit);
    const Json* upto = body && body->is_object() ? body->find("upto") : nullptr;
    if (upto == nullptr || !isInt64(*upto) || upto->as_int() <= 0) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", kAckUsage);
      return;
    }
    const int64_t at = upto->as_int();
    change(w, *stores, [at](Store& s, int64_t now) { return s.Ack(at, now); }, 500, "focus_ack");
  });
}

runnerkit::Feature Feature() {
  runnerkit::Answers answers;
  for (const char* key : {"GET /focus 200", "POST /focus/start 200", "POST /focus/pause 200",
                          "POST /focus/resume 200", "POST /focus/stop 200", "POST /focus/ack 200"}) {
    answers[key] = runnerkit::AnyOf{{answerShape()}};
  }
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [](net::Mux& mux, runnerkit::Host& host) { return RoutesAt(mux, host, ""); },
      .Answers = std::move(answers)};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::Plain(kName, 20, Feature));

}  // namespace

}  // namespace qvl::features::focus
