#include "runner/internal/core/stopswitch/halt.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/log.hpp"
#include "platform/sys/procstats.hpp"

namespace qvl::stopswitch {

namespace {

using base::Json;

constexpr size_t kClip = 160;
constexpr base::Duration kScreenWindow = std::chrono::seconds(300);

// `pid` and its descendants, shallowest first, ties by pid.
std::vector<int> processTree(int pid) {
  if (pid < 1) return {};
  auto snap = sys::procstats::Take(Context::Background());
  if (!snap) return {pid};
  std::vector<int> tree = (*snap)->Subtree(pid);
  if (tree.empty()) return {pid};
  auto depth = [&](int p) {
    int d = 0;
    for (int cur = p; cur != pid && d < 64; ++d) {
      auto it = (*snap)->Procs.find(cur);
      if (it == (*snap)->Procs.end()) break;
      cur = it->second.PPid;
    }
    return d;
  };
  std::vector<std::pair<int, int>> keyed;
  keyed.reserve(tree.size());
  for (int p : tree) keyed.emplace_back(depth(p), p);
  std::sort(keyed.begin(), keyed.end());
  std::vector<int> out;
  out.reserve(keyed.size());
  for (auto& [d, p] : keyed) out.push_back(p);
  return out;
}

std::vector<int> reversed(std::vector<int> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// The existing pids in their order, then each new pid not yet present.
std::vector<int> mergePids(const std::vector<int>& have, const std::vector<int>& add) {
  std::vector<int> out = have;
  std::set<int> seen(have.begin(), have.end());
  for (int p : add) {
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// What a failed save is of: the operation and the system's reason
// ("mkdir: not a directory", "open: no space left on device"). The path is
// left out: it names a temporary with random digits, and retries of one
// failure must read as one kind.
std::string saveFailureKind(const Error& err) {
  const std::string& m = err.Message();
  const size_t reason = m.rfind(": ");
  const std::string op = m.substr(0, std::min(m.find(' '), m.size()));
  return reason == std::string::npos ? m : op + ": " + m.substr(reason + 2);
}

std::string lastElement(std::string_view folder) {
  if (folder.empty()) return "";
  std::string b = base::Base(folder);
  return b == "." ? "" : b;
}

}  // namespace

constexpr auto kScreenAgentFields =
    base::JsonFields(base::Key("session", &ScreenAgent::session), base::Key("agent", &ScreenAgent::agent),
                     base::Key("project", &ScreenAgent::project), base::Key("tool", &ScreenAgent::tool),
                     base::Key("doing", &ScreenAgent::doing), base::Key("at", &ScreenAgent::at));
Json ToJSON(const ScreenAgent& a) { return base::EncodeFields(a, kScreenAgentFields); }

std::string stopHotkey(const Beat& beat) {
  std::string platform = beat.Platform.empty() ? "darwin" : beat.Platform;
  return platform.starts_with("windows") ? "Ctrl+Alt+Shift+Esc" : "⌃⌥⌘Esc";
}

std::string stopBy(std::string_view by) {
  for (std::string_view known : {"api", "app", "web", "tray", "phone", "hotkey", "island"}) {
    if (by == known) return std::string(by);
  }
  return "api";
}

namespace {
std::atomic<uint64_t> g_states{0};
}  // namespace

HaltState::HaltState() : id_(g_states.fetch_add(1, std::memory_order_relaxed) + 1) {}

HaltState::~HaltState() {
  if (refreeze_.joinable()) {
    refreeze_.request_stop();
    wake_.notify_all();
    refreeze_.join();
  }
}

void HaltState::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  changed();
}
void HaltState::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  changed();
}
void HaltState::SetWatchLimits(WatchLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  changed();
}
void HaltState::SetSignals(PidOp freeze, PidOp thaw, PidOp kill) {
  freeze_ = std::move(freeze);
  thaw_ = std::move(thaw);
  kill_ = std::move(kill);
}
void HaltState::SetTrees(std::function<std::vector<int>(int)> trees) { trees_ = std::move(trees); }
void HaltState::SetTerminals(std::shared_ptr<Terminals> terms) {
  terms_ = std::move(terms);
  changed();
  // Another terminals' looks count from their own start.
  std::lock_guard lock(sessions_mu_);
  sessions_ = {};
}
void HaltState::SetApprovals(ApprovalBook approvals) {
  approvals_ = std::move(approvals);
  changed();
}
void HaltState::SetScreen(std::shared_ptr<ScreenAgents> screen) {
  screen_ = std::move(screen);
  changed();
}
void HaltState::AddWork(std::function<void()> end) {
  if (!end) return;
  std::lock_guard lock(mu_);
  work_.push_back(std::move(end));
}

void HaltState::endWork() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mu_);
    ends = work_;
  }
  for (const auto& end : ends) end();
}

