#include "runner/internal/terminals/terminal/viewer.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/base/json_fields.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loop_websocket.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/terminals/terminal/pumps.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMergeLimit = 262144;
constexpr int64_t kPingEveryMs = 20000;
constexpr int64_t kPongWaitMs = 40000;
constexpr int64_t kStuckMs = 10000;
constexpr int64_t kStuckLetGoMs = 2000;
// A keystroke's echo comes back within a fraction of a millisecond. The
// loop's thread waits for it awake, up to kKeyEchoWait, instead of going to
// sleep and being woken for it, which on a quiet machine costs the echo
// more than the wait costs the loop. Only input of at most kKeyEchoBytes bytes
// (keys, not pastes) waits; after kKeyEchoMisses waits in a row that saw
// nothing, only one keystroke in kKeyEchoRetry does, until one sees an echo.
constexpr auto kKeyEchoWait = std::chrono::microseconds(750);
// An echo not come by this time may be waiting for the loop's own CPU: the
// kernel worker that makes it can be queued there, behind the wait, which
// from then on gives way between its looks to whatever waits there. Sooner
// it would hand a busy machine's other work the CPU for a whole turn while
// the echo is still on its way from another CPU.
constexpr auto kKeyEchoAlone = std::chrono::microseconds(150);
constexpr size_t kKeyEchoBytes = 8;
constexpr int kKeyEchoMisses = 3;
constexpr int kKeyEchoRetry = 32;

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

const char* kEnded = "session already ended";

// Every viewer alive; a viewer leaves the set as it is destroyed, so a
// pointer in it stays valid while the set's lock is held.
struct Viewers {
  std::mutex mu;
  std::set<Viewer*> all;
};
Viewers& allViewers() {
  static auto* w = new Viewers();  // lives as long as the process
  return *w;
}

// Viewer sockets being served now.
std::atomic<int> g_viewers{0};

}  // namespace

int maxViewers() {
  static const int cap = [] {
    rlimit rl{};
    rlim_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (files == RLIM_INFINITY || files > 1 << 20) files = 1 << 20;
    // A descriptor a viewer (its socket), with as many kept for the
    // terminals behind them, and room kept for everything else.
    const int64_t by_files = (static_cast<int64_t>(files) - 512) / 2;
    return static_cast<int>(std::clamp<int64_t>(by_files, 16, 512));
  }();
  return cap;
}

std::optional<std::string> viewerRefusal(Live* live) {
  if (g_viewers.load() >= maxViewers()) {
    return fmt::format("the runner already serves {} terminal viewers, the most it takes: close some first", maxViewers());
  }
  if (live != nullptr && static_cast<int>(live->ViewerCount()) >= kMaxViewersPerTerminal) {
    return fmt::format("this terminal already has {} viewers, the most it takes: close one of them first",
                       kMaxViewersPerTerminal);
  }
  return std::nullopt;
}

void refuseViewer(net::ResponseWriter& w, std::string_view why) {
  const base::Json o = base::Json::object({{"error", kTooManyViewers}, {"message", why}});
  (void)runnerkit::WriteJSONAs(w, 503, "application/json", o);
}

void tendViewers(int64_t now_ms) {
  std::vector<std::shared_ptr<ViewerConn>> stuck;
  {
    std::lock_guard lock(allViewers().mu);
    for (Viewer* v : allViewers().all) {
      // A send that does not finish, or, once every send has gone to the
      // system, a peer that takes none of it: the check runs whether or
      // not more output comes.
      const int64_t limit = v->letGo() ? kStuckLetGoMs : kStuckMs;
      const int64_t since = v->writingSince();
      const int64_t stalled = v->conn->StalledSinceMs();
      if ((since != 0 && now_ms - since > limit) || (stalled != 0 && now_ms - stalled > limit)) {
        stuck.push_back(v->conn);
        continue;
      }
      v->keepAlive(now_ms);
    }
  }
  // The send fails, and the viewer ends.
  for (auto& c : stuck) c->Reset();
}

// ---- messages ----

