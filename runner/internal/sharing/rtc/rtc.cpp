/*
 * Relays WebRTC signalling between a screen's host and its viewers, and rules on the viewers'
 * input. ServeRTCHost attaches a host to a Broker and sends out its mailbox; HandleScreenRTC opens
 * a viewer session on that broker and sends out the viewer's. What a host sends enters through
 * fromHost: signals and statuses go to the named viewer's mailbox, while input must pass that
 * viewer's Control before it is returned to the host as a "do" or injected on this machine. A host
 * must be attached before a session can open, and losing or replacing it ends its sessions.
 */
#include "runner/internal/sharing/rtc/rtc.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/sharing/screenserve/screenserve.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"

namespace qvl::rtc {

using base::Json;
using screenshare::Remote;
using namespace std::chrono_literals;

namespace {

constinit base::Hook<Timing> g_timing;  // empty: the defaults

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

// A host's status code as the viewer is told it.
bool screenCode(std::string_view c) {
  // The code is passed on to the viewer as it stands, so its form is restricted: the prefix, then
  // 1 to 48 characters from a-z and underscore. "screen_off" passes; "screen_" and "screen_Off2"
  // do not, and fromHost replaces them with "screen_failed".
  if (!c.starts_with("screen_")) return false;
  const std::string_view rest = c.substr(7);
  if (rest.empty() || rest.size() > 48) return false;
  return std::all_of(rest.begin(), rest.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
}

}  // namespace

Timing timing() { return g_timing.Get(); }

void SetTiming(Timing t) { (void)g_timing.Set(t); }

std::string rtcSessionID() { return base::RandomHex(9); }

// ---- gates and codes ----

Result<> rtcControlGate(bool is_virtual) {
  // The order decides which reason is reported when several apply: work machine, then screen
  // sharing, then input. A virtual screen skips the sharing switch but still needs the input
  // switch.
  if (auto g = screenserve::workGate(); !g) return g;
  if (!is_virtual && !screenshare::Enabled()) return Fail(Error(screenshare::ErrScreenOff));
  if (!screenshare::InputEnabled()) return Fail(Error(screenshare::ErrInputOff));
  return {};
}

// The gate for watching alone, without the input switch. HandleScreenRTC asks it again at
// intervals during a session, so turning sharing off also ends a view that is already open.
Result<> rtcGate(bool desk) {
  if (auto g = screenserve::workGate(); !g) return g;
  if (desk) return {};
  if (!screenshare::Enabled()) return Fail(Error(screenshare::ErrScreenOff));
  return {};
}

// No error gives an empty code, which stands for success in a "result" message. For the sentinels
// in the list the message text itself is the code sent out, so rewording one changes what the
// other side receives. Anything not known here becomes "screen_input_failed", without its details.
std::string rtcInputCode(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, screenserve::ErrWorkMachine)) return "machine_is_work";
  if (Is(*err, screenshare::ErrScreenOff)) return "screen_off";
  for (const Sentinel* s :
       {&ErrStoppedHere, &screenserve::ErrDeclined, &screenserve::ErrInputUnanswered, &screenshare::ErrInputOff,
        &screenshare::ErrInputUnsupported, &screenshare::ErrInputInvalid, &screenshare::ErrInputStopped,
        &ErrNotApproved, &ErrRate, &screenshare::ErrInputNotTrusted, &screenshare::ErrInputBlocked}) {
    if (Is(*err, *s)) return std::string(s->message);
  }
  return "screen_input_failed";
}

// Modifiers come first, in the order given: two named A and B with key K give "A+B+K". An unknown
// modifier is left out, while an unknown key makes the whole name empty, so nothing is listed for
// it.
std::string rtcKeyNames(const Remote& ev) {
  if (ev.kind != "key") return "";
  auto key = screenshare::KeyName(ev.code);
  if (!key) return "";
  std::string out;
  for (const auto& m : ev.mods) {
    if (auto name = screenshare::ModName(m)) out += *name + "+";
  }
  return out + *key;
}

std::string rtcRefusalCode(const Error& err) {
  if (Is(err, ErrNoHost)) return "screen_rtc_no_host";
  if (Is(err, ErrHostGone)) return "screen_rtc_host_gone";
  if (Is(err, ErrDeskMissing)) return "screen_desk_missing";
  return screenserve::screenStreamCode(err);
}

// ---- the control session ----

namespace {

// A token bucket: up to 120 events may come at once, and 250 a second are sustained. An emptied
// bucket is full again after 120 / 250 = 0.48 seconds.
constexpr double kBurst = 120;
constexpr double kPerSecond = 250;

// These strings are the keys of counts_, and summaryLocked looks for the same spellings. A class
// added here but not there would be counted and never shown.
std::string classOf(std::string_view kind) {
  if (kind == "down" || kind == "up" || kind == "click") return "clicks";
  if (kind == "move") return "moves";
  if (kind == "wheel") return "scrolls";
  if (kind == "key") return "keys";
  if (kind == "text") return "text";
  if (kind == "clip-set") return "clipboard in";
  if (kind == "clip-get") return "clipboard out";
  return "";
}

}  // namespace

