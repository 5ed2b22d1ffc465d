/*
 * Turns the debugger's HTTP requests into calls on a Manager and its sessions. Requests about an
 * existing session go through session(), which has already replied when it returns null, so the
 * caller just returns. Bodies are read by body() where a malformed one is refused, and by
 * bodyOrEmpty() where the operation goes on without it. Paths in a start or breakpoint request
 * pass the path callback before a session stores them. Bad input is answered with 400, an unknown
 * session or frame with 404, a refusal by the debugger with 422.
 */
#include "runner/internal/workspaces/debug/handler.hpp"

#include "platform/base/text.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::debug {

using base::Json;

namespace {

constexpr size_t kMaxBody = size_t{1} << 20;

// Headers go in before WriteHeader(), which sends them. The nosniff header keeps a browser from
// reading a message that echoes request text as HTML.
void text(net::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");
}

void json(net::ResponseWriter& w, const Json& v) { (void)runnerkit::WriteJSONValue(w, 200, v); }

void noContent(net::ResponseWriter& w) { w.WriteHeader(204); }

// The body as one JSON object, read within 1 MiB.
Result<Json> body(net::Request& r) {
  // Asking for one byte past the limit lets the next check tell a body of exactly 1048576 bytes,
  // which passes, from a longer one.
  auto raw = r.ReadBody(kMaxBody + 1);
  if (!raw) return Fail(raw.error());
  if (raw->size() > kMaxBody) return Fail(Error("http: request body too large"));
  auto j = base::Unmarshal(*raw);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into the request", j->type_name());
  return j;
}

// The body as one JSON object, or an empty one when it does not read as one.
Json bodyOrEmpty(net::Request& r) {
  auto b = body(r);
  return b ? *b : Json::object();
}

// Elements that are not strings are dropped without an error: ["-v", 3, "x"] gives "-v" and "x".
std::vector<std::string> strings(const Json& j) {
  std::vector<std::string> out;
  for (size_t i = 0; i < j.size(); ++i)
    if (j[i].is_string()) out.push_back(j[i].as_string());
  return out;
}

std::vector<Breakpoint> breakpoints(const Json& j) {
  std::vector<Breakpoint> out;
  for (size_t i = 0; i < j.size(); ++i) out.push_back(BreakpointFromJSON(j[i]));
  return out;
}

}  // namespace

std::string BreakpointDetail(const std::string& rel, const std::vector<Breakpoint>& bps) {
  if (bps.empty()) return rel + ": сняты";
  std::string out = rel + ":";
  // Lines keep the order of the request and are not deduplicated: 7, 3, 3 gives "a.py:7, 3, 3".
  for (size_t i = 0; i < bps.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bps[i].line);
  }
  return out;
}

// The shared pointer keeps the session alive for the whole request, even if the manager drops it
// from its map meanwhile.
std::pair<std::shared_ptr<Session>, std::string> Handler::session(net::ResponseWriter& w, net::Request& r) const {
  auto dir = folder(w, r);
  if (!dir) return {nullptr, ""};
  auto s = manager->Get(r.PathValue("sid"));
  if (!s || s->Root() != *dir) {
    text(w, 404, "no such debug session");
    return {nullptr, ""};
  }
  return {s, *dir};
}

void Handler::Sessions(net::ResponseWriter& w, net::Request& r) const {
  auto dir = folder(w, r);
  if (!dir) return;
  if (r.Method() == "GET") {
    json(w, runnerkit::Encode(manager->List(*dir)));
    return;
  }
  auto b = body(r);
  if (!b) return text(w, 400, b.error().Message());
  StartRequest start{.lang = (*b)["lang"].as_string(),
                 .program = (*b)["program"].as_string(),
                 .args = strings((*b)["args"]),
                 .cwd = (*b)["cwd"].as_string(),
                 .breakpoints = breakpoints((*b)["breakpoints"]),
                 .root = *dir,
                 .actor = (*b)["actor"].as_string()};
  // Trimming serves this check alone; path() gets the program as it was sent.
  if (base::TrimSpace(start.program).empty()) return text(w, 400, "program is required");
  auto program = path(*dir, start.program);
  if (!program) return text(w, 400, "program: " + program.error().Message());
  start.program = *program;
  auto cwd = path(*dir, start.cwd);
  if (!cwd) return text(w, 400, "cwd: " + cwd.error().Message());
  start.cwd = *cwd;
  // The session keys its breakpoints by path, so they must have the same checked form that
  // Breakpoints() uses later; otherwise a later change to the file would not replace these.
  for (auto& bp : start.breakpoints) {
    auto p = path(*dir, bp.path);
    if (!p) return text(w, 400, "breakpoint " + bp.path + ": " + p.error().Message());
    bp.path = *p;
  }
  // The greeting may outlast the client: a start is not undone by it leaving.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(r.Context()), kStartDeadline);
  // ctx bounds the start alone. The adapter and its event pump run on background contexts, so the
  // cancel() that follows does not reach the running session.
  auto s = manager->Start(ctx, std::move(start));
  cancel();
  if (!s) return text(w, 422, s.error().Message());
  Info info = (*s)->GetInfo();
  info.program = RelTo(*dir, info.program);
  json(w, ToJSON(info));
}

