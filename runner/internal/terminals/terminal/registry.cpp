#include "runner/internal/terminals/terminal/registry.hpp"

#include <algorithm>
#include <cstring>

#include "platform/base/crypto.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/sys/procstats.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/terminals/terminal/first.hpp"
#include "runner/internal/terminals/terminal/held.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"
#include "runner/internal/terminals/terminal/pumps.hpp"
#include "runner/internal/terminals/terminal/threads.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSilent = kWorkingWindow;
constexpr base::Duration kIdleDetached = 12h;
constexpr base::Duration kBusy = kBusyFor;
constexpr size_t kPumpBuffer = 32768;
constexpr size_t kWaitTail = 8192;

int64_t nowNanos(base::Time t) { return t.UnixNano(); }

std::atomic<uint64_t> liveSerials{0};

template <typename T>
void appendRaw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A text field of a key: its length first, so that two fields never run
// into each other.
void appendField(std::string& out, std::string_view text) {
  appendRaw(out, text.size());
  out.append(text);
}

// What the transcript of a session opens with.
TranscriptStart transcriptStart(const Live& l) {
  return TranscriptStart{
      .SID = l.ID, .Scope = l.Scope, .Cmd = l.Cmd, .Cwd = l.Cwd, .Thread = l.Thread(), .Started = l.Started};
}

}  // namespace

// ---- ring ----

Ring::Ring() = default;

void Ring::grow(size_t need) {
  size_t cap = std::max<size_t>(cap_ == 0 ? kRingFirst : cap_, 1);
  while (cap < need && cap < kRingCapacity) cap *= 2;
  cap = std::min(cap, kRingCapacity);
  auto next = std::unique_ptr<char[]>(new char[cap]);
  // Below the full capacity nothing has wrapped yet: the bytes start at 0.
  if (size_ > 0) std::memcpy(next.get(), buf_.get(), size_);
  buf_ = std::move(next);
  cap_ = cap;
}

void Ring::write(std::string_view data) {
  const size_t n = data.size();
  if (n == 0) return;
  if (cap_ < kRingCapacity && size_ + n > cap_) grow(size_ + n);
  const size_t c = cap_;
  if (n >= c) {
    std::memcpy(buf_.get(), data.data() + (n - c), c);
    start_ = 0;
    size_ = c;
    return;
  }
  size_t pos = (start_ + size_) % c;
  size_t first = std::min(n, c - pos);
  std::memcpy(buf_.get() + pos, data.data(), first);
  if (first < n) std::memcpy(buf_.get(), data.data() + first, n - first);
  if (size_ + n > c) {
    start_ = (start_ + (size_ + n - c)) % c;
    size_ = c;
  } else {
    size_ += n;
  }
}

std::string Ring::snapshot() const { return tail(size_); }

std::string Ring::tail(size_t n) const {
  n = std::min(n, size_);
  std::string out(n, '\0');
  if (n == 0) return out;
  const size_t c = cap_;
  size_t from = (start_ + size_ - n) % c;
  size_t first = std::min(n, c - from);
  std::memcpy(out.data(), buf_.get() + from, first);
  if (first < n) std::memcpy(out.data() + first, buf_.get(), n - first);
  return out;
}

// ---- sids ----

std::string newSID() { return base::RandomHex(16); }

// ---- LiveInfo ----

// The members before and after the thread's agent, which is told only with
// its thread.
constexpr auto kLiveHead = base::JsonFields(
    base::Key("sid", &LiveInfo::SID), base::Key("cmd", &LiveInfo::Cmd), base::Key("started", &LiveInfo::Started),
    base::Key("attached", &LiveInfo::Attached), base::OmitEmpty("guests", &LiveInfo::Guests),
    base::Key("lastOutput", &LiveInfo::LastOutput), base::Key("busy", &LiveInfo::Busy),
    base::OmitEmpty("bytes", &LiveInfo::Bytes), base::OmitEmpty("thread", &LiveInfo::Thread));
