/*
 * Serves the machine's screen to WebSocket viewers and as single PNG frames, and keeps two
 * process-wide records, pending asks and the permission request, which ScreenAsk merges for a
 * local client. A viewer passes workGate, then gets a stream from OpenStream, waiting in
 * waitForConsent while the screen is off; after a hello message, frames go out from stream->Run.
 * Reading, the idle check and the input ask run as tasks beside it and share one viewer object.
 * Cancelling the viewer's context is what ends them, and the handler joins them before it returns.
 */
#include "runner/internal/sharing/screenserve/screenserve.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/hook.hpp"
#include "platform/base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"

namespace qvl::screenserve {

using base::Json;
using namespace std::chrono_literals;

namespace {

constinit base::Hook<Timing> g_timing;  // empty: the defaults

// An object whose members are in ascending key order, as every message to
// a viewer is written.
Json sorted(std::initializer_list<Json> members) { return base::SortKeys(Json::object(members)); }

// Key order comes from sorted(), not from the order written here: status("screen_off") goes out as
// {"code":"screen_off","type":"status"}.
Json status(std::string_view code) { return sorted({{"type", "status"}, {"code", code}}); }

}  // namespace

Timing timing() { return g_timing.Get(); }

// A wait already under way keeps its old values: waitForConsent and HandleScreenStream each read
// timing() once and hold on to the copy.
void SetTiming(Timing t) { (void)g_timing.Set(t); }

// Looked up anew on each call, so a profile change takes hold at the next poll, frame or input
// check of a viewer already connected.
Result<> workGate() {
  if (profile::Load() == profile::kWork && !screenshare::WorkOpened()) return Fail(Error(ErrWorkMachine));
  return {};
}

// The order matters: a viewer that left gets no code, and only a missing tool or a blank picture
// is offered to Explain, whose more exact code then replaces the general one. Whatever matches
// nothing here, input refusals included, becomes "screen_failed".
std::string screenStreamCode(const Error& err) {
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return "";
  if (Is(err, ErrWorkMachine)) return "machine_is_work";
  if (Is(err, ErrOwnerRequired)) return "screen_input_owner_session_required";
  if (Is(err, ErrDeclined)) return "screen_declined";
  if (Is(err, screenshare::ErrScreenOff)) return "screen_off";
  const bool no_tool = Is(err, screenshare::ErrNoTool);
  const bool is_blank = Is(err, screenshare::ErrBlank);
  if (!no_tool && !is_blank) return "screen_failed";
  if (auto [code, msg] = screenshare::Explain(err); !code.empty()) return code;
  return no_tool ? "screen_no_tool" : "screen_blank";
}

int streamFPS(std::string_view text) {
  // Nine characters hold at most 999999999, which fits an int, so the loop below needs no overflow
  // check.
  if (text.empty() || text.size() > 9) return 8;
  int n = 0;
  size_t i = 0;
  // True for a plus sign as well, since it only marks a character to skip: "+5" gives 5, and a
  // lone sign gives 8.
  const bool neg = text[0] == '-' || text[0] == '+';
  if (neg) i = 1;
  if (i >= text.size()) return 8;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 8;
    n = n * 10 + (text[i] - '0');
  }
  if (text[0] == '-') n = -n;
  if (n < 1) return 8;
  return n > 10 ? 10 : n;
}

// ---- the ask record ----

void Asks::begin(bool control) {
  // Stored before the count goes up, so a view that sees this ask waiting also finds a start time.
  // A later ask overwrites it: with several waiting, `since` is the start of the newest.
  since_.store(base::Time::Now().UnixMilli());
  waiting_.fetch_add(1);
  if (control) control_.fetch_add(1);
}

void Asks::end(bool control) {
  // `since_` keeps its old value; view() leaves it out once nothing waits. `control` must be what
  // begin() was given, or the control count drifts.
  waiting_.fetch_sub(1);
  if (control) control_.fetch_sub(1);
}