void Handler::Cmd(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  const Json j = bodyOrEmpty(r);
  const std::string command = j["command"].as_string();
  // Noted before the command is sent, so the timeline shows what the agent asked for even when the
  // adapter refuses it.
  s->NoteAgent(j["actor"].as_string(), command, "");
  if (auto c = s->Command(r.Context(), command); !c) return text(w, 422, c.error().Message());
  noContent(w);
}

void Handler::Breakpoints(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  auto b = body(r);
  if (!b) return text(w, 400, b.error().Message());
  auto p = path(dir, (*b)["path"].as_string());
  if (!p) return text(w, 400, "path: " + p.error().Message());
  auto bps = breakpoints((*b)["breakpoints"]);
  // A path inside a breakpoint entry is overwritten with the checked one, so an entry cannot name
  // another file.
  for (auto& bp : bps) bp.path = *p;
  s->NoteAgent((*b)["actor"].as_string(), "breakpoints", BreakpointDetail(RelTo(dir, *p), bps));
  if (auto set = s->SetBreakpoints(r.Context(), *p, std::move(bps)); !set) return text(w, 422, set.error().Message());
  noContent(w);
}

void Handler::Evaluate(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  const Json j = bodyOrEmpty(r);
  const std::string expr = j["expression"].as_string();
  // The expression is noted on the timeline, so a masked form is noted when something in it was
  // hidden; the adapter still gets the text as written.
  auto [shown_expr, hidden_expr] = MaskValue("", expr);
  s->NoteAgent(j["actor"].as_string(), "evaluate", hidden_expr ? shown_expr : expr);
  auto answer = s->Evaluate(r.Context(), expr, j["frameId"].as_int());
  if (!answer) return text(w, 422, answer.error().Message());
  // An adapter may leave these fields out or give them another type; both cases are answered as
  // empty strings.
  const Json* result = base::Field(*answer, "result");
  const Json* type = base::Field(*answer, "type");
  auto [shown, _] = MaskValue(expr, result != nullptr && result->is_string() ? result->as_string() : "");
  Json out = Json::object();
  out["result"] = shown;
  out["type"] = type != nullptr && type->is_string() ? type->as_string() : "";
  json(w, out);
}

void Handler::Frame(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  // A number that does not parse becomes 0, which FrameAt() refuses because frames count from 1,
  // so "abc" and "0" both end in 404.
  auto n = base::ParseInt(r.PathValue("n"), 10, 64);
  auto f = s->FrameAt(n ? *n : 0);
  if (!f) return text(w, 404, "no such frame");
  json(w, ToJSON(f->Relative(dir)));
}

void Handler::Timeline(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  auto [events, err] = s->TimelineLog().Read();
  if (err) return text(w, 500, err->Message());
  json(w, runnerkit::Encode(events));
}

void Handler::Stream(net::ResponseWriter& w, net::Request& r) const {
  auto [s, dir] = session(w, r);
  if (!s) return;
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // Subscribing comes before reading the timeline so that an event emitted between the two steps
  // is not lost; such an event can arrive from both.
  auto [sub, end] = s->Subscribe();
  auto send = [&w](const Event& e) { return static_cast<bool>(w.Write("data: " + base::Marshal(ToJSON(e)) + "\n\n")); };
  auto [events, err] = s->TimelineLog().Read();
  bool ok = true;
  for (const auto& e : events) ok = ok && send(e);
  ok = ok && static_cast<bool>(w.Flush());
  // Runs until the client leaves, seen either as a finished context in Next() or as a failed
  // write.
  while (ok) {
    auto e = sub->Next(r.Context());
    if (!e) break;
    ok = send(*e) && static_cast<bool>(w.Flush());
  }
  // Takes the queue out of the session; without it emit() would go on filling it.
  end();
}

}  // namespace qvl::debug
