#include "runner/internal/terminals/terminal/viewer.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/base/json_map.hpp"
#include "platform/net/http.hpp"
#include "platform/net/websocket.hpp"
#include "runner/internal/core/safego/safego.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMergeLimit = 262144;
constexpr auto kPingEvery = 20s;
constexpr auto kPongWait = 40s;
constexpr auto kCloseWait = 2s;

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

const char* kEnded = "session already ended";

// Every viewer whose writer task runs; a writer leaves the set when it
// ends, so a pointer in it stays valid while it is there.
struct Writers {
  std::mutex mu;
  std::set<Viewer*> all;
};
Writers& writers() {
  static auto* w = new Writers();  // lives as long as the process
  return *w;
}

// Viewer sockets being served now.
std::atomic<int> g_viewers{0};
struct Admitted {
  Admitted() { g_viewers.fetch_add(1); }
  ~Admitted() { g_viewers.fetch_sub(1); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
};

}  // namespace

int maxViewers() {
  static const int cap = [] {
    rlimit rl{};
    rlim_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (files == RLIM_INFINITY || files > 1 << 20) files = 1 << 20;
    // Four descriptors a viewer, and room kept for everything else.
    const int64_t by_files = (static_cast<int64_t>(files) - 512) / 4;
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
  base::Json o = base::Json::object();
  o["error"] = kTooManyViewers;
  o["message"] = why;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(base::Marshal(o) + "\n");
}

void dropStuckWriters(int64_t now_ms) {
  std::vector<std::shared_ptr<ViewerConn>> stuck;
  {
    std::lock_guard lock(writers().mu);
    for (Viewer* v : writers().all) {
      const int64_t since = v->writingSince();
      if (since == 0) continue;
      const int64_t limit = v->letGo() ? 2000 : 10000;
      if (now_ms - since > limit) stuck.push_back(v->conn);
    }
  }
  // The write fails, and the writer ends.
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
  base::Json o = base::Json::object();
  o["type"] = "hello";
  o["sid"] = sid;
  o["cmd"] = cmd;
  o["resumed"] = true;
  o["guest"] = true;
  o["access"] = access;
  return base::Marshal(o);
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

std::string goneMsg(std::string_view sid, const GoneRecord& rec) {
  base::Json o = base::Json::object();
  o["type"] = "gone";
  o["sid"] = sid;
  if (!rec.Cmd.empty()) o["cmd"] = rec.Cmd;
  if (!rec.Reason.empty()) o["reason"] = rec.Reason;
  if (rec.Code) o["code"] = *rec.Code;
  if (!rec.Ended.IsZero()) o["ended"] = base::FormatRFC3339Nano(rec.Ended);
  if (rec.Bytes != 0) o["bytes"] = rec.Bytes;
  if (!rec.Cwd.empty()) o["cwd"] = rec.Cwd;
  if (!rec.Preview.empty()) o["preview"] = rec.Preview;
  if (!rec.Thread.empty()) o["thread"] = rec.Thread;
  if (!rec.Agent.empty()) o["agent"] = rec.Agent;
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

Viewer::Viewer(std::shared_ptr<ViewerConn> c, bool g, bool w) : conn(std::move(c)), guest(g), wheel(w) {}

bool Viewer::offer(ViewerFrame f) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    if (!f.text && !frames_.empty() && !frames_.back().text &&
        frames_.back().bytes().size() + f.bytes().size() <= kCoalesce) {
      ViewerFrame& last = frames_.back();
      if (last.data) {
        last.own.reserve(last.data->size() + f.bytes().size());
        last.own.assign(*last.data);
        last.data.reset();
      }
      last.own.append(f.bytes());
    } else {
      if (frames_.size() >= kFrameQueue) return false;
      frames_.push_back(std::move(f));
    }
  }
  cv_.notify_one();
  return true;
}

size_t Live::ViewerCount() {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

bool Viewer::letGo() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Viewer::closeQueue(std::optional<std::pair<int, std::string>> status, bool flush) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    status_ = std::move(status);
    flush_ = flush;
    if (!flush) frames_.clear();
  }
  cv_.notify_one();
}