Control::Control(Options o) : o_(std::move(o)) {}

base::Time Control::clock() const { return o_.now ? o_.now() : base::Time::Now(); }

std::string Control::ownerPhrase() const { return o_.owner.empty() ? "the owner" : "owner " + o_.owner; }

// Adds the local hold to the general switches. It runs with mu_ held from start and admit, and
// without it from controlCheck, so `held` must not call back into this Control.
Result<> Control::gate() const {
  if (auto g = rtcControlGate(o_.is_virtual); !g) return g;
  if (o_.deps.held && o_.deps.held()) return Fail(Error(screenshare::ErrInputStopped));
  return {};
}

// Starting twice is harmless: the second call changes nothing. Once an error has latched this
// Control, it refuses to start whatever the switches say, and only a new session, with a new
// Control, gets past that.
Result<> Control::start(bool host_injects) {
  std::lock_guard lock(mu_);
  if (on_) return {};
  if (!latched_.empty()) return Fail(Error(screenshare::ErrInputStopped));
  if (auto g = gate(); !g) return g;
  // A desk's viewer acts on the desk's own display, which only its host
  // reaches: this machine's screen is never the one to take its input.
  if (!host_injects && (o_.is_virtual || !screenshare::RemoteInjectSupported())) {
    return Fail(Error(screenshare::ErrInputUnsupported));
  }
  // Each start is a fresh period: sequence numbers may begin at 1 again, the counts for the
  // closing note are reset, and the bucket is full, so the first 120 events need no waiting.
  on_ = true;
  since_ = clock();
  last_ = 0;
  counts_.clear();
  combos_.clear();
  tokens_ = kBurst;
  refill_ = since_;
  if (o_.deps.note) {
    o_.deps.note("Screen control started",
                 fmt::format("{} took control of screen {} over WebRTC (approved for this session).", ownerPhrase(),
                             o_.screen));
  }
  if (o_.deps.log) o_.deps.log(fmt::format("screen control: start owner={} screen={}", base::Quote(o_.owner), o_.screen));
  return {};
}

bool Control::active() {
  std::lock_guard lock(mu_);
  return on_;
}

// Tests and sets in one step, so that repeated requests from a viewer lead to one question on the
// screen. A true result must be followed by endAsk, or this viewer can never ask again.
bool Control::beginAsk() {
  std::lock_guard lock(mu_);
  if (asking_) return false;
  asking_ = true;
  return true;
}

void Control::endAsk() {
  std::lock_guard lock(mu_);
  asking_ = false;
}

// Three outcomes. With `gate` set, permission itself is gone and the caller must end control; with
// `refusal` alone, just this event is dropped; with neither, the event is already counted and must
// be carried out.
Control::Verdict Control::admit(uint64_t seq, const Remote& ev) {
  std::lock_guard lock(mu_);
  if (!on_) {
    return {.gate = std::nullopt,
            .refusal = latched_.empty() ? Error(ErrNotApproved) : Error(screenshare::ErrInputStopped)};
  }
  if (auto g = gate(); !g) return {.gate = g.error(), .refusal = g.error()};
  // Numbers must rise but may skip: after 5, a 5 or a 4 is refused and a 9 is taken. last_ moves
  // only on admission, so an event refused for its rate may be sent again under the same number.
  if (seq == 0 || seq <= last_) return {.gate = std::nullopt, .refusal = Error(screenshare::ErrInputInvalid)};
  if (auto v = ev.Validate(); !v) return {.gate = std::nullopt, .refusal = v.error()};
  const base::Time now = clock();
  const double elapsed = std::chrono::duration<double>(now.Sub(refill_)).count();
  // With 10 tokens left and 0.1 seconds gone, 10 + 25 = 35 are available. The inner max ignores a
  // clock that stepped back, which would otherwise take tokens away.
  tokens_ = std::min(kBurst, tokens_ + std::max(0.0, elapsed) * kPerSecond);
  refill_ = now;
  if (tokens_ < 1) return {.gate = std::nullopt, .refusal = Error(ErrRate)};
  tokens_ -= 1;
  last_ = seq;
  // Remembers where the pointer is, because end() must release a held button at some position and
  // has no event of its own to take it from.
  if (ev.kind == "down" || ev.kind == "up" || ev.kind == "click" || ev.kind == "move" || ev.kind == "wheel") {
    x_ = ev.x;
    y_ = ev.y;
  }
  if (ev.kind == "down") held_[ev.button] = true;
  if (ev.kind == "up") held_.erase(ev.button);
  if (const std::string c = classOf(ev.kind); !c.empty()) counts_[c] += 1;
  if (const std::string keys = rtcKeyNames(ev);
      !keys.empty() && std::find(combos_.begin(), combos_.end(), keys) == combos_.end()) {
    // The first 12 different combinations are kept. The next one adds a single ellipsis, which
    // brings the size to 13, and from then on neither branch applies.
    if (combos_.size() < 12) {
      combos_.push_back(keys);
    } else if (combos_.size() == 12) {
      combos_.push_back("…");
    }
  }
  return {};
}