void HaltState::SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void HaltState::logLine(std::string_view line) {
  if (log_) {
    log_(line);
  } else {
    base::LogLine(line);
  }
}

base::Time HaltState::clock() { return now_ ? now_() : base::Time::Now(); }

base::Time HaltState::judgeClock() {
  if (now_) return now_();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return base::Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

void HaltState::loadLocked() {
  if (ready_) return;
  ready_ = true;
  if (boot_.IsZero()) boot_ = clock();
  // A damaged file still fills the state: the runner then starts stopped,
  // by "unreadable".
  if (!path_.empty()) (void)Load(path_, state_, &seen_);
  changed();
  loaded_.store(true, std::memory_order_release);
}

int64_t HaltState::upSeconds() {
  std::lock_guard lock(mu_);
  loadLocked();
  if (boot_.IsZero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(clock().Sub(boot_)).count();
}

void HaltState::ensureLoaded() {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  loadLocked();
}

void HaltState::saveLocked() {
  if (path_.empty()) return;
  auto saved = Save(path_, state_, kRunnerTemp, &seen_);
  if (saved) {
    if (unsaved_) {
      logLine(fmt::format("stop: the stop state is saved again, after {} failed write(s)", failedSaves_));
    }
    unsaved_ = false;
    unsavedKind_.clear();
    failedSaves_ = 0;
    return;
  }
  // The answer already given stands (the stop is on in memory); the file
  // catches up on a later pass of the re-freeze loop. A disk that stays
  // full fails alike every 3 s: only a new kind of failure is logged.
  unsaved_ = true;
  ++failedSaves_;
  std::string kind = saveFailureKind(saved.error());
  if (kind != unsavedKind_) {
    logLine(fmt::format("stop: the stop state could not be saved, retrying every {}s: {}",
                        std::chrono::duration_cast<std::chrono::seconds>(kRefreezeEvery).count(),
                        saved.error().Message()));
    unsavedKind_ = std::move(kind);
  }
  startRefreeze();
}

void HaltState::started() {
  auto [stopped, dead] = haltView();
  (void)dead;
  if (!stopped) return;
  if (screen_) screen_->hold(true);
  startRefreeze();
}

std::pair<bool, bool> HaltState::haltView() {
  std::lock_guard lock(mu_);
  loadLocked();
  Health h = WatchHealth(state_.WatchSeen, beat_, boot_, clock(), limits_);
  return {state_.Stopped, WatchDead(h)};
}

std::set<std::string> HaltState::handSet() {
  std::lock_guard lock(mu_);
  loadLocked();
  return {state_.Hand.begin(), state_.Hand.end()};
}

std::vector<StopTarget> HaltState::sessionsToFreeze() {
  if (!terms_) return {};
  const std::set<std::string> hand = handSet();
  std::vector<StopTarget> out;
  for (auto& s : terms_->AllSessionsWith()) {
    if (s.Pid <= 0 || hand.contains(s.SID)) continue;
    out.push_back(StopTarget{.SID = s.SID, .Scope = s.Scope, .Cmd = s.ThreadAgent.empty() ? s.Cmd : s.ThreadAgent,
                             .Pid = s.Pid});
  }
  return out;
}

std::vector<int> HaltState::treeOf(int pid) { return trees_ ? trees_(pid) : processTree(pid); }

void HaltState::freezeNow(const std::vector<StopTarget>& targets) {
  std::lock_guard sig(sig_);
  {
    // A pass that waited for the signalling lock behind a resume or a
    // finish must not stop anything any more.
    std::lock_guard lock(mu_);
    loadLocked();
    if (!state_.Stopped || state_.Finished) return;
  }
  const std::set<std::string> hand = handSet();
  std::vector<Frozen> noted;
  for (const auto& t : targets) {
    if (hand.contains(t.SID)) continue;
    std::vector<int> tree = treeOf(t.Pid);
    // Parents before children, so a parent cannot start a new child after
    // the children were stopped.
    (void)(freeze_ ? freeze_(tree) : Freeze(tree));
    noted.push_back(Frozen{.SID = t.SID, .Scope = t.Scope, .Cmd = t.Cmd, .Pids = std::move(tree)});
  }
  std::lock_guard lock(mu_);
  if (!state_.Stopped || state_.Finished) return;
  bool grew = false;
  for (auto& rec : noted) {
    auto it = std::find_if(state_.Frozen.begin(), state_.Frozen.end(), [&](const Frozen& f) { return f.SID == rec.SID; });
    if (it == state_.Frozen.end()) {
      state_.Frozen.push_back(std::move(rec));
      grew = true;
      continue;
    }
    std::vector<int> merged = mergePids(it->Pids, rec.Pids);
    if (merged.size() > it->Pids.size()) {
      it->Pids = std::move(merged);
      grew = true;
    }
  }
  if (grew) {
    changed();
    saveLocked();
  }
}

void HaltState::engage(std::string_view by) {
  {
    std::lock_guard lock(mu_);
    loadLocked();
    engageLocked(by);
  }
  engaged();
}

void HaltState::engageLocked(std::string_view by) {
  if (!state_.Stopped || state_.Finished) {
    State fresh;
    fresh.Stopped = true;
    fresh.Since = clock().UTC();
    fresh.By = std::string(by);
    fresh.WatchSeen = state_.WatchSeen;
    state_ = std::move(fresh);
  }
  // Pressing again takes back every shell the person had kept.
  state_.Hand.clear();
  changed();
  saveLocked();
}

void HaltState::engaged() {
  if (screen_) screen_->hold(true);
  freezeNow(sessionsToFreeze());
  endWork();
  startRefreeze();
}

bool HaltState::takeFileStop() {
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (path_.empty()) return false;
    // Read under the lock every write of the runner's own is made under:
    // the file is then either the write last read or made here, or
    // another program's.
    State st;
    Sighting seen;
    (void)Load(path_, st, &seen);  // a damaged file reads as stopped by "unreadable"
    if (seen == seen_) return false;
    seen_ = std::move(seen);
    // Only a stop is taken: lifting one is the person's choice at the
    // machine, through the routes.
    if (!st.Stopped) return false;
    engageLocked(st.By.empty() ? stopBy("") : st.By);
  }
  engaged();
  return true;
}

std::string HaltState::path() {
  std::lock_guard lock(mu_);
  return path_;
}

void HaltState::hold() {
  std::lock_guard lock(mu_);
  loadLocked();
  state_.Held = true;
  changed();
  saveLocked();
}

std::map<std::string, std::set<int>> HaltState::liveTrees() {
  std::map<std::string, std::set<int>> out;
  if (!terms_) return out;
  // The check that guards every signal of a resume or a finish looks at the
  // process table as it is now, not as it was up to 2 s ago; the trees
  // below then read the same fresh table.
  if (!trees_) (void)sys::procstats::TakeFresh(Context::Background());
  for (auto& s : terms_->AllSessionsWith()) {
    if (s.Pid <= 0) continue;
    std::vector<int> tree = treeOf(s.Pid);
    out[s.SID].insert(tree.begin(), tree.end());
  }
  return out;
}

std::vector<int> HaltState::stillOurs(const Frozen& rec, const std::map<std::string, std::set<int>>& live) {
  // Recorded pids may come from an earlier run of the runner: a pid that
  // was reused by an unrelated process must never be signalled, so only the
  // pids still under the session's own tree count.
  std::vector<int> out;
  auto it = live.find(rec.SID);
  if (it == live.end()) return out;
  for (int p : rec.Pids) {
    if (it->second.contains(p)) out.push_back(p);
  }
  return out;
}

std::vector<Frozen> HaltState::takeFrozen(const std::function<void(State&)>& next) {
  std::lock_guard lock(mu_);
  loadLocked();
  std::vector<Frozen> kept = std::move(state_.Frozen);
  next(state_);
  changed();
  saveLocked();
  return kept;
}

void HaltState::finish() {
  // The signalling lock first, as a freezing pass takes it: no pass can
  // interleave with the termination.
  std::lock_guard sig(sig_);
  const std::vector<Frozen> kept = takeFrozen([](State& s) {
    s.Frozen.clear();
    s.Held = false;
    s.Finished = true;
  });
  const auto live = liveTrees();
  for (const auto& rec : kept) {
    std::vector<int> pids = stillOurs(rec, live);
    if (terms_) (void)terms_->Close(rec.SID, rec.Scope);
    (void)(kill_ ? kill_(reversed(pids)) : Kill(reversed(pids)));
  }
  for (auto& [lane, queue] : approvals_) {
    if (!queue) continue;
    for (const auto& req : queue->Pending()) (void)queue->Answer(req.ID, false, kFinishAnswer);
  }
}

void HaltState::resume() {
  // The signalling lock first: a freezing pass that is under way finishes
  // before the continue, and none starts until the stop is lifted.
  std::lock_guard sig(sig_);
  const std::vector<Frozen> kept = takeFrozen([](State& s) {
    State cleared;
    cleared.WatchSeen = s.WatchSeen;
    s = std::move(cleared);
  });
  auto thaw = [this](const std::vector<int>& pids) { (void)(thaw_ ? thaw_(pids) : Thaw(pids)); };
  const auto live = liveTrees();
  for (const auto& rec : kept) thaw(reversed(stillOurs(rec, live)));
  // Every live tree too: a stop recorded while the runner was away froze
  // processes it never recorded.
  for (const auto& t : sessionsToFreeze()) thaw(reversed(treeOf(t.Pid)));
  if (screen_) screen_->hold(false);
}

void HaltState::startRefreeze() {
  std::call_once(loop_, [this] { refreeze_ = std::jthread([this](std::stop_token st) { refreezeLoop(st); }); });
}

void HaltState::refreezeLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(wake_mu_);
      if (wake_.wait_for(lk, st, kRefreezeEvery, [] { return false; })) break;
    }
    if (st.stop_requested()) break;
    bool active = false;
    {
      std::lock_guard lock(mu_);
      loadLocked();
      if (unsaved_) saveLocked();
      active = state_.Stopped && !state_.Finished;
    }
    if (active) {
      freezeNow(sessionsToFreeze());
      endWork();
    }
  }
}

