// The stop routes under /stop and the stop verdict the guard asks for every
// request: the runner's side of the stop switch, over the live stop state
// `stopswitch::HaltState` that the server holds.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"
#include "runner/internal/git/gitwatch/fswatch.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/server/server/flows.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/stop_file.hpp"
#include "runner/internal/sharing/guests/guests.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::server {

namespace {

using base::Json;

// One human lane's approval queue as the stop state reads it: what waits
// for the person, and the refusal that finishing the agents' work gives.
class StopApprovalQueue final : public stopswitch::ApprovalQueue {
 public:
  explicit StopApprovalQueue(std::shared_ptr<execlanes::Queue> queue) : queue_(std::move(queue)) {}

  std::vector<stopswitch::ApprovalRequest> Pending() override {
    std::vector<stopswitch::ApprovalRequest> out;
    for (const execlanes::Request& req : queue_->Pending()) {
      out.push_back({.ID = req.id, .Lane = req.lane, .Who = req.who, .Subject = req.subject});
    }
    return out;
  }

  Result<> Answer(std::string_view id, bool approved, std::string_view changes) override {
    return queue_->Answer(id, approved, changes);
  }

  uint64_t Stamp() override { return queue_->Changes(); }

 private:
  std::shared_ptr<execlanes::Queue> queue_;
};

stopswitch::ApprovalBook stopApprovals(const std::map<std::string, std::shared_ptr<execlanes::Queue>>& queues) {
  stopswitch::ApprovalBook book;
  for (const auto& [lane, queue] : queues) {
    if (queue) book[lane] = std::make_shared<StopApprovalQueue>(queue);
  }
  return book;
}

// The choice and the watch belong to the person at the machine: a request
// through the relay, or one from another machine (the LAN phone door serves
// the same routes), is refused alike. An in-process request has no peer.
bool notFromThisMachine(const net::Request& r) {
  if (runnerkit::Relayed(r)) return true;
  const std::string& peer = r.RemoteAddr();
  return !peer.empty() && !stopswitch::fromLoopback(peer);
}

stopswitch::HandAsk handAsk(const net::Request& r, std::string_view pattern, stopswitch::HaltState& halt) {
  stopswitch::HandAsk ask;
  ask.Method = r.Method();
  ask.Pattern = std::string(pattern);
  ask.SID = r.Query("sid");
  ask.Loopback = stopswitch::fromLoopback(r.RemoteAddr());
  ask.Relayed = runnerkit::Relayed(r);
  ask.Cmd = r.Query("cmd");
  ask.Resume = r.Query("resume");
  ask.Thread = r.Query("thread");
  ask.First = r.Query("first");
  ask.Boot = r.Query("boot");
  ask.Known = !ask.SID.empty() && halt.isHand(ask.SID);
  return ask;
}

class HaltVerdict final : public StopSwitch {
 public:
  explicit HaltVerdict(std::shared_ptr<stopswitch::HaltState> halt) : halt_(std::move(halt)) {}

  StopVerdict stopVerdict(const net::Request& r) override {
    const std::string& pattern = r.Pattern().empty() ? r.Path() : r.Pattern();
    // A request that no state refuses (probes such as GET /healthz, many a
    // second) skips the lock and the clock; the state still loads on the
    // first request, as a full look would load it.
    if (stopswitch::NeverBlocked(r.Method(), pattern)) {
      halt_->ensureLoaded();
      return {};
    }
    auto [stopped, dead] = halt_->haltView();
    if (!stopped && !dead) return {};
    const stopswitch::Block b = stopswitch::Blocks(r.Method(), pattern, stopped, dead);
    if (b.blocked && b.reason == stopswitch::kReasonStopOn &&
        stopswitch::HandShell(handAsk(r, pattern, *halt_))) {
      StopVerdict v;
      v.hand_shell = true;
      return v;
    }
    return StopVerdict{.refuse = b.blocked, .message = std::string(b.message), .reason = std::string(b.reason)};
  }