// Needs mu_ held by the caller, since end() calls it with the lock already taken. Classes appear
// in this fixed order and empty ones are left out, as in "clicks 3, scrolls 1".
std::string Control::summaryLocked() const {
  std::vector<std::string> parts;
  for (const char* c : {"clicks", "moves", "scrolls", "keys", "text", "clipboard in", "clipboard out"}) {
    auto it = counts_.find(c);
    if (it == counts_.end() || it->second <= 0) continue;
    std::string part = fmt::format("{} {}", c, it->second);
    if (std::string_view(c) == "keys" && !combos_.empty()) part += " (" + base::Join(combos_, ", ") + ")";
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return "no input";
  return base::Join(parts, ", ");
}

std::string Control::summary() {
  std::lock_guard lock(mu_);
  return summaryLocked();
}

// Returns the button releases instead of performing them, since only the broker knows whether the
// host or this machine must do so; a caller that drops the result may leave a button pressed. With
// `latch`, the first error's code is kept, even when control is off at the time. Without it the
// viewer may start again.
std::vector<Remote> Control::end(const std::optional<Error>& err, bool latch) {
  std::lock_guard lock(mu_);
  if (latch && latched_.empty()) latched_ = rtcInputCode(err);
  std::vector<Remote> releases;
  if (!on_) return releases;
  on_ = false;
  std::string why;
  if (err && Is(*err, ErrViewer)) {
    why = "the owner stopped it";
  } else if (!err) {
    why = "the screen session closed";
  } else {
    why = rtcInputCode(err);
  }
  // Rounded to the nearest second, so 89.6 seconds is reported as 90.
  const auto secs = std::chrono::round<std::chrono::seconds>(clock().Sub(since_));
  const std::string took = base::FormatDuration(std::chrono::duration_cast<base::Duration>(secs));
  if (o_.deps.note) {
    o_.deps.note("Screen control ended", fmt::format("{} controlled screen {} for {} ({}). Ended: {}.", ownerPhrase(),
                                                     o_.screen, took, summaryLocked(), why));
  }
  if (o_.deps.log) {
    o_.deps.log(fmt::format("screen control: end owner={} screen={} took={} why={}", base::Quote(o_.owner), o_.screen,
                            took, why));
  }
  // Erasing while collecting means a second end() cannot release the same button again.
  for (const char* b : {"left", "middle", "right"}) {
    if (held_.erase(b) > 0) releases.push_back(Remote{.kind = "up", .x = x_, .y = y_, .button = b});
  }
  return releases;
}

// ---- mailboxes ----

bool Mailbox::put(std::string text) {
  // Never waits for room: a full queue turns the text away and the caller sees false. A reader
  // that has stalled thus costs a bounded amount of memory and does not hold up the sender.
  std::lock_guard lock(mu_);
  if (q_.size() >= kQueueRoom) return false;
  q_.push_back(std::move(text));
  cv_.notify_all();
  return true;
}

// The order of the checks is the order of importance: queued texts first, then the signal, then
// the end of the context. A mailbox fired after some texts were queued therefore still hands those
// over before it reports the signal.
Mailbox::Got Mailbox::wait(const Context& ctx, base::Duration d, std::string* text) {
  // Registered before the lock is taken, because wake() locks the same mutex; a context that is
  // already done may run the callback at once, on this thread.
  auto reg = ctx.OnDone([this] { wake(); });
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    if (!q_.empty()) {
      *text = std::move(q_.front());
      q_.pop_front();
      return Got::kText;
    }
    if (fired_) return Got::kSignal;
    if (ctx.Done()) return Got::kDone;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Something may have arrived just as the time ran out. Going round once more returns it as
      // what it is instead of reporting a timeout.
      if (!q_.empty() || fired_ || ctx.Done()) continue;
      return Got::kTimeout;
    }
  }
}

// Fires once and stays fired. The first code wins, so a later close cannot overwrite the reason a
// viewer is about to be given.
bool Mailbox::fire(std::string code) {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  code_ = std::move(code);
  cv_.notify_all();
  return true;
}

bool Mailbox::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

std::string Mailbox::code() {
  std::lock_guard lock(mu_);
  return code_;
}