std::function<void()> Asks::watch() {
  watching_.fetch_add(1);
  // The flag is shared because a std::function can be copied: whichever copy runs first lowers the
  // count, and the rest do nothing. The function holds `this`, so it must not outlive the record.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] { std::call_once(*once, [this] { watching_.fetch_sub(1); }); };
}

Json Asks::view() const {
  const int64_t watching = std::max<int64_t>(0, watching_.load());
  // Each counter is loaded on its own, so the view is no single snapshot. `waiting` is read once,
  // which keeps `asking` and `waiting` in agreement with each other.
  const int64_t waiting = waiting_.load();
  Json j = Json::object();
  auto& o = j.as_object();
  if (waiting < 1) {
    o.emplace_back("asking", false);
    o.emplace_back("waiting", int64_t{0});
    o.emplace_back("watching", watching);
    return j;
  }
  o.emplace_back("asking", true);
  o.emplace_back("waiting", waiting);
  if (const int64_t since = since_.load(); since != 0) o.emplace_back("since", since);
  if (control_.load() > 0) o.emplace_back("control", true);
  o.emplace_back("watching", watching);
  return j;
}

namespace {

Json withGrants(Json view) {
  Json g = grants().view();
  if (!g.is_null()) view.as_object().emplace_back("grants", std::move(g));
  return view;
}

}  // namespace

Asks& asks() {
  static Asks a;
  return a;
}

// Behind a shut gate the answer is fixed at zeros with no `grants` member, even while asks are
// pending, so it tells the local client nothing about them.
Json ScreenAsk() {
  if (!workGate()) {
    return Json::object({Json::array({"asking", false}), Json::array({"waiting", int64_t{0}}),
                         Json::array({"watching", int64_t{0}})});
  }
  return withGrants(asks().view());
}

// ---- the permission ask ----

void Grants::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::pair<bool, int64_t> Grants::put(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  const base::Time now = now_ ? now_() : base::Time::Now();
  if (!names_.empty()) {
    const base::Duration age = now.Sub(at_);
    if (age < base::Duration(60s)) {
      // The cast cuts the fraction off and the caller adds one, so the answer is at least 1. At an
      // age of 20.5 s, 39.5 s are left, which becomes 39 and is reported as 40.
      const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(base::Duration(60s) - age).count();
      return {true, left + 1};
    }
  }
  names_ = std::move(names);
  at_ = now;
  return {false, 0};
}

Json Grants::view() {
  std::lock_guard lock(mu_);
  const base::Time now = now_ ? now_() : base::Time::Now();
  // An age of exactly 600 s is still shown. Old names are hidden here, not erased; the next
  // accepted put() replaces them.
  if (names_.empty() || now.Sub(at_) > base::Duration(600s)) return Json();
  Json j = Json::object();
  j.as_object().emplace_back("need", Json(names_));
  j.as_object().emplace_back("since", at_.UnixMilli());
  return j;
}

Grants& grants() {
  static Grants g;
  return g;
}

std::expected<std::pair<int, Json>, runnerkit::DoorError> GrantsAsk(std::string_view body) {
  using D = runnerkit::DoorError;
  if (auto g = workGate(); !g) return std::unexpected(D{403, "machine_is_work", std::string(ErrWorkMachine.message)});
  const D bad{400, "bad_request", "need must be a list of permission names"};
  auto j = base::DecodeFirst(body, size_t{1} << 20);
  if (!j || !j->is_object()) return std::unexpected(bad);
  const Json* need = j->find("need");
  // A missing or null `need` passes here and is refused further down as an empty list, with
  // "grants_unknown" instead of "bad_request".
  if (need != nullptr && !need->is_null() && !need->is_array()) return std::unexpected(bad);
  std::vector<std::string> names;
  if (need != nullptr && need->is_array()) {
    for (const Json& n : need->as_array()) {
      if (!n.is_string()) return std::unexpected(bad);
      if (n.as_string() != "screen" && n.as_string() != "accessibility") {
        return std::unexpected(D{400, "grants_unknown", "only screen and accessibility can be asked for"});
      }
      if (std::find(names.begin(), names.end(), n.as_string()) == names.end()) names.push_back(n.as_string());
    }
  }
  if (names.empty()) return std::unexpected(D{400, "grants_unknown", "name at least one permission"});
  // put() stores the names as they come, so this order is what the ask view shows.
  std::sort(names.begin(), names.end());
  const auto [recent, retry_in] = grants().put(std::move(names));
  Json out = Json::object();
  if (recent) {
    out.as_object().emplace_back("asked", false);
    out.as_object().emplace_back("recent", true);
    out.as_object().emplace_back("retry_in", retry_in);
    return std::pair{200, std::move(out)};
  }
  out.as_object().emplace_back("asked", true);
  return std::pair{202, std::move(out)};
}