bool HaltState::isHand(std::string_view sid) {
  std::lock_guard lock(mu_);
  loadLocked();
  return std::find(state_.Hand.begin(), state_.Hand.end(), sid) != state_.Hand.end();
}

void HaltState::markHand(std::string_view sid, int pid) {
  std::lock_guard sig(sig_);
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (!state_.Stopped) return;
    if (std::find(state_.Hand.begin(), state_.Hand.end(), sid) == state_.Hand.end()) state_.Hand.emplace_back(sid);
    std::erase_if(state_.Frozen, [&](const Frozen& f) { return f.SID == sid; });
    changed();
    saveLocked();
  }
  if (pid > 0) {
    std::vector<int> tree = reversed(treeOf(pid));
    (void)(thaw_ ? thaw_(tree) : Thaw(tree));
  }
}

bool HaltState::watch(Beat beat) {
  std::lock_guard lock(mu_);
  loadLocked();
  beat.At = clock();
  beat_ = std::move(beat);
  changed();
  if (state_.WatchSeen.IsZero()) {
    state_.WatchSeen = beat_.At.UTC();
    saveLocked();
  }
  return state_.Stopped;
}

State HaltState::snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return state_;
}

int HaltState::failedSaves() {
  std::lock_guard lock(mu_);
  return failedSaves_;
}

