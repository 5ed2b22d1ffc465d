#include "runner/internal/terminals/terminal/held.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;
using ptydwire::Msg;

// The runner's send buffer towards the holder, and the most input one
// frame carries: with frames this much smaller than the buffer, a socket
// that says it has room takes a whole frame.
constexpr int kHolderSendBuffer = 32768;
constexpr size_t kInputPiece = 4096;
// The most taken from the terminal at once: what its pipe holds.
constexpr size_t kPipePiece = 65536;
// The most taken from the holder's connection at once, and what is taken
// while its output is not in bulk.
constexpr size_t kRecvPiece = 65536;
constexpr size_t kRecvSmall = 4096;
// How much output read here since the terminal came here counts as output
// in bulk.
constexpr size_t kBulk = 65536;
// The send buffer towards the holder once output read here goes that way.
constexpr int kReadingSendBuffer = 262144;
// How long closing a held shell tries to tell the holder, and how long it
// then waits for the holder's report of the end before it ends the shell's
// process group itself.
constexpr auto kCloseSend = 500ms;
constexpr auto kCloseReport = 1s;
// How long a holder this runner started may take to open its socket.
constexpr auto kHolderStartLimit = 20s;

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : 0ms;
}

// Ends a held shell from the runner's side: the holder did not take the
// close (its stream is stuck behind input the program never reads). The
// shell leads its own session, which is checked so that a process id that
// has been reused is left alone.
void endShellGroup(int pid) {
  if (pid <= 1 || ::getsid(pid) != pid) return;
  ::kill(-pid, SIGHUP);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Its jobs in groups of their own belong to its session.
  (void)proc::EndSession(pid);
}

std::mutex g_mu;
std::string g_exe;
std::string g_owner;
std::function<void(std::string_view)> g_log;
// The holders this process started, reaped when they end.
safego::Group* reaper() {
  static auto* g = new safego::Group();  // lives as long as the process
  return g;
}