// ---- waiting for the person ----

Result<> waitForConsent(const Context& ctx, const Send& send, std::string_view code, bool control,
                        const std::function<bool()>& ready, const Error& timeout) {
  // Taken before the viewer is told, so a decline made while the status message is still being
  // sent counts as an answer to this ask.
  const base::Time start = base::Time::Now();
  const Timing t = timing();
  asks().begin(control);
  // Takes the ask off the record on every way out, a failed send included.
  struct End {
    bool control;
    ~End() { asks().end(control); }
  } end_on_exit{control};
  if (auto r = send(status(code)); !r) return r;
  const base::Time deadline = start.Add(t.askWait);
  // Ticks are counted from `start`, so slow checks do not stretch the spacing; a tick already past
  // is handled without waiting. With 120 s and 1 s, the last look is at 119 s, because the tick at
  // 120 s meets the deadline and gives `timeout`.
  base::Time tick = start.Add(t.askPoll);
  while (true) {
    const base::Time wake = tick < deadline ? tick : deadline;
    if (const base::Duration d = wake.Sub(base::Time::Now()); d > base::Duration(0) && ctx.WaitFor(d)) {
      return Fail(*ctx.Err());
    }
    // Needed beside the wait above, which is skipped when the tick is overdue and then notices no
    // cancellation.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (tick >= deadline) return Fail(timeout);
    tick = tick.Add(t.askPoll);
    // The gate comes before `ready`, so an allowed screen does not count on a work machine.
    // `ready` comes before the decline, so if both hold, the permission wins.
    if (auto g = workGate(); !g) return g;
    if (ready()) return {};
    if (screenshare::DeclinedSince(start)) return Fail(Error(ErrDeclined));
  }
}

namespace {

// What ended the wait: an open stream, or in `last` an error other than "screen off". Check `last`
// first, since `stream` is null when it is set.
struct allowed {
  std::unique_ptr<screenshare::Stream> stream;
  std::optional<Error> last;
};

Result<allowed> waitForAllow(const Context& ctx, const Send& send, bool control) {
  allowed got;
  // The poll opens the stream itself instead of asking whether it could, so nothing can change
  // between the permission and the opening. Any error but ErrScreenOff ends the wait too, as more
  // waiting for the person would not cure it.
  auto ready = [&] {
    auto s = screenshare::OpenStream();
    if (s) {
      got.stream = std::move(*s);
      got.last.reset();
      return true;
    }
    if (Is(s.error(), screenshare::ErrScreenOff)) return false;
    got.last = s.error();
    return true;
  };
  if (auto r = waitForConsent(ctx, send, "screen_asking", control, ready, Error(screenshare::ErrScreenOff)); !r) {
    return Fail(r.error());
  }
  return got;
}

// The text an input event's refusal is answered with.
std::string inputCode(const Result<>& r) {
  // An accepted event is answered as well, with an empty code.
  if (r) return "";
  for (const Sentinel* s : {&screenshare::ErrInputOff, &screenshare::ErrInputUnsupported, &screenshare::ErrInputInvalid,
                            &screenshare::ErrInputStopped, &screenshare::ErrInputNotTrusted,
                            &screenshare::ErrInputBlocked}) {
    if (Is(r.error(), *s)) return std::string(s->message);
  }
  return "screen_input_failed";
}

// One viewer of the stream.
struct viewer {
  std::unique_ptr<net::WebSocket> ws;
  Context ctx;
  std::function<void()> cancel;
  bool control_path = false;
  std::string owner;
  // Points at the caller's Deps, which must last as long as the handler runs; the tasks using it
  // are joined before the handler returns.
  const Deps* deps = nullptr;
  // Set once the stream is open. Until then inputCheck() refuses input as "screen off", though
  // messages are already being read.
  std::atomic<bool> running{false};
  std::atomic<int64_t> last_in{0};
  // Guards the pointer below, which renew() swaps on one task while the reader and the frame
  // callback fetch it. Callers work on the copy from current(), so a replaced session lives until
  // they let go.
  std::mutex session_mu;
  std::shared_ptr<screenshare::InputSession> session = std::make_shared<screenshare::InputSession>();