// One thread's last read view and what it was written from.
struct HaltState::ViewCache {
  uint64_t owner = 0;  // the state's id_; 0 when the text may not be kept
  uint64_t gen = 0;
  std::vector<uint64_t> approvals{};  // the approval queues' stamps, in the book's order
  uint64_t screen = 0;  // the screen agents' stamp
  uint64_t terms = 0;   // the terminals' look stamp
  base::Time from{};    // when the view was written
  base::Time screen_until{};  // when an agent shown leaves the window; zero when none is shown
  // What the watch's judgement was made of, to judge it again as time passes.
  base::Time seen{};
  base::Time boot{};
  Beat beat{};
  WatchLimits limits{};
  bool expected = false, alive = false, red = false;
  std::string line{};
};

std::string HaltState::viewText() {
  std::string_view line = viewLine();
  line.remove_suffix(1);
  return std::string(line);
}

std::string_view HaltState::viewLine() {
  thread_local ViewCache kept;
  if (kept.owner != id_ || !stillShown(kept)) buildView(kept);
  return kept.line;
}

bool HaltState::stillShown(const ViewCache& c) {
  if (gen_.load(std::memory_order_acquire) != c.gen) return false;
  if (screen_ && screen_->Stamp() != c.screen) return false;
  if (terms_ && terms_->LookStamp() != c.terms) return false;
  size_t at = 0;
  for (const auto& [lane, queue] : approvals_) {
    if (!queue) continue;
    if (at >= c.approvals.size() || queue->Stamp() != c.approvals[at]) return false;
    ++at;
  }
  const base::Time now = judgeClock();
  if (now < c.from) return false;  // the clock went back: an agent may show again
  if (!c.screen_until.IsZero() && !(now < c.screen_until)) return false;
  const Health h = WatchHealth(c.seen, c.beat, c.boot, now, c.limits);
  return h.Expected == c.expected && h.Alive == c.alive && h.Red == c.red;
}