void Mailbox::wake() {
  // The lock matters although nothing is changed: without it the notice could fall between a
  // waiter's last check and its sleep, and be missed.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// ---- hosts ----

bool Host::injects() {
  std::lock_guard lock(cap_mu_);
  return !inject_.empty();
}

bool Host::clipboard() {
  std::lock_guard lock(cap_mu_);
  return clip_;
}

void Host::setCaps(std::string_view inject, bool clipboard) {
  std::lock_guard lock(cap_mu_);
  // Only "x11" counts as a host that performs input itself; any other word is stored as empty and
  // makes injects() false.
  inject_ = inject == "x11" ? "x11" : "";
  clip_ = clipboard;
}

// ---- the broker ----

namespace {

// Whether what a viewer of `ctl` does may be performed on this machine's
// own screen: never for a desk's screen or through a desk's host.
bool postsHere(const std::shared_ptr<Host>& host, const Control& ctl) {
  // With no host at all, the answer depends on the control alone, so held buttons on a real screen
  // can still be released after its host has left.
  return !ctl.isVirtual() && !(host && host->desk());
}

}  // namespace

// Runs the questions put to the person at the screen, under a context that belongs to the broker
// and not to any one socket. Created by the first askControl.
struct Broker::Tasks {
  safego::Group group;
  std::pair<Context, std::function<void()>> life = WithCancel(Context::Background());
};

Broker::~Broker() {
  if (tasks_) {
    // Cancel first, then wait: the tasks use the broker through a plain `this`, so none may still
    // be running when its members go.
    tasks_->life.second();
    (void)tasks_->group.Wait();
  }
}

bool Broker::hostIsDesk() {
  std::lock_guard lock(mu_);
  return host_ && host_->desk();
}

std::shared_ptr<Host> Broker::attachAs(bool desk) {
  auto h = std::make_shared<Host>(desk);
  std::shared_ptr<Host> previous;
  std::map<std::string, std::shared_ptr<Viewer>> taken;
  {
    std::lock_guard lock(mu_);
    // A desk's host may not push out the host of a real screen and gets null. In the other
    // combinations the newcomer replaces the one before it.
    if (desk && host_ && !host_->desk()) return nullptr;
    previous = host_;
    host_ = h;
    // The viewers are taken out under the lock and ended after it is released, because ending them
    // writes notes and may inject input. By then the broker no longer finds their ids.
    taken.swap(viewers_);
    // When a host is merely replaced, the mailbox was already fired by the first one. detach puts
    // in a new one once there is no host.
    if (!previous) (void)arrived_->fire();
  }
  if (previous) previous->close();
  endTaken(taken, previous);
  return h;
}

void Broker::endTaken(const std::map<std::string, std::shared_ptr<Viewer>>& taken, const std::shared_ptr<Host>& gone) {
  for (const auto& [id, v] : taken) {
    (void)v->in.fire("screen_rtc_host_gone");
    if (!v->ctl) continue;
    // The viewer's control ends with its host: buttons it left pressed on
    // this machine are released here; a host that performed input itself
    // is gone and cannot be told.
    const auto releases = v->ctl->end(Error(ErrHostGone), true);
    // Injecting here makes sense only if the presses were made here too, which is not so for a
    // host that injected them or for a desk's display.
    if ((gone && gone->injects()) || !postsHere(gone, *v->ctl)) continue;
    for (const Remote& r : releases) {
      if (screenshare::RemoteInjectSupported()) (void)screenshare::InjectRemote(r);
    }
  }
}

void Broker::detach(const std::shared_ptr<Host>& h) {
  std::map<std::string, std::shared_ptr<Viewer>> taken;
  {
    std::lock_guard lock(mu_);
    // A host that was replaced still calls this when its socket winds down. Without the check it
    // would remove its successor and end that one's viewers.
    if (host_ != h) return;
    host_.reset();
    // A fired mailbox cannot be reset, so the next wait needs a new one; with the old one waitHost
    // would report a host that has gone.
    arrived_ = std::make_shared<Mailbox>();
    taken.swap(viewers_);
  }
  h->close();
  endTaken(taken, h);
}

// Holds its own pointer to the arrival mailbox, so a detach that swaps it does not disturb the
// wait. True means that a host did arrive, not that it is still there; open() checks again.
bool Broker::waitHost(const Context& ctx, base::Duration limit) {
  std::shared_ptr<Mailbox> arrived;
  {
    std::lock_guard lock(mu_);
    if (host_) return true;
    arrived = arrived_;
  }
  const auto deadline = base::Time::Now().Add(limit);
  while (true) {
    const base::Duration left = deadline.Sub(base::Time::Now());
    if (left <= base::Duration(0)) return arrived->fired();
    std::string unused;
    const auto got = arrived->wait(ctx, left, &unused);
    if (got == Mailbox::Got::kSignal) return true;
    if (got == Mailbox::Got::kDone) return false;
  }
}

Result<std::pair<std::string, std::shared_ptr<Viewer>>> Broker::open(std::shared_ptr<Control> ctl,
                                                                     const Context& life) {
  std::lock_guard lock(mu_);
  if (!host_) return Fail(Error(ErrNoHost));
  std::string id = rtcSessionID();
  auto v = std::make_shared<Viewer>(std::move(ctl), life);
  // The viewer is stored and the host told under one lock, so no signal or close for this session
  // can be queued ahead of its "open".
  viewers_[id] = v;
  sendHostLocked(Json::object({{"type", "open"}, {"session", id}}));
  return std::pair{std::move(id), v};
}

void Broker::close(const std::string& id) {
  // Done before the lock is taken, because controlEnd locks mu_ itself, and before the viewer is
  // erased, so that releases and the control's end are queued for the host ahead of "close". For
  // an unknown or already taken id nothing happens.
  controlEnd(id, viewer(id), std::nullopt, true);
  std::lock_guard lock(mu_);
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return;
  (void)it->second->in.fire("");
  viewers_.erase(it);
  sendHostLocked(Json::object({{"type", "close"}, {"session", id}}));
}

// The caller holds mu_. Delivery is not guaranteed: with no host, or with its queue full, the
// message is dropped without a word.
void Broker::sendHostLocked(const Json& msg) {
  if (!host_) return;
  (void)host_->out.put(base::Marshal(msg));
}

void Broker::sendHost(const Json& msg) {
  std::lock_guard lock(mu_);
  sendHostLocked(msg);
}

std::shared_ptr<Host> Broker::currentHost() {
  std::lock_guard lock(mu_);
  return host_;
}

std::shared_ptr<Viewer> Broker::viewer(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = viewers_.find(id);
  return it == viewers_.end() ? nullptr : it->second;
}

void Broker::toHost(const std::string& id, const Json& data) {
  std::lock_guard lock(mu_);
  // Looked up under the same lock that queues the message, so a signal cannot follow the "close"
  // of its own session.
  if (!viewers_.contains(id)) return;
  sendHostLocked(Json::object({{"type", "signal"}, {"session", id}, {"data", data}}));
}

void Broker::controlEnd(const std::string& id, const std::shared_ptr<Viewer>& v, const std::optional<Error>& err,
                        bool latch) {
  if (!v || !v->ctl) return;
  // Read before end(), which switches control off. The host is told only of a change, so ending a
  // control that was not on sends no message.
  const bool was = v->ctl->active();
  const auto releases = v->ctl->end(err, latch);
  auto host = currentHost();
  for (const Remote& r : releases) {
    if (host && host->injects()) {
      // Sequence number 0 marks an event the broker made itself. admit refuses 0 from viewers, so
      // it cannot be confused with one of theirs.
      sendHost(Json::object(
          {{"type", "do"}, {"session", id}, {"seq", uint64_t{0}}, {"event", screenshare::ToJSON(r)}}));
    } else if (postsHere(host, *v->ctl) && screenshare::RemoteInjectSupported()) {
      (void)screenshare::InjectRemote(r);
    }
  }
  if (was) {
    const bool by_viewer = err && Is(*err, ErrViewer);
    sendHost(Json::object(
        {{"type", "control"}, {"session", id}, {"on", false}, {"code", by_viewer ? "" : rtcInputCode(err)}}));
  }
}

void Broker::controlCheck(const std::string& id, const std::shared_ptr<Viewer>& v) {
  if (!v || !v->ctl || !v->ctl->active()) return;
  if (auto g = v->ctl->gate(); !g) controlEnd(id, v, g.error(), true);
}

// Returns whether the message was one of the four input types, not whether it succeeded. True
// therefore also covers unknown sessions, and fromHost then looks no further.
bool Broker::fromHostInput(const std::shared_ptr<Host>& h, const Json& msg) {
  const std::string type = msg.value("type", std::string());
  if (type != "caps" && type != "local-stop" && type != "control" && type != "input") return false;
  if (type == "caps") {
    h->setCaps(msg.value("inject", std::string()), msg.value("clipboard", false));
    return true;
  }
  if (type == "local-stop") {
    std::vector<std::pair<std::string, std::shared_ptr<Viewer>>> all;
    {
      std::lock_guard lock(mu_);
      // Copied out because controlEnd takes mu_ itself. The stop at the screen latches each
      // viewer's control, so none of them can resume within its session.
      all.assign(viewers_.begin(), viewers_.end());
    }
    for (auto& [id, v] : all) controlEnd(id, v, Error(ErrStoppedHere), true);
    return true;
  }
  const std::string id = msg.value("session", std::string());
  auto v = viewer(id);
  if (!v || !v->ctl) return true;
  if (type == "control") {
    if (msg.value("on", false)) {
      if (auto r = v->ctl->start(h->injects()); r) {
        sendHost(Json::object({{"type", "control"}, {"session", id}, {"on", true}, {"clipboard", h->clipboard()},
                      {"since", nowMs()}}));
      } else if (Is(r.error(), screenshare::ErrInputOff)) {
        askControl(id, v);
      } else {
        sendHost(Json::object(
            {{"type", "control"}, {"session", id}, {"on", false}, {"code", rtcInputCode(r.error())}}));
      }
    } else {
      // The viewer gave control up by choice, so nothing is latched and the same session may ask
      // for it again.
      controlEnd(id, v, Error(ErrViewer), false);
    }
    return true;
  }
  // "input"
  const Json* seqv = msg.find("seq");
  uint64_t seq = 0;
  // A missing, negative or non-integer number becomes 0, which admit does not accept. Unsigned
  // values are let through before as_int is tried, since they may be too large for it.
  if (seqv != nullptr && seqv->is_integer() && (seqv->is_unsigned() || seqv->as_int() >= 0)) seq = seqv->as_uint();
  const Json* evj = msg.find("event");
  auto ev = evj != nullptr ? screenshare::RemoteFromJSON(*evj) : Result<Remote>(Remote{});
  const Remote event = ev ? *ev : Remote{.kind = "invalid"};
  auto result = [&](const std::string& code) {
    sendHost(Json::object({{"type", "result"}, {"session", id}, {"seq", seq}, {"code", code}}));
  };
  const bool clip = event.kind == "clip-set" || event.kind == "clip-get";
  // Checked ahead of admit, so a clipboard request the host cannot serve uses up neither a
  // sequence number nor a token.
  if (clip && !h->clipboard()) {
    result("screen_input_unsupported");
    return true;
  }
  const Control::Verdict verdict = v->ctl->admit(seq, event);
  if (verdict.gate) {
    // The answer to this event is queued before the notice that control has ended, so the viewer's
    // number is still answered.
    result(rtcInputCode(verdict.gate));
    controlEnd(id, v, verdict.gate, true);
    return true;
  }
  if (verdict.refusal) {
    result(rtcInputCode(verdict.refusal));
    return true;
  }
  if (clip || h->injects()) {
    // Clipboard events go this way even when the host does not inject input, since its clipboard
    // was checked above. No result is sent here for an event that is passed on.
    sendHost(Json::object({{"type", "do"}, {"session", id}, {"seq", seq}, {"event", screenshare::ToJSON(event)},
                  {"keys", rtcKeyNames(event)}}));
    return true;
  }
  if (!postsHere(h, *v->ctl)) {
    result("screen_input_unsupported");
    return true;
  }
  const Result<> done = screenshare::InjectRemote(event);
  result(rtcInputCode(done ? std::nullopt : std::optional<Error>(done.error())));
  return true;
}

// Asks the person at the screen in a separate task, so the thread reading the host's messages is
// not held up by a question that may stand for a long time.
void Broker::askControl(const std::string& id, const std::shared_ptr<Viewer>& v) {
  if (!v->ctl->beginAsk()) return;
  {
    std::lock_guard lock(mu_);
    if (!tasks_) tasks_ = std::make_shared<Tasks>();
  }
  auto [ctx, cancel] = WithCancel(tasks_->life.first);
  // The ask ends with the viewer's session.
  auto watcher = std::make_shared<Registration>(v->ask_ctx.OnDone(cancel));
  tasks_->group.Go(ctx, "screen/rtc/ask", [this, id, v, cancel, watcher](const Context& c) -> Result<> {
    base::OnExit finally{[v, cancel] {
      v->ctl->endAsk();
      cancel();
    }};
    // The consent wait's own message is ignored. The viewer is told in the control channel's terms
    // instead: not on, and being asked.
    const screenserve::Send send = [this, id](const Json&) -> Result<> {
      sendHost(Json::object({{"type", "control"}, {"session", id}, {"on", false}, {"code", "screen_input_asking"}}));
      return {};
    };
    auto r = screenserve::waitForConsent(c, send, "screen_input_asking", true,
                                         [] { return screenshare::InputEnabled(); },
                                         Error(screenserve::ErrInputUnanswered));
    auto host = currentHost();
    // Much may have changed while the question stood. The result is dropped silently if the task
    // was cancelled, the host has left or the session is no longer this same viewer.
    if (c.Done() || viewer(id) != v || !host) return {};
    if (r) {
      r = v->ctl->start(host->injects());
      // Elsewhere this error starts a question. Here one has just been put, so it is reported as
      // unanswered and does not lead to another.
      if (!r && Is(r.error(), screenshare::ErrInputOff)) r = Fail(Error(screenserve::ErrInputUnanswered));
    }
    if (!r) {
      sendHost(Json::object({{"type", "control"}, {"session", id}, {"on", false}, {"code", rtcInputCode(r.error())}}));
    } else {
      sendHost(Json::object({{"type", "control"}, {"session", id}, {"on", true}, {"clipboard", host->clipboard()},
                    {"since", nowMs()}}));
    }
    return {};
  });
}

void Broker::fromHost(const std::shared_ptr<Host>& h, std::string_view text) {
  auto msg = base::Unmarshal(text);
  // Whatever does not parse, has the wrong types or names an unknown session is dropped without an
  // answer, and the host's connection stays up.
  if (!msg || !msg->is_object()) return;
  if (fromHostInput(h, *msg)) return;
  const Json* type = msg->find("type");
  const Json* session = msg->find("session");
  if (type == nullptr || !type->is_string() || session == nullptr || !session->is_string()) return;
  if (session->as_string().empty()) return;
  auto v = viewer(session->as_string());
  if (!v) return;
  if (type->as_string() == "signal") {
    const Json* data = msg->find("data");
    if (data == nullptr || data->is_null()) return;
    (void)v->in.put(base::Marshal(Json::object({{"type", "signal"}, {"data", *data}})));
    return;
  }
  if (type->as_string() == "status") {
    const Json* code = msg->find("code");
    // A status ends the viewer's session, since firing its mailbox makes the socket loop send the
    // code and close. A missing or unacceptable code still ends it, as "screen_failed".
    const std::string c = code != nullptr && code->is_string() ? code->as_string() : "";
    (void)v->in.fire(screenCode(c) ? c : "screen_failed");
  }
}

// ---- screens ----

std::shared_ptr<Broker> Screens::broker(std::string_view name) {
  // The main screen goes by two names and is kept outside the map, so it needs no lock. An unknown
  // name gives null, which the viewer's socket reports as a missing desk.
  if (name.empty() || name == "main") return main_;
  std::lock_guard lock(mu_);
  auto it = screens_.find(std::string(name));
  return it == screens_.end() ? nullptr : it->second;
}

std::shared_ptr<Broker> Screens::add(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& b = screens_[name];
  // Adding a name twice returns the same broker, so viewers already on it are not cut off.
  if (!b) b = std::make_shared<Broker>(deps_);
  return b;
}

void Screens::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  // Only the map's reference goes. A viewer's socket holds its own pointer, so the broker lives on
  // until that has finished.
  screens_.erase(name);
}

