#include "runner/internal/runs/runsroutes/runsroutes.hpp"

#include <string>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/forecast.hpp"
#include "runner/internal/runs/screenask/screenask.hpp"

namespace qvl::runsroutes {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

void runsErr(W& w, const Error& e) {
  runnerkit::RefuseError(w, e,
                         {{runs::ErrInvalidSpec, 400, "invalid"},
                          {runs::ErrRunNotFound, 404, "not_found"},
                          {runs::ErrWrongState, 409, "wrong_state"}},
                         500, "runs_failed");
}

// Every text in `v` with its secrets masked.
void maskAll(Json& v, int depth = 0) {
  if (depth > 200) return;  // the records are far shallower
  if (v.is_string()) {
    if (auto m = secretmask::Mask(v.as_string()); m.changed) v = Json(std::move(m.text));
  } else if (v.is_array()) {
    for (Json& e : v.as_array()) maskAll(e, depth + 1);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) maskAll(e, depth + 1);
  }
}

// The view of `run` as this request gets it. A request that came through
// the relay takes the record off the machine, and the record carries what
// the steps ran and printed (their outputs, notes and reasons, the headline
// and the run's reason): a credential in any of it stays here.
Json viewFor(const R& r, const runs::Engine& eng, const runs::Run& run) {
  Json v = runs::ToJSON(eng.View(run));
  if (runnerkit::Relayed(r)) maskAll(v);
  return v;
}

void writeView(W& w, const R& r, int status, const runs::Engine& eng, const runs::Run& run) {
  (void)runnerkit::WriteJSONValue(w, status, viewFor(r, eng, run));
}

// The text member `key` of an optional body; the body is read when the
// request declares a length other than zero (or none at all). False after
// answering 400 "bad_json".
bool optionalText(W& w, R& r, std::string_view key, std::string& out) {
  if (r.ContentLength() == 0) return true;
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return false;
  if (!body) {
    (void)runnerkit::WriteErr(w, 400, "bad_json", body.error().Message());
    return false;
  }
  if (body->is_null()) return true;
  if (!body->is_object()) {
    (void)runnerkit::WriteErr(w, 400, "bad_json", base::WrongTypeError(*body, "body", "object").Message());
    return false;
  }
  if (const Json* v = body->find(key); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      (void)runnerkit::WriteErr(w, 400, "bad_json", "json: cannot unmarshal " + std::string(key) + " that is not a string");
      return false;
    }
    out = v->as_string();
  }
  return true;
}

}  // namespace

Result<> Register(net::Mux& mux, const Host& host) {
  auto eng = host.engine;
  ConfirmFunc confirm = host.confirm ? host.confirm : ConfirmFunc(&screenask::Confirm);
  const auto off = [](W& w) { (void)runnerkit::WriteErr(w, 503, "runs_off", "long runs are off on this runner"); };

  runnerkit::Methods list_submit{
      {"GET",
       [eng, off](W& w, R& r) {
         if (!eng) return off(w);
         Json runs = Json::array();
         for (const auto& run : eng->List()) runs.push_back(viewFor(r, *eng, run));
         Json broken = Json::array();
         for (const auto& b : eng->Broken()) broken.push_back(b);
         (void)runnerkit::WriteJSONValue(w, 200, Json{{"runs", std::move(runs)}, {"broken", std::move(broken)}});
       }},
      {"POST",
       [eng, off](W& w, R& r) {
         if (!eng) return off(w);
         runs::Spec spec;
         if (!runnerkit::DecodeIntoWithReason(w, r, spec, "bad_json")) return;
         auto run = eng->Submit(spec);
         if (!run) return runsErr(w, run.error());
         writeView(w, r, 201, *eng, *run);
       }}};

  runnerkit::Methods get{{"GET", [eng, off](W& w, R& r) {
                            if (!eng) return off(w);
                            auto run = eng->Get(r.PathValue("id"));
                            if (!run) {
                              (void)runnerkit::WriteErr(w, 404, "not_found", "no such run");
                              return;
                            }
                            writeView(w, r, 200, *eng, *run);
                          }}};

  runnerkit::Methods approve{{"POST", [eng, off, confirm](W& w, R& r) {
                                if (!eng) return off(w);
                                std::string step;
                                if (!optionalText(w, r, "step", step)) return;
                                const std::string id = r.PathValue("id");
                                auto run = eng->Get(id);
                                if (!run) return runsErr(w, Error(runs::ErrRunNotFound));
                                const runs::Step* cur = run->Current();
                                // Only the gated step the person allows on screen is approved: one the
                                // run gates a moment after this look waits for a question of its own.
                                if (cur == nullptr || cur->status != runs::kGated ||
                                    (!step.empty() && step != cur->spec.id)) {
                                  return runsErr(w, Error(runs::ErrWrongState));
                                }
                                std::string msg = "Long run " + run->title + ": allow step " + cur->spec.id;
                                if (!cur->spec.title.empty()) msg += " (" + cur->spec.title + ")";
                                if (std::string d = eng->StepDetail(*cur, *run); !d.empty()) msg += ". This step " + d;
                                auto yes = confirm(r.Context(), "Quorvel long run", msg);
                                if (!yes) {
                                  (void)runnerkit::WriteErr(
                                      w, 403, "confirm_on_screen",
                                      "the step was not approved: this computer could not ask on its screen. "
                                      "Answer the question in QOR, or approve it at the computer");
                                  return;
                                }
                                if (!*yes) {
                                  (void)runnerkit::WriteErr(w, 403, "denied_on_screen",
                                                            "the person at the computer did not allow this step");
                                  return;
                                }
                                step = cur->spec.id;
                                auto approved = eng->Approve(id, step);
                                if (!approved) return runsErr(w, approved.error());
                                writeView(w, r, 200, *eng, *approved);
                              }}};

  runnerkit::Methods cancel{{"POST", [eng, off](W& w, R& r) {
                               if (!eng) return off(w);
                               std::string why;
                               if (!optionalText(w, r, "why", why)) return;
                               auto run = eng->Cancel(r.PathValue("id"), why);
                               if (!run) return runsErr(w, run.error());
                               writeView(w, r, 200, *eng, *run);
                             }}};

  if (auto r = mux.Handle("/companion/runs", host.guard(std::move(list_submit))); !r) return r;
  if (auto r = mux.Handle("/companion/runs/{id}", host.guard(std::move(get))); !r) return r;
  if (auto r = mux.Handle("/companion/runs/{id}/approve", host.guard(std::move(approve))); !r) return r;
  return mux.Handle("/companion/runs/{id}/cancel", host.guard(std::move(cancel)));
}

}  // namespace qvl::runsroutes