std::string exe() {
  std::lock_guard lock(g_mu);
  return g_exe;
}
std::string owner() {
  std::lock_guard lock(g_mu);
  return g_owner;
}
void logLine(std::string_view line) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lock(g_mu);
    f = g_log;
  }
  if (f) {
    f(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

void setTimeout(int fd, base::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d - s);
  struct timeval tv {static_cast<time_t>(s.count()), static_cast<suseconds_t>(us.count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<int> dialHolder() {
  // The folder is checked before its socket is trusted with a shell.
  auto dir = ptydwire::Dir();
  if (!dir) return Fail(dir.error());
  if (auto r = ptydwire::CheckPrivate(*dir); !r) return Fail(r.error());
  auto path = ptydwire::SocketPath();
  if (!path) return Fail(path.error());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path->size() >= sizeof a.sun_path) return Fail(Error("ptyd: socket path too long"));
  std::copy(path->begin(), path->end(), a.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("dial " + *path, e));
  }
  if (!ptydwire::PeerIsUs(fd)) {
    ::close(fd);
    return Fail(Error("ptyd: the socket at " + *path + " is served by another user"));
  }
  // Only input and control messages go this way: a small buffer lets a
  // program that stops reading show as a stalled send within the input
  // wait, instead of swallowing a few hundred KiB first.
  int sndbuf = kHolderSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return fd;
}

Result<int> ensureHolder() {
  if (auto fd = dialHolder()) return fd;
  std::string program = exe();
  if (program.empty()) return Fail(Error("no shell holder"));
  // The holder starts in the home folder: a relative path means one from
  // this process's folder, not from there.
  if (program.find('/') != std::string::npos) {
    if (auto abs = base::Abs(program)) program = *abs;
  }
  auto dir = ptydwire::PrivateDir();
  if (!dir) return Fail(dir.error());
  const std::string log = *ptydwire::LogPath();
  int logfd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string home;
  if (auto h = base::UserHomeDir()) home = *h;
  // The holder needs none of the runner's credentials: it gets the
  // environment every child of the runner gets.
  proc::Command cmd{.argv = {program, "ptyd"}, .dir = home, .new_session = true};
  proc::StartOptions opts;
  if (logfd >= 0) {
    opts.stdout_fd = logfd;
    opts.stderr_fd = logfd;
  }
  auto child = proc::Start(Context::Background(), cmd, opts);
  if (logfd >= 0) ::close(logfd);
  if (!child) return Fail(child.error());
  auto shared = std::make_shared<proc::Child>(std::move(*child));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  reaper()->Go(Context::Background(), "terminal/holder-reap", [shared, ended](const Context&) -> Result<> {
    (void)shared->Wait();
    ended->store(true);
    return Ok();
  });
  // A loaded machine can take seconds to start a big program, and a shell
  // placed in the runner instead is lost at the next restart: wait for the
  // holder as long as it is alive. A holder that exits at once (another
  // one won the socket, or it failed) ends the wait after one more dial.
  const auto deadline = std::chrono::steady_clock::now() + kHolderStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool gone = ended->load();
    if (auto fd = dialHolder()) return fd;
    if (gone) return Fail(Error("the shell holder did not come up: it exited at start (see " + log + ")"));
    std::this_thread::sleep_for(50ms);
  }
  return Fail(Error("the shell holder did not come up"));
}

// One answer within `limit`; the connection stays open on success. With
// `master`, a terminal descriptor passed with it is taken there (-1 when
// none came, or the answer failed).
Result<Msg> answer(int fd, base::Duration limit, int* master = nullptr) {
  setTimeout(fd, limit);
  auto f = master != nullptr ? ptydwire::ReadFrameTakingFd(fd, master) : ptydwire::ReadFrame(fd);
  setTimeout(fd, base::Duration(0));
  auto m = [&]() -> Result<Msg> {
    if (!f || f->kind != ptydwire::kControl) return Fail(Error("the shell holder did not answer"));
    return ptydwire::DecodeMsg(f->payload);
  }();
  if (master != nullptr && *master >= 0 && (!m || m->op != "attached")) {
    ::close(*master);
    *master = -1;
  }
  return m;
}

struct Attached {
  std::unique_ptr<Held> held;
  std::string tail;
  std::string label;
};

Result<Attached> attachHeld(const std::string& hid) {
  auto fd = dialHolder();
  if (!fd) return Fail(fd.error());
  if (!ptydwire::WriteMsg(*fd, Msg{.op = "attach", .pid = ::getpid(), .hid = hid, .master = true})) {
    ::close(*fd);
    return Fail(Error("the shell holder did not answer"));
  }
  int master = -1;
  auto m = answer(*fd, 5s, &master);
  if (!m) {
    ::close(*fd);
    return Fail(Is(m.error(), ErrEOF) || m.error().Message() == "the shell holder did not answer"
                    ? m.error()
                    : Error("the shell holder refused: "));
  }
  if (m->op != "attached") {
    ::close(*fd);
    return Fail(Error("the shell holder refused: " + m->error));
  }
  return Attached{std::make_unique<Held>(*fd, m->hid, m->pid, master), m->tail, m->label};
}

Result<std::vector<ptydwire::Held>> heldList() {
  if (exe().empty()) return std::vector<ptydwire::Held>{};
  auto fd = dialHolder();
  if (!fd) return std::vector<ptydwire::Held>{};
  Result<std::vector<ptydwire::Held>> out = std::vector<ptydwire::Held>{};
  if (!ptydwire::WriteMsg(*fd, Msg{.op = "list"})) {
    out = Fail(Error("the shell holder did not answer"));
  } else if (auto m = answer(*fd, 5s); !m) {
    out = Fail(m.error());
  } else {
    out = m->sessions;
  }
  ::close(*fd);
  return out;
}

struct LabelInfo {
  std::string sid, scope, cmd, cwd, desk, thread, addr;
  base::Time started;
  // The runner that labelled it, when the label names one.
  std::optional<proc::ProcessMark> owner;
};

// This runner as labels name it, taken once.
const std::optional<proc::ProcessMark>& self() {
  static const std::optional<proc::ProcessMark> mark = proc::MarkProcess(::getpid());
  return mark;
}

std::optional<LabelInfo> decodeLabel(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return std::nullopt;
  LabelInfo l;
  auto get = [&](const char* k, std::string& out) {
    if (const auto* f = v->find(k); f && f->is_string()) out = f->as_string();
  };
  get("sid", l.sid);
  get("scope", l.scope);
  get("cmd", l.cmd);
  get("cwd", l.cwd);
  get("desk", l.desk);
  get("thread", l.thread);
  get("addr", l.addr);
  std::string started;
  get("started", started);
  if (auto t = base::ParseRFC3339(started)) l.started = *t;
  if (const auto* o = v->find("owner"); o != nullptr && o->is_object()) {
    const auto* pid = o->find("pid");
    const auto* start = o->find("start");
    const auto* boot = o->find("boot");
    if (pid != nullptr && pid->is_number() && start != nullptr && start->is_number() && boot != nullptr &&
        boot->is_string() && pid->as_int() > 0 && pid->as_int() <= std::numeric_limits<pid_t>::max() &&
        start->as_int() >= 0) {
      l.owner = proc::ProcessMark{.pid = static_cast<pid_t>(pid->as_int()),
                                  .start_ticks = static_cast<uint64_t>(start->as_int()),
                                  .boot_id = boot->as_string()};
    }
  }
  return l;
}

// Whether a shell of the holder is this runner's to take back at its
// start: one labelled on this address.
bool ownsLabel(const LabelInfo& l) {
  const std::string me = owner();
  if (me.empty()) return true;
  return (l.addr.empty() ? std::string("127.0.0.1:7681") : l.addr) == me;
}

// Whether the runner that labelled the shell is gone for good. A label
// that names no runner (an older build's) never says so.
bool ownerGone(const LabelInfo& l) { return l.owner && !proc::StillRunning(*l.owner); }

// The labelling runner as one key, to see that it stayed the same.
std::string ownerKey(const LabelInfo& l) {
  if (!l.owner) return "";
  return fmt::format("{} {} {} {}", l.addr, l.owner->pid, l.owner->start_ticks, l.owner->boot_id);
}

// Brings the holder's shell `h` with label `l` into `reg`; whether it did.
bool adoptOne(Registry& reg, const ptydwire::Held& h, const LabelInfo& l) {
  if (reg.Attach(l.sid, l.scope)) return false;
  auto back = attachHeld(h.hid);
  if (!back) return false;
  if (reg.recordClosed(l.sid)) {
    // A tab that was closed while its shell could not be told: it stays
    // closed. The shell is ended and its end read, so that the holder
    // forgets it.
    std::shared_ptr<Held> gone(std::move(back->held));
    (void)gone->Close();
    reaper()->Go(Context::Background(), "terminal/held-closed", [gone](const Context&) -> Result<> {
      std::string buf(32768, '\0');
      while (gone->Read(buf.data(), buf.size())) {
      }
      return Ok();
    });
    return false;
  }
  back->held->AskToRead();
  reg.Adopt(l.sid, l.scope, l.cmd, l.cwd, l.desk, l.thread, l.started.IsZero() ? base::Time::Now() : l.started,
            std::move(back->held), back->tail);
  return true;
}

}  // namespace