constexpr auto kLiveTail = base::JsonFields(
    base::OmitEmpty("pid", &LiveInfo::Pid), base::OmitEmpty("rssKb", &LiveInfo::RSSKb),
    base::OmitEmpty("cpu", &LiveInfo::CPU), base::OmitEmpty("procs", &LiveInfo::Procs),
    base::OmitEmpty("scope", &LiveInfo::Scope), base::OmitEmpty("waiting", &LiveInfo::Waiting),
    base::OmitEmpty("cwd", &LiveInfo::Cwd), base::OmitEmpty("desk", &LiveInfo::Desk),
    base::OmitEmpty("cwdNow", &LiveInfo::CwdNow), base::OmitEmpty("branch", &LiveInfo::Branch),
    base::OmitEmpty("gitRoot", &LiveInfo::GitRoot), base::OmitEmpty("proc", &LiveInfo::Proc),
    base::OmitEmpty("preview", &LiveInfo::Preview));

base::Json ToJSON(const LiveInfo& i) {
  base::Json o = base::EncodeFields(i, kLiveHead);
  if (!i.Thread.empty() && !i.ThreadAgent.empty()) o["threadAgent"] = i.ThreadAgent;
  base::AppendFields(o, i, kLiveTail);
  return o;
}

// ---- Live ----

// Held once per shell: with the shared count of make_shared, 640 bytes at most.
static_assert(sizeof(Live) <= 624, "a live session past 624 bytes takes the allocator's 768 with its shared count");

Live::Live(Registry* reg, std::string id, std::string scope, std::string cmd, std::string cwd, std::string desk,
           std::string thread, std::string seed, std::unique_ptr<PtySession> sess, base::Time started)
    : ID(std::move(id)),
      Scope(std::move(scope)),
      Cmd(std::move(cmd)),
      Started(started),
      Cwd(std::move(cwd)),
      Desk(std::move(desk)),
      Serial(liveSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      reg_(reg),
      link_(thread.empty() ? nullptr : std::make_unique<Link>(Link{std::move(thread), ""})),
      seed_(std::move(seed)),
      sess_(std::move(sess)),
      detachedAt_(started) {}

Live::~Live() = default;

namespace {
const std::string kNoLink;
}  // namespace

const std::string& Live::threadLocked() const { return link_ ? link_->thread : kNoLink; }

const std::string& Live::agentLocked() const { return link_ ? link_->agent : kNoLink; }

void Live::linkLocked(std::string thread, std::string agent) {
  if (thread.empty() && agent.empty()) {
    link_.reset();
  } else if (link_) {
    link_->thread = std::move(thread);
    link_->agent = std::move(agent);
  } else {
    link_ = std::make_unique<Link>(Link{std::move(thread), std::move(agent)});
  }
}

std::string Live::Thread() const {
  std::lock_guard lock(tmu_);
  return threadLocked();
}

std::string Live::ThreadAgent() const {
  std::lock_guard lock(tmu_);
  return agentLocked();
}

void Live::SetThread(std::string thread, std::string agent) {
  std::lock_guard lock(tmu_);
  linkLocked(std::move(thread), std::move(agent));
}

std::string Live::Backlog() {
  std::lock_guard lock(mu_);
  return ring_.snapshot();
}

bool Live::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

std::pair<uint16_t, uint16_t> Live::Size() {
  std::lock_guard lock(mu_);
  return {rows_, cols_};
}

void Live::deliver(std::string_view data) {
  auto copy = reg_->chunks_.Make(data);
  std::vector<std::shared_ptr<Viewer>> slow;
  {
    std::lock_guard lock(mu_);
    ring_.write(*copy);
    lastOutput_ = reg_->now();
    outBytes_ += static_cast<int64_t>(copy->size());
    for (const auto& v : viewers_) {
      if (!v->offer(ViewerFrame{false, copy})) slow.push_back(v);
    }
  }
  // The viewers first: waking the transcript's writer is not on the way
  // of a keystroke's echo. Chunks still reach the transcript in order, as
  // one pump delivers them.
  if (tr_) tr_->WriteShared(copy);
  for (const auto& v : slow) dropViewer(v, 1008, "viewer too slow");
}

void Live::declareEnding(std::string_view reason, std::optional<int> code) {
  std::lock_guard lock(mu_);
  if (!ending_) ending_ = std::make_unique<Ending>(Ending{std::string(reason), code});
}

bool Live::handedOver() {
  std::lock_guard lock(mu_);
  return handed_;
}

void Live::markHanded() {
  std::lock_guard lock(mu_);
  handed_ = true;
}

void Live::noteEnter(std::string_view data) {
  if (data.find_first_of("\r\n") != std::string_view::npos) enterAt.store(nowNanos(reg_->now()));
}

// ---- Registry ----

Option WithTranscripts(std::shared_ptr<TranscriptStore> store) {
  return [store = std::move(store)](Registry& r) { r.store_ = store; };
}
Option WithOccupancy(Occupancy probe) {
  return [probe = std::move(probe)](Registry& r) { r.occupied_ = probe; };
}
Option WithOnGone(std::function<void(const std::string& sid)> gone) {
  return [gone = std::move(gone)](Registry& r) { r.gone_ = gone; };
}
Option WithWhereabouts(WhereProbe probe, BranchOf branch) {
  return [probe = std::move(probe), branch = std::move(branch)](Registry& r) {
    r.where_ = probe;
    r.branch_ = branch;
  };
}
Option WithWaiting(WaitingDetector detect) {
  return [detect = std::move(detect)](Registry& r) { r.waiting_ = detect; };
}
Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Registry& r) { r.now_ = now; };
}