std::string helloMsg(std::string_view sid, std::string_view cmd, bool resumed, std::string_view thread, bool first,
                     uint16_t cols, uint16_t rows) {
  base::Json o = base::Json::object();
  o["type"] = "hello";
  o["sid"] = sid;
  o["cmd"] = cmd;
  o["resumed"] = resumed;
  if (!thread.empty()) o["thread"] = thread;
  if (first) o["first"] = true;
  if (cols != 0) o["cols"] = cols;
  if (rows != 0) o["rows"] = rows;
  return base::Marshal(o);
}

std::string guestHello(std::string_view sid, std::string_view cmd, std::string_view access) {
  return base::Marshal(base::Json::object(
      {{"type", "hello"}, {"sid", sid}, {"cmd", cmd}, {"resumed", true}, {"guest", true}, {"access", access}}));
}

std::string wheelMsg(WheelTold state, uint16_t cols, uint16_t rows) {
  base::Json o = base::Json::object();
  o["type"] = "wheel";
  o["holder"] = state == WheelTold::kHolder;
  if (state == WheelTold::kFree) o["free"] = true;
  if (cols != 0) o["cols"] = cols;
  if (rows != 0) o["rows"] = rows;
  return base::Marshal(o);
}

// A gone record's members before and after the time it ended, which is
// left out while unknown.
constexpr auto kGoneHead =
    base::JsonFields(base::OmitEmpty("cmd", &GoneRecord::Cmd), base::OmitEmpty("reason", &GoneRecord::Reason),
                     base::OmitEmpty("code", &GoneRecord::Code));
constexpr auto kGoneTail = base::JsonFields(
    base::OmitEmpty("bytes", &GoneRecord::Bytes), base::OmitEmpty("cwd", &GoneRecord::Cwd),
    base::OmitEmpty("preview", &GoneRecord::Preview), base::OmitEmpty("thread", &GoneRecord::Thread),
    base::OmitEmpty("agent", &GoneRecord::Agent));

std::string goneMsg(std::string_view sid, const GoneRecord& rec) {
  base::Json o = base::Json::object({{"type", "gone"}, {"sid", sid}});
  base::AppendFields(o, rec, kGoneHead);
  if (!rec.Ended.IsZero()) o["ended"] = base::FormatRFC3339Nano(rec.Ended);
  base::AppendFields(o, rec, kGoneTail);
  return base::Marshal(o);
}

std::string refusedMsg(std::string_view code, std::string_view message, std::string_view thread) {
  base::Json o = base::Json::object();
  o["type"] = "refused";
  o["code"] = code;
  o["message"] = message;
  if (!thread.empty()) o["thread"] = thread;
  return base::Marshal(o);
}

// ---- Viewer ----

Viewer::Viewer(std::shared_ptr<ViewerConn> c, bool g, bool w, std::weak_ptr<Live> live)
    : conn(std::move(c)), guest(g), wheel(w), live_(std::move(live)) {
  std::lock_guard lock(allViewers().mu);
  allViewers().all.insert(this);
}

Viewer::~Viewer() {
  std::lock_guard lock(allViewers().mu);
  allViewers().all.erase(this);
}

bool Viewer::offer(ViewerFrame f) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    const size_t n = f.bytes().size();
    if (queued_ + n > kViewerBudget && !frames_.empty()) return false;
    if (!f.text && !frames_.empty() && !frames_.back().text && frames_.back().bytes().size() + n <= kCoalesce) {
      ViewerFrame& last = frames_.back();
      if (last.data) {
        last.own.reserve(last.data->size() + n);
        last.own.assign(*last.data);
        last.data.reset();
      }
      last.own.append(f.bytes());
    } else {
      if (frames_.size() >= kFrameQueue) return false;
      frames_.push_back(std::move(f));
    }
    queued_ += n;
    if (sending_) return true;
  }
  next();
  return true;
}

bool Viewer::letGo() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Viewer::queuedBytes() {
  std::lock_guard lock(mu_);
  return queued_;
}

void Viewer::closeQueue(std::optional<std::pair<int, std::string>> status, bool flush) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    status_ = std::move(status);
    if (!flush) {
      frames_.clear();
      queued_ = 0;
    }
  }
  next();
}

