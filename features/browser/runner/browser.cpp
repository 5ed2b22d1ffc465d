/*
 * Exposes a browserpool::Pool over HTTP: sessions, their tapes and flow steps, the browser install
 * and the profiles. A handler checks that the pool, or its profile store, exists, decodes the body
 * under a byte limit where it takes one, calls the pool and writes the result or the mapped error
 * as JSON; the screenshot alone goes out as raw bytes. One static route table feeds both the live
 * server and the list of routes for a runner without a pool, so the two stay in step. The server's
 * only state is the pool pointer, which may be null.
 */
#include "features/browser/runner/browser.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "features/browser/contract/contract.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/profiles.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::browser {

namespace {

using base::Json;
using browserpool::Pool;
using namespace std::chrono_literals;

constexpr size_t kSmallBody = 64 << 10;
// An act can carry text to type, and may be 1048576 bytes long, sixteen times the small limit of
// 65536.
constexpr size_t kActBody = 1 << 20;
constexpr base::Duration kExpectWait = 10s;
// With the ten-second wait this makes about forty probes at most, and fewer when the probes
// themselves take time.
constexpr base::Duration kProbeEvery = 250ms;

// What every route answers, with 503, while the runner has no pool.
constexpr std::string_view kOffCode = "browsers_unavailable";
// The handlers and RouteTable's off table share this pair, so a client gets the same 503 from
// either.
constexpr std::string_view kOffMessage = "browser sessions are not enabled on this runner";

// Reads the body's first JSON value within `limit` bytes.
Result<Json> decodeBody(net::Request& r, size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body) return Fail(body.error());
  return base::DecodeFirst(*body, limit);
}

// For single records such as a session: the keys go out in the order ToJSON gave them. Answers put
// together in a handler use replyMap instead.
void reply(net::ResponseWriter& w, const Json& v) { (void)runnerkit::WriteJSON(w, 200, v); }