 private:
  std::shared_ptr<stopswitch::HaltState> halt_;
};

// A JSON object body, or null (which reads as an empty object); anything
// else, or no JSON at all, is an error.
Result<Json> objectBody(net::Request& r) {
  auto j = runnerkit::DecodeJSONValue(r);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into a request object", j->type_name());
  return j;
}

// The body of a request only the person at this machine may make:
// `answered` once another machine's request has been refused 403
// "stop_local_only" with `refusal`, or a body too large 413; else `object`
// as `objectBody` reads it, absent when it is not an object.
runnerkit::MaybeObject localBody(net::ResponseWriter& w, net::Request& r, std::string_view refusal) {
  if (notFromThisMachine(r)) {
    writeErr(w, 403, "stop_local_only", refusal);
    return {.answered = true};
  }
  auto body = objectBody(r);
  if (runnerkit::WriteTooLarge(w, body)) return {.answered = true};
  if (!body) return {};
  return {.object = std::move(*body)};
}

}  // namespace

// Watches the stop state file at `path` until `ctx` ends, and hands every
// write of it to the stop state, which engages when another program
// recorded a stop there (`qvl-stop` does when the runner did not answer a
// press in time): a runner that was only slow keeps no agent running after
// the person pressed Stop. The file is looked at again only when it was
// replaced by a rename or written and closed, so a write under way is never
// read. Its folder, or the home root above it, may come only later: the
// nearest of them that exists is watched until the next one appears, and
// the file is looked at once each time the watch reaches its folder, for a
// write made before it did. Only that one folder stays watched: one above
// would wake the watch for every change of its own entries (the person's
// home has many), and the folder's own removal or renaming sends the watch
// up again.
Result<> watchStopFile(const Context& ctx, const std::shared_ptr<stopswitch::HaltState>& halt,
                       const std::string& path, const StopWatchPass& pass, const StopWatcherMaker& make) {
  constexpr std::chrono::seconds kRearmEvery{1};
  const auto open = [&] { return make ? make() : gitwatch::FsWatcher::New(); };
  auto made = open();
  if (!made) {
    // The stop must not go unseen for the rest of the runner's life: until
    // a watcher can be had the file is read every second (another program
    // replaces it whole, so no read sees half a write).
    base::Logf("stop/file: {}; the stop file is read every second until it can be watched", made.error().Message());
    const std::vector<gitwatch::FsEvent> none;
    while (!made) {
      (void)halt->takeFileStop();
      if (pass) pass("", none);
      if (ctx.WaitFor(std::chrono::duration_cast<base::Duration>(kRearmEvery))) return Ok();
      made = open();
    }
  }
  gitwatch::FsWatcher& fw = **made;
  const auto ending = ctx.OnDone([&fw] { fw.Close(); });
  const std::string folder = base::Dir(path);
  const std::string root = base::Dir(folder);
  const std::string home = base::Dir(root);
  // From the file's folder up; `held` is the watch of each, -1 when none.
  const std::string levels[] = {folder, root, home};
  constexpr size_t kNone = std::size(levels);
  int held[kNone] = {-1, -1, -1};
  // Watches the lowest of the levels that exists and drops the others'
  // watches; the level watched now, kNone when none is. Each folder above
  // is watched before the one below it is tried again, so one made between
  // the two steps is never missed, and a watch is dropped only once the
  // one below it holds.
  const auto arm = [&]() -> size_t {
    const auto add = [&](size_t level) {
      auto id = fw.Add(levels[level]);
      if (id) held[level] = *id;
      return static_cast<bool>(id);
    };
    size_t at = 0;
    while (at < kNone && !add(at)) ++at;
    while (at > 0 && at < kNone && add(at - 1)) --at;
    for (size_t level = 0; level < kNone; ++level) {
      if (level == at || held[level] < 0) continue;
      // The same folder reached by two of the paths has one watch.
      if (at == kNone || held[level] != held[at]) (void)fw.Remove(held[level]);
      held[level] = -1;
    }
    return at;
  };
  size_t at = arm();
  (void)halt->takeFileStop();  // a write made before the watch began
  std::vector<gitwatch::FsEvent> events;
  if (pass) pass(at < kNone ? levels[at] : "", events);
  while (true) {
    events.clear();
    // Short of the file's own folder the watch may be there only because
    // the system would give no more watches (or no folder could be
    // watched): it is tried again now and then, so a stop written then is
    // taken late, never missed for the rest of the runner's life.
    const base::Duration wait = at == 0 ? base::Duration(-1) : std::chrono::duration_cast<base::Duration>(kRearmEvery);
    const gitwatch::WaitResult got = fw.Next(wait, events);
    if (got == gitwatch::WaitResult::kClosed) return Ok();
    bool written = false;
    bool moved = got == gitwatch::WaitResult::kTimeout && at != 0;
    for (const auto& ev : events) {
      if (ev.lost) {
        // Events were lost: the file and its folders are looked at afresh.
        written = true;
        moved = true;
      } else if (ev.path == path) {
        written = written || ev.written;
      } else if (ev.path == folder || ev.path == root) {
        moved = true;  // made, removed or renamed: watch afresh
      }
    }
    // A folder watched afresh may already hold a write made before.
    if (moved) {
      at = arm();
      if (at == 0) written = true;
    }
    if (written) (void)halt->takeFileStop();
    if (pass) pass(at < kNone ? levels[at] : "", events);
  }
}