Registry::Registry(const Context& ctx, std::vector<Option> options)
    : waiting_(waitingIn),
      pumps_(std::make_unique<Pumps>()),
      tasks_(std::make_unique<safego::Group>()),
      loops_(std::make_unique<safego::Group>()) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  for (auto& o : options) {
    if (o) o(*this);
  }
  if (!pumps_->InLoop()) {
    loops_->Go(ctx_, "terminal/pumps", [this](const Context& lc) -> Result<> {
      pumps_->Run(lc);
      return Ok();
    });
  }
  loops_->Go(ctx_, "terminal/sweep", [this](const Context& lc) -> Result<> {
    while (!lc.WaitFor(60s)) {
      base::Time t = now();
      sweep(t);
      if (store_) store_->Prune(t);
    }
    return Ok();
  });
  loops_->Go(ctx_, "terminal/watch", [this](const Context& lc) -> Result<> {
    while (!lc.WaitFor(700ms)) {
      watchWrites();
      chunks_.TrimIdle(std::chrono::steady_clock::now());
    }
    return Ok();
  });
  // The links to agent conversations: Claude Code's process registry is
  // looked at often and cheaply, the costly relink runs only when it
  // changed, and sessions still without a link are tried every 30 s.
  loops_->Go(ctx_, "terminal/threads", [this](const Context& lc) -> Result<> {
    ClaudeWatch watch;
    base::Time last = base::Time::Now();
    while (!lc.WaitFor(700ms)) {
      (void)watchClaudeRegistry(watch);
      if (base::Time t = base::Time::Now(); t.Sub(last) >= 30s) {
        last = t;
        linkLiveThreads(false);
      }
    }
    return Ok();
  });
}

Registry::~Registry() {
  Shutdown();
  cancel_();
  (void)loops_->Wait();
  (void)tasks_->Wait();
}

base::Time Registry::now() const { return now_ ? now_() : base::Time::Now(); }

bool Registry::go(std::string name, std::function<Result<>(const Context&)> fn) {
  return tasks_->Go(ctx_, std::move(name), std::move(fn));
}

void Registry::callGone(const std::string& sid) {
  if (gone_) gone_(sid);
}

std::vector<std::shared_ptr<Live>> Registry::overflowLocked(const std::optional<std::set<int>>& occupied) {
  if (live_.size() < static_cast<size_t>(kMaxLive)) return {};
  const base::Time t = now();
  std::vector<std::pair<base::Time, std::shared_ptr<Live>>> cands;
  for (auto& [sid, l] : live_) {
    std::lock_guard lock(l->mu_);
    if (l->hasNonGuestLocked()) continue;
    if (!l->lastOutput_.IsZero() && t.Sub(l->lastOutput_) < kSilent) continue;
    if (occupied && occupied->contains(l->sess_->Pid())) continue;
    cands.emplace_back(l->detachedAt_, l);
  }
  const size_t needed = live_.size() - (kMaxLive - 1);
  if (cands.size() < needed) return {};
  std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Live>> out;
  for (size_t i = 0; i < needed; ++i) {
    live_.erase(cands[i].second->ID);
    callGone(cands[i].second->ID);
    out.push_back(cands[i].second);
  }
  return out;
}