// A reply built as a map: its own keys ascending, the records inside it
// in their field order.
Json sortedTop(Json v) {
  // Only the outermost keys are sorted. The session list, built as sessions, max, browsersMissing,
  // install, goes out as browsersMissing, install, max, sessions, and each session inside keeps
  // its own order. The value must be an object.
  auto& members = v.as_object();
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

void replyMap(net::ResponseWriter& w, Json v) { (void)runnerkit::WriteJSON(w, 200, sortedTop(std::move(v))); }

void badRequest(net::ResponseWriter& w, std::string_view message) {
  (void)runnerkit::WriteErr(w, 400, "bad_request", message);
}

// Needs a shared_ptr owner before Routes runs, since Routes calls shared_from_this.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // The routes in registration order.
  static const std::vector<runnerkit::MemberRoute<Server>>& Table() {
    // Built on the first call and shared from then on. Where a path lists one handler for two
    // methods, that handler branches on r.Method() and treats whatever is not its first case as
    // the second, so a method added here needs a branch there.
    static const std::vector<runnerkit::MemberRoute<Server>> rows = {
        {"/browser/sessions", {{"GET", &Server::sessions}, {"POST", &Server::sessions}}},
        {"/browser/sessions/{id}", {{"DELETE", &Server::session}}},
        {"/browser/sessions/adopt", {{"POST", &Server::adopt}}},
        {"/browser/sessions/{id}/act", {{"POST", &Server::act}}},
        {"/browser/sessions/{id}/read", {{"GET", &Server::read}}},
        {"/browser/sessions/{id}/shot", {{"GET", &Server::shot}}},
        {"/browser/sessions/{id}/cdp", {{"GET", &Server::cdp}}},
        {"/browser/sessions/{id}/hold", {{"POST", &Server::hold}}},
        {"/browser/sessions/{id}/tape", {{"GET", &Server::tape}, {"POST", &Server::tape}}},
        {"/browser/sessions/{id}/step", {{"POST", &Server::step}}},
        {"/browser/install", {{"POST", &Server::install}}},
        {"/browser/profiles", {{"GET", &Server::profiles}, {"POST", &Server::profiles}}},
        {"/browser/profiles/{id}", {{"PATCH", &Server::profile}, {"DELETE", &Server::profile}}},
        {"/browser/profiles/{id}/signin", {{"POST", &Server::signin}}},
    };
    return rows;
  }

  Result<> Routes(net::Mux& mux, runnerkit::Host& host) {
    // Every handler keeps the feature alive for as long as the router does.
    return runnerkit::Members<Server>(mux, host, kName, shared_from_this(), Table());
  }

 private:
  // ------------------------------------------------------------ shared

  bool browsersAbsent(net::ResponseWriter& w) {
    // True means "stop": the 503 is already written and the handler must return. Whatever follows
    // a false may use pool_ without a test.
    if (pool_) return false;
    (void)runnerkit::WriteErr(w, 503, kOffCode, kOffMessage);
    return true;
  }

  bool profilesAbsent(net::ResponseWriter& w) {
    // The pool is tested first, because the store is reached through it; a missing pool then
    // answers with its own code and not the profiles one.
    if (browsersAbsent(w)) return true;
    if (pool_->ProfileStore()) return false;
    (void)runnerkit::WriteErr(w, 503, "profiles_unavailable", "browser profiles are not enabled on this runner");
    return true;
  }

  static void browserErr(net::ResponseWriter& w, const Error& err) {
    struct Map {
      const Sentinel* kind;
      int status;
      std::string_view code;
    };
    // The first match wins, and an error outside the table becomes 502 "browser_failed".
    // Pool-full, not-loopback and no-page are not listed, so the handlers that answer them in
    // their own way must test for them before calling browserErr.
    static const Map kMap[] = {
        {&browserpool::ErrNoSession, 404, "no_session"},
        {&browserpool::ErrNoProfile, 404, "no_profile"},
        {&browserpool::ErrProfileBusy, 409, "profile_busy"},
        {&browserpool::ErrProfileNotShared, 403, "profile_not_shared"},
        {&browserpool::ErrProfileExists, 409, "profile_exists"},
        {&browserpool::ErrHumanHolds, 409, "human_holds"},
        {&browserpool::ErrNotInstalled, 503, "browsers_missing"},
        {&browserpool::ErrBadAct, 400, "bad_act"},
        {&browserpool::ErrDialogOpen, 409, "dialog_open"},
    };
    for (const auto& m : kMap) {
      if (Is(err, *m.kind)) {
        (void)runnerkit::WriteErr(w, m.status, m.code, err.Message());
        return;
      }
    }
    (void)runnerkit::WriteErr(w, 502, "browser_failed", err.Message());
  }

  // Answers 200 and not an error status, with the install state that a client needs to offer the
  // install.
  void browsersMissing(net::ResponseWriter& w) {
    replyMap(w, Json::object({{"browsersMissing", true}, {"install", browserpool::ToJSON(pool_->Install())}}));
  }

  // Adopted sessions do not count as in use: three sessions with one adopted give inUse 2. The
  // number is read after the pool has refused, so it is a report and not the figure the refusal
  // was based on.
  void poolFull(net::ResponseWriter& w, const Error& err) {
    int in_use = 0;
    for (const auto& s : pool_->List()) {
      if (!s.Adopted) ++in_use;
    }
    replyMapStatus(w, 409,
                   Json::object({{"error", "pool_full"},
                                 {"message", err.Message()},
                                 {"max", pool_->Max()},
                                 {"inUse", in_use}}));
  }

  static void replyMapStatus(net::ResponseWriter& w, int status, Json v) {
    (void)runnerkit::WriteJSON(w, status, sortedTop(std::move(v)));
  }

  // What an open or a sign-in answers.
  void answerOpen(net::ResponseWriter& w, const Result<browserpool::Session>& s) {
    // The two special cases have to come before browserErr, which would turn a missing browser
    // into a 503 without the install state and a full pool into a plain 502.
    if (s) {
      reply(w, browserpool::ToJSON(*s));
      return;
    }
    if (Is(s.error(), browserpool::ErrNotInstalled)) {
      browsersMissing(w);
      return;
    }
    if (Is(s.error(), browserpool::ErrPoolFull)) {
      poolFull(w, s.error());
      return;
    }
    browserErr(w, s.error());
  }

  // ------------------------------------------------------------ sessions

  void sessions(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    if (r.Method() == "GET") {
      Json list = Json::array();
      const auto install = pool_->Install();
      for (const auto& s : pool_->List()) list.push_back(browserpool::ToJSON(s));
      replyMap(w, Json::object({{"sessions", std::move(list)},
                                {"max", pool_->Max()},
                                {"browsersMissing", !pool_->Ready()},
                                {"install", browserpool::ToJSON(install)}}));
      return;
    }
    browserpool::OpenRequest req;
    auto body = decodeBody(r, kSmallBody);
    // The body is optional when opening: an empty one fails to decode with the message "EOF", and
    // then `req` goes to the pool with its defaults. Other decode failures, and JSON that does not
    // fit the request, answer 400.
    if (body) {
      if (auto ok = FromJSON(*body, req); !ok) return badRequest(w, "body must be JSON");
    } else if (body.error().Message() != "EOF") {
      return badRequest(w, "body must be JSON");
    }
    answerOpen(w, pool_->Open(r.Context(), req));
  }

  void session(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    const std::string id = r.PathValue("id");
    if (auto c = pool_->Close(r.Context(), id); !c) return browserErr(w, c.error());
    replyMap(w, Json::object({{"closed", id}}));
  }

  void adopt(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    browserpool::AdoptRequest req;
    auto body = decodeBody(r, kSmallBody);
    if (!body || !FromJSON(*body, req)) return badRequest(w, "body must be JSON: {cdp, label, kind, agent, match}");
    auto s = pool_->Adopt(r.Context(), req);
    if (s) return reply(w, browserpool::ToJSON(*s));
    // This kind and the next are answered here because browserErr does not know them and would
    // report 502.
    if (Is(s.error(), browserpool::ErrNotLoopback)) {
      (void)runnerkit::WriteErr(w, 400, "not_loopback", s.error().Message());
      return;
    }
    if (Is(s.error(), browserpool::ErrNoPage)) {
      (void)runnerkit::WriteErr(w, 404, "no_page", s.error().Message());
      return;
    }
    browserErr(w, s.error());
  }

  void act(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    browserpool::Act a;
    auto body = decodeBody(r, kActBody);
    if (!body || !FromJSON(*body, a)) return badRequest(w, "body must be JSON");
    auto s = pool_->Act(r.Context(), r.PathValue("id"), a);
    if (!s) return browserErr(w, s.error());
    reply(w, browserpool::ToJSON(*s));
  }

  void read(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    std::string kind = r.Query("kind");
    // A missing or unknown kind falls back to text, and the reply names the kind that was really
    // read: ?kind=pdf answers "kind":"text".
    if (kind != "html" && kind != "links") kind = "text";
    auto text = pool_->Read(r.Context(), r.PathValue("id"), kind);
    if (!text) return browserErr(w, text.error());
    replyMap(w, Json::object({{"kind", kind}, {"text", *text}}));
  }

  void shot(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    auto s = pool_->Shot(r.Context(), r.PathValue("id"));
    if (!s) return browserErr(w, s.error());
    // The headers must be set before WriteHeader sends them. The body is bare image bytes, so the
    // viewport size has no other place to travel, and no-store keeps an old picture of a changing
    // page out of caches.
    w.Header().Set("Content-Type", s->MIME);
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Viewport-Width", std::to_string(s->Width));
    w.Header().Set("X-Viewport-Height", std::to_string(s->Height));
    w.WriteHeader(200);
    (void)w.Write(s->Data);
  }

  void cdp(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    auto s = pool_->Get(r.PathValue("id"));
    if (!s) return browserErr(w, s.error());
    replyMap(w, Json::object({{"cdp", s->CDP}}));
  }

  void hold(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    auto body = decodeBody(r, kSmallBody);
    if (!body || !body->is_object()) return badRequest(w, "body must be JSON");
    const Json* by = body->find("by");
    if (by != nullptr && !by->is_null() && !by->is_string()) return badRequest(w, "body must be JSON");
    // A request without "by" reaches the pool as an empty name; what that means for the hold is
    // the pool's to decide.
    auto s = pool_->Hold(r.PathValue("id"), by != nullptr ? by->as_string() : std::string());
    if (!s) return browserErr(w, s.error());
    reply(w, browserpool::ToJSON(*s));
  }

  void tape(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    const std::string id = r.PathValue("id");
    if (r.Method() == "GET") {
      // Only the number of steps so far; the steps themselves are handed out when the tape is
      // stopped.
      replyMap(w, Json::object({{"steps", pool_->TapeSteps(id)}}));
      return;
    }
    Json body;
    // The object test comes before the look at "on", which needs an object to look into.
    if (auto d = runnerkit::DecodeJSON(r, body); !d || !body.is_object() ||
                                                 (body.contains("on") && !body["on"].is_bool() &&
                                                  !body["on"].is_null())) {
      return badRequest(w, R"(body must be JSON: {"on": true|false})");
    }
    // The branches answer different shapes: starting gives the session, stopping gives the
    // recorded steps.
    if (body["on"].as_bool()) {
      auto s = pool_->StartTape(id);
      if (!s) return browserErr(w, s.error());
      return reply(w, browserpool::ToJSON(*s));
    }
    auto steps = pool_->StopTape(id);
    if (!steps) return browserErr(w, steps.error());
    replyMap(w, Json::object({{"steps", runnerkit::Encode(*steps)}}));
  }

  void install(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    bool confirm = false;
    // A body that cannot be read leaves `confirm` false, so a broken request gets the explanation
    // and never starts the install.
    if (auto body = decodeBody(r, kSmallBody)) confirm = body->value("confirm", false);
    auto state = pool_->Install();
    // An install that is already there needs no confirmation, and the installer is not run again.
    if (state.Present) {
      replyMap(w, Json::object({{"install", browserpool::ToJSON(state)}, {"installed", true}}));
      return;
    }
    // The install takes two requests: the first returns what would happen, and the second, with
    // "confirm": true, does it.
    if (!confirm) {
      // The installer never downloads: it records the machine's own
      // Chromium, and the sentence says so.
      replyMap(w, Json::object({{"install", browserpool::ToJSON(state)},
                                {"installed", false},
                                {"consequence", "Records this machine's Chromium in " + state.Path +
                                                    ". Nothing is downloaded, and nothing is recorded until you "
                                                    "confirm."}}));
      return;
    }
    if (auto in = pool_->InstallBrowsers(); !in) {
      (void)runnerkit::WriteErr(w, 502, "install_failed", in.error().Message());
      return;
    }
    // The state is asked for again, because `state` was taken before the install and still
    // describes a machine without it.
    replyMap(w, Json::object({{"install", browserpool::ToJSON(pool_->Install())}, {"installed", true}}));
  }

  // ------------------------------------------------------------ profiles

  void profiles(net::ResponseWriter& w, net::Request& r) {
    if (profilesAbsent(w)) return;
    auto store = pool_->ProfileStore();
    if (r.Method() == "GET") {
      auto list = store->List();
      if (runnerkit::WriteFailed(w, list, 500, "profiles_failed")) return;
      replyMap(w, Json::object({{"profiles", runnerkit::Encode(*list)}}));
      return;
    }
    auto body = decodeBody(r, kSmallBody);
    if (!body || !body->is_object()) return badRequest(w, "body must be JSON");
    std::string name;
    std::string kind;
    std::string color;
    // The mapper gathers the fields first and reports a bad one from Done, so the three values
    // must not be used before that test.
    base::ObjectMapper m(*body, "profileBody");
    m.Map("name", name).Map("kind", kind).Map("color", color);
    if (!m.Done()) return badRequest(w, "body must be JSON");
    auto p = store->Add(name, kind, color);
    if (!p) return browserErr(w, p.error());
    reply(w, browserpool::ToJSON(*p));
  }

  void profile(net::ResponseWriter& w, net::Request& r) {
    if (profilesAbsent(w)) return;
    auto store = pool_->ProfileStore();
    const std::string id = r.PathValue("id");
    // DELETE is the only other method the route table sends here, so it takes the rest of the
    // function.
    if (r.Method() == "PATCH") {
      browserpool::ProfilePatch change;
      auto body = decodeBody(r, kSmallBody);
      if (!body || !FromJSON(*body, change)) return badRequest(w, "body must be JSON");
      auto p = store->Patch(id, change);
      if (!p) return browserErr(w, p.error());
      reply(w, browserpool::ToJSON(*p));
      return;
    }
    // Sessions open on the profile close first, so that its folder is
    // not deleted under a running browser.
    for (const auto& s : pool_->List()) {
      // A close that fails does not stop the loop. Remove is tried in any case, and its error is
      // the one the client sees.
      if (s.Profile == id) (void)pool_->Close(r.Context(), s.ID);
    }
    if (auto rm = store->Remove(id); !rm) return browserErr(w, rm.error());
    replyMap(w, Json::object({{"forgotten", id}}));
  }

  void signin(net::ResponseWriter& w, net::Request& r) {
    if (profilesAbsent(w)) return;
    std::string url;
    // The address is optional: without a readable body the sign-in starts with an empty url.
    if (auto body = decodeBody(r, kSmallBody)) url = body->value("url", std::string());
    answerOpen(w, pool_->SignIn(r.Context(), r.PathValue("id"), url));
  }

  // ------------------------------------------------------------ flow steps

  struct Target {
    // Several ways to name one element of the page; SelectorOf decides which is used when more
    // than one is filled.
    std::string role, name, text, css;
  };
  // Holds whatever the request filled in; stepAct then picks one thing to do. Text fields count as
  // absent when empty and scroll when 0. The click and type fields are optionals, so that one sent
  // with an empty target is still seen and refused with a fitting message.
  struct FlowStep {
    std::string go;
    std::optional<Target> click;
    std::optional<std::pair<Target, std::string>> type;
    std::string press;
    int64_t scroll = 0;
    std::string see;
    std::string url;
    bool secret = false;
  };

  // Four empty strings still parse: an unusable target is refused in stepAct, where the selector
  // comes out empty.
  static Result<Target> targetOf(const Json& j) {
    if (!j.is_object()) return Failf("not an object");
    Target t;
    base::ObjectMapper m(j, "flowTarget");
    m.Map("role", t.role).Map("name", t.name).Map("text", t.text).Map("css", t.css);
    if (auto r = m.Done(); !r) return Fail(r.error());
    return t;
  }

  // The messages of these failures stay inside: step() answers one fixed 400 sentence for all of
  // them. Complaints about a step that parsed come from stepAct, and those do reach the client.
  static Result<FlowStep> parseStep(const Json& body) {
    if (!body.is_object()) return Failf("not an object");
    const Json& j = body["step"];
    if (!j.is_object()) return Failf("no step");
    FlowStep s;
    base::ObjectMapper m(j, "flowStep");
    m.Map("goto", s.go).Map("press", s.press).Map("scroll", s.scroll).Map("see", s.see).Map("url", s.url);
    m.Map("secret", s.secret);
    if (auto r = m.Done(); !r) return Fail(r.error());
    if (const Json* c = j.find("click"); c != nullptr && !c->is_null()) {
      auto t = targetOf(*c);
      if (!t) return Fail(t.error());
      s.click = *t;
    }
    if (const Json* ty = j.find("type"); ty != nullptr && !ty->is_null()) {
      if (!ty->is_object()) return Failf("type is not an object");
      // Stays empty when "into" is absent or null, which stepAct then refuses for want of a field
      // to type into.
      Target into;
      if (const Json* i = ty->find("into"); i != nullptr && !i->is_null()) {
        auto t = targetOf(*i);
        if (!t) return Fail(t.error());
        into = *t;
      }
      const Json& text = (*ty)["text"];
      if (!text.is_null() && !text.is_string()) return Failf("type text is not text");
      s.type = std::make_pair(into, text.as_string());
    }
    return s;
  }

  // The act a step asks for, or nullopt for an expectation.
  static Result<std::optional<browserpool::Act>> stepAct(const FlowStep& s) {
    using Out = std::optional<browserpool::Act>;
    // The first filled field wins, in the order of the tests here, so their order is a rule:
    // {"click":{"css":"#go"},"press":"Enter"} clicks and does not press.
    if (!s.go.empty()) {
      // Limits a step to web pages; a file: address, for one, fails here and does not reach the
      // pool.
      if (!base::HasPrefix(s.go, "http://") && !base::HasPrefix(s.go, "https://")) {
        return Failf("goto needs an http:// or https:// address");
      }
      return Out(browserpool::Act{.Kind = "goto", .URL = s.go});
    }
    if (s.click) {
      const std::string sel = SelectorOf(s.click->role, s.click->name, s.click->text, s.click->css);
      if (sel.empty()) return Failf("click needs a target with a role and name, a text or a css");
      return Out(browserpool::Act{.Kind = "click", .Selector = sel});
    }
    if (s.type) {
      const auto& into = s.type->first;
      const std::string sel = SelectorOf(into.role, into.name, into.text, into.css);
      if (sel.empty()) return Failf("type needs a field to type into");
      // The refusal comes before the Act is built, so the text of a secret step is not passed to
      // the pool.
      if (s.secret) return Failf("a password step is typed by the person, never by the door");
      return Out(browserpool::Act{.Kind = "type", .Selector = sel, .Text = s.type->second});
    }
    if (!s.press.empty()) return Out(browserpool::Act{.Kind = "press", .Key = s.press});
    // The scroll amount travels in the act's MS field.
    if (s.scroll != 0) return Out(browserpool::Act{.Kind = "scroll", .MS = static_cast<int>(s.scroll)});
    // An empty optional inside a successful result tells step() to wait and look, which is neither
    // an act nor a failure.
    if (!s.see.empty() || !s.url.empty()) return Out(std::nullopt);
    return Failf("a flow step has one of goto, click, type, press, scroll, see, url");
  }

  // Probes the expectation every 250 ms for 10 s: true when it was met.
  Result<bool> waitFor(const Context& ctx, const std::string& id, const FlowStep& s) {
    // A steady clock, so that a change of the machine's time cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + kExpectWait;
    for (;;) {
      // With both fields set only the address is checked. It is a plain substring test that minds
      // case: "/done" is met by an address ending in "/done?id=1" but not by "/Done".
      if (!s.url.empty()) {
        auto got = pool_->Get(id);
        if (!got) return Fail(got.error());
        if (got->URL.find(s.url) != std::string::npos) return true;
      } else {
        auto text = pool_->Read(ctx, id, "text");
        if (!text) return Fail(text.error());
        // Both sides are lowered, so "welcome" is met by a page that says "Welcome back".
        if (base::ToLower(*text).find(base::ToLower(s.see)) != std::string::npos) return true;
      }
      // The deadline is tested after a probe, so the page is looked at once at least, however slow
      // that look is. Running out of time is a plain false and not an error.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // WaitFor gives true when the context ended during the pause, which stops the probing once
      // the request is over. ErrCanceled stands in if the context names no error of its own.
      if (ctx.WaitFor(kProbeEvery)) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    }
  }

  void step(net::ResponseWriter& w, net::Request& r) {
    if (browsersAbsent(w)) return;
    auto body = decodeBody(r, kSmallBody);
    std::optional<FlowStep> s;
    if (body) {
      // A failed parse leaves `s` empty, so unreadable JSON and a malformed step share the 400
      // below.
      if (auto parsed = parseStep(*body)) s = std::move(*parsed);
    }
    if (!s) return badRequest(w, R"(body must be JSON: {"step": {...}} in the qa/flows shape)");
    const std::string id = r.PathValue("id");
    auto a = stepAct(*s);
    if (runnerkit::WriteFailed(w, a, 400, "bad_step")) return;
    // The outer result was checked just above; this looks at the optional inside it. With an act
    // the step is done in one call, without one it is an expectation to wait for.
    if (*a) {
      auto after = pool_->Act(r.Context(), id, **a);
      if (!after) return browserErr(w, after.error());
      replyMap(w, Json::object({{"ok", true}, {"session", browserpool::ToJSON(*after)}}));
      return;
    }
    auto seen = waitFor(r.Context(), id, *s);
    if (!seen) return browserErr(w, seen.error());
    // Read after the wait, so that the reply shows the session as it stands at the end, whether or
    // not the expectation was met.
    auto now = pool_->Get(id);
    if (!now) return browserErr(w, now.error());
    // An expectation that was not met still answers 200, with "ok": false: the step ran and this
    // is its result. Error statuses are left for a session or request that failed.
    if (*seen) {
      replyMap(w, Json::object({{"ok", true}, {"waited", true}, {"session", browserpool::ToJSON(*now)}}));
    } else {
      replyMap(w, Json::object({{"ok", false}, {"reason", "not_seen"}, {"session", browserpool::ToJSON(*now)}}));
    }
  }

  // Null on a runner without browsers. It is set by the constructor and not changed here, so one
  // test per request is enough.
  std::shared_ptr<Pool> pool_;
};

}  // namespace