// ---- the sockets ----

void ServeRTCHost(net::ResponseWriter& w, net::Request& r, Broker& b, bool desk) {
  // Runs for as long as the host is connected: a task reads what it sends while this thread writes
  // out its mailbox. The broker comes as a reference, so the caller must keep it alive until this
  // returns.
  auto accepted = net::AcceptWebSocket(w, r);
  if (!accepted) return;
  std::shared_ptr<net::WebSocket> ws = std::move(*accepted);
  ws->SetReadLimit(kMessageLimit);
  auto [ctx, cancel] = WithCancel(r.Context());
  auto h = b.attachAs(desk);
  if (!h) {
    (void)ws->Close(1013, "screen_busy");
    ws->Drop();
    cancel();
    return;
  }
  safego::Group tasks;
  tasks.Go(ctx, "screen/rtc/host-read", [ws, h, &b, cancel](const Context&) -> Result<> {
    while (true) {
      auto m = ws->Read();
      if (!m) break;
      if (!m->binary) b.fromHost(h, m->data);
    }
    cancel();
    return {};
  });
  const base::Duration keepalive = timing().keepalive;
  base::Time next = base::Time::Now().Add(keepalive);
  while (true) {
    std::string text;
    // A text does not move `next`, so the following wait covers just the time that remains and
    // ordinary traffic does not push the keepalive back.
    const base::Duration left = std::max(base::Duration(0), next.Sub(base::Time::Now()));
    const auto got = h->out.wait(ctx, left, &text);
    if (got == Mailbox::Got::kText) {
      if (!ws->Write(text)) break;
      continue;
    }
    // The mailbox is fired when another host takes this one's place. Texts queued before that have
    // already been written by then.
    if (got == Mailbox::Got::kSignal) {
      (void)ws->Close(net::kCloseNormal, "replaced");
      break;
    }
    if (got == Mailbox::Got::kDone) break;
    if (!ws->Write(R"({"type":"keepalive"})")) break;
    next = base::Time::Now().Add(keepalive);
  }
  // Detaching first stops new viewers from opening on a host that is going. The socket must be
  // dropped before the wait, because the reader may be blocked in Read and does not watch the
  // context.
  b.detach(h);
  cancel();
  ws->Drop();
  (void)tasks.Wait();
}