void HaltState::buildView(ViewCache& c) {
  State st;
  Beat beat;
  Health health;
  // What is read now is what the text is kept on: a change after any of
  // these reads shows as another stamp at the next call.
  c.owner = 0;
  c.screen = screen_ ? screen_->Stamp() : 0;
  c.terms = 0;
  c.approvals.clear();
  for (const auto& [lane, queue] : approvals_) {
    if (queue) c.approvals.push_back(queue->Stamp());
  }
  {
    std::lock_guard lock(mu_);
    loadLocked();
    c.gen = gen_.load(std::memory_order_relaxed);
    c.seen = state_.WatchSeen;
    c.boot = boot_;
    c.beat = beat_;
    c.limits = limits_;
    c.from = judgeClock();
    st.Stopped = state_.Stopped;
    st.Since = state_.Since;
    st.By = state_.By;
    st.Held = state_.Held;
    st.Finished = state_.Finished;
    st.Frozen.reserve(state_.Frozen.size());
    for (const auto& f : state_.Frozen) st.Frozen.push_back({.SID = f.SID});  // only the ids are shown
    beat.Platform = beat_.Platform;
    // Judged at the moment the view is written, on the clock without the
    // local zone, which the C library gives only under a lock of the whole
    // process (the view is written on every look while approval queues
    // are served).
    health = WatchHealth(state_.WatchSeen, beat_, boot_, c.from, limits_);
  }
  c.expected = health.Expected;
  c.alive = health.Alive;
  c.red = health.Red;
  // The text is kept only where every part of it can tell when it changes:
  // approval queues that number their changes can, agents on a clock of
  // their own cannot.
  bool keep = !(screen_ && (c.screen == 0 || now_));
  for (uint64_t stamp : c.approvals) keep = keep && stamp != 0;
  std::string& out = c.line;
  out.clear();
  out.reserve(512);
  const auto add = [&out](std::string_view text) { out.append(text.data(), text.size()); };
  const auto str = [&out](std::string_view text) { base::AppendJSONString(out, text); };
  const auto flag = [&out](bool v) { out += v ? "true" : "false"; };
  const auto number = [&out](int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };

  add("{\"by\":");
  str(st.By);
  add(",\"finished\":");
  flag(st.Finished);
  add(",\"frozen\":");
  number(static_cast<int64_t>(st.Frozen.size()));
  add(",\"held\":");
  flag(st.Held);
  add(",\"hotkey\":");
  str(stopHotkey(beat));
  if (st.Stopped) {
    add(",\"since\":");
    str(base::FormatRFC3339(st.Since.UTC()));
  }
  add(",\"stopped\":");
  flag(st.Stopped);

  // The story, its keys in ascending order as in view().
  add(",\"story\":{\"approvals\":[");
  bool first = true;
  for (auto& [lane, queue] : approvals_) {
    if (!queue) continue;
    for (const auto& req : queue->Pending()) {
      add(first ? "{\"lane\":" : ",{\"lane\":");
      first = false;
      str(req.Lane);
      if (!req.Who.empty()) {
        add(",\"who\":");
        str(req.Who);
      }
      if (std::string subject = screenClip(req.Subject, kClip); !subject.empty()) {
        add(",\"subject\":");
        str(subject);
      }
      add("}");
    }
  }
  // The sessions come before the guests are known: they are written aside.
  std::string sessions;
  int64_t guests = 0;
  const auto sameFrozen = [&st](const std::vector<std::string>& ids) {
    return std::equal(ids.begin(), ids.end(), st.Frozen.begin(), st.Frozen.end(),
                      [](const std::string& id, const Frozen& f) { return id == f.SID; });
  };
  bool kept = false;
  if (terms_) {
    // Asked many times a second over shells that mostly sit still: the
    // rows' text is written again only when the terminals say a look now
    // would give other rows, or other sessions are frozen.
    if (const uint64_t stamp = terms_->LookStamp(); stamp != 0) {
      std::lock_guard lock(sessions_mu_);
      if (sessions_.stamp == stamp && sameFrozen(sessions_.frozen)) {
        sessions = sessions_.text;
        guests = sessions_.guests;
        kept = true;
        c.terms = stamp;
      }
    }
  }
  if (terms_ && !kept) {
    uint64_t stamp = 0;
    auto rows = terms_->LookStamped(stamp);
    if (rows) {
      std::swap(out, sessions);
      first = true;
      for (const auto& row : *rows) {
        if (row.State == "ended") continue;
        add(first ? "{\"sid\":" : ",{\"sid\":");
        first = false;
        str(row.SID);
        add(",\"who\":");
        str(!row.Name.empty() ? std::string_view(row.Name)
                              : (!row.Cmd.empty() ? std::string_view(row.Cmd) : std::string_view("shell")));
        if (std::string where = lastElement(row.Cwd); !where.empty()) {
          add(",\"where\":");
          str(where);
        }
        if (std::string preview = screenClip(row.Preview, kClip); !preview.empty()) {
          add(",\"preview\":");
          str(preview);
        }
        if (!row.State.empty()) {
          add(",\"state\":");
          str(row.State);
        }
        if (row.Guests != 0) {
          add(",\"guests\":");
          number(row.Guests);
        }
        add(",\"frozen\":");
        flag(std::any_of(st.Frozen.begin(), st.Frozen.end(), [&](const Frozen& f) { return f.SID == row.SID; }));
        add("}");
        guests += row.Guests;
      }
      std::swap(out, sessions);
      c.terms = stamp;
      if (stamp != 0) {
        std::lock_guard lock(sessions_mu_);
        sessions_.stamp = stamp;
        sessions_.frozen.clear();
        for (const auto& f : st.Frozen) sessions_.frozen.push_back(f.SID);
        sessions_.text = sessions;
        sessions_.guests = guests;
      }
    }
  }
  add("],\"guests\":");
  number(guests);
  // Without terminals there are no rows to change; a look that failed or
  // cannot be numbered is made again.
  if (terms_ && c.terms == 0) keep = false;
  c.screen_until = {};
  add(",\"screen\":[");
  if (screen_) {
    first = true;
    for (const auto& a : screen_->recent(kScreenWindow)) {
      // Shown while within the window: up to its end, to the nanosecond.
      const base::Time leaves = a.at.Add(kScreenWindow + base::Duration(1));
      if (c.screen_until.IsZero() || leaves < c.screen_until) c.screen_until = leaves;
      add(first ? "{\"session\":" : ",{\"session\":");
      first = false;
      str(a.session);
      add(",\"agent\":");
      str(a.agent);
      add(",\"project\":");
      str(a.project);
      add(",\"tool\":");
      str(a.tool);
      add(",\"doing\":");
      str(a.doing);
      add(",\"at\":");
      str(base::FormatRFC3339Nano(a.at));
      add("}");
    }
  }
  add("],\"sessions\":[");
  add(sessions);
  add("]}");

  add(",\"watch\":{\"expected\":");
  flag(health.Expected);
  add(",\"alive\":");
  flag(health.Alive);
  if (!health.Hotkey.empty()) {
    add(",\"hotkey\":");
    str(health.Hotkey);
  }
  add(",\"last\":");
  // The last heartbeat changes every few seconds at most: its text is kept.
  thread_local base::Time last_at;
  thread_local std::string last_text = base::FormatRFC3339Nano(last_at);
  if (health.Last != last_at || health.Last.OffsetSeconds() != last_at.OffsetSeconds()) {
    last_text = base::FormatRFC3339Nano(health.Last);
    last_at = health.Last;
  }
  str(last_text);
  add(",\"red\":");
  flag(health.Red);
  if (!health.Reason.empty()) {
    add(",\"reason\":");
    str(health.Reason);
  }
  add("}}\n");
  if (keep) c.owner = id_;
}