void UseHolder(std::string e) {
  std::lock_guard lock(g_mu);
  g_exe = std::move(e);
}
void HolderOwner(std::string addr) {
  std::lock_guard lock(g_mu);
  g_owner = std::move(addr);
}
void HolderLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(g_mu);
  g_log = std::move(log);
}

std::string labelOf(const Live& l) {
  base::Json o = base::Json::object();
  o["sid"] = l.ID;
  o["scope"] = l.Scope;
  o["cmd"] = l.Cmd;
  if (!l.Cwd.empty()) o["cwd"] = l.Cwd;
  if (!l.Desk.empty()) o["desk"] = l.Desk;
  if (std::string t = l.Thread(); !t.empty()) o["thread"] = t;
  o["started"] = base::FormatRFC3339Nano(l.Started);
  if (std::string a = owner(); !a.empty()) o["addr"] = a;
  if (const auto& me = self()) {
    o["owner"] = base::Json::object({{"pid", static_cast<int64_t>(me->pid)},
                                     {"start", static_cast<int64_t>(me->start_ticks)},
                                     {"boot", me->boot_id}});
  }
  return base::Marshal(o);
}

// ---- Held ----

void Held::WriterLock::unlock() {
  mu_.unlock();
  // Both sides use full barriers (the flag's exchange here, its store and
  // the second try in TryLockOrWake), so a reader that failed its try after
  // raising the flag is seen here.
  if (wanted_.exchange(false) && wake >= 0) {
    woken_.store(true);
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
}

void Held::WriterLock::TakeWake() {
  // Only after a wake was sent: the reader's every read would otherwise
  // pay a read of the eventfd.
  if (wake < 0 || !woken_.exchange(false)) return;
  uint64_t count = 0;
  // Raised before the write: a read that comes first finds nothing and
  // leaves the wake for the next one, which the write wakes.
  if (::read(wake, &count, sizeof count) < 0) woken_.store(true);
}

bool Held::WriterLock::TryLockOrWake() {
  if (mu_.try_lock()) return true;
  wanted_.store(true);
  // The writer may have let go between the two tries, before it could see
  // the flag.
  if (mu_.try_lock()) {
    wanted_.store(false);
    return true;
  }
  return false;
}

static_assert(sizeof(Held) <= 384, "a held shell's record past 384 bytes takes the allocator's 448");

Held::Held(int fd, std::string hid, int pid, int master) : hid_(std::move(hid)), fd_(fd), pid_(pid) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ >= 0) watch(fd_, EPOLLIN, EPOLL_CTL_ADD);
  if (ep_ >= 0) {
    wmu_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(wmu_.wake, EPOLLIN, EPOLL_CTL_ADD);
  }
  if (master < 0) return;
  // Only a terminal is typed into; anything else passed is let go and the
  // input goes through the holder.
  if (::isatty(master) != 1) {
    ::close(master);
    return;
  }
  // Pid 0: closing it here never touches the program, which is the
  // holder's.
  master_ = std::shared_ptr<proc::Pty>(proc::Pty::Adopt(master, 0, false));
}

Held::~Held() {
  dropMaster();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (ep_ >= 0) ::close(ep_);
  if (wmu_.wake >= 0) ::close(wmu_.wake);
  closePipes();
}

void Held::closePipes() {
  for (int* p : {&pipeR_, &pipeW_, &teeR_, &teeW_}) {
    if (*p >= 0) ::close(*p);
    *p = -1;
  }
  inPipe_.store(0);
  fwdHead_.clear();
  fwdHeadDone_ = 0;
  fwdLeft_ = 0;
}

void Held::watch(int f, uint32_t events, int op) {
  if (ep_ < 0 || f < 0) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = f;
  (void)::epoll_ctl(ep_, op, f, op == EPOLL_CTL_DEL ? nullptr : &e);
}