  Result<> send(const Json& msg) { return ws->Write(base::Marshal(msg)); }

  std::shared_ptr<screenshare::InputSession> current() {
    std::lock_guard lock(session_mu);
    return session;
  }
  // A fresh session once the person allowed control on this socket: the
  // frames' checks stopped the old one while input was off.
  void renew() {
    std::lock_guard lock(session_mu);
    session->Stop();
    session = std::make_shared<screenshare::InputSession>();
  }

  // The first failing check names the refusal, so a stream that is off is reported before input
  // that is off. It serves the hello message, each frame, the end of an input ask and each applied
  // event.
  Result<> inputCheck() {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (auto g = workGate(); !g) return g;
    if (!running.load() || !screenshare::Enabled()) return Fail(Error(screenshare::ErrScreenOff));
    if (!screenshare::InputEnabled()) return Fail(Error(screenshare::ErrInputOff));
    if (!screenshare::InputSupported()) return Fail(Error(screenshare::ErrInputUnsupported));
    if (deps->held && deps->held()) return Fail(Error(screenshare::ErrInputStopped));
    return {};
  }

  void log(std::string_view line) const {
    if (deps->log) deps->log(line);
  }

  // Ends the viewer with `err`: the code as a status message and as the
  // reason of a normal close; nothing for a viewer that left.
  void finish(const Error& err) {
    const std::string code = screenStreamCode(err);
    if (code.empty()) return;
    // The viewer learns only the general code here, so the log is where the actual error text ends
    // up.
    if (code == "screen_failed") log(fmt::format("screen stream: {}", err.Message()));
    (void)send(status(code));
    (void)ws->Close(net::kCloseNormal, code);
  }