void Viewer::keepAlive(int64_t now_ms) {
  bool ping = false;
  bool dead = false;
  {
    std::lock_guard lock(mu_);
    if (failed_ || finished_) return;
    if (next_ping_ == 0) next_ping_ = now_ms + kPingEveryMs;
    if (ping_sent_ != 0 && conn->LastPongMs() < ping_sent_) {
      dead = now_ms - ping_sent_ >= kPongWaitMs;
      if (dead) failed_ = true;
    } else if (now_ms >= next_ping_) {
      ping = true;
      ping_sent_ = now_ms;
      next_ping_ = now_ms + kPingEveryMs;
    }
  }
  if (dead) {
    conn->Close(1001, "no pong");
  } else if (ping) {
    conn->Ping();
  }
}

void Viewer::next() {
  std::shared_ptr<const std::string> data;
  bool text = false;
  std::optional<std::pair<int, std::string>> close;
  {
    std::lock_guard lock(mu_);
    if (sending_ || failed_ || finished_) return;
    if (frames_.empty()) {
      if (!closed_) return;
      finished_ = true;
      close = status_;
    } else {
      ViewerFrame f = std::move(frames_.front());
      frames_.pop_front();
      queued_ -= f.bytes().size();
      text = f.text;
      // Output that queued up while a send was out goes as one message;
      // a chunk that is a frame's worth already goes as it is, shared and
      // not copied again, as the socket sends it in frames of that size
      // either way.
      auto small = [](const ViewerFrame& x) { return !x.text && x.bytes().size() < kCoalesce; };
      if (small(f) && !frames_.empty() && small(frames_.front())) {
        std::string merged;
        merged.reserve(std::min(queued_ + f.bytes().size(), kMergeLimit + kCoalesce));
        merged.append(f.bytes());
        while (merged.size() < kMergeLimit && !frames_.empty() && small(frames_.front())) {
          queued_ -= frames_.front().bytes().size();
          merged.append(frames_.front().bytes());
          frames_.pop_front();
        }
        data = std::make_shared<const std::string>(std::move(merged));
      } else if (f.data) {
        data = std::move(f.data);
      } else {
        data = std::make_shared<const std::string>(std::move(f.own));
      }
      sending_ = true;
      writing_since_.store(nowMs());
    }
  }
  if (!data) {
    if (close) conn->Close(close->first, close->second);
    return;
  }
  conn->Send(text, std::move(data), [self = shared_from_this()](Result<> r) { self->sent(r); });
}

void Viewer::sent(const Result<>& r) {
  writing_since_.store(0);
  {
    std::lock_guard lock(mu_);
    sending_ = false;
    if (!r) {
      failed_ = true;
      frames_.clear();
      queued_ = 0;
    }
  }
  if (!r) {
    if (auto l = live_.lock()) l->dropViewer(shared_from_this(), 1011, "viewer write failed");
    conn->Close(1011, "viewer write failed");
    return;
  }
  next();
}

// ---- Live: viewers ----

struct Live::Pass {
  std::optional<std::pair<uint16_t, uint16_t>> size;
  std::vector<std::shared_ptr<Viewer>> toClose;
  std::vector<std::shared_ptr<Viewer>> toTell;
};

bool Live::hasNonGuestLocked() const {
  return std::any_of(viewers_.begin(), viewers_.end(), [](const auto& v) { return !v->guest; });
}

std::shared_ptr<Viewer> Live::findLocked(const ViewerConn* conn) {
  for (auto& v : viewers_) {
    if (v->conn.get() == conn) return v;
  }
  return nullptr;
}

bool Live::removeLocked(const std::shared_ptr<Viewer>& v) {
  auto it = std::find(viewers_.begin(), viewers_.end(), v);
  if (it == viewers_.end()) return false;
  viewers_.erase(it);
  bool was = holder_ == v;
  if (was) holder_.reset();
  if (!hasNonGuestLocked()) detachedAt_ = reg_->now();
  return was;
}