void Viewer::writeLoop(Live& live, const std::shared_ptr<Viewer>& self) {
  std::optional<ViewerFrame> held;
  int64_t ping_sent = 0;
  auto next_ping = std::chrono::steady_clock::now() + kPingEvery;
  bool failed = false;
  std::string merged;
  for (;;) {
    ViewerFrame f;
    if (held) {
      f = std::move(*held);
      held.reset();
    } else {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next_ping, [&] { return !frames_.empty() || closed_; });
      if (frames_.empty() && closed_) {
        auto status = status_;
        lock.unlock();
        if (status && !failed) {
          (void)conn->Close(status->first, status->second);
          // A peer that does not answer the close is not waited for again.
          conn->Drop();
        }
        return;
      }
      if (frames_.empty()) {
        lock.unlock();
        if (failed) continue;
        next_ping = std::chrono::steady_clock::now() + kPingEvery;
        const int64_t now = nowMs();
        if (ping_sent != 0 && conn->LastPongMs() < ping_sent) {
          if (now - ping_sent >= std::chrono::duration_cast<std::chrono::milliseconds>(kPongWait).count()) {
            (void)conn->Close(1001, "no pong");
            conn->Drop();
            failed = true;
          }
          continue;
        }
        if (!conn->Ping()) {
          (void)conn->Close(1001, "no pong");
          conn->Drop();
          failed = true;
          continue;
        }
        ping_sent = now;
        continue;
      }
      f = std::move(frames_.front());
      frames_.pop_front();
      if (!f.text && !frames_.empty()) {
        merged.clear();
        merged.reserve(f.bytes().size() + frames_.front().bytes().size() + 4096);
        merged.append(f.bytes());
        while (merged.size() < kMergeLimit && !frames_.empty()) {
          if (frames_.front().text) {
            held = std::move(frames_.front());
            frames_.pop_front();
            break;
          }
          merged.append(frames_.front().bytes());
          frames_.pop_front();
        }
        f.data.reset();
        f.own = std::move(merged);
        merged = std::string();
      }
    }
    if (failed) continue;  // discard until the queue closes
    writing_since_.store(nowMs());
    auto r = conn->Write(f.text, f.bytes());
    writing_since_.store(0);
    if (!r) {
      failed = true;
      held.reset();
      live.dropViewer(self, 1011, "viewer write failed");
      (void)conn->Close(1011, "viewer write failed");
      conn->Drop();
    }
  }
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

void Live::startWriter(const std::shared_ptr<Viewer>& v) {
  {
    std::lock_guard lock(writers().mu);
    writers().all.insert(v.get());
  }
  reg_->go("terminal/viewer", [self = shared_from_this(), v](const Context&) -> Result<> {
    struct Leave {
      Viewer* v;
      ~Leave() {
        std::lock_guard lock(writers().mu);
        writers().all.erase(v);
      }
    } leave{v.get()};
    v->writeLoop(*self, v);
    return Ok();
  });
}

Result<> Live::AttachWith(const Context& /*ctx*/, std::shared_ptr<ViewerConn> conn, bool resumed, bool hello,
                          bool take, bool wheel) {
  std::string hello_text;
  if (hello) {
    auto [rows, cols] = Size();
    hello_text = helloMsg(ID, Cmd, resumed, Thread(), HasSeed(), cols, rows);
  }
  std::string backlog;
  {
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error(kEnded));
    backlog = ring_.snapshot();
  }
  if (hello) {
    if (auto r = conn->Write(true, hello_text); !r) return r;
  }
  if (!backlog.empty()) {
    if (auto r = conn->Write(false, backlog); !r) return r;
  }
  auto v = std::make_shared<Viewer>(conn, false, wheel);
  Pass pass;
  {
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error(kEnded));
    viewers_.push_back(v);
    detachedAt_ = base::Time();
    if (take) pass = passWheelLocked(v);
  }
  startWriter(v);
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
  auto guests = [this] {
    return static_cast<int>(std::count_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->guest; }));
  };
  std::string backlog;
  int count = 0;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    count = guests();
    backlog = ring_.snapshot();
    ended = exited_;
  }
  if (ended) return Fail(Error(kEnded));
  if (count >= kMaxGuests) return Fail(Error(ErrTooManyGuests));
  if (auto r = conn->Write(true, guestHello(ID, Cmd, access)); !r) return Fail(r.error());
  if (!backlog.empty()) {
    if (auto r = conn->Write(false, backlog); !r) return Fail(r.error());
  }
  auto v = std::make_shared<Viewer>(conn, true, false);
  v->access = std::string(access);
  {
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error(kEnded));
    if (guests() >= kMaxGuests) return Fail(Error(ErrTooManyGuests));
    viewers_.push_back(v);
  }
  startWriter(v);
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