Result<std::pair<std::shared_ptr<Live>, bool>> Registry::EnsureWith(std::string_view sid, std::string_view scope,
                                                                    std::string_view cmd, std::string_view cwd,
                                                                    std::string_view desk, std::string_view thread,
                                                                    std::string_view seed, const StartFunc& start) {
  std::vector<std::shared_ptr<Live>> evicted;
  {
    std::unique_lock lock(mu_);
    auto found = [&]() -> std::shared_ptr<Live> {
      if (sid.empty()) return nullptr;
      auto it = live_.find(sid);
      if (it != live_.end() && it->second->Scope == scope) return it->second;
      return nullptr;
    };
    if (auto l = found()) return std::make_pair(l, true);
    std::optional<std::set<int>> occupied;
    if (live_.size() >= static_cast<size_t>(kMaxLive) && occupied_) {
      std::vector<int> pids;
      for (auto& [k, l] : live_) pids.push_back(l->sess_->Pid());
      lock.unlock();
      occupied = occupied_(pids);
      lock.lock();
      if (auto l = found()) return std::make_pair(l, true);
    }
    evicted = overflowLocked(occupied);
    if (live_.size() >= static_cast<size_t>(kMaxLive)) return Fail(Error(std::string(kTooManyMessage)));
  }
  for (auto& e : evicted) {
    e->declareEnding("evicted");
    closeSession(e);
  }
  auto sess = start();
  if (!sess) return Fail(sess.error());
  auto l = std::make_shared<Live>(this, newSID(), std::string(scope), std::string(cmd), std::string(cwd),
                                  std::string(desk), std::string(thread), std::string(seed), std::move(*sess),
                                  now());
  l->waitSeen_ = -1;
  if (store_) {
    l->tr_ = store_->Open(transcriptStart(*l));
  }
  if (auto* lab = dynamic_cast<Labeler*>(l->sess_.get())) lab->Label(labelOf(*l));
  {
    std::lock_guard lock(mu_);
    putLocked(l);
  }
  offerTheDoor(*l);
  startPump(l);
  if (l->HasSeed()) {
    go("terminal/seed-first", [l](const Context& ctx) -> Result<> {
      l->seedFirst(ctx);
      return Ok();
    });
  }
  return std::make_pair(l, false);
}

std::shared_ptr<Live> Registry::Adopt(std::string sid, std::string scope, std::string cmd, std::string cwd,
                                      std::string desk, std::string thread, base::Time started,
                                      std::unique_ptr<PtySession> sess, std::string_view backlog) {
  auto l = std::make_shared<Live>(this, std::move(sid), std::move(scope), std::move(cmd), std::move(cwd),
                                  std::move(desk), std::move(thread), "", std::move(sess), started);
  l->detachedAt_ = now();
  // Labelled anew as this runner's: its address and its process.
  if (auto* lab = dynamic_cast<Labeler*>(l->sess_.get())) lab->Label(labelOf(*l));
  if (!backlog.empty()) l->ring_.write(backlog);
  if (store_) {
    TranscriptStart start = transcriptStart(*l);
    start.Delivered = std::string(backlog);
    l->tr_ = store_->Open(start);
  }
  {
    std::lock_guard lock(mu_);
    putLocked(l);
  }
  startPump(l);
  return l;
}

bool Registry::recordClosed(std::string_view sid) { return store_ && store_->Closed(sid); }

void Registry::offerTheDoor(Live& l) {
  std::string hint = Hint(l.Cwd);
  if (hint.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!noticed_.insert(l.Cwd).second) return;
  }
  l.deliver(std::string(kHintOpen) + "\x1b[2m" + hint + "\x1b[0m\r\n" + std::string(kHintClose));
}