Live::Pass Live::passWheelLocked(const std::shared_ptr<Viewer>& v) {
  Pass p;
  if (v->guest || holder_ == v) return p;
  auto prev = holder_;
  holder_ = v;
  if (prev) {
    if (prev->wheel) {
      p.toTell.push_back(prev);
    } else {
      auto it = std::find(viewers_.begin(), viewers_.end(), prev);
      if (it != viewers_.end()) viewers_.erase(it);
      if (!hasNonGuestLocked()) detachedAt_ = reg_->now();
      p.toClose.push_back(prev);
    }
  }
  if (v->wheel) p.toTell.push_back(v);
  if (v->rows != 0 && v->cols != 0) p.size = std::make_pair(v->rows, v->cols);
  return p;
}

void Live::applyPass(Pass p) {
  if (p.size) (void)Resize(p.size->first, p.size->second);
  for (auto& v : p.toClose) v->closeQueue(std::make_pair(1008, std::string("session attached elsewhere")), false);
  for (auto& v : p.toTell) tell(v, false);
}

void Live::tell(const std::shared_ptr<Viewer>& v, bool forced) {
  if (!v->wheel) return;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (std::find(viewers_.begin(), viewers_.end(), v) == viewers_.end()) return;
    WheelTold state = WheelTold::kFree;
    if (holder_ == v) {
      state = WheelTold::kHolder;
    } else if (holder_ || v->guest) {
      state = WheelTold::kOther;
    }
    const base::Time t = reg_->now();
    if (!forced && state == v->told && t.Sub(v->toldAt) < std::chrono::seconds(1)) return;
    v->told = state;
    v->toldAt = t;
    full = !v->offer(ViewerFrame{true, std::make_shared<const std::string>(wheelMsg(state, cols_, rows_))});
  }
  if (full) dropViewer(v, 1008, "viewer too slow");
}

void Live::tellAll(bool forced) {
  std::vector<std::shared_ptr<Viewer>> vs;
  {
    std::lock_guard lock(mu_);
    vs = viewers_;
  }
  for (auto& v : vs) tell(v, forced);
}

void Live::dropViewer(const std::shared_ptr<Viewer>& v, int status, std::string_view reason) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = removeLocked(v);
  }
  v->closeQueue(std::make_pair(status, std::string(reason)), false);
  if (was) {
    {
      std::lock_guard lock(mu_);
      if (holder_) return;
    }
    tellAll(false);
  }
}

