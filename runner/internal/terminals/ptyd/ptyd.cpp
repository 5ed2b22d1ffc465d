#include "runner/internal/terminals/ptyd/ptyd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/crypto.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "runner/internal/core/safego/safego.hpp"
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

// One client connection.
struct Peer {
  explicit Peer(int f, int p) : fd(f), pid(p) {}
  int fd;
  int pid;
  // Held while output goes to this client, so that it goes in order from
  // whichever task sends it; `greeted` once the "attached" answer went out.
  std::mutex fmu;
  bool greeted = false;
  std::mutex wmu;
  std::mutex cmu;
  bool closed = false;

  // A pump may still hold this peer after its connection's task released
  // the socket: the send then fails rather than write into whatever
  // connection got the descriptor number next.
  // A client that takes nothing of a frame for kSendLimit fails the send.
  Result<> send(char kind, std::string_view payload) {
    std::lock_guard lock(wmu);
    if (released.load()) return Fail(Error("ptyd: connection closed", ErrClosed));
    auto frame = ptydwire::EncodeFrame(kind, payload);
    if (!frame) return Fail(frame.error());
    auto last = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frame->size();) {
      ssize_t n = ::send(fd, frame->data() + done, frame->size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        last = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("ptyd: write", errno));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + kSendLimit -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error("ptyd: the client takes nothing", ErrTimeout));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      // The socket may still take a little after a wait that ran out: that
      // is not a client reading.
      if (r == 0) return Fail(Error("ptyd: the client takes nothing", ErrTimeout));
    }
    return Ok();
  }
  Result<> msg(const Msg& m) { return send(ptydwire::kControl, base::Marshal(ptydwire::ToJSON(m))); }
  // Ends the connection: the task that reads it sees the end and closes it.
  void close() {
    std::lock_guard lock(cmu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  // Called by the connection's own task when it is done with the socket. A
  // send blocked on it has been woken by close() before.
  void release() {
    ::shutdown(fd, SHUT_RDWR);
    std::scoped_lock lock(wmu, cmu);
    released.store(true);
    if (!closed) ::close(fd);
    closed = true;
  }
  std::atomic<bool> released{false};
};

// One shell.
struct Shell {
  std::string hid;
  std::unique_ptr<proc::Pty> pty;
  int pid = 0;
  std::mutex mu;
  std::string label;
  std::string ring;
  uint64_t end = 0;
  uint64_t sent = 0;
  std::shared_ptr<Peer> client;
  bool exited = false;
  std::optional<int> code;
  bool pumped = false;  // the pump has read its last output
  std::condition_variable pumpCv;
};

class Holder {
 public:
  Holder(std::string build, int listener) : build_(std::move(build)), listener_(listener), last_busy_(now()) {}

  void serve() {
    tasks_.Go(Context::Background(), "ptyd/idle", [this](const Context&) -> Result<> {
      idleWatch();
      return Ok();
    });
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_.load()) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        if (errno == EINVAL || errno == EBADF) break;
        continue;
      }
      // Shells are this user's: a process of anyone else is not served.
      if (!ptydwire::PeerIsUs(fd)) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ++conns_;
      }
      tasks_.Go(Context::Background(), "ptyd/conn", [this, fd](const Context&) -> Result<> {
        serveConn(fd);
        return Ok();
      });
    }
    (void)tasks_.Wait();
  }

 private:
  static base::Time now() { return base::Time::Now(); }

  void idleWatch() {
    for (;;) {
      {
        std::unique_lock lock(wake_mu_);
        if (wake_.wait_for(lock, 60s, [&] { return stopping_.load(); })) return;
      }
      std::lock_guard lock(mu_);
      if (shells_.empty() && conns_ == 0 && now().Sub(last_busy_) >= kIdleLimit) {
        stopping_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        return;
      }
    }
  }

  void busy() {
    std::lock_guard lock(mu_);
    last_busy_ = now();
  }

  void serveConn(int fd) {
    auto done = [&] {
      std::lock_guard lock(mu_);
      --conns_;
      last_busy_ = now();
    };
    struct timeval tv {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto first = ptydwire::ReadFrame(fd);
    std::optional<Msg> m;
    if (first && first->kind == ptydwire::kControl) {
      if (auto d = ptydwire::DecodeMsg(first->payload)) m = std::move(*d);
    }
    if (!m) {
      ::close(fd);
      done();
      return;
    }
    struct timeval none {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    auto peer = std::make_shared<Peer>(fd, m->pid);
    auto r = safego::Run(Context::Background(), "ptyd/conn", [&](const Context&) -> Result<> {
      dispatch(peer, *m);
      return Ok();
    });
    if (!r) logf("connection panic: {}", r.error().Message());
    peer->release();
    done();
  }

  void dispatch(const std::shared_ptr<Peer>& peer, const Msg& m) {
    if (m.op == "hello") {
      (void)peer->msg(Msg{.op = "hello", .proto = ptydwire::kProto, .build = build_, .pid = ::getpid()});
      return;
    }
    if (m.op == "list") {
      std::vector<std::shared_ptr<Shell>> all;
      {
        std::lock_guard lock(mu_);
        for (auto& [hid, s] : shells_) all.push_back(s);
      }
      Msg out{.op = "list"};
      for (auto& s : all) {
        std::lock_guard lock(s->mu);
        out.sessions.push_back({.hid = s->hid, .pid = s->pid, .label = s->label, .exited = s->exited, .code = s->code});
      }
      (void)peer->msg(out);
      return;
    }
    if (m.op == "open") {
      auto shell = open(m);
      if (!shell) {
        (void)peer->msg(Msg{.op = "err", .error = shell.error().Message()});
        return;
      }
      logf("opened {} pid {}", (*shell)->hid, (*shell)->pid);
      attach(*shell, peer);
      readStream(*shell, peer);
      return;
    }
    if (m.op == "attach") {
      std::shared_ptr<Shell> shell;
      {
        std::lock_guard lock(mu_);
        auto it = shells_.find(m.hid);
        if (it != shells_.end()) shell = it->second;
      }
      if (!shell) {
        (void)peer->msg(Msg{.op = "err", .error = "no such session"});
        return;
      }
      if (int owner = ownerOf(*shell, peer); owner > 0) {
        logf("refused attach to {}: held by live runner pid {}, asked by pid {}", shell->hid, owner, peer->pid);
        (void)peer->msg(Msg{.op = "err", .error = fmt::format("held by another runner (pid {})", owner)});
        return;
      }
      attach(shell, peer);
      readStream(shell, peer);
      return;
    }
    (void)peer->msg(Msg{.op = "err", .error = "unknown_op"});
  }

  int ownerOf(Shell& s, const std::shared_ptr<Peer>& asking) {
    std::lock_guard lock(s.mu);
    if (!s.client || s.client == asking) return 0;
    int pid = s.client->pid;
    if (pid > 0 && pid != asking->pid && ::kill(pid, 0) == 0) return pid;
    return 0;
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
    s->label = m.label;
    {
      std::lock_guard lock(mu_);
      shells_[s->hid] = s;
      last_busy_ = now();
    }
    tasks_.Go(Context::Background(), "ptyd/pump", [this, s](const Context&) -> Result<> {
      pump(s);
      return Ok();
    });
    tasks_.Go(Context::Background(), "ptyd/watch", [this, s](const Context&) -> Result<> {
      watch(s);
      return Ok();
    });
    return s;
  }

  // Makes `peer` the shell's client and sends it the "attached" answer,
  // the output it has not received and, for an ended shell, the end. No
  // send is made under a lock of the shell.
  void attach(const std::shared_ptr<Shell>& s, const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<Peer> old;
    std::string hello;
    {
      std::lock_guard lock(s->mu);
      old = s->client;
      s->client = peer;
      const uint64_t ring_start = s->end - s->ring.size();
      if (s->sent < ring_start) s->sent = ring_start;
      const size_t undelivered = static_cast<size_t>(s->end - s->sent);
      const size_t delivered = s->ring.size() - undelivered;
      const size_t from = delivered > kTailLimit ? delivered - kTailLimit : 0;
      hello = base::Marshal(ptydwire::ToJSON(
          Msg{.op = "attached", .pid = s->pid, .hid = s->hid, .label = s->label, .tail = s->ring.substr(from, delivered - from)}));
    }
    // A send to the old client still under way fails at once.
    if (old && old != peer) old->close();
    flush(s, peer, &hello);
  }

  // Sends `peer` what it lacks of the shell's output, from whichever task
  // has output for it (the pump, the attach, the watch at the end); each
  // send is bounded in time and a client that takes nothing is dropped.
  // Returns once the client has everything, or is no longer the client.
  void flush(const std::shared_ptr<Shell>& s, const std::shared_ptr<Peer>& peer, const std::string* hello = nullptr) {
    std::lock_guard order(peer->fmu);
    if (hello != nullptr) {
      if (!peer->send(ptydwire::kControl, *hello)) {
        dropClient(s, peer);
        return;
      }
      peer->greeted = true;
    }
    if (!peer->greeted) return;  // the attach sends it all after its answer
    for (;;) {
      std::string chunk;
      uint64_t upto = 0;
      std::optional<int> code;
      {
        std::lock_guard lock(s->mu);
        if (s->client != peer) return;
        const uint64_t ring_start = s->end - s->ring.size();
        if (s->sent < ring_start) s->sent = ring_start;
        if (s->sent < s->end) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kDataPiece, s->end - s->sent));
          chunk = s->ring.substr(static_cast<size_t>(s->sent - ring_start), n);
          upto = s->sent + n;
        } else if (!s->exited) {
          return;
        } else {
          code = s->code;
        }
      }
      if (upto == 0) {
        reportEnd(s, peer, code);
        return;
      }
      if (!peer->send(ptydwire::kData, chunk)) {
        // Its output stays undelivered, for the next client.
        dropClient(s, peer);
        return;
      }
      // Received, even when the client has gone meanwhile.
      std::lock_guard lock(s->mu);
      if (s->sent < upto) s->sent = upto;
    }
  }

  // `peer` is no longer the shell's client (it went away, or a send to it
  // failed): its connection is ended, and an unlabelled shell with it.
  void dropClient(const std::shared_ptr<Shell>& s, const std::shared_ptr<Peer>& peer) {
    bool orphan = false;
    {
      std::lock_guard lock(s->mu);
      if (s->client == peer) {
        s->client.reset();
        orphan = s->label.empty() && !s->exited;
      }
    }
    peer->close();
    // An unlabelled shell does not outlive its client.
    if (orphan) endProgram(*s);
  }

  void readStream(const std::shared_ptr<Shell>& s, const std::shared_ptr<Peer>& peer) {
    for (;;) {
      auto f = ptydwire::ReadFrame(peer->fd);
      if (!f) break;
      if (f->kind == ptydwire::kInput) {
        (void)s->pty->Write(f->payload);
        continue;
      }
      if (f->kind != ptydwire::kControl) continue;
      auto m = ptydwire::DecodeMsg(f->payload);
      if (!m) continue;
      if (m->op == "close") {
        endProgram(*s);
      } else if (m->op == "label") {
        std::lock_guard lock(s->mu);
        s->label = m->label;
      } else if (m->op == "resize" && m->rows != 0 && m->cols != 0) {
        (void)s->pty->Resize(m->rows, m->cols);
      }
    }
    dropClient(s, peer);
  }

  static void endProgram(Shell& s) {
    if (s.pid <= 0) return;
    ::kill(-s.pid, SIGHUP);
    ::kill(-s.pid, SIGKILL);
    ::kill(s.pid, SIGKILL);
  }

  void pump(const std::shared_ptr<Shell>& s) {
    // Left uninitialised: an idle shell's pump touches only the pages its
    // output filled.
    constexpr size_t kRead = 32768;
    const std::unique_ptr<char[]> buf(new char[kRead]);
    for (;;) {
      auto n = s->pty->Read(buf.get(), kRead);
      if (!n) break;
      std::shared_ptr<Peer> client;
      {
        std::lock_guard lock(s->mu);
        s->ring.append(buf.get(), *n);
        if (s->ring.size() > kRingLimit) s->ring.erase(0, s->ring.size() - kRingKeep);
        s->end += *n;
        client = s->client;
      }
      // A client that reads slowly slows the program down (its terminal
      // fills meanwhile); one that takes nothing is dropped within the
      // send limit, and the output waits in the ring for the next.
      if (client) flush(s, client);
    }
    {
      std::lock_guard lock(s->mu);
      s->pumped = true;
    }
    s->pumpCv.notify_all();
  }

  // Waits for the program, not for its terminal: a job it left running in
  // the background may keep the terminal open long after the shell ended.
  void watch(const std::shared_ptr<Shell>& s) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    // The pump drains what the program printed last, then the terminal
    // closes (which ends the pump) and the program is reaped.
    std::this_thread::sleep_for(200ms);
    (void)s->pty->Close();
    std::unique_lock wait(s->mu);
    s->pumpCv.wait(wait, [&] { return s->pumped; });
    s->exited = true;
    s->code = s->pty->ExitCode();
    std::shared_ptr<Peer> client = s->client;
    wait.unlock();
    // The rest of the output, then the end.
    if (client) flush(s, client);
  }

  void reportEnd(const std::shared_ptr<Shell>& s, const std::shared_ptr<Peer>& peer, std::optional<int> code) {
    if (!peer->msg(Msg{.op = "exit", .exited = true, .code = code})) return;
    {
      std::lock_guard lock(s->mu);
      if (s->client == peer) s->client.reset();
    }
    peer->close();
    std::lock_guard lock(mu_);
    shells_.erase(s->hid);
    last_busy_ = now();
  }

  std::string build_;
  int listener_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Shell>> shells_;
  int conns_ = 0;
  base::Time last_busy_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  safego::Group tasks_;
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