// Goes from the most telling description to the least: role with name, then name, then text, then
// css. ("button", "Save") gives role=button[name="Save"]. A role without a name is passed over, so
// ("button", "", "", "#go") gives #go. With nothing usable the result is empty, which stepAct
// takes as "no target".
std::string SelectorOf(std::string_view role, std::string_view name, std::string_view text, std::string_view css) {
  // Marshalling as JSON adds the quotes and escapes those inside, so a name that holds a quote
  // cannot end the selector's string early.
  auto quoted = [](std::string_view s) { return base::Marshal(Json(s)); };
  if (!role.empty() && !name.empty()) return "role=" + std::string(role) + "[name=" + quoted(name) + "]";
  if (!name.empty()) return "text=" + quoted(name);
  if (!text.empty()) return "text=" + quoted(text);
  return std::string(css);
}

std::span<const Route> RouteTable() {
  // Static, so that what the returned span looks at outlives the call; it is built once, from the
  // same table the live server registers.
  static const runnerkit::OffTable off(Server::Table(), kOffCode, kOffMessage);
  return off.Routes();
}

// A null pool is allowed: the routes are still registered and answer 503. The closure shares
// ownership of the server, which Routes needs.
runnerkit::Feature New(std::shared_ptr<browserpool::Pool> pool) {
  auto srv = std::make_shared<Server>(std::move(pool));
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [srv](net::Mux& mux, runnerkit::Host& host) { return srv->Routes(mux, host); },
      .Answers = contract::Answers(),
  };
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnGivenPort(kName, 110, kBrowserPort, New));

}  // namespace

}  // namespace qvl::features::browser
