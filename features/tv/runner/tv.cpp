/*
 * Answers the television routes by turning each HTTP request into calls on the tvremote library
 * and its result into JSON. A handler opens the store for its own request, talks to the
 * television, and merges the saved record with the live state through one shared view function.
 * Store failures end as 500, while failures of pairing or of an action go through one table of
 * error codes. A pin that the list or an action learns on the way is written back to the store.
 * The handlers keep nothing in memory between requests except a pointer to the host.
 */
#include "features/tv/runner/tv.hpp"

#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/features/tvremote/ssap.hpp"
#include "runner/internal/features/tvremote/tvremote.hpp"

namespace qvl::features::tv {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

// The record a client sees: never the key, the pin or the MAC addresses.
Json tvView(const tvremote::TV& tv, const tvremote::State& s) {
  Json apps = Json::array();
  for (const auto& a : s.Apps) apps.as_array().push_back(Json::object({{"id", a.id}, {"title", a.title}}));
  Json inputs = Json::array();
  for (const auto& i : s.Inputs) {
    inputs.as_array().push_back(Json::object({{"id", i.id}, {"label", i.label}, {"connected", i.connected}}));
  }
  Json j = Json::object({{"id", tv.ID},
                         {"name", tv.Name},
                         {"host", tv.Host},
                         {"model", tv.Model},
                         {"power", s.Power},
                         {"volume", s.Volume},
                         {"muted", s.Muted},
                         {"app", s.App},
                         {"apps", std::move(apps)},
                         {"inputs", std::move(inputs)}});
  // The key is left out when there is no note, so clients have to treat it as optional.
  if (!s.Note.empty()) j.as_object().emplace_back("note", s.Note);
  return j;
}

// The store in the feature's data folder; without a home folder there is
// none, rather than one under whatever folder the runner was started in.
Result<tvremote::Store> storeOf(runnerkit::Host& host) {
  // The check comes before the path is built, so a missing home folder ends as an error the
  // handlers can answer with 500.
  if (auto home = base::UserHomeDir(); !home) return Fail(Wrap(home.error(), "tv store"));
  return tvremote::Store(base::Join(host.DataDir("tv"), "tvs.json"));
}

// Sorts an error by its sentinel: what matches none of them becomes 502. A refused key and a
// changed certificate share one code, so a client can handle both in one way.
void writeTVErr(W& w, const Error& e) {
  if (Is(e, tvremote::ErrBadAction)) {
    (void)runnerkit::WriteErr(w, 400, "bad_action", e.Message());
  } else if (Is(e, tvremote::ErrAsleep)) {
    (void)runnerkit::WriteErr(w, 503, "tv_asleep", "the tv is asleep or not in this network");
  } else if (Is(e, tvremote::ErrKeyRefused) || Is(e, tvremote::ErrCertChanged)) {
    (void)runnerkit::WriteErr(w, 409, "tv_unpaired", e.Message());
  } else if (Is(e, tvremote::ErrNoMAC)) {
    (void)runnerkit::WriteErr(w, 409, "tv_no_mac", e.Message());
  } else {
    (void)runnerkit::WriteErr(w, 502, "tv_failed", e.Message());
  }
}

// Passed to tvremote::Act as its way to wake a television. The network interfaces are read on each
// call, so the broadcast addresses follow the networks the machine is in at that moment.
Result<> wakeOnLAN(const std::vector<std::string>& macs) {
  return tvremote::Wake(macs, tvremote::Broadcasts(tvremote::SystemInterfaces()), tvremote::UDPSender(9));
}

void list(runnerkit::Host& host, W& w, R& r) {
  auto store = storeOf(host);
  // A store that failed to open hands its error on as a failed load, so one check below covers
  // both. Past that check the store is known to exist.
  auto tvs = store ? store->Load() : Result<std::vector<tvremote::TV>>(Fail(store.error()));
  if (runnerkit::WriteFailed(w, tvs, 500, "tv_store")) return;
  // Every television is asked at once, so the list takes one status time.
  std::vector<Json> views(tvs->size());
  {
    // The threads join when this vector is destroyed at the end of the inner block. Reading the
    // views after that block is therefore free of races; moving the read inside would not be.
    std::vector<std::jthread> asks;
    for (size_t i = 0; i < tvs->size(); ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot, and the vector was sized beforehand, so no slot moves while threads
      // run.
      asks.emplace_back([&, i] {
        std::string learnt;
        views[i] = tvView((*tvs)[i], tvremote::Status(r.Context(), (*tvs)[i], &learnt));
        // The result is dropped on purpose of the cast: a pin that can't be saved does not spoil
        // the list.
        if (!learnt.empty()) (void)store->LearnPin((*tvs)[i].ID, learnt);
      });
    }
  }
  Json out = Json::array();
  for (auto& v : views) out.as_array().push_back(std::move(v));
  (void)runnerkit::WriteJSON(w, 200, Json::object({{"tvs", std::move(out)}}));
}

void pair(runnerkit::Host& host, W& w, R& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  // Has to precede the shape check, which would answer an oversized body with the general 400.
  if (runnerkit::WriteTooLarge(w, body)) return;
  const Json* h = body && body->is_object() ? body->find("host") : nullptr;
  const Json* n = body && body->is_object() ? body->find("name") : nullptr;
  // Null counts as absent for both fields. {"host": 5} is refused here, while {"name": "x"} passes
  // with an empty host and is left to the address check.
  if (!body || !body->is_object() || (h != nullptr && !h->is_string() && !h->is_null()) ||
      (n != nullptr && !n->is_string() && !n->is_null())) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send {host, name?}");
    return;
  }
  const std::string addr = base::TrimSpace(h != nullptr && h->is_string() ? h->as_string() : "");
  if (!tvremote::IsPrivateIPv4(addr)) {
    (void)runnerkit::WriteErr(w, 400, "bad_host", "host must be the tv's address in the home network, like 192.168.1.83");
    return;
  }
  const std::string name = base::TrimSpace(n != nullptr && n->is_string() ? n->as_string() : "");
  // Pairing comes before the store is opened, so a refused pairing leaves the saved records
  // untouched.
  auto paired = tvremote::Pair(r.Context(), addr, name);
  if (!paired) {
    writeTVErr(w, paired.error());
    return;
  }
  auto store = storeOf(host);
  auto stored = store ? store->Put(*paired) : Result<tvremote::TV>(Fail(store.error()));
  if (runnerkit::WriteFailed(w, stored, 500, "tv_store")) return;
  (void)runnerkit::WriteJSON(w, 200, tvView(*stored, tvremote::Status(r.Context(), *stored)));
}