void Held::AskToRead() {
  // Only with a terminal to read, and a wait set that wakes on it.
  if (ep_ < 0 || !master()) return;
  // Output is taken from the terminal into a pipe whose other end the
  // holder has too, so that none of it is lost should this runner end
  // before it went on to the holder; a copy of it comes out of a second
  // pipe here.
  int p[2];
  int q[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(q, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  std::unique_lock lock(wmu_, std::defer_lock);
  bool asked = false;
  if (lock.try_lock_for(kInputWait)) {
    const int f = fd();
    auto frame = ptydwire::EncodeFrame(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "reads"})));
    ssize_t n = -1;
    if (f >= 0 && frame) {
      do {
        n = ptydwire::SendPassingFd(f, frame->data(), frame->size(), p[0], MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    asked = n > 0 && (static_cast<size_t>(n) == frame->size() ||
                      finishFrame(f, *frame, static_cast<size_t>(n), kInputWait));
    if (asked) {
      int sndbuf = kReadingSendBuffer;
      ::setsockopt(f, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      closePipes();
      pipeR_ = p[0];
      pipeW_ = p[1];
      teeR_ = q[0];
      teeW_ = q[1];
    }
  }
  if (!asked) {
    for (int x : {p[0], p[1], q[0], q[1]}) ::close(x);
  }
}

Result<size_t> Held::readTerminal(char* buf, size_t n) {
  if (!reads_) return size_t{0};
  // The pipe is filled only once empty: the copy taken from it here is
  // always of what came last.
  if (inPipe_.load() > 0) {
    flushForward();
    if (inPipe_.load() > 0) {
      pauseTerminal(true);
      return size_t{0};
    }
  }
  pauseTerminal(false);
  ssize_t got = -1;
  if (auto m = master(); m && pipeW_ >= 0) {
    // A splice from a terminal takes a fresh page for every page it is
    // asked for before it reads: a keystroke's echo asks for what is there.
    size_t want = std::min(n, kPipePiece);
    if (int there = 0; ::ioctl(m->MasterFD(), FIONREAD, &there) == 0 && there > 0) {
      want = std::min(want, static_cast<size_t>(there));
    }
    do {
      got = ::splice(m->MasterFD(), nullptr, pipeW_, nullptr, want, SPLICE_F_NONBLOCK);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
  }
  if (got > 0) {
    inPipe_.store(static_cast<size_t>(got));

    ssize_t copied;
    do {
      copied = ::tee(pipeR_, teeW_, static_cast<size_t>(got), SPLICE_F_NONBLOCK);
    } while (copied < 0 && errno == EINTR);
    size_t have = 0;
    while (copied > 0 && have < static_cast<size_t>(copied)) {
      const ssize_t r = ::read(teeR_, buf + have, static_cast<size_t>(copied) - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    // Past a few reads' worth since the terminal came here, output comes
    // in bulk, which the holder paces to what the runner passes on: the
    // terminal goes back to it once this piece went, until the next
    // keystroke asks for it again.
    direct_ += static_cast<size_t>(got);
    if (direct_ >= kBulk) stopReading(true);
    if (have > 0) return have;
    // No copy came (no room for one): it goes on to the holder all the
    // same, and the ring there has it.
    return size_t{0};
  }
  // Its program side closed (or it was let go): nothing more comes from
  // it, and the end comes from the holder.
  stopReading(false);
  return size_t{0};
}

void Held::stopReading(bool leave) {
  reads_ = false;
  leaving_ = leave;
  {
    std::lock_guard lock(mu_);
    if (master_ && master_->MasterFD() == readFd_) watch(readFd_, 0, EPOLL_CTL_DEL);
  }
  readFd_ = -1;
  paused_ = false;
  if (leave) flushForward();
}

void Held::askAgain() {
  // Input after output in bulk: the echo is read here again.
  if (reads_ || leaving_ || asked_.load() || pipeR_ < 0) return;
  std::unique_lock lock(wmu_, std::try_to_lock);
  const int f = fd();
  if (!lock.owns_lock() || f < 0 || pipeR_ < 0) return;
  if (auto r = pushForward(f, true); !r || !*r) return;
  auto frame = ptydwire::EncodeFrame(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "reads"})));
  if (!frame) return;
  ssize_t n;
  do {
    n = ::send(f, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<size_t>(n) < frame->size() &&
      !finishFrame(f, *frame, static_cast<size_t>(n), kInputWait)) {
    return;
  }
  if (n > 0) asked_.store(true);
}

void Held::pauseTerminal(bool pause) {
  if (pause == paused_) return;
  std::lock_guard lock(mu_);
  if (!master_ || master_->MasterFD() != readFd_) return;
  paused_ = pause;
  watch(readFd_, pause ? 0u : static_cast<uint32_t>(EPOLLIN), EPOLL_CTL_MOD);
}

Result<bool> Held::pushForward(int f, bool current_only) {
  for (;;) {
    if (fwdHeadDone_ == fwdHead_.size() && fwdLeft_ == 0) {
      fwdHead_.clear();
      fwdHeadDone_ = 0;
      const size_t k = inPipe_.load();
      if (k == 0 || current_only) return true;
      fwdHead_.resize(5);
      fwdHead_[0] = ptydwire::kData;
      const auto len = static_cast<uint32_t>(k);
      fwdHead_[1] = static_cast<char>(len >> 24);
      fwdHead_[2] = static_cast<char>(len >> 16);
      fwdHead_[3] = static_cast<char>(len >> 8);
      fwdHead_[4] = static_cast<char>(len);
      fwdLeft_ = k;
    }
    ssize_t n;
    if (fwdHeadDone_ < fwdHead_.size()) {
      n = ::send(f, fwdHead_.data() + fwdHeadDone_, fwdHead_.size() - fwdHeadDone_,
                 MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) fwdHeadDone_ = static_cast<uint8_t>(fwdHeadDone_ + n);
    } else {
      n = ::splice(pipeR_, nullptr, f, nullptr, fwdLeft_, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      if (n > 0) {
        fwdLeft_ -= static_cast<size_t>(n);
        inPipe_.fetch_sub(static_cast<size_t>(n));
      }
    }
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return Fail(ErrnoError("send to the shell holder", n < 0 ? errno : EPIPE));
  }
}

void Held::flushForward() {
  if (inPipe_.load() == 0 && !waitOut_ && !leaving_) return;
  bool full = false;
  {
    // Never waited for: a writer holding the connection wakes the reader
    // as it lets go, and the read it brings sends this on.
    std::unique_lock lock(wmu_, std::defer_lock);
    if (wmu_.TryLockOrWake()) lock = std::unique_lock(wmu_, std::adopt_lock);
    const int f = fd();
    if (lock.owns_lock() && f >= 0) {
      auto r = pushForward(f, false);
      // A failed connection shows at its next read, which takes the shell
      // back; what the pipe holds the holder takes from its own end.
      full = r && !*r;
      if (r && *r && leaving_) {
        // All it read went: the holder reads the terminal from here.
        leaving_ = false;
        (void)sendWithin(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "leave"})), kInputWait);
      }
    }
  }
  // Woken when the connection has room again, while there is something
  // for it; and at once while the word that the holder reads again waits
  // for a writer to let go of the connection.
  full = full || leaving_;
  if (full != waitOut_) {
    waitOut_ = full;
    watch(fd(), full ? (EPOLLIN | EPOLLOUT) : EPOLLIN, EPOLL_CTL_MOD);
  }
}

bool Held::waitOutput(std::chrono::milliseconds limit) {
  pollfd p{ep_ >= 0 ? ep_ : fd(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

std::shared_ptr<proc::Pty> Held::master() {
  std::lock_guard lock(mu_);
  return master_;
}

void Held::dropMaster() {
  std::shared_ptr<proc::Pty> m;
  {
    std::lock_guard lock(mu_);
    m = std::move(master_);
    if (m) watch(m->MasterFD(), 0, EPOLL_CTL_DEL);
  }
  // A writer waiting on it is woken and fails; the descriptor goes with
  // the last user.
  if (m) m->DetachPTY();
}

Result<size_t> Held::typed(const Result<size_t>& r, size_t n) {
  if (r) return *r;
  if (Is(r.error(), ErrTimeout)) return Fail(Error(kNotReading, ErrTimeout));
  if (Is(r.error(), ErrClosed)) return Fail(Error("ptyd: connection closed", ErrClosed));
  // The terminal's program side is gone: as the holder does, the input is
  // dropped, and the end comes from the holder.
  return n;
}

int Held::fd() {
  std::lock_guard lock(mu_);
  return fd_;
}

Result<size_t> Held::ReadNow(char* buf, size_t n) {
  // A wake from a writer that let go of the connection is taken here.
  wmu_.TakeWake();
  // What the last read took from the terminal goes on to the holder now,
  // after it was passed on here.
  flushForward();
  for (;;) {
    if (!rbuf_.empty()) {
      const size_t k = std::min(n, rbuf_.size());
      std::copy_n(rbuf_.data(), k, buf);
      rbuf_.erase(0, k);
      return k;
    }
    if (!frames_.empty()) {
      ptydwire::Frame f = std::move(frames_.front());
      frames_.pop_front();
      if (f.kind == ptydwire::kData) {
        rbuf_ = std::move(f.payload);
      } else if (f.kind == ptydwire::kControl) {
        auto m = ptydwire::DecodeMsg(f.payload);
        if (m && m->op == "reads") {
          // The holder sent all it had: the terminal is read here now.
          std::lock_guard lock(mu_);
          // Watched under the lock that lets the terminal go, which takes
          // it out of the set first: a terminal the holder still has open
          // stays in a set after its descriptor here closed.
          asked_.store(false);
          if (master_ && ep_ >= 0 && pipeW_ >= 0 && !reads_ && !leaving_) {
            reads_ = true;
            direct_ = 0;
            readFd_ = master_->MasterFD();
            watch(readFd_, EPOLLIN, EPOLL_CTL_ADD);
          }
        } else if (m && m->op == "exit") {
          // Output still on the terminal came before the end.
          if (auto k = readTerminal(buf, n); k && *k > 0) {
            frames_.push_front(std::move(f));
            return k;
          }
          {
            std::lock_guard lock(mu_);
            exited_ = true;
            code_ = m->code;
            ended_->store(true);
          }
          dropMaster();
          return Fail(Error("ptyd: the shell ended", ErrEOF));
        }
      }
      continue;
    }
    // Nothing is queued before what the socket gave. A whole data frame
    // there is copied out as it stands, with no frame made of it; any other
    // frame joins the queue alone, so the data frames behind it are still
    // copied out as they stand.
    if (const size_t have = inbuf_.size() - inAt_; have >= 5) {
      const size_t len = ptydwire::FrameLength(inbuf_.data() + inAt_);
      const bool whole = len <= ptydwire::kMaxPayload && have >= 5 + len;
      if (whole || len > ptydwire::kMaxPayload) {
        if (whole && inbuf_[inAt_] == ptydwire::kData && len <= n) {
          std::copy_n(inbuf_.data() + inAt_ + 5, len, buf);
          inAt_ += 5 + len;
          // Small output once the buffer is empty: its room is given back,
          // whether output in bulk took it or not, as an idle shell keeps
          // nothing of it.
          if (inAt_ == inbuf_.size() && len < kRecvSmall) {
            std::string().swap(inbuf_);
            inAt_ = 0;
          }
          if (len > 0) return len;
          continue;
        }
        if (whole && inbuf_[inAt_] == ptydwire::kData && n > 0) {
          // A data frame larger than the room asked for: its start is
          // copied out, and the rest stays in the buffer as a data frame
          // of its own, its head written over bytes already taken.
          std::copy_n(inbuf_.data() + inAt_ + 5, n, buf);
          inAt_ += n;
          ptydwire::PutFrameHead(inbuf_.data() + inAt_, ptydwire::kData, len - n);
          return n;
        }
        size_t used = 0;
        auto frame = ptydwire::DecodeFramesUsed(std::string_view(inbuf_).substr(inAt_, 5 + len), &used);
        if (!frame) {
          // The stream cannot be read on: Read takes the shell back on a
          // fresh connection.
          if (const int f = fd(); f >= 0) ::shutdown(f, SHUT_RDWR);
          return Fail(frame.error());
        }
        inAt_ += used;
        for (auto& w : *frame) frames_.push_back(std::move(w));
        continue;
      }
    }
    const int f = fd();
    if (f < 0) return Fail(Error("ptyd: connection closed", ErrClosed));
    // Received straight into the buffer, which keeps its room from one
    // read to the next while output comes in bulk; what was taken out of
    // it goes first. A small buffer left empty goes altogether.
    inbuf_.erase(0, inAt_);
    inAt_ = 0;
    if (inbuf_.empty() && inbuf_.capacity() < kRecvPiece) std::string().swap(inbuf_);
    const size_t had = inbuf_.size();
    // A small read while the buffer is small; one that filled its piece
    // means output in bulk, and the next reads take a whole frame's worth.
    const size_t piece = inbuf_.capacity() >= had + kRecvPiece ? kRecvPiece : kRecvSmall;
    ssize_t got = -1;
    if (piece == kRecvSmall) {
      // Output not in bulk is received on the stack and kept only as far
      // as it came: a buffer of the whole piece would stay with every idle
      // shell, and a keystroke's echo fits in the string's own room.
      char small[kRecvSmall];
      got = ::recv(f, small, piece, MSG_DONTWAIT);
      if (got > 0) inbuf_.append(small, static_cast<size_t>(got));
    } else {
      inbuf_.resize_and_overwrite(had + piece, [&](char* p, size_t) {
        got = ::recv(f, p + had, piece, MSG_DONTWAIT);
        return had + (got > 0 ? static_cast<size_t>(got) : 0);
      });
    }
    if (got > 0 && static_cast<size_t>(got) == piece && piece < kRecvPiece) inbuf_.reserve(inbuf_.size() + kRecvPiece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readTerminal(buf, n);
    if (got <= 0) return Fail(Error("ptyd: connection lost", ErrClosed));
  }
}

Result<size_t> Held::Read(char* buf, size_t n) {
  {
    std::lock_guard lock(mu_);
    if (exited_) return Fail(Error("ptyd: the shell ended", ErrEOF));
  }
  for (;;) {
    auto k = ReadNow(buf, n);
    if (k && *k > 0) return k;
    if (!k && Is(k.error(), ErrEOF)) return k;
    Error lost = k ? Error("ptyd: the shell holder went silent", ErrTimeout) : k.error();
    if (k) {
      const int64_t limit = readLimitMs_.load();
      if (waitOutput(std::chrono::milliseconds(limit))) continue;
    }
    if (takeBack()) {
      // What is left of an unfinished frame belongs to the connection
      // that failed.
      inbuf_.clear();
      inAt_ = 0;
      continue;
    }
    // Lost for good (another client has it, or the holder is gone): the
    // shell is not this runner's to end any more, nor to type into, and
    // its terminal is not kept open from here.
    ended_->store(true);
    dropMaster();
    return Fail(lost);
  }
}

Result<> Held::sendWithin(char kind, std::string_view payload, std::chrono::milliseconds limit) {
  const int f = fd();
  if (f < 0) return Fail(Error("ptyd: connection closed", ErrClosed));
  // A frame of output on its way to the holder is finished first, so
  // that frames never mix.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = pushForward(f, true);
    if (!r) return Fail(r.error());
    if (*r) break;
    pollfd p{f, POLLOUT, 0};
    const int w = ::poll(&p, 1, static_cast<int>(leftUntil(deadline).count()));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Fail(Error("ptyd: connection closed", ErrClosed));
    }
    if (w == 0) {
      // Half a frame is out: the connection cannot carry another one.
      ::shutdown(f, SHUT_RDWR);
      return Fail(Error(kNotReading, ErrTimeout));
    }
  }
  auto frame = ptydwire::EncodeFrame(kind, payload);
  if (!frame) return Fail(frame.error());
  return finishFrame(f, *frame, 0, limit);
}

Result<> Held::finishFrame(int f, const std::string& frame, size_t done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool extended = false;
  while (done < frame.size()) {
    pollfd p{f, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(leftUntil(deadline).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (done == 0) return Fail(Error(kNotReading, ErrTimeout));
      // Half a frame is out: it is given once more the same time, then
      // the connection cannot carry another frame.
      if (!extended) {
        extended = true;
        deadline = std::chrono::steady_clock::now() + limit;
        continue;
      }
      ::shutdown(f, SHUT_RDWR);
      return Fail(Error(kNotReading, ErrTimeout));
    }
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Fail(Error("ptyd: connection closed", ErrClosed));
    }
    ssize_t sent = ::send(f, frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return Fail(ErrnoError("send to the shell holder", errno));
  }
  return Ok();
}

Result<size_t> Held::WriteNow(std::string_view data) {
  if (auto m = master()) {
    if (data.empty()) return size_t{0};
    auto r = typed(m->WriteNow(data), data.size());
    askAgain();
    return r;
  }
  // A small frame goes into the socket whole or not at all.
  if (data.empty() || data.size() > kInputPiece) return size_t{0};
  std::unique_lock lock(wmu_, std::try_to_lock);
  if (!lock.owns_lock()) return size_t{0};
  const int f = fd();
  if (f < 0) return Fail(Error("ptyd: connection closed", ErrClosed));
  auto encoded = ptydwire::EncodeFrame(ptydwire::kInput, data);
  if (!encoded) return Fail(encoded.error());
  const std::string& frame = *encoded;
  for (;;) {
    const ssize_t sent = ::send(f, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    if (sent < 0) return Fail(ErrnoError("send to the shell holder", errno));
    // Should part of it have gone, the rest follows within the usual bound:
    // a frame is never left half sent.
    if (static_cast<size_t>(sent) < frame.size()) {
      if (auto r = finishFrame(f, frame, static_cast<size_t>(sent), kInputWait); !r) return Fail(r.error());
    }
    return data.size();
  }
}

Result<size_t> Held::Write(std::string_view data) {
  if (auto m = master()) {
    auto r = typed(m->Write(data, kInputWait), data.size());
    askAgain();
    return r;
  }
  std::unique_lock lock(wmu_, std::defer_lock);
  if (!lock.try_lock_for(kInputWait)) return Fail(Error(kNotReading, ErrTimeout));
  size_t done = 0;
  while (done < data.size()) {
    std::string_view piece = data.substr(done, kInputPiece);
    if (auto r = sendWithin(ptydwire::kInput, piece, kInputWait); !r) return Fail(r.error());
    done += piece.size();
  }
  return done;
}

Result<> Held::Resize(uint16_t rows, uint16_t cols) {
  // On the terminal itself, as input is: in order with what was typed.
  if (auto m = master(); m && m->Resize(rows, cols)) return Ok();
  std::unique_lock lock(wmu_, std::defer_lock);
  if (!lock.try_lock_for(kInputWait)) return Fail(Error(kNotReading, ErrTimeout));
  return sendWithin(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "resize", .rows = rows, .cols = cols})),
                    kInputWait);
}

void Held::Label(std::string_view label) {
  std::unique_lock lock(wmu_, std::defer_lock);
  if (!lock.try_lock_for(kInputWait)) return;
  (void)sendWithin(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "label", .label = std::string(label)})),
                   kInputWait);
}

