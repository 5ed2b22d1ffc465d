#include "runner/internal/terminals/ptyd/ptyd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/allocator.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fifo.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/terminals/ptyd/ring.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace qvl::ptyd {

namespace {

using namespace std::chrono_literals;
using ptydwire::Msg;

// A send to a client that takes nothing for this long fails, and the
// client is dropped: a client that stops reading wedges neither its shell
// nor the next client.
constexpr auto kSendLimit = 5s;
// The largest data frame sent.
constexpr size_t kDataPiece = 65536;

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  fmt::print(stderr, "ptyd: {} {}\n", when, fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stderr);
}

using Clock = std::chrono::steady_clock;

// How long the first frame of a connection may take.
constexpr auto kFirstFrameLimit = 10s;
// How much output is read from a shell ahead of what its client took:
// past it, the program waits (its terminal fills) until the client reads.
constexpr uint64_t kReadAhead = 262144;
// How long the last output of a program that ended is read before its
// terminal is closed: a job it left in the background may keep the
// terminal open long after the program ended.
constexpr auto kExitDrain = 200ms;
// How often the end of a program is looked for where the system gives no
// descriptor for it.
constexpr auto kExitPoll = 250ms;
// How long input waits before it is offered again to a terminal that said
// it had room and took nothing.
constexpr auto kInputRetry = 2ms;
constexpr size_t kReadPiece = 65536;

struct Shell;

// One client connection. Everything it is sent goes out one frame at a
// time, control answers first, then the shell's output from the ring.
struct Conn {
  // Held once per shell for as long as its runner is connected: the fields
  // are laid out so that nothing pads them, and the flags are bits, which
  // keeps the record (with its shared count) in the allocator's 256 bytes.
  uint64_t id = 0;
  Clock::time_point opened;
  std::string in;                      // an unfinished frame
  base::Fifo<ptydwire::Frame> frames;  // whole frames not acted on yet
  std::shared_ptr<Shell> shell;        // the shell it drives
  base::Fifo<std::string> ctl;         // encoded control frames to send
  std::string out;                     // the frame in flight
  uint64_t outUpto = 0;  // the shell output it carries ends here
  Clock::time_point lastSend;
  std::string input;  // input the program has not taken yet
  int fd = -1;
  int pid = 0;
  // How much of `out` went and how much of `input` the program took: each
  // is one frame, at most a few MiB.
  uint32_t outDone = 0;
  uint32_t inputDone = 0;
  uint32_t events = 0;
  // A copy of its shell's master descriptor, passed with the first bytes
  // of the answer to its "open" or "attach" when it asked for it.
  int passFd = -1;
  // The read end of its pipe of what it read there and has not sent yet:
  // output in it outlives the client, and is taken when the client goes.
  int pipe = -1;
  bool identified : 1 = false;     // its first frame was read
  bool outExit : 1 = false;        // it is the report of the end
  bool closeWhenSent : 1 = false;  // a one-off answer
  bool closed : 1 = false;
  bool passed : 1 = false;  // it has the copy of the master descriptor
  // It reads its shell's output from the terminal itself and sends what
  // it read here for the ring: the holder reads the terminal no more, and
  // tells it once it has sent it all the output it lacked.
  bool reads : 1 = false;
  bool readsTold : 1 = false;
};

// One shell.
struct Shell {
  // Held once per shell: laid out so that nothing pads it, which keeps
  // the record (with its shared count) in the allocator's 256 bytes.
  std::string hid;
  std::unique_ptr<proc::Pty> pty;
  uint64_t masterId = 0;
  uint64_t pidfdId = 0;
  std::string label;
  Ring ring;
  uint64_t end = 0;
  uint64_t sent = 0;
  std::shared_ptr<Conn> client;
  std::optional<Clock::time_point> closeAt;
  std::optional<Clock::time_point> inputRetryAt;
  int pid = 0;
  int master = -1;
  int pidfd = -1;
  uint32_t events = 0;
  std::optional<int> code;
  bool pumped = false;  // the terminal's output has ended
  bool gone = false;    // the program has ended
  bool exited = false;
};