void act(runnerkit::Host& host, W& w, R& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return;
  // The action is decoded before the lookup, so a malformed one gets 400 even when the id is
  // unknown.
  auto action = body ? tvremote::ActionFromJSON(*body) : Result<tvremote::Action>(Fail(body.error()));
  if (!action) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send {kind, ...}");
    return;
  }
  auto store = storeOf(host);
  // Two layers: a failed result means the store could not be read (500), an empty optional means
  // it holds no such id (404).
  auto got = store ? store->Get(r.PathValue("id")) : Result<std::optional<tvremote::TV>>(Fail(store.error()));
  if (runnerkit::WriteFailed(w, got, 500, "tv_store")) return;
  if (!*got) {
    (void)runnerkit::WriteErr(w, 404, "tv_unknown", "no such tv on this machine");
    return;
  }
  std::string learnt;
  auto done = tvremote::Act(r.Context(), *action, **got, wakeOnLAN, &learnt);
  // Done before the outcome is checked, so a pin learnt during a failed action is still kept.
  if (!learnt.empty()) (void)store->LearnPin((*got)->ID, learnt);
  if (!done) {
    writeTVErr(w, done.error());
    return;
  }
  (void)runnerkit::WriteJSON(w, 200, Json::object({{"ok", true}}));
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  // The handlers capture this pointer, so the host must outlive the routes registered here.
  runnerkit::Host* h = &host;
  const std::pair<const char*, std::pair<const char*, runnerkit::Handler>> table[] = {
      {"/tv", {"GET", [h](W& w, R& r) { list(*h, w, r); }}},
      {"/tv/pair", {"POST", [h](W& w, R& r) { pair(*h, w, r); }}},
      {"/tv/{id}/act", {"POST", [h](W& w, R& r) { act(*h, w, r); }}},
  };
  for (const auto& [pattern, route] : table) {
    // The first failure is returned at once, and the rows after it are not tried.
    if (auto r = runnerkit::Guarded(mux, host, kName, pattern, {{route.first, route.second}}); !r) return r;
  }
  return Ok();
}

runnerkit::Answers answers() {
  // One blank app and one blank input make the sample arrays show the fields of their elements.
  const tvremote::State shape{.Power = "", .Volume = 0, .Muted = false, .App = "", .Apps = {{}}, .Inputs = {{}},
                              .Note = ""};
  Json view = tvView(tvremote::TV{}, shape);
  runnerkit::Answers a;
  a["GET /tv 200"] = runnerkit::AnyOf{{Json::object({{"tvs", Json::array({view})}})}};
  a["POST /tv/pair 200"] = runnerkit::AnyOf{{view}};
  a["POST /tv/{id}/act 200"] = runnerkit::AnyOf{{Json::object({{"ok", false}})}};
  return a;
}

}  // namespace

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::Plain(kName, 30, Feature));

}  // namespace

}  // namespace qvl::features::tv