Json HaltState::view() {
  State st;
  Beat beat;
  Health health;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    st = state_;
    beat = beat_;
    health = WatchHealth(state_.WatchSeen, beat_, boot_, clock(), limits_);
  }
  std::set<std::string> frozen;
  for (const auto& f : st.Frozen) frozen.insert(f.SID);

  Json sessions = Json::array();
  int64_t guests = 0;
  if (terms_) {
    auto rows = terms_->Look();
    if (rows) {
      for (const auto& row : *rows) {
        if (row.State == "ended") continue;
        Json s = Json::object();
        s["sid"] = row.SID;
        s["who"] = !row.Name.empty() ? row.Name : (!row.Cmd.empty() ? row.Cmd : std::string("shell"));
        if (std::string where = lastElement(row.Cwd); !where.empty()) s["where"] = where;
        if (std::string preview = screenClip(row.Preview, kClip); !preview.empty()) s["preview"] = preview;
        if (!row.State.empty()) s["state"] = row.State;
        if (row.Guests != 0) s["guests"] = row.Guests;
        s["frozen"] = frozen.contains(row.SID);
        guests += row.Guests;
        sessions.push_back(std::move(s));
      }
    }
  }

  Json approvals = Json::array();
  for (auto& [lane, queue] : approvals_) {
    if (!queue) continue;
    for (const auto& req : queue->Pending()) {
      Json a = Json::object();
      a["lane"] = req.Lane;
      if (!req.Who.empty()) a["who"] = req.Who;
      if (std::string subject = screenClip(req.Subject, kClip); !subject.empty()) a["subject"] = subject;
      approvals.push_back(std::move(a));
    }
  }

  Json screen = Json::array();
  if (screen_) {
    for (const auto& a : screen_->recent(kScreenWindow)) screen.push_back(ToJSON(a));
  }

  // Map-like replies carry their keys in ascending order.
  Json story = Json::object();
  story["approvals"] = std::move(approvals);
  story["guests"] = guests;
  story["screen"] = std::move(screen);
  story["sessions"] = std::move(sessions);

  Json out = Json::object();
  out["by"] = st.By;
  out["finished"] = st.Finished;
  out["frozen"] = static_cast<int64_t>(st.Frozen.size());
  out["held"] = st.Held;
  out["hotkey"] = stopHotkey(beat);
  if (st.Stopped) out["since"] = base::FormatRFC3339(st.Since.UTC());
  out["stopped"] = st.Stopped;
  out["story"] = std::move(story);
  out["watch"] = ToJSON(health);
  return out;
}

}  // namespace qvl::stopswitch