Result<> Held::Close() {
  std::call_once(closed_, [this] {
    int f;
    {
      std::lock_guard l(mu_);
      gone_ = true;
      f = fd_;
    }
    // Closing never waits on input: a writer stuck on a program that does
    // not read gets a moment to give up, then the close goes out or not.
    bool told = false;
    std::unique_lock lock(wmu_, std::defer_lock);
    if (lock.try_lock_for(kCloseSend)) {
      told = static_cast<bool>(
          sendWithin(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "close"})), kCloseSend));
      lock.unlock();
    }
    dropMaster();
    // The holder's report of the end, with the status, may still be read
    // for 2 s; a holder silent for longer ends the read.
    setTimeout(f, 2s);
    readLimitMs_.store(2000);
    // A holder that cannot take the close, or is stuck writing input to
    // the program and never reads it, does not keep a closed tab alive.
    auto ended = ended_;
    const int pid = pid_;
    reaper()->Go(Context::Background(), "terminal/held-close", [ended, pid, told](const Context&) -> Result<> {
      if (told) std::this_thread::sleep_for(kCloseReport);
      if (!ended->load()) endShellGroup(pid);
      return Ok();
    });
  });
  return Ok();
}

void Held::Disconnect() {
  std::call_once(closed_, [this] {
    // No writer is waited for: shutting the socket wakes one and fails it.
    {
      std::lock_guard l(mu_);
      gone_ = true;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    dropMaster();
  });
}

std::optional<int> Held::ExitCode() {
  std::lock_guard lock(mu_);
  return code_;
}

bool Held::takeBack() {
  {
    std::lock_guard lock(mu_);
    if (gone_ || exited_ || retaken_ >= 5) return false;
    ++retaken_;
  }
  auto list = heldList();
  if (!list) return false;
  bool alive = false;
  for (const auto& h : *list) alive = alive || (h.hid == hid_ && !h.exited);
  if (!alive) return false;
  auto back = attachHeld(hid_);
  if (!back) {
    logLine(fmt::format("terminal: shell {} was taken by another client and could not be taken back: {}", hid_,
                        back.error().Message()));
    return false;
  }
  // Take the new connection and terminal out of the temporary Held.
  int nfd = -1;
  std::shared_ptr<proc::Pty> nmaster;
  {
    std::lock_guard l(back->held->mu_);
    nfd = back->held->fd_;
    back->held->fd_ = -1;
    nmaster = std::move(back->held->master_);
  }
  int old = -1;
  std::shared_ptr<proc::Pty> oldMaster;
  {
    std::lock_guard w(wmu_);  // a writer gives up within the input wait
    std::lock_guard l(mu_);
    if (gone_) {
      ::close(nfd);
      if (nmaster) nmaster->DetachPTY();
      return false;
    }
    old = fd_;
    fd_ = nfd;
    oldMaster = std::move(master_);
    master_ = std::move(nmaster);
    // The new connection is waited on; the terminal is read here again
    // once the holder says so on it, and what the old one did not carry
    // to the holder is gone with it.
    watch(old, 0, EPOLL_CTL_DEL);
    if (oldMaster) watch(oldMaster->MasterFD(), 0, EPOLL_CTL_DEL);
    watch(fd_, EPOLLIN, EPOLL_CTL_ADD);
    reads_ = false;
    readFd_ = -1;
    waitOut_ = false;
    paused_ = false;
    leaving_ = false;
    asked_.store(false);
    // What the old pipe holds, the holder took from its end when the old
    // connection went.
    closePipes();
  }
  if (old >= 0) ::close(old);
  if (oldMaster) oldMaster->DetachPTY();
  logLine(fmt::format("terminal: shell {} was taken by another client, took it back", hid_));
  AskToRead();
  return true;
}

// ---- spawning and adopting ----

Result<std::unique_ptr<PtySession>> Spawn(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& folder,
                                          const std::optional<std::vector<std::string>>& env) {
  if (!exe().empty()) {
    auto held = [&]() -> Result<std::unique_ptr<PtySession>> {
      auto fd = ensureHolder();
      if (!fd) return Fail(fd.error());
      Msg open{.op = "open", .pid = ::getpid(), .dir = folder, .env = env ? *env : proc::ChildEnv()};
      open.master = true;
      open.argv.push_back(program);
      open.argv.insert(open.argv.end(), args.begin(), args.end());
      if (auto r = ptydwire::WriteMsg(*fd, open); !r) {
        ::close(*fd);
        return Fail(r.error());
      }
      int master = -1;
      auto m = answer(*fd, 10s, &master);
      if (!m) {
        ::close(*fd);
        return Fail(m.error());
      }
      if (m->op != "attached") {
        ::close(*fd);
        return Fail(Error(m->error));
      }
      auto h = std::make_unique<Held>(*fd, m->hid, m->pid, master);
      h->AskToRead();
      return std::unique_ptr<PtySession>(std::move(h));
    }();
    if (held) return held;
    logLine(fmt::format("terminal: shell holder unavailable, this shell lives in the runner: {}",
                        held.error().Message()));
  }
  auto s = Start(program, args, folder, env);
  if (!s) return Fail(s.error());
  return std::unique_ptr<PtySession>(std::move(*s));
}

std::set<std::string> HeldSIDs() {
  std::set<std::string> out;
  auto list = heldList();
  if (!list) return out;
  for (const auto& h : *list) {
    auto l = decodeLabel(h.label);
    if (l && !l->sid.empty()) out.insert(l->sid);
  }
  return out;
}

int AdoptHeld(Registry& reg) {
  auto list = heldList();
  if (!list || list->empty()) return 0;
  int n = 0;
  for (const auto& h : *list) {
    auto l = decodeLabel(h.label);
    if (!l || l->sid.empty() || !ownsLabel(*l)) continue;
    if (adoptOne(reg, h, *l)) ++n;
  }
  return n;
}

int OrphanLook::Look(Registry& reg, base::Time now) {
  auto list = heldList();
  std::map<std::string, Seen, std::less<>> still;
  int n = 0;
  if (!list) return 0;
  for (const auto& h : *list) {
    auto l = decodeLabel(h.label);
    // This runner's own it took at its start; a shell whose runner lives
    // is that runner's.
    if (!l || l->sid.empty() || ownsLabel(*l) || !ownerGone(*l)) continue;
    const std::string key = ownerKey(*l);
    auto it = seen_.find(h.hid);
    if (it == seen_.end() || it->second.owner != key) {
      still[h.hid] = Seen{.owner = key, .since = now};
      continue;
    }
    if (now.Sub(it->second.since) < grace_) {
      still[h.hid] = it->second;
      continue;
    }
    // Without a runner that long: this one holds it. One that another
    // live runner took meanwhile is refused to us by the holder.
    if (adoptOne(reg, h, *l)) {
      ++n;
      logLine(fmt::format("terminal: took in shell {} of the runner at {}, gone for {}", l->sid, l->addr,
                          base::FormatDuration(now.Sub(it->second.since))));
    }
  }
  seen_ = std::move(still);
  return n;
}

void WatchOrphans(const Context& ctx, Registry& reg, base::Duration grace, base::Duration every) {
  OrphanLook look(grace);
  while (!ctx.WaitFor(every)) (void)look.Look(reg, base::Time::Now());
}

}  // namespace qvl::terminal