size_t Live::ViewerCount() {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

void Live::typeLater(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (exited_ || handed_) return;
  typing_.push_back(std::move(job));
  if (typist_) {
    cv_.notify_all();
    return;
  }
  typist_ = true;
  reg_->go("terminal/typist", [self = shared_from_this()](const Context& ctx) -> Result<> {
    auto wake = ctx.OnDone([&self] {
      std::lock_guard l(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock l(self->mu_);
    for (;;) {
      if (self->typing_.empty()) {
        // A typist that idles ends; the next keystroke starts another.
        self->cv_.wait_for(l, std::chrono::seconds(5), [&] { return !self->typing_.empty() || ctx.Done(); });
        if (self->typing_.empty()) {
          self->typist_ = false;
          return Ok();
        }
      }
      auto next = std::move(self->typing_.front());
      self->typing_.pop_front();
      l.unlock();
      next();
      l.lock();
    }
  });
}

Result<> Live::AttachWith(const Context& /*ctx*/, std::shared_ptr<ViewerConn> conn, bool resumed, bool hello,
                          bool take, bool wheel) {
  std::string hello_text;
  if (hello) {
    auto [rows, cols] = Size();
    hello_text = helloMsg(ID, Cmd, resumed, Thread(), HasSeed(), cols, rows);
  }
  auto v = std::make_shared<Viewer>(conn, false, wheel, weak_from_this());
  Pass pass;
  {
    // The hello and the backlog are the viewer's first frames, taken with
    // the viewer's joining: no output falls between the backlog and what
    // follows, and none comes twice.
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error(kEnded));
    if (hello) (void)v->offer(ViewerFrame{true, std::make_shared<const std::string>(std::move(hello_text))});
    std::string backlog = ring_.snapshot();
    if (!backlog.empty()) (void)v->offer(ViewerFrame{false, std::make_shared<const std::string>(std::move(backlog))});
    viewers_.push_back(v);
    detachedAt_ = base::Time();
    if (take) pass = passWheelLocked(v);
  }
  applyPass(std::move(pass));
  if (!take) tell(v, false);
  return Ok();
}

bool Live::Take(const ViewerConn* conn) {
  Pass pass;
  {
    std::lock_guard lock(mu_);
    auto v = findLocked(conn);
    if (!v) return false;
    pass = passWheelLocked(v);
  }
  applyPass(std::move(pass));
  return true;
}

Result<bool> Live::InputFrom(const ViewerConn* conn, std::string_view data) {
  Pass pass;
  std::shared_ptr<Viewer> v;
  bool holds = false;
  {
    std::lock_guard lock(mu_);
    v = findLocked(conn);
    if (!v) return false;
    if (!holder_) pass = passWheelLocked(v);
    holds = holder_ == v;
  }
  applyPass(std::move(pass));
  if (holds) {
    typedAt.store(reg_->now().UnixNano());
    noteEnter(data);
    auto w = sess_->Write(data);
    if (!w) return Fail(w.error());
    return true;
  }
  tell(v, false);
  return false;
}

size_t Live::TypeNow(const ViewerConn* conn, std::string_view data) {
  {
    std::lock_guard lock(mu_);
    auto v = findLocked(conn);
    if (!v || holder_ != v) return 0;
  }
  auto n = sess_->WriteNow(data);
  if (!n || *n == 0) return 0;
  typedAt.store(reg_->now().UnixNano());
  noteEnter(data.substr(0, *n));
  if (*n <= kKeyEchoBytes) awaitEcho();
  return *n;
}

void Live::awaitEcho() {
  // A program that does not echo (or answers later) costs the wait a few
  // times, then only one keystroke in kKeyEchoRetry.
  if (echoMisses_.load(std::memory_order_relaxed) >= kKeyEchoMisses) {
    if (echoSkips_.fetch_add(1, std::memory_order_relaxed) + 1 < kKeyEchoRetry) return;
    echoSkips_.store(0, std::memory_order_relaxed);
  }
  const int fd = sess_->OutputFD();
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  const auto alone = start + kKeyEchoAlone;
  const auto until = start + kKeyEchoWait;
  for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
    if (::poll(&p, 1, 0) > 0) {
      echoMisses_.store(0, std::memory_order_relaxed);
      reg_->pumps_->PumpNow(this);
      return;
    }
    // Without the yield, an echo queued behind this thread would come
    // only once the wait gave up.
    if (now >= alone) ::sched_yield();
  }
  if (echoMisses_.load(std::memory_order_relaxed) < kKeyEchoMisses) echoMisses_.fetch_add(1, std::memory_order_relaxed);
}

Result<bool> Live::ResizeFrom(const ViewerConn* conn, uint16_t rows, uint16_t cols) {
  if (cols < 16 || rows < 4) return false;
  bool holds = false;
  {
    std::lock_guard lock(mu_);
    auto v = findLocked(conn);
    if (v) {
      v->rows = rows;
      v->cols = cols;
      holds = holder_ == v;
    }
  }
  if (!holds) return false;
  if (auto r = Resize(rows, cols); !r) return Fail(r.error());
  return true;
}

void Live::Detach(const ViewerConn* conn) {
  std::shared_ptr<Viewer> v;
  bool was = false;
  {
    std::lock_guard lock(mu_);
    v = findLocked(conn);
    if (!v) return;
    was = removeLocked(v);
  }
  v->closeQueue();
  if (was) {
    {
      std::lock_guard lock(mu_);
      if (holder_) return;
    }
    tellAll(false);
  }
}

Result<size_t> Live::Write(std::string_view data) {
  noteEnter(data);
  return sess_->Write(data);
}

Result<> Live::Resize(uint16_t rows, uint16_t cols) {
  if (auto r = sess_->Resize(rows, cols); !r) return r;
  if (tr_) tr_->NoteSize(rows, cols);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = rows != rows_ || cols != cols_;
    rows_ = rows;
    cols_ = cols;
  }
  if (changed) tellAll(true);
  return Ok();
}

Result<std::shared_ptr<Viewer>> Live::AttachGuest(const Context& /*ctx*/, std::shared_ptr<ViewerConn> conn,
                                                  std::string_view access) {
  if (access != kWatch && access != kDrive) return Fail(Error("guest access must be watch or drive"));
  auto v = std::make_shared<Viewer>(conn, true, false, weak_from_this());
  v->access = std::string(access);
  {
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error(kEnded));
    if (std::count_if(viewers_.begin(), viewers_.end(), [](const auto& x) { return x->guest; }) >= kMaxGuests) {
      return Fail(Error(ErrTooManyGuests));
    }
    (void)v->offer(ViewerFrame{true, std::make_shared<const std::string>(guestHello(ID, Cmd, access))});
    std::string backlog = ring_.snapshot();
    if (!backlog.empty()) (void)v->offer(ViewerFrame{false, std::make_shared<const std::string>(std::move(backlog))});
    viewers_.push_back(v);
  }
  return v;
}