Context Server::stopLife() {
  StopLife& l = *stopLife_;
  std::lock_guard lock(l.mu);
  if (!l.end) std::tie(l.ctx, l.end) = WithCancel(life_);
  return l.ctx;
}

void Server::StopLife::End() {
  std::function<void()> ending;
  {
    std::lock_guard lock(mu);
    ending = std::exchange(end, nullptr);
  }
  if (ending) ending();
}

Server::Acting::Acting(const Context& request, const Context& stop_life) {
  std::tie(ctx, end) = WithCancel(request);
  stop = stop_life.OnDone(end);
}

Server::Acting::~Acting() {
  stop.Cancel();
  end();
}

std::shared_ptr<StopSwitch> NewStopVerdict(std::shared_ptr<stopswitch::HaltState> halt) {
  return std::make_shared<HaltVerdict>(std::move(halt));
}

ServerOption WithStopFile(std::string path) {
  return [path = std::move(path)](Server& s) { s.haltState_->SetPath(path); };
}

Result<> Server::registerStop(net::Mux& mux) {
  stopswitch::HaltState& halt = *haltState_;
  // The stop panel lists the approvals that wait for the person, and
  // finishing the agents' work refuses them, so no run waits on a person
  // who has ended the work.
  halt.SetApprovals(stopApprovals(approvals_));
  // The background agent runs and the flow runs have no terminal to
  // freeze: the stop ends them, the queued ones with the rest, so that no
  // agent's work goes on behind the person's back.
  if (disp_) {
    halt.AddWork([d = disp_] { (void)d->CancelAll(workspace::kEndedByStop); });
    // Nor does a new one start meanwhile, from the backlog's sweep or
    // anywhere else past the guard.
    disp_->SetStopped([h = haltState_] { return h->haltView().first; });
  }
  // A durable run keeps its steps where they stand while the stop is on:
  // no step starts or is looked at until the person resumes.
  if (runs_) runs_->SetHeld([h = haltState_] { return h->haltView().first; });
  // A guest's turn runs an agent on this machine too: it is stopped.
  (void)guestTurns();
  halt.AddWork([turns = guests_] { (void)turns->stopAllGuestTurns(); });
  if (!flowRuns_) flowRuns_ = std::make_shared<FlowRuns>();
  halt.AddWork([runs = flowRuns_] { runs->closeAll(); });
  // A round table's seats are agents asked one after another in the
  // background, and a block run for an agent runs on the request's own
  // task: the stop ends both, a table's closing summary too.
  halt.AddWork([life = stopLife_] { life->End(); });

  // Asked many times a second while the stop panel is open: the view is
  // written as text, the same bytes WriteJSONValue would write, and kept
  // by each thread until something it shows changes.
  auto read = [&halt](net::ResponseWriter& w, net::Request&) {
    const std::string_view body = halt.viewLine();
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
  };

  auto engage = [&halt](net::ResponseWriter& w, net::Request& r) {
    // Any body is accepted: one that is missing, does not decode or goes
    // past the decoder's limit engages by "api". The stop never waits on
    // its body.
    std::string by;
    if (auto body = objectBody(r)) {
      if (const Json* v = base::Field(*body, "by"); v != nullptr && v->is_string()) by = v->as_string();
    }
    halt.engage(stopswitch::stopBy(by));
    (void)runnerkit::WriteJSONValue(w, 200, halt.view());
  };

  auto choose = [&halt](net::ResponseWriter& w, net::Request& r) {
    auto read = localBody(w, r, "Выбор после «Стоп» делается только на самой машине");
    if (read.answered) return;
    const auto& body = read.object;
    std::string choice;
    const Json* v = body ? base::Field(*body, "choice") : nullptr;
    if (!body || (v != nullptr && !v->is_null() && !v->is_string())) {
      writeErr(w, 400, "bad_request", "body must be JSON {choice: resume|hold|finish}");
      return;
    }
    if (v != nullptr && v->is_string()) choice = v->as_string();
    if (!halt.haltView().first) {
      writeErr(w, 409, "not_stopped", "Стоп не стоит: выбирать нечего");
      return;
    }
    if (choice == "hold") {
      halt.hold();
    } else if (choice == "finish") {
      halt.finish();
    } else if (choice == "resume") {
      halt.resume();
    } else {
      writeErr(w, 400, "bad_request", "choice must be resume, hold or finish");
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, halt.view());
  };

  auto watch = [&halt](net::ResponseWriter& w, net::Request& r) {
    auto read = localBody(w, r, "Сторож стучит только с этой машины");
    if (read.answered) return;
    const auto& body = read.object;
    stopswitch::Beat beat;
    if (!body || !stopswitch::FromJSON(*body, beat)) {
      writeErr(w, 400, "bad_request", "body must be JSON {hotkey: ok|failed, detail, pid, platform, version}");
      return;
    }
    if (beat.Hotkey != "ok") beat.Hotkey = "failed";
    beat.Detail = stopswitch::screenClip(beat.Detail, 160);
    beat.Platform = stopswitch::screenClip(beat.Platform, 20);
    beat.Version = stopswitch::screenClip(beat.Version, 40);
    const bool stopped = halt.watch(std::move(beat));
    Json reply = Json::object();
    reply["stopped"] = stopped;
    (void)runnerkit::WriteJSONValue(w, 200, reply);
  };

  if (auto r = guardedRoutes(mux, {{"/stop", {{"GET", read}, {"POST", engage}}},
                                   {"/stop/choose", {{"POST", choose}}},
                                   {"/stop/watch", {{"POST", watch}}}});
      !r) {
    return Fail(Wrap(r.error(), "registerStop"));
  }
  // A stop stored by an earlier run holds the screen agents and re-freezes
  // from the loop's first tick.
  halt.started();
  // From now on a stop that another program writes into the file engages
  // as one posted here does.
  if (std::string path = halt.path(); !path.empty()) {
    std::call_once(stopWatchOnce_, [&] {
      stopWatch_->Go(life_, "stop/file", [h = haltState_, path](const Context& ctx) -> Result<> {
        safego::LogResult("stop/file", watchStopFile(ctx, h, path));
        return Ok();
      });
    });
  }
  return Ok();
}

}  // namespace qvl::server