class WsConn : public ViewerConn {
 public:
  explicit WsConn(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {
    ws_->OnPong([this](std::string_view) { pong_.store(nowMs()); });
  }
  // Sends the close frame and waits a little for the peer's answer: a peer
  // that never answers is dropped rather than waited for.
  Result<> Close(int status, std::string_view reason) override {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    safego::Group watch;
    watch.Go(Context::Background(), "terminal/close", [&](const Context&) -> Result<> {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, kCloseWait, [&] { return done; })) ws_->Drop();
      return Ok();
    });
    auto r = ws_->Close(status, reason);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    (void)watch.Wait();
    return r;
  }
  Result<> Write(bool text, std::string_view data) override { return ws_->Write(data, !text); }
  Result<> Ping() override { return ws_->Ping(); }
  void Drop() override { ws_->Drop(); }
  void Reset() override { ws_->Reset(); }
  int64_t LastPongMs() override { return pong_.load(); }
  net::WebSocket& ws() { return *ws_; }

 private:
  std::unique_ptr<net::WebSocket> ws_;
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
  auto ws = net::AcceptWebSocket(w, r);
  if (!ws) return nullptr;
  (*ws)->SetReadLimit(kViewerReadLimit);
  return std::make_shared<WsConn>(std::move(*ws));
}

}  // namespace

std::shared_ptr<ViewerConn> WebSocketConn(std::unique_ptr<net::WebSocket> ws) {
  return std::make_shared<WsConn>(std::move(ws));
}

void ServeLive(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Live>& live, bool resumed) {
  if (auto why = viewerRefusal(live.get())) {
    refuseViewer(w, *why);
    return;
  }
  Admitted admitted;
  const bool hello = r.Query("hello") == "1";
  const bool take = r.Query("take") != "0";
  const bool wheel = r.Query("wheel") == "1";
  auto conn = accept(w, r);
  if (!conn) return;
  auto [ctx, cancel] = WithCancel(r.Context());
  if (!live->AttachWith(ctx, conn, resumed, hello, take, wheel)) {
    (void)conn->Close(1000, "session ended");
    conn->Drop();
    cancel();
    return;
  }
  for (;;) {
    auto msg = conn->ws().Read();
    if (!msg) break;
    if (!msg->binary) {
      auto c = parseControl(msg->data);
      if (!c) continue;
      if (c->type == "take") {
        (void)live->Take(conn.get());
      } else if (c->cols != 0 && c->rows != 0) {
        (void)live->ResizeFrom(conn.get(), static_cast<uint16_t>(c->rows), static_cast<uint16_t>(c->cols));
      }
      continue;
    }
    if (!live->InputFrom(conn.get(), msg->data)) break;
  }
  live->Detach(conn.get());
  cancel();
  conn->Drop();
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
  Admitted admitted;
  auto conn = accept(w, r);
  if (!conn) return;
  auto [ctx, cancel] = WithCancel(r.Context());
  auto v = live->AttachGuest(ctx, conn, access);
  if (!v) {
    if (Is(v.error(), ErrTooManyGuests)) {
      (void)conn->Close(1008, "too many guests");
    } else {
      (void)conn->Close(1000, "session ended");
    }
    conn->Drop();
    cancel();
    return;
  }
  const bool drive = access == kDrive;
  for (;;) {
    auto msg = conn->ws().Read();
    if (!msg) break;
    if (msg->binary && drive) {
      if (!live->Write(msg->data)) break;
    }
  }
  live->DetachGuest(*v);
  cancel();
  conn->Drop();
}

namespace {

void serveOne(net::ResponseWriter& w, net::Request& r, const std::string& msg, std::string_view reason) {
  auto conn = accept(w, r);
  if (!conn) return;
  if (!conn->Write(true, msg)) {
    conn->Drop();
    return;
  }
  (void)conn->Close(1000, reason);
  conn->Drop();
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