static_assert(sizeof(Conn) <= 240 && sizeof(Shell) <= 240,
              "a connection or a shell record past 240 bytes takes the allocator's 320 with its shared count");

// The holder serves every shell and connection from one thread waiting
// in epoll: an idle shell costs its terminal, its ring and two
// descriptors, and no thread.
class Holder {
 public:
  Holder(std::string build, int listener)
      : build_(std::move(build)), listener_(listener), last_busy_(now()), buf_(new char[kReadPiece]) {}
  ~Holder() {
    if (ep_ >= 0) ::close(ep_);
    if (spare_ >= 0) ::close(spare_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void serve() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      logf("epoll: {}", ErrnoError("epoll_create1", errno).Message());
      return;
    }
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.u64 = kListenerId;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &le);
    std::vector<epoll_event> evs(64);
    constexpr int kQuietMs = static_cast<int>(base::kQuietBeforeReturningMemory.count());
    bool worked = false;  // since the holder last gave back its freed memory
    while (!stopping_) {
      // After work, a quiet while first: then what the work freed is given
      // back before the holder sleeps on.
      const int timeout = nextTimeout();
      const bool quiet_first = worked && timeout > kQuietMs;
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), quiet_first ? kQuietMs : timeout);
      if (n < 0 && errno != EINTR) {
        logf("epoll: {}", ErrnoError("epoll_wait", errno).Message());
        return;
      }
      if (n > 0) {
        worked = true;
      } else if (n == 0 && quiet_first) {
        base::ReturnThreadFreedMemory();
        worked = false;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[static_cast<size_t>(i)].data.u64;
        const uint32_t ev = evs[static_cast<size_t>(i)].events;
        auto r = safego::Run(Context::Background(), "ptyd/event", [&](const Context&) -> Result<> {
          handle(id, ev);
          return Ok();
        });
        if (!r) logf("event panic: {}", r.error().Message());
      }
      auto r = safego::Run(Context::Background(), "ptyd/tick", [&](const Context&) -> Result<> {
        tick();
        return Ok();
      });
      if (!r) logf("tick panic: {}", r.error().Message());
    }
  }

 private:
  static constexpr uint64_t kListenerId = 1;
  enum class Kind { kConn, kMaster, kProgram };
  // What a watched descriptor belongs to: a connection (kConn) or a shell
  // (kMaster, kProgram), held as one pointer since every shell has two
  // and every connection one.
  struct Target {
    Kind kind;
    std::shared_ptr<void> of;
    [[nodiscard]] std::shared_ptr<Conn> conn() const { return std::static_pointer_cast<Conn>(of); }
    [[nodiscard]] std::shared_ptr<Shell> shell() const { return std::static_pointer_cast<Shell>(of); }
  };

  static base::Time now() { return base::Time::Now(); }

  void watchFd(int fd, uint64_t id, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void rewatch(int fd, uint64_t id, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = id;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
  }
  void unwatch(int fd, uint64_t id) {
    if (fd >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    targets_.erase(id);
  }

  void handle(uint64_t id, uint32_t ev) {
    if (id == kListenerId) {
      acceptAll();
      return;
    }
    auto it = targets_.find(id);
    if (it == targets_.end()) return;  // closed earlier in this round
    const Target t = it->second;
    switch (t.kind) {
      case Kind::kConn:
        onConn(t.conn(), ev);
        break;
      case Kind::kMaster:
        onMaster(t.shell(), ev);
        break;
      case Kind::kProgram:
        programEnded(t.shell());
        break;
    }
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EINVAL || errno == EBADF) stopping_ = true;
        // Out of descriptors the client stays queued and the listener
        // readable, so the loop would wake for it at once, again and
        // again: the spare is given up to take the client and close it (a
        // clean refusal), then taken back.
        if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
          ::close(spare_);
          const int refused = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) ::close(refused);
          spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (refused < 0) return;
          continue;
        }
        return;
      }
      // Shells are this user's: a process of anyone else is not served.
      if (!ptydwire::PeerIsUs(fd)) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->id = next_id_++;
      c->fd = fd;
      c->opened = Clock::now();
      c->events = EPOLLIN | EPOLLRDHUP;
      targets_[c->id] = Target{Kind::kConn, c};
      conns_[c->id] = c;
      watchFd(fd, c->id, c->events);
    }
  }

  // ---- connections ----

  bool reading(const Conn& c) const { return !c.closeWhenSent && c.frames.empty() && c.input.empty(); }

  void onConn(std::shared_ptr<Conn> c, uint32_t ev) {
    if ((ev & EPOLLOUT) != 0) pumpConn(c);
    if (c->closed) return;
    if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    if (!reading(*c)) {
      // It went away while its input waits for the program, or after
      // its answer.
      if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) dropConn(c);
      return;
    }
    ssize_t n;
    do {
      n = receive(*c);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      c->in.append(buf_.get(), static_cast<size_t>(n));
      std::string rest;
      auto frames = ptydwire::DecodeFrames(c->in, &rest);
      if (!frames) {
        dropConn(c);
        return;
      }
      // Swapped, not moved: a short rest moved in would be copied into the
      // room the whole frame took, which then stays with every idle
      // connection; swapped, that room goes with `rest`.
      c->in.swap(rest);
      for (auto& f : *frames) c->frames.push_back(std::move(f));
      actOnFrames(c);
      return;
    }
    // The end of its stream: what it sent before is acted on first.
    actOnFrames(c);
    dropConn(c);
  }

  // One read of `c`'s stream into buf_. A pipe passed with it is its pipe
  // of output it read on the terminal (the first one only); any other
  // descriptor is closed.
  ssize_t receive(Conn& c) {
    return ptydwire::RecvTakingFds(c.fd, buf_.get(), kReadPiece, MSG_DONTWAIT, [&c](int fd) {
      struct stat st {};
      if (c.pipe >= 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      c.pipe = fd;
      return true;
    });
  }

  // Acts on the frames read, in order, until input waits for the program.
  void actOnFrames(std::shared_ptr<Conn> c) {
    while (!c->closed && !c->frames.empty() && c->input.empty() && !c->closeWhenSent) {
      ptydwire::Frame f = std::move(c->frames.front());
      c->frames.pop_front();
      if (!c->identified) {
        c->identified = true;
        std::optional<Msg> m;
        if (f.kind == ptydwire::kControl) {
          if (auto d = ptydwire::DecodeMsg(f.payload)) m = std::move(*d);
        }
        // A first frame that is no control message gets no answer.
        if (!m) {
          closeConn(c);
          return;
        }
        c->pid = m->pid;
        dispatch(c, *m);
        continue;
      }
      const std::shared_ptr<Shell> s = c->shell;
      if (!s) continue;
      if (f.kind == ptydwire::kInput) {
        if (s->exited || s->master < 0 || f.payload.empty()) continue;
        c->input = std::move(f.payload);
        c->inputDone = 0;
        typeInput(s);
        continue;
      }
      if (f.kind == ptydwire::kData) {
        // What a client that reads the terminal itself read there: it has
        // it, and the ring keeps it for the next client.
        if (c->reads && s->client == c) {
          keep(*s, f.payload);
          s->sent = s->end;
        }
        continue;
      }
      if (f.kind != ptydwire::kControl) continue;
      auto m = ptydwire::DecodeMsg(f.payload);
      if (!m) continue;
      if (m->op == "reads") {
        // The client holds the terminal and reads it from here on, once
        // the output it lacks has gone to it.
        if (c->passed && c->pipe >= 0 && s->client == c && !s->exited && s->master >= 0 && !c->reads) {
          c->reads = true;
          shellInterest(*s);
          pumpConn(c);
        }
      } else if (m->op == "leave") {
        // Output comes in bulk: it sent all it read, and the holder reads
        // the terminal again (with its read-ahead) until asked once more.
        if (c->reads && s->client == c) {
          c->reads = false;
          c->readsTold = false;
          shellInterest(*s);
        }
      } else if (m->op == "close") {
        endProgram(*s);
      } else if (m->op == "label") {
        s->label = m->label;
      } else if (m->op == "resize" && m->rows != 0 && m->cols != 0 && !s->exited) {
        (void)s->pty->Resize(m->rows, m->cols);
      }
    }
    if (!c->closed) interest(c);
  }

  void dispatch(std::shared_ptr<Conn> c, const Msg& m) {
    auto answer = [&](const Msg& a) {
      queueMsg(*c, a);
      c->closeWhenSent = true;
      pumpConn(c);
    };
    if (m.op == "hello") {
      answer(Msg{.op = "hello", .proto = ptydwire::kProto, .build = build_, .pid = ::getpid()});
      return;
    }
    if (m.op == "list") {
      // Every shell's entry and label, as a message, a tree and a frame:
      // apart, they leave nothing resident behind once sent. Only the
      // building is apart; sending and closing are not passing work.
      {
        base::ScratchHeap scratch;
        Msg out{.op = "list"};
        for (auto& [hid, s] : shells_) {
          out.sessions.push_back(
              {.hid = s->hid, .pid = s->pid, .label = s->label, .exited = s->exited, .code = s->code});
        }
        queueMsg(*c, out);
      }
      c->closeWhenSent = true;
      pumpConn(c);
      return;
    }
    if (m.op == "open") {
      auto shell = open(m);
      if (!shell) {
        answer(Msg{.op = "err", .error = shell.error().Message()});
        return;
      }
      logf("opened {} pid {}", (*shell)->hid, (*shell)->pid);
      attach(*shell, c, m.master);
      return;
    }
    if (m.op == "attach") {
      auto it = shells_.find(m.hid);
      if (it == shells_.end()) {
        answer(Msg{.op = "err", .error = "no such session"});
        return;
      }
      const std::shared_ptr<Shell> shell = it->second;
      if (int owner = ownerOf(*shell, *c); owner > 0) {
        logf("refused attach to {}: held by live runner pid {}, asked by pid {}", shell->hid, owner, c->pid);
        answer(Msg{.op = "err", .error = fmt::format("held by another runner (pid {})", owner)});
        return;
      }
      attach(shell, c, m.master);
      return;
    }
    answer(Msg{.op = "err", .error = "unknown_op"});
  }

  static int ownerOf(const Shell& s, const Conn& asking) {
    if (!s.client || s.client.get() == &asking) return 0;
    int pid = s.client->pid;
    if (pid > 0 && pid != asking.pid && ::kill(pid, 0) == 0) return pid;
    return 0;
  }

  static void queueMsg(Conn& c, const Msg& m) {
    auto frame = ptydwire::EncodeFrame(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(m)));
    if (frame) c.ctl.push_back(std::move(*frame));
  }

  Result<std::shared_ptr<Shell>> open(const Msg& m) {
    if (m.argv.empty() || m.argv[0].empty()) return Fail(Error("nothing to run"));
    proc::PtyCommand cmd{.argv = m.argv,
                         .dir = m.dir,
                         .env = terminal::withTerminalEnv(!m.env.empty() ? m.env : proc::WholeEnvironment()),
                         .rows = (m.rows != 0 && m.cols != 0) ? m.rows : uint16_t{0},
                         .cols = (m.rows != 0 && m.cols != 0) ? m.cols : uint16_t{0}};
    auto pty = proc::StartPty(cmd);
    if (!pty) return Fail(pty.error());
    auto s = std::make_shared<Shell>();
    s->hid = base::RandomHex(8);
    s->pid = (*pty)->Pid();
    s->pty = std::move(*pty);
    s->master = s->pty->MasterFD();
    s->label = m.label;
    s->masterId = next_id_++;
    s->events = EPOLLIN;
    targets_[s->masterId] = Target{Kind::kMaster, s};
    watchFd(s->master, s->masterId, s->events);
    // The program's end, as a descriptor that becomes readable; without
    // one, it is looked for every kExitPoll.
    s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
    if (s->pidfd >= 0) {
      s->pidfdId = next_id_++;
      targets_[s->pidfdId] = Target{Kind::kProgram, s};
      watchFd(s->pidfd, s->pidfdId, EPOLLIN);
    }
    if (auto it = shells_.find(s->hid); it != shells_.end()) shells_.erase(it);
    shells_.emplace(std::string_view(s->hid), s);
    last_busy_ = now();
    return s;
  }

  // Makes `c` the shell's client and queues the "attached" answer, with
  // the newest quarter mebibyte it has been sent before; what it has not
  // been sent follows in pieces, then the end of an ended shell. A client
  // that asks for the master gets a copy of it with the answer, and types
  // its input there itself, without a hop through this loop.
  void attach(std::shared_ptr<Shell> s, std::shared_ptr<Conn> c, bool pass) {
    std::shared_ptr<Conn> old = s->client;
    if (old && old != c) takeWhatItRead(*s, *old);
    s->client = c;
    c->shell = s;
    const uint64_t ring_start = s->end - s->ring.size();
    if (s->sent < ring_start) s->sent = ring_start;
    const size_t undelivered = static_cast<size_t>(s->end - s->sent);
    const size_t delivered = s->ring.size() - undelivered;
    const size_t from = delivered > kTailLimit ? delivered - kTailLimit : 0;
    queueMsg(*c, Msg{.op = "attached",
                     .pid = s->pid,
                     .hid = s->hid,
                     .label = s->label,
                     .tail = s->ring.Substr(from, delivered - from)});
    // Only the answer carries it: it is the first frame the client reads.
    if (pass && s->master >= 0 && !s->exited && c->out.empty() && c->ctl.size() == 1 && c->passFd < 0) {
      c->passFd = ::fcntl(s->master, F_DUPFD_CLOEXEC, 3);
    }
    if (old && old != c) closeConn(old);
    pumpConn(c);
    shellInterest(*s);
  }

  // Sends `c` what is queued for it, then what it lacks of its shell's
  // output, as far as its socket takes it now.
  void pumpConn(std::shared_ptr<Conn> c) {
    for (;;) {
      if (c->closed) return;
      if (c->outDone == c->out.size()) {
        if (!c->out.empty()) {
          c->out.clear();
          c->outDone = 0;
          if (c->outExit) {
            endReported(c);
            return;
          }
          if (c->outUpto != 0 && c->shell) {
            if (c->shell->sent < c->outUpto) c->shell->sent = c->outUpto;
            shellInterest(*c->shell);
          }
          c->outUpto = 0;
        }
        if (!nextFrame(*c)) {
          if (c->closeWhenSent && c->ctl.empty()) {
            closeConn(c);
            return;
          }
          break;
        }
        c->lastSend = Clock::now();
      }
      const bool passing = c->passFd >= 0 && c->outDone == 0;
      ssize_t n = passing ? ptydwire::SendPassingFd(c->fd, c->out.data(), c->out.size(), c->passFd,
                                                    MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::send(c->fd, c->out.data() + c->outDone, c->out.size() - c->outDone,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0 && passing) {
        ::close(c->passFd);
        c->passFd = -1;
        c->passed = true;
      }
      if (n > 0) {
        c->outDone += static_cast<uint32_t>(n);
        c->lastSend = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      dropConn(c);
      return;
    }
    interest(c);
  }

  // Puts the next frame for `c` in flight; false when there is none now.
  bool nextFrame(Conn& c) {
    if (!c.ctl.empty()) {
      c.out = std::move(c.ctl.front());
      c.ctl.pop_front();
      return true;
    }
    Shell* s = c.shell.get();
    if (s == nullptr || s->client.get() != &c) return false;
    const uint64_t ring_start = s->end - s->ring.size();
    if (s->sent < ring_start) s->sent = ring_start;
    if (s->sent < s->end) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kDataPiece, s->end - s->sent));
      // Written into the buffer the last frame left, which keeps its room:
      // output in bulk takes no fresh memory for each frame.
      ptydwire::AppendFrameHead(c.out, ptydwire::kData, n);
      s->ring.AppendTo(c.out, static_cast<size_t>(s->sent - ring_start), n);
      c.outUpto = s->sent + n;
      return true;
    }
    if (c.reads && !c.readsTold) {
      auto frame = ptydwire::EncodeFrame(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(Msg{.op = "reads"})));
      if (!frame) return false;
      c.out = std::move(*frame);
      c.readsTold = true;
      return true;
    }
    if (!s->exited) return false;
    auto frame = ptydwire::EncodeFrame(ptydwire::kControl,
                                       base::Marshal(ptydwire::ToJSON(Msg{.op = "exit", .exited = true, .code = s->code})));
    if (!frame) return false;
    c.out = std::move(*frame);
    c.outExit = true;
    return true;
  }

  // The client of an ended shell has its end: the shell is forgotten.
  void endReported(std::shared_ptr<Conn> c) {
    std::shared_ptr<Shell> s = c->shell;
    if (s) {
      if (s->client == c) s->client.reset();
      shells_.erase(s->hid);
    }
    closeConn(c);
  }

  void interest(std::shared_ptr<Conn> c) {
    uint32_t want = EPOLLRDHUP;
    if (reading(*c)) want |= EPOLLIN;
    if (c->outDone < c->out.size()) want |= EPOLLOUT;
    if (want != c->events) {
      c->events = want;
      rewatch(c->fd, c->id, want);
    }
  }

  // `c` went away or takes nothing: its connection ends, and with it an
  // unlabelled shell it drove.
  void dropConn(std::shared_ptr<Conn> c) {
    std::shared_ptr<Shell> s = c->shell;
    bool orphan = false;
    if (s && s->client == c) {
      takeWhatItRead(*s, *c);
      s->client.reset();
      orphan = s->label.empty() && !s->exited;
    }
    closeConn(c);
    if (s) shellInterest(*s);
    // An unlabelled shell does not outlive its client.
    if (orphan) endProgram(*s);
  }

  // `c`, its shell's client, goes: what it read on the terminal and did
  // not send in full (the start of a data frame, then its pipe) joins the
  // ring as delivered, as the client had it, so that nothing of it is lost.
  void takeWhatItRead(Shell& s, Conn& c) {
    if (!c.reads) return;
    c.reads = false;
    if (c.in.size() > 5 && c.in[0] == ptydwire::kData) {
      const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(c.in[1])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(c.in[2])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(c.in[3])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(c.in[4]));
      keep(s, std::string_view(c.in).substr(5, std::min<size_t>(n, c.in.size() - 5)));
    }
    c.in.clear();
    // The pipe holds at most what one read of the terminal gave.
    for (int i = 0; i < 64 && c.pipe >= 0; ++i) {
      const ssize_t n = ::read(c.pipe, buf_.get(), kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep(s, std::string_view(buf_.get(), static_cast<size_t>(n)));
    }
    s.sent = s.end;
  }

  void closeConn(std::shared_ptr<Conn> c) {
    if (c->closed) return;
    c->closed = true;
    if (c->shell && c->shell->client == c) {
      takeWhatItRead(*c->shell, *c);
      c->shell->client.reset();
    }
    c->shell.reset();
    unwatch(c->fd, c->id);
    ::close(c->fd);
    c->fd = -1;
    if (c->passFd >= 0) ::close(c->passFd);
    c->passFd = -1;
    if (c->pipe >= 0) ::close(c->pipe);
    c->pipe = -1;
    conns_.erase(c->id);
    last_busy_ = now();
  }

  // ---- shells ----

  void shellInterest(Shell& s) {
    if (s.master < 0 || s.pumped) return;
    uint32_t want = 0;
    if (!(s.client && (s.client->reads || s.end - s.sent >= kReadAhead))) want |= EPOLLIN;
    if (s.client && !s.client->input.empty() && !s.inputRetryAt) want |= EPOLLOUT;
    if (want != s.events) {
      s.events = want;
      rewatch(s.master, s.masterId, want);
    }
  }

  void onMaster(std::shared_ptr<Shell> s, uint32_t ev) {
    if ((ev & EPOLLOUT) != 0) {
      typeInput(s);
      if (std::shared_ptr<Conn> c = s->client; c && c->input.empty()) actOnFrames(c);
    }
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    if (s->client && s->client->reads) {
      // The client reads what is left; the terminal is watched no more.
      if ((ev & (EPOLLHUP | EPOLLERR)) != 0) outputEnded(*s);
      return;
    }
    readOutput(s, (ev & (EPOLLHUP | EPOLLERR)) != 0);
  }

  // Reads what the terminal has, up to one piece, into the ring and
  // passes it on. A terminal gives a few KiB a read: reading on while more
  // is there sends output in bulk as one frame, not one per read, and the
  // runner then passes on a few large chunks instead of many small ones.
  void readOutput(std::shared_ptr<Shell> s, bool hung_up) {
    if (s->pumped || s->master < 0) return;
    size_t got = 0;
    bool ended = false;
    while (got < kReadPiece) {
      auto n = s->pty->ReadNow(buf_.get() + got, kReadPiece - got);
      if (!n) {
        ended = true;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got > 0) keep(*s, std::string_view(buf_.get(), got));
    // What was read before the end still goes out.
    if (ended || (got == 0 && hung_up)) {
      outputEnded(*s);
      if (got > 0 && s->client) pumpConn(s->client);
      return;
    }
    if (got == 0) return;
    if (s->client) pumpConn(s->client);
    shellInterest(*s);
  }

  static void keep(Shell& s, std::string_view data) {
    s.ring.Append(data);
    s.end += data.size();
  }

  void outputEnded(Shell& s) {
    if (s.pumped) return;
    s.pumped = true;
    unwatch(s.master, s.masterId);
  }

  // Types the client's waiting input as far as the terminal takes it now;
  // the client's next frames wait until it took all of it.
  void typeInput(std::shared_ptr<Shell> s) {
    std::shared_ptr<Conn> c = s->client;
    if (!c || c->input.empty()) return;
    auto n = s->pty->WriteNow(std::string_view(c->input).substr(c->inputDone));
    if (!n) {
      c->input.clear();
    } else if (*n == 0) {
      // It said it had room and took nothing: offered again shortly
      // rather than at once.
      s->inputRetryAt = Clock::now() + kInputRetry;
    } else {
      c->inputDone += static_cast<uint32_t>(*n);
      if (c->inputDone >= c->input.size()) c->input.clear();
    }
    if (c->input.empty()) c->inputDone = 0;
    shellInterest(*s);
    interest(c);
  }

  void programEnded(std::shared_ptr<Shell> s) {
    if (s->pidfd >= 0) {
      unwatch(s->pidfd, s->pidfdId);
      ::close(s->pidfd);
      s->pidfd = -1;
    }
    if (s->gone) return;
    s->gone = true;
    // Its last output is drained, then its terminal closes and it is
    // reaped.
    s->closeAt = Clock::now() + kExitDrain;
  }

  void finishShell(std::shared_ptr<Shell> s) {
    s->closeAt.reset();
    // What the program printed last, as far as it is there now, unless
    // the client reads it itself (it holds the terminal open until then).
    const bool clientReads = s->client && s->client->reads;
    for (int i = 0; i < 64 && !clientReads && !s->pumped && s->master >= 0; ++i) {
      auto n = s->pty->ReadNow(buf_.get(), kReadPiece);
      if (!n) {
        outputEnded(*s);
        break;
      }
      if (*n == 0) break;
      keep(*s, std::string_view(buf_.get(), *n));
    }
    if (!s->pumped) outputEnded(*s);
    (void)s->pty->Close();
    s->master = -1;
    s->exited = true;
    s->code = s->pty->ExitCode();
    if (s->client) {
      s->client->input.clear();
      s->client->frames.clear();
      pumpConn(s->client);
    }
  }

  // The shell leads a session of its own on its terminal: everything in
  // that session ends with it, the jobs that job control put in groups of
  // their own too. It is not reaped before its end is finished, so its id
  // still names its session.
  static void endProgram(Shell& s) {
    if (s.pid <= 0 || s.exited) return;
    ::kill(-s.pid, SIGHUP);
    ::kill(-s.pid, SIGKILL);
    ::kill(s.pid, SIGKILL);
    (void)proc::EndSession(s.pid);
  }

  // ---- time ----

  void tick() {
    const auto t = Clock::now();
    std::vector<std::shared_ptr<Shell>> due;
    for (auto& [hid, s] : shells_) {
      if (!s->gone && s->pidfd < 0 && !s->exited) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
          programEnded(s);
        }
      }
      if (s->closeAt && *s->closeAt <= t) due.push_back(s);
      if (s->inputRetryAt && *s->inputRetryAt <= t) {
        s->inputRetryAt.reset();
        shellInterest(*s);
      }
    }
    for (auto& s : due) finishShell(s);
    std::vector<std::shared_ptr<Conn>> late;
    for (auto& [id, c] : conns_) {
      if (!c->identified && t - c->opened >= kFirstFrameLimit) late.push_back(c);
      // A client that takes nothing of a frame for kSendLimit is dropped;
      // its output stays in the ring for the next one.
      if (c->outDone < c->out.size() && t - c->lastSend >= kSendLimit) late.push_back(c);
    }
    for (auto& c : late) dropConn(c);
    if (shells_.empty() && conns_.empty() && now().Sub(last_busy_) >= kIdleLimit) stopping_ = true;
  }

  // Milliseconds until the next thing tick() has to do.
  int nextTimeout() {
    const auto t = Clock::now();
    auto soonest = t + std::chrono::seconds(60);
    auto at = [&](Clock::time_point when) { soonest = std::min(soonest, when); };
    for (auto& [hid, s] : shells_) {
      if (s->closeAt) at(*s->closeAt);
      if (s->inputRetryAt) at(*s->inputRetryAt);
      if (!s->gone && s->pidfd < 0 && !s->exited) at(t + kExitPoll);
    }
    for (auto& [id, c] : conns_) {
      if (!c->identified) at(c->opened + kFirstFrameLimit);
      if (c->outDone < c->out.size()) at(c->lastSend + kSendLimit);
    }
    if (shells_.empty() && conns_.empty()) {
      at(t + std::chrono::duration_cast<Clock::duration>(kIdleLimit - now().Sub(last_busy_)));
    }
    if (soonest <= t) return 0;
    // Rounded up, so that a wake is never early.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(soonest - t).count();
    return static_cast<int>((us + 999) / 1000);
  }

  std::string build_;
  int listener_;
  int ep_ = -1;
  // Kept free for refusing a client when the descriptors run out.
  int spare_ = -1;
  base::Time last_busy_;
  bool stopping_ = false;
  std::unique_ptr<char[]> buf_;
  uint64_t next_id_ = 2;
  // Keyed by a view of each shell's own id, which lives as long as its
  // entry: the id is held once per shell.
  std::map<std::string_view, std::shared_ptr<Shell>, std::less<>> shells_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<uint64_t, Target> targets_;
};

}  // namespace