void HandleScreenRTC(net::ResponseWriter& w, net::Request& r, Screens& screens) {
  auto accepted = net::AcceptWebSocket(w, r);
  if (!accepted) return;
  std::shared_ptr<net::WebSocket> ws = std::move(*accepted);
  ws->SetReadLimit(kMessageLimit);
  auto [ctx, cancel] = WithCancel(r.Context());
  // The reader task answers pings while this thread sends signals, so writes are taken in turn.
  // The mutex is shared because the task's copy of `write` uses it too.
  auto write_mu = std::make_shared<std::mutex>();
  auto write = [ws, write_mu](const std::string& text) {
    std::lock_guard lock(*write_mu);
    return ws->Write(text);
  };
  // Sends the reason as a status and then again as the close reason. An empty code sends nothing,
  // which is meant for a viewer that has left or a session that was simply closed.
  auto refuse = [&](const std::string& code) {
    if (!code.empty()) {
      (void)write(base::Marshal(Json::object({{"type", "status"}, {"code", code}})));
      std::lock_guard lock(*write_mu);
      (void)ws->Close(net::kCloseNormal, code);
    }
  };
  safego::Group tasks;
  struct Cleanup {
    std::shared_ptr<net::WebSocket> ws;
    std::function<void()> cancel;
    safego::Group& tasks;
    // Declared before the other guards and so run after them: the session is closed on the broker
    // first, then both tasks are ended. Cancelling frees the idle watch, dropping the socket frees
    // the reader, and the wait then returns.
    ~Cleanup() {
      cancel();
      ws->Drop();
      (void)tasks.Wait();
    }
  } cleanup{ws, cancel, tasks};

  if (auto g = screenserve::workGate(); !g) return refuse("machine_is_work");
  const std::string owner = base::TrimSpace(r.Header().Get("X-Quorvel-Screen-Owner"));
  if (owner.empty()) return refuse("screen_input_owner_session_required");
  const std::string screen_name = r.Query("screen");
  auto b = screens.broker(screen_name);
  if (!b) return refuse("screen_desk_missing");
  if (b.get() == &screens.Main() && screenshare::OwnCaptureFirst()) return refuse("screen_rtc_no_host");
  const Timing t = timing();
  if (!b->waitHost(ctx, t.hostWait)) return refuse(ctx.Done() ? "" : "screen_rtc_no_host");
  const bool is_virtual = b->hostIsDesk();

  auto last = std::make_shared<std::atomic<int64_t>>(base::Time::Now().UnixNano());
  auto id_mu = std::make_shared<std::mutex>();
  auto session = std::make_shared<std::string>();
  tasks.Go(ctx, "screen/rtc/viewer-read", [ws, last, id_mu, session, b, cancel, write](const Context&) -> Result<> {
    while (true) {
      auto m = ws->Read();
      if (!m) break;
      // Any message counts as a sign of life, even a binary one that is then ignored.
      last->store(base::Time::Now().UnixNano());
      if (m->binary) continue;
      auto j = base::Unmarshal(m->data);
      if (!j || !j->is_object()) continue;
      const std::string type = j->value("type", std::string());
      if (type == "ping") {
        const Json* tv = j->find("t");
        (void)write(base::Marshal(Json::object({{"type", "pong"}, {"t", tv == nullptr ? Json() : *tv}})));
      } else if (type == "stop") {
        break;
      } else if (type == "signal") {
        std::string id;
        {
          std::lock_guard lock(*id_mu);
          id = *session;
        }
        const Json* data = j->find("data");
        // The id is empty until the session has been opened, so signals sent during the wait for a
        // host or for consent are dropped.
        if (!id.empty() && data != nullptr && !data->is_null()) b->toHost(id, *data);
      }
    }
    cancel();
    return {};
  });
  tasks.Go(ctx, "screen/rtc/viewer-idle", [last, cancel, idle = t.idle](const Context& c) -> Result<> {
    // Looks three times per idle period, so a silent viewer is cut off between one and about one
    // and a third periods: with 30 seconds, looks are 10 apart and the end comes within about 40.
    while (!c.WaitFor(idle / 3)) {
      if (base::Time::Now().UnixNano() - last->load() > idle.count()) {
        cancel();
        break;
      }
    }
    return {};
  });

  // Asked only for this machine's real screen; a desk's viewer goes straight on. The reader and
  // idle tasks already run, so a viewer who leaves ends the wait.
  if (!is_virtual && !screenshare::Enabled()) {
    const screenserve::Send send = [&](const Json& m) { return write(base::Marshal(m)); };
    auto ok = screenserve::waitForConsent(ctx, send, "screen_asking", true, [] { return screenshare::Enabled(); },
                                          Error(screenshare::ErrScreenOff));
    if (!ok) return refuse(rtcRefusalCode(ok.error()));
  }
  auto ctl = std::make_shared<Control>(Control::Options{
      .owner = owner, .screen = screen_name.empty() ? "main" : screen_name, .is_virtual = is_virtual,
      .deps = b->deps(), .now = nullptr});
  auto opened = b->open(ctl, ctx);
  // The host was there earlier but may have left while the question was open, so this can still
  // fail.
  if (!opened) return refuse(rtcRefusalCode(opened.error()));
  const std::string id = opened->first;
  std::shared_ptr<Viewer> v = opened->second;
  struct Close {
    std::shared_ptr<Broker> b;
    std::string id;
    ~Close() { b->close(id); }
  } close_on_exit{b, id};
  {
    std::lock_guard lock(*id_mu);
    *session = id;
  }
  auto release = screenserve::asks().watch();
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_on_exit{release};

  // Texts queued since the session opened are still in the mailbox, because only the loop below
  // empties it. The viewer thus learns its session id before the first signal arrives.
  if (!write(base::Marshal(Json::object({{"type", "hello"}, {"rtc", true}, {"session", id}})))) return;
  base::Time tick = base::Time::Now().Add(t.check);
  while (true) {
    std::string text;
    const base::Duration left = std::max(base::Duration(0), tick.Sub(base::Time::Now()));
    const auto got = v->in.wait(ctx, left, &text);
    if (got == Mailbox::Got::kText) {
      if (!write(text)) return;
      continue;
    }
    // The code is whatever the mailbox was fired with: the host's status, the loss of the host, or
    // empty for a plain close, which `refuse` passes over in silence.
    if (got == Mailbox::Got::kSignal) return refuse(v->in.code());
    if (got == Mailbox::Got::kDone) return;
    tick = base::Time::Now().Add(t.check);
    // Switches may change during a session, so they are read again at each tick. Losing the right
    // to watch ends the session; losing only the right to control ends the control and leaves the
    // picture running.
    if (auto g = rtcGate(is_virtual); !g) return refuse(rtcRefusalCode(g.error()));
    b->controlCheck(id, v);
  }
}

}  // namespace qvl::rtc