void Registry::startPump(const std::shared_ptr<Live>& l) {
  // Once the shell's output has ended, what is left of its pump reads
  // nothing more and ends it: with no thread to be had it is done here,
  // or the shell would stay listed and unreaped, holding its process
  // slot, for the runner's life.
  if (pumps_->Add(l, [this, l] {
        if (!pumpOnThread(l)) pump(l);
      })) {
    return;
  }
  (void)pumpOnThread(l);
}

bool Registry::pumpOnThread(const std::shared_ptr<Live>& l) {
  return go("terminal/pump", [this, l](const Context&) -> Result<> {
    pump(l);
    return Ok();
  });
}

void Registry::closeSession(const std::shared_ptr<Live>& l) {
  if (pumps_->Remove(l.get())) (void)pumpOnThread(l);
  (void)l->sess_->Close();
}

void Registry::pump(const std::shared_ptr<Live>& l) {
  // Left uninitialised: an idle shell's pump touches only the pages its
  // output filled.
  const std::unique_ptr<char[]> buf(new char[kPumpBuffer]);
  for (;;) {
    auto n = l->sess_->Read(buf.get(), kPumpBuffer);
    if (!n) break;
    if (*n > 0) l->deliver(std::string_view(buf.get(), *n));
  }
  // The end of the loop and the hand-over mark are read together: a
  // hand-over either sees the terminal ending on its own or owns it.
  bool handed = false;
  {
    std::lock_guard lock(l->mu_);
    l->pumpDone_ = true;
    handed = l->handed_;
  }
  l->cv_.notify_all();
  if (handed) return;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(l->ID);
    if (it != live_.end() && it->second == l) live_.erase(it);
  }
  callGone(l->ID);
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::optional<Ending> ending;
  {
    std::lock_guard lock(l->mu_);
    l->exited_ = true;
    viewers.swap(l->viewers_);
    l->holder_.reset();
    if (l->ending_) ending = *l->ending_;
  }
  (void)l->sess_->Close();
  if (!ending) ending = Ending{"exit", l->sess_->ExitCode()};
  {
    std::lock_guard lock(l->mu_);
    if (!l->ending_) l->ending_ = std::make_unique<Ending>(*ending);
  }
  if (l->tr_) l->tr_->Close(now(), ending->Reason, ending->Code);
  for (const auto& v : viewers) v->closeQueue(std::make_pair(1000, std::string("session ended")), true);
}

std::shared_ptr<Live> Registry::Attach(std::string_view sid, std::string_view scope) {
  std::lock_guard lock(mu_);
  auto it = live_.find(sid);
  if (it == live_.end() || it->second->Scope != scope) return nullptr;
  return it->second;
}

bool Registry::Close(std::string_view sid, std::string_view scope) {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(sid);
    if (it != live_.end() && it->second->Scope == scope) {
      l = it->second;
      live_.erase(it);
    }
  }
  // A sid of another workspace's terminal is not this caller's to end:
  // what goes with that terminal (its DevTools door) stays too.
  if (!l) return false;
  callGone(l->ID);
  l->declareEnding("killed");
  closeSession(l);
  return true;
}

void Registry::Shutdown() {
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [sid, l] : live_) all.push_back(l);
    live_.clear();
  }
  for (auto& l : all) callGone(l->ID);
  for (auto& l : all) {
    // A terminal handed to the next image is that image's now.
    if (l->handedOver()) continue;
    if (l->letGo()) {
      // Its viewers lose the connection, as they would at the process's
      // end, and reconnect to the shell under the next runner.
      std::vector<std::shared_ptr<Viewer>> viewers;
      {
        std::lock_guard lock(l->mu_);
        viewers.swap(l->viewers_);
        l->holder_.reset();
      }
      for (const auto& v : viewers) {
        v->closeQueue(std::nullopt, false);
        v->conn->Drop();
      }
      continue;
    }
    l->declareEnding("runner-shutdown");
    closeSession(l);
    if (l->tr_) l->tr_->Close(now(), "runner-shutdown", std::nullopt);
  }
}

int Registry::LiveCount() { return live_.live(); }

int Registry::HeldCount() { return live_.held(); }

int Registry::heldBy(const Live& l) { return dynamic_cast<const Outliver*>(l.sess_.get()) != nullptr ? 1 : 0; }