int Main(std::string_view build) {
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = ptydwire::PrivateDir();
  if (!dir) {
    logf("no home for the socket: {}", dir.error().Message());
    return 1;
  }
  const std::string lock_path = *ptydwire::LockPath();
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    logf("lock: {}", ErrnoError("open", lock_path, errno).Message());
    return 1;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;
  ::fchmod(lock, 0600);
  const std::string line = fmt::format("pid={} build={} proto={}\n", ::getpid(), build, ptydwire::kProto);
  if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, line.data(), line.size(), 0) < 0) {
    logf("lock: {}", ErrnoError("write", lock_path, errno).Message());
  }
  // The socket is bound under a name of its own and moved into place once
  // it listens, so a client that sees the path can always connect.
  const std::string sock = *ptydwire::SocketPath();
  const std::string fresh = sock + ".new";
  ::unlink(fresh.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fresh.size() >= sizeof addr.sun_path) {
    logf("listen {}: {}", sock, "path too long for a unix socket");
    return 1;
  }
  std::copy(fresh.begin(), fresh.end(), addr.sun_path);
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mode_t old = ::umask(0177);
  int rc = ln < 0 ? -1 : ::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(ln, 64);
  if (rc == 0) rc = ::rename(fresh.c_str(), sock.c_str());
  int err = errno;
  ::umask(old);
  if (rc != 0) {
    logf("listen {}: {}", sock, ErrnoError("listen", err).Message());
    if (ln >= 0) ::close(ln);
    ::unlink(fresh.c_str());
    return 1;
  }
  logf("holding shells at {} (build {}, pid {})", sock, build, ::getpid());
  {
    Holder h{std::string(build), ln};
    h.serve();
  }
  ::close(ln);
  logf("idle for {}, leaving", "10m0s");
  return 0;
}

}  // namespace qvl::ptyd