void Live::DetachGuest(const std::shared_ptr<Viewer>& v) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(viewers_.begin(), viewers_.end(), v);
    if (it == viewers_.end()) return;
    (void)removeLocked(v);
  }
  v->closeQueue();
}

// ---- sockets ----

namespace {

// A viewer's WebSocket, served by the event loop. It counts as one of the
// runner's viewers while it lives.
class WsConn : public ViewerConn {
 public:
  explicit WsConn(std::shared_ptr<net::LoopWebSocket> ws) : ws_(std::move(ws)) { g_viewers.fetch_add(1); }
  ~WsConn() override { g_viewers.fetch_sub(1); }
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  void Close(int status, std::string_view reason) override { ws_->Close(status, reason); }
  void Send(bool text, std::shared_ptr<const std::string> data, std::function<void(Result<>)> done) override {
    ws_->Send(std::move(data), !text, std::move(done));
  }
  void Ping() override { ws_->Ping(); }
  void Drop() override { ws_->Drop(); }
  void Reset() override { ws_->Reset(); }
  int64_t LastPongMs() override { return pong_.load(); }
  int64_t StalledSinceMs() override { return ws_->StalledSinceMs(); }
  void Ponged() { pong_.store(nowMs()); }
  net::LoopWebSocket& ws() { return *ws_; }

 private:
  std::shared_ptr<net::LoopWebSocket> ws_;
  std::atomic<int64_t> pong_{0};
};

}  // namespace

std::optional<ControlMsg> parseControl(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return std::nullopt;
  ControlMsg c;
  if (const auto* t = v->find("type")) {
    if (!t->is_string()) return std::nullopt;
    c.type = t->as_string();
  }
  auto num = [](const base::Json* j, uint64_t& out) {
    if (j == nullptr || j->is_null()) return true;
    if (!j->is_integer() || (!j->is_unsigned() && j->as_int() < 0) || j->as_uint() > 65535) return false;
    out = j->as_uint();
    return true;
  };
  if (!num(v->find("cols"), c.cols) || !num(v->find("rows"), c.rows)) return std::nullopt;
  return c;
}

namespace {

std::shared_ptr<WsConn> accept(net::ResponseWriter& w, net::Request& r) {
  auto ws = net::AcceptLoopWebSocket(w, r, kViewerReadLimit);
  if (!ws) return nullptr;
  return std::make_shared<WsConn>(std::move(*ws));
}

// The pong handler of a viewer's socket: the pong is noted while the
// connection lives.
std::function<void()> notePongs(std::weak_ptr<WsConn> weak) {
  return [weak = std::move(weak)] {
    if (auto c = weak.lock()) c->Ponged();
  };
}

}  // namespace