  void onMessage(const net::Message& m) {
    // Noted before anything is parsed, so binary and malformed messages also keep the viewer from
    // counting as idle, though they get no answer.
    last_in.store(base::Time::Now().UnixMilli());
    if (m.binary) return;
    auto j = base::Unmarshal(m.data);
    if (!j || !j->is_object()) return;
    const Json* type = j->find("type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->as_string();
    if (t == "ping") {
      const Json* v = j->find("t");
      (void)send(sorted({{"type", "pong"}, {"t", v == nullptr ? Json() : *v}}));
      return;
    }
    if (t == "stop") {
      current()->Stop();
      cancel();
      return;
    }
    if (t != "input") return;
    const Json* seqv = j->find("seq");
    uint64_t seq = 0;
    if (seqv != nullptr && !seqv->is_null()) {
      // A negative or non-integer `seq` drops the event without an input_result; a missing or null
      // one counts as 0.
      if (!seqv->is_integer() || (!seqv->is_unsigned() && seqv->as_int() < 0)) return;
      seq = seqv->as_uint();
    }
    std::optional<screenshare::Input> ev;
    if (const Json* e = j->find("event"); e != nullptr && !e->is_null()) {
      auto parsed = screenshare::InputFromJSON(*e);
      if (!parsed) return;
      ev = std::move(*parsed);
    } else {
      ev = screenshare::Input{};
    }
    if (!control_path) {
      (void)send(sorted({{"type", "input_result"}, {"seq", seq}, {"code", "screen_input_owner_session_required"}}));
      return;
    }
    auto session = current();
    // The check goes in as a callback, next to the function that injects, so it is made by the
    // session for this event and not taken from the hello message.
    const Result<> r = session->Apply(
        seq, *ev, [this] { return inputCheck(); }, screenshare::InjectInput);
    log(fmt::format("screen input: session={} owner={} seq={} accepted={}", fmt::ptr(session.get()),
                    base::Quote(owner), seq, r.has_value()));
    (void)send(sorted({{"type", "input_result"}, {"seq", seq}, {"code", inputCode(r)}}));
  }
};

}  // namespace

void HandleScreenStream(net::ResponseWriter& w, net::Request& r, const Deps& deps) {
  auto ws = net::AcceptWebSocket(w, r);
  if (!ws) return;
  auto v = std::make_shared<viewer>();
  v->ws = std::move(*ws);
  auto [ctx, cancel] = WithCancel(r.Context());
  v->ctx = ctx;
  v->cancel = cancel;
  v->deps = &deps;
  v->control_path = r.Path() == "/screen/control/stream";
  v->owner = r.Header().Get("X-Quorvel-Screen-Owner");
  v->ws->SetReadLimit(4096);
  safego::Group tasks;
  // Declared after `tasks`, so it runs while the group still exists. The order inside counts:
  // cancelling ends the tasks that wait on the context, but the reader leaves its loop only when
  // Read fails, so the socket is dropped before Wait.
  struct Cleanup {
    std::shared_ptr<viewer> v;
    safego::Group& tasks;
    ~Cleanup() {
      v->current()->Stop();
      v->cancel();
      v->ws->Drop();
      (void)tasks.Wait();
    }
  } cleanup{v, tasks};

  // The socket is already accepted, so refusals from here on reach the viewer as a status message
  // and a close reason, not as an HTTP status.
  if (auto g = workGate(); !g) return v->finish(g.error());
  if (v->control_path && base::TrimSpace(v->owner).empty()) return v->finish(Error(ErrOwnerRequired));

  // Set before the idle task starts; a zero would read as silence since 1970 and cut the viewer
  // off at the first look.
  v->last_in.store(base::Time::Now().UnixMilli());
  // Reading starts before the stream is open, so a viewer can ping, stop or leave while the person
  // is still being asked. A failed read cancels everything else.
  tasks.Go(ctx, "screen/stream/read", [v](const Context&) -> Result<> {
    while (true) {
      auto m = v->ws->Read();
      if (!m) break;
      v->onMessage(*m);
    }
    v->cancel();
    return {};
  });
  const base::Duration idle = timing().idle;
  tasks.Go(ctx, "screen/stream/idle", [v, idle](const Context& c) -> Result<> {
    // Only incoming messages count, so a viewer that merely receives frames must ping. With 15 s,
    // the task looks every 5 s and wants more than 15 s of silence, so the cut comes at most about
    // 20 s after the last message.
    while (!c.WaitFor(idle / 3)) {
      const int64_t silent = base::Time::Now().UnixMilli() - v->last_in.load();
      if (silent > std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) {
        v->cancel();
        break;
      }
    }
    return {};
  });
  const Send send = [v](const Json& msg) { return v->send(msg); };

  std::unique_ptr<screenshare::Stream> stream;
  if (auto s = screenshare::OpenStream(); s) {
    stream = std::move(*s);
  } else if (Is(s.error(), screenshare::ErrScreenOff)) {
    auto got = waitForAllow(ctx, send, v->control_path);
    if (!got) return v->finish(got.error());
    if (got->last) return v->finish(*got->last);
    stream = std::move(got->stream);
  } else {
    return v->finish(s.error());
  }

  const int fps = streamFPS(r.Query("fps"));
  // Must precede the inputCheck() below, which would otherwise refuse with ErrScreenOff.
  v->running.store(true);
  // Counted from here on; a viewer still waiting for permission shows up under `waiting` instead.
  auto release = asks().watch();
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_on_exit{release};

  const Result<> first = v->inputCheck();
  const Json hello = sorted({{"type", "hello"},
                             {"fps", fps},
                             {"inputSupported", screenshare::InputSupported()},
                             {"inputAllowed", first.has_value()}});
  if (!v->send(hello)) return;

  if (v->control_path && !first) {
    // Only input that is switched off is worth an ask. Unsupported or held input is not something
    // this permission would change.
    if (auto again = v->inputCheck(); !again && Is(again.error(), screenshare::ErrInputOff)) {
      // Runs as a task so that frames keep flowing while the person decides.
      tasks.Go(ctx, "screen/stream/input-ask", [v, send](const Context& c) -> Result<> {
        auto r = waitForConsent(c, send, "screen_input_asking", true, [] { return screenshare::InputEnabled(); },
                                Error(ErrInputUnanswered));
        if (c.Done()) return {};
        // The wait looked only at the input switch, so the other conditions are checked now.
        if (r) r = v->inputCheck();
        if (r) {
          // Renewed before the viewer hears of it, so events sent in reply meet the fresh session.
          v->renew();
          (void)v->send(sorted({{"type", "control"}, {"allowed", true}}));
          return {};
        }
        std::string code;
        // Input switched on and off again before the recheck counts as unanswered too.
        if (Is(r.error(), ErrInputUnanswered) || Is(r.error(), screenshare::ErrInputOff)) {
          code = "screen_input_unanswered";
        } else {
          code = screenStreamCode(r.error());
        }
        (void)v->send(sorted({{"type", "control"}, {"allowed", false}, {"code", code}}));
        return {};
      });
    }
  }

  int64_t seq = 0;
  const Error end = stream->Run(
      ctx, fps, [] { return workGate(); },
      [&](const screenshare::Shot& shot) -> Result<> {
        // Input stops at the next frame after permission is lost, even if the viewer sends no
        // event.
        if (!v->inputCheck()) v->current()->Stop();
        ++seq;
        const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(shot.Took).count();
        // Each frame is two messages, this text header and then the JPEG as binary. Only pictures
        // are sent as binary, so a header belongs to the next binary message even if a pong slips
        // in between. The first frame has seq 1.
        if (auto s = v->send(sorted({{"type", "frame"}, {"w", shot.W}, {"h", shot.H}, {"seq", seq}, {"took", took}}));
            !s) {
          return s;
        }
        return v->ws->Write(shot.JPEG, true);
      });
  stream->Close();
  v->finish(end);
}

// ---- one frame ----

std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context& ctx) {
  using D = runnerkit::DoorError;
  if (auto g = workGate(); !g) return std::unexpected(D{403, "machine_is_work", std::string(ErrWorkMachine.message)});
  auto png = screenshare::Frame(ctx);
  if (png) return std::move(*png);
  const Error& err = png.error();
  // Explain is asked first for any error, unlike in screenStreamCode, and its code and text win
  // over the general answers below.
  if (auto [code, msg] = screenshare::Explain(err); !code.empty()) return std::unexpected(D{503, code, msg});
  if (Is(err, screenshare::ErrScreenOff)) return std::unexpected(D{404, "screen_off", err.Message()});
  if (Is(err, screenshare::ErrNoTool)) {
    return std::unexpected(D{503, "screen_no_tool",
                             "nothing on this machine can take a screenshot: install grim (Wayland) or ImageMagick "
                             "(X11); on macOS and Windows the system tool is used"});
  }
  if (Is(err, screenshare::ErrBlank)) return std::unexpected(D{503, "screen_blank", err.Message()});
  return std::unexpected(D{503, "screen_failed", err.Message()});
}

}  // namespace qvl::screenserve