void Registry::LiveMap::counted(int live, int held) {
  live_.store(live, std::memory_order_release);
  held_.store(held, std::memory_order_release);
}

void Registry::LiveMap::emplace(std::string_view sid, std::shared_ptr<Live> l) {
  const int held = heldBy(*l);
  if (map_.emplace(sid, std::move(l)).second) counted(live() + 1, this->held() + held);
}

Registry::LiveMap::iterator Registry::LiveMap::erase(iterator it) {
  const int held = heldBy(*it->second);
  auto next = map_.erase(it);
  counted(live() - 1, this->held() - held);
  return next;
}

void Registry::LiveMap::erase(std::string_view sid) {
  if (auto it = map_.find(sid); it != map_.end()) erase(it);
}

void Registry::LiveMap::clear() {
  map_.clear();
  counted(0, 0);
}

int Registry::WorkingCount(base::Duration within) {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  int n = 0;
  for (auto& [sid, l] : live_) {
    std::lock_guard ll(l->mu_);
    if (!l->lastOutput_.IsZero() && t.Sub(l->lastOutput_) < within) ++n;
  }
  return n;
}

std::vector<std::shared_ptr<Live>> Registry::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Live>> out;
  for (auto& [sid, l] : live_) out.push_back(l);
  return out;
}

void Registry::putLocked(const std::shared_ptr<Live>& l) {
  if (auto it = live_.find(l->ID); it != live_.end()) live_.erase(it);
  live_.emplace(std::string_view(l->ID), l);
}

bool Registry::idleLocked(Live& l, base::Time t) {
  std::lock_guard lock(l.mu_);
  if (l.hasNonGuestLocked()) return false;
  if (l.detachedAt_.IsZero() || t.Sub(l.detachedAt_) <= kIdleDetached) return false;
  return l.lastOutput_.IsZero() || t.Sub(l.lastOutput_) >= kSilent;
}

void Registry::sweep(base::Time t) {
  std::vector<int> pids;
  {
    std::lock_guard lock(mu_);
    for (auto& [sid, l] : live_) {
      if (idleLocked(*l, t)) pids.push_back(l->sess_->Pid());
    }
  }
  if (pids.empty()) return;
  std::optional<std::set<int>> occupied;
  if (occupied_) occupied = occupied_(pids);
  std::vector<std::shared_ptr<Live>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      auto& l = it->second;
      if (idleLocked(*l, t) && !(occupied && occupied->contains(l->sess_->Pid()))) {
        removed.push_back(l);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : removed) callGone(l->ID);
  for (auto& l : removed) {
    l->declareEnding("evicted");
    closeSession(l);
  }
}

void Registry::watchWrites() { tendViewers(base::Time::Now().UnixMilli()); }

std::vector<LiveInfo> Registry::listed(std::string_view scope) { return enriched(scope, nullptr, false); }

void Registry::ListedKey(std::string& key) {
  key.clear();
  // As in enriched: the list under the registry's lock, each session's
  // figures under its own lock alone. The list's storage is kept for the
  // thread's next key; the sessions are let go at once.
  thread_local std::vector<std::shared_ptr<Live>> lives;
  {
    std::lock_guard lock(mu_);
    for (auto& [sid, l] : live_) lives.push_back(l);
  }
  for (const auto& l : lives) {
    appendRaw(key, l->Serial);
    appendRaw(key, l->sess_->Pid());
    {
      std::lock_guard tl(l->tmu_);
      appendField(key, l->threadLocked());
      appendField(key, l->agentLocked());
    }
    std::lock_guard ll(l->mu_);
    appendRaw(key, l->lastOutput_.Unix());
    appendRaw(key, l->lastOutput_.Nanosecond());
    appendRaw(key, l->outBytes_);
    appendRaw(key, l->waitSeen_);
    appendRaw(key, l->waitAsks_);
    int guests = 0;
    bool attached = false;
    for (auto& v : l->viewers_) {
      if (v->guest) {
        ++guests;
      } else {
        attached = true;
      }
    }
    appendRaw(key, guests);
    appendRaw(key, attached);
  }
  lives.clear();
}

std::vector<LiveInfo> Registry::enrichedWith(std::string_view scope, const sys::procstats::Snapshot* snapshot) {
  return enriched(scope, snapshot, true);
}