void ServeLive(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Live>& live, bool resumed) {
  if (auto why = viewerRefusal(live.get())) {
    refuseViewer(w, *why);
    return;
  }
  const bool hello = r.Query("hello") == "1";
  const bool take = r.Query("take") != "0";
  const bool wheel = r.Query("wheel") == "1";
  auto conn = accept(w, r);
  if (!conn) return;
  if (!live->AttachWith(r.Context(), conn, resumed, hello, take, wheel)) {
    conn->Close(1000, "session ended");
    return;
  }
  // The loop reads one message at a time. Keystrokes the terminal takes at
  // once are typed there; anything that may wait goes to the typist, which
  // asks for the next message when it is done, so a program that does not
  // read holds up only its own viewers' input. The handlers hold the
  // connection until reading ends.
  std::weak_ptr<WsConn> weak = conn;
  conn->ws().Start(net::LoopWebSocket::Handlers{
      .message =
          [live, weak](net::Message msg) {
            if (msg.binary) {
              auto c = weak.lock();
              if (!c) return;
              const size_t took = live->TypeNow(c.get(), msg.data);
              if (took == msg.data.size()) {
                c->ws().Resume();
                return;
              }
              msg.data.erase(0, took);
            }
            live->typeLater([live, weak, msg = std::move(msg)] {
              auto c = weak.lock();
              if (!c) return;
              if (!msg.binary) {
                if (auto ctl = parseControl(msg.data)) {
                  if (ctl->type == "take") {
                    (void)live->Take(c.get());
                  } else if (ctl->cols != 0 && ctl->rows != 0) {
                    (void)live->ResizeFrom(c.get(), static_cast<uint16_t>(ctl->rows), static_cast<uint16_t>(ctl->cols));
                  }
                }
              } else if (!live->InputFrom(c.get(), msg.data)) {
                live->Detach(c.get());
                c->Drop();
                return;
              }
              c->ws().Resume();
            });
          },
      .pong = notePongs(weak),
      .ended = [live, conn](const Error&) { live->Detach(conn.get()); },
  });
}

void ServeGuest(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Live>& live, std::string_view access) {
  if (access != kWatch && access != kDrive) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write("access must be watch or drive\n");
    return;
  }
  if (auto why = viewerRefusal(live.get())) {
    refuseViewer(w, *why);
    return;
  }
  auto conn = accept(w, r);
  if (!conn) return;
  auto v = live->AttachGuest(r.Context(), conn, access);
  if (!v) {
    conn->Close(Is(v.error(), ErrTooManyGuests) ? 1008 : 1000,
                Is(v.error(), ErrTooManyGuests) ? "too many guests" : "session ended");
    return;
  }
  const bool drive = access == kDrive;
  std::weak_ptr<WsConn> weak = conn;
  std::shared_ptr<Viewer> guest = *v;
  conn->ws().Start(net::LoopWebSocket::Handlers{
      .message =
          [live, weak, drive](net::Message msg) {
            auto c = weak.lock();
            if (!c) return;
            if (!msg.binary || !drive) {
              c->ws().Resume();
              return;
            }
            live->typeLater([live, weak, msg = std::move(msg)] {
              auto c = weak.lock();
              if (!c) return;
              if (!live->Write(msg.data)) {
                c->Drop();
                return;
              }
              c->ws().Resume();
            });
          },
      .pong = notePongs(weak),
      .ended = [live, guest, conn](const Error&) { live->DetachGuest(guest); },
  });
}

namespace {

void serveOne(net::ResponseWriter& w, net::Request& r, const std::string& msg, std::string_view reason) {
  auto conn = accept(w, r);
  if (!conn) return;
  conn->Send(true, std::make_shared<const std::string>(msg), {});
  conn->Close(1000, reason);
}

}  // namespace

void ServeGone(net::ResponseWriter& w, net::Request& r, std::string_view sid, const GoneRecord& rec) {
  serveOne(w, r, goneMsg(sid, rec), "session gone");
}

void ServeRefused(net::ResponseWriter& w, net::Request& r, std::string_view code, std::string_view message,
                  std::string_view thread) {
  serveOne(w, r, refusedMsg(code, message, thread), "refused");
}

}  // namespace qvl::terminal