std::vector<LiveInfo> Registry::enriched(std::string_view scope, const sys::procstats::Snapshot* snapshot,
                                         bool look_around) {
  const bool unscoped = scope.empty();
  const base::Time t = now();
  std::vector<LiveInfo> out;
  struct Pending {
    size_t index;
    std::shared_ptr<Live> live;
    std::string tail;
    int64_t bytes;
  };
  std::vector<Pending> pending;
  std::vector<WhereAsk> asks;
  std::vector<std::shared_ptr<Live>> lives;
  {
    // Only the list is taken under the registry's lock: a session's names
    // never change and its figures have a lock of their own, so views asked
    // from several threads at once do not queue behind each other's copying.
    std::lock_guard lock(mu_);
    lives.reserve(live_.size());
    for (auto& [sid, l] : live_) {
      if (unscoped || l->Scope == scope) lives.push_back(l);
    }
  }
  out.reserve(lives.size());
  for (const auto& l : lives) {
    LiveInfo info;
    info.SID = l->ID;
    info.Cmd = l->Cmd;
    info.Started = l->Started;
    info.Thread = l->Thread();
    if (!info.Thread.empty()) {
      info.ThreadAgent = l->ThreadAgent();
      if (info.ThreadAgent.empty() && (l->Cmd == "claude" || l->Cmd == "codex")) info.ThreadAgent = l->Cmd;
    }
    info.Pid = l->sess_->Pid();
    if (unscoped) {
      info.Scope = l->Scope;
      info.Cwd = l->Cwd;
      info.Desk = l->Desk;
    }
    {
      std::lock_guard ll(l->mu_);
      info.LastOutput = l->lastOutput_;
      info.Bytes = l->outBytes_;
      for (auto& v : l->viewers_) {
        if (v->guest) {
          ++info.Guests;
        } else {
          info.Attached = true;
        }
      }
      info.Busy = !l->lastOutput_.IsZero() && t.Sub(l->lastOutput_) < kBusy;
      if (l->outBytes_ == l->waitSeen_) {
        info.Waiting = l->waitAsks_ && !info.Busy;
      } else {
        pending.push_back({out.size(), l, l->ring_.tail(kWaitTail), l->outBytes_});
      }
    }
    if (unscoped && look_around) {
      int64_t e = l->enterAt.load();
      asks.push_back({l->ID, info.Pid, e == 0 ? base::Time() : base::Time::FromUnixNano(e)});
    }
    out.push_back(std::move(info));
  }
  for (auto& p : pending) {
    bool asks_now = waiting_ ? waiting_(p.tail) : false;
    {
      std::lock_guard ll(p.live->mu_);
      p.live->waitSeen_ = p.bytes;
      p.live->waitAsks_ = asks_now;
    }
    out[p.index].Waiting = asks_now && !out[p.index].Busy;
  }
  if (!look_around) return out;
  if (unscoped && where_) {
    auto answers = where_(asks);
    for (size_t i = 0; i < out.size(); ++i) {
      auto it = answers.find(out[i].SID);
      if (it != answers.end()) {
        out[i].CwdNow = it->second.Cwd;
        out[i].Branch = it->second.Branch;
        out[i].GitRoot = it->second.GitRoot;
        out[i].Proc = it->second.Proc;
      }
      if (out[i].CwdNow.empty() && branch_ && !out[i].Cwd.empty()) {
        auto [b, root] = branch_(out[i].Cwd);
        out[i].Branch = b;
        out[i].GitRoot = root;
      }
    }
  }
  std::shared_ptr<const sys::procstats::Snapshot> taken;
  if (snapshot == nullptr) {
    auto s = sys::procstats::Take(Context::Background());
    if (!s) return out;
    taken = *s;
    snapshot = taken.get();
  }
  for (auto& info : out) {
    if (info.Pid == 0) continue;
    const sys::procstats::Tree tree = snapshot->TreeOf(info.Pid);
    info.RSSKb += tree.RSSKb;
    info.CPU += tree.CPU;
    info.Procs += tree.Procs;
  }
  return out;
}

}  // namespace qvl::terminal
