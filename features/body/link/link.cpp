/*
 * Turns actions into one-line commands for a serial device and pairs them with the lines it sends
 * back. One background task finds and opens a port, reads it until it fails, and starts over; each
 * line updates the status fields, and reply-shaped lines also enter a queue. Act writes a command
 * from the caller's thread and waits on that queue. mu_ guards status, port and lease, repliesMu_
 * guards the queue, and cmdMu_ keeps one command in flight so that a reply has one possible owner.
 * cmdMu_ is taken before repliesMu_, and mu_ is never held together with either.
 */
#include "features/body/link/link.hpp"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "platform/base/fd.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::features::body::link {

namespace {

constexpr std::string_view kFaces[] = {"idle", "happy", "blink", "sleep", "think", "sad", "search"};
constexpr std::string_view kSounds[] = {"hello", "yes", "no", "alert"};
// Bounds the queue when the device sends reply-shaped lines that nobody asked for. Act empties the
// queue before it writes, so a full one does not shut out the next reply.
constexpr size_t kReplies = 16;
// How long the reading side waits for bytes before it looks at its context
// again, so that the runner's end is noticed without a line from the spine.
constexpr auto kReadWait = std::chrono::milliseconds(200);

bool oneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error bad(std::string_view what) { return Error(fmt::format("{}: {}", ErrBadAction.message, what), ErrBadAction); }

// The trailing space is part of the match: "ok face sad" is a reply, a bare "ok" is not. Lines
// such as "linked" or "heard hello" are events and must not wake a waiting command.
bool isReply(std::string_view line) {
  return line == "pong" || base::HasPrefix(line, "ok ") || base::HasPrefix(line, "err ");
}

class SerialPort final : public Port {
 public:
  explicit SerialPort(base::Fd fd) : fd_(std::move(fd)) {}
  // Answers 0 for a timeout, a signal or a read that would block, so the caller just loops. The
  // end of the device must therefore be a failure, never 0.
  Result<size_t> Read(char* buf, size_t n, base::Duration wait) override {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) return size_t{0};
      return Fail(ErrnoError("poll", "serial port", errno));
    }
    if (ready == 0) return size_t{0};
    const ssize_t got = ::read(fd_.get(), buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return size_t{0};
    if (got == 0 || errno == EIO) return Fail(Error("the serial port closed", ErrNoBody));
    return Fail(ErrnoError("read", "serial port", errno));
  }
  Result<> Write(std::string_view data) override {
    // The descriptor does not block, so a write may take part of the data or none. The one-second
    // wait for room starts anew each time the port is full.
    while (!data.empty()) {
      const ssize_t w = ::write(fd_.get(), data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
          if (::poll(&p, 1, 1000) <= 0) return Fail(Error("the serial port does not take writes"));
          continue;
        }
        return Fail(ErrnoError("write", "serial port", errno));
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }

 private:
  base::Fd fd_;
};

}  // namespace

Result<std::string> Encode(const Action& a) {
  const std::string& k = a.Kind;
  if (k == "mic") {
    if (!a.On) return Fail(bad("mic needs on"));
    return std::string(*a.On ? "mic:on" : "mic:off");
  }
  if (k == "say") {
    const std::string text = base::TrimSpace(a.Text);
    // The limit counts bytes after trimming, not characters: 31 two-byte letters make 62 and are
    // refused. An inner line feed would end the command early and send the rest as a second one.
    if (text.empty() || text.size() > 60 || text.find_first_of("\r\n") != std::string::npos) {
      return Fail(bad("say needs 1..60 bytes of text on one line"));
    }
    return "say:" + text;
  }
  if (k == "face") {
    if (!oneOf(a.Name, kFaces)) return Fail(bad(fmt::format("unknown face {}", base::Quote(a.Name))));
    return "face:" + a.Name;
  }
  if (k == "ping" || k == "stop") return k;
  if (k == "drive") {
    // A missing side is refused rather than taken as 0, so a lone Left of 5 fails, while -100 and
    // 100 give "drive:-100,100".
    const auto in = [](const std::optional<int64_t>& v) { return v && *v >= -100 && *v <= 100; };
    if (!in(a.Left) || !in(a.Right)) return Fail(bad("drive needs left and right in -100..100"));
    return fmt::format("drive:{},{}", *a.Left, *a.Right);
  }
  if (k == "mouth") {
    if (!a.Level || *a.Level < 0 || *a.Level > 3) return Fail(bad("mouth level is 0..3"));
    return fmt::format("mouth:{}", *a.Level);
  }
  if (k == "sound") {
    if (!oneOf(a.Name, kSounds)) return Fail(bad(fmt::format("unknown sound {}", base::Quote(a.Name))));
    return "sound:" + a.Name;
  }
  return Fail(bad(fmt::format("unknown kind {}", base::Quote(k))));
}

std::vector<std::string> FindSerial() {
  if (std::string only = base::TrimSpace(proc::Getenv("QUORVEL_BODY_PORT")); !only.empty()) return {only};
#ifdef __APPLE__
  constexpr const char* kPattern = "/dev/cu.usbmodem*";
#else
  // The same USB serial class as seen by Linux.
  constexpr const char* kPattern = "/dev/ttyACM*";
#endif
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(kPattern, 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Byte order does not depend on the locale, and puts ttyACM10 before ttyACM2. With no match the
  // list is empty, which run reports as no body.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::unique_ptr<Port>> OpenSerial(const std::string& path) {
  // c_str() ends at the first NUL, so open would otherwise get a shorter path than the one named.
  if (path.find('\0') != std::string::npos) return Failf("open {}: the path holds a NUL byte", base::Quote(path));
  // Opened without waiting for a carrier, so that a device that is not
  // there or not ready cannot hold the connection task up.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return Fail(Error(fmt::format("termios {}: {}", path, ErrnoError("tcgetattr", path, errno).Message())));
  // Raw mode keeps the terminal layer away from the bytes: no carriage return or line feed is
  // rewritten, XON and XOFF are plain data, and with echo off the device does not get its own
  // lines back as commands.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN at 0 an idle port could read as 0 bytes, which SerialPort::Read takes for a closed
  // port.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) {
    return Fail(Error(fmt::format("termios {}: {}", path, ErrnoError("tcsetattr", path, errno).Message())));
  }
  return std::unique_ptr<Port>(std::make_unique<SerialPort>(std::move(fd)));
}

Result<> LineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& line) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    // Checked before appending, so pending_ never outgrows the limit. Raw bytes count, without the
    // line feed: 65,536 pass and 65,537 fail, even if trimming would shorten them. A failure drops
    // the rest of the chunk, but lines before it have already been handed over.
    if (pending_.size() + piece.size() > kMaxLine) {
      pending_.clear();
      return Fail(Error("a line from the spine is longer than 64 KiB"));
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return Ok();
    }
    pending_.append(piece);
    const std::string text = base::TrimSpace(pending_);
    pending_.clear();
    if (!text.empty()) line(text);
    chunk.remove_prefix(nl + 1);
  }
  return Ok();
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Retry <= base::Duration::zero()) cfg_.Retry = std::chrono::seconds(2);
  if (cfg_.Reply <= base::Duration::zero()) cfg_.Reply = std::chrono::seconds(3);
}

std::shared_ptr<Service> Service::Start(const Context& ctx, Config cfg) {
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  auto [child, cancel] = WithCancel(ctx);
  s->cancel_ = cancel;
  // The task gets a plain pointer because a shared one would keep the service alive from within,
  // and its destructor would never run. The destructor cancels first and then waits for the task,
  // so the pointer outlives its use.
  Service* raw = s.get();
  s->tasks_.Go(child, "body link", [raw](const Context& c) -> Result<> {
    raw->run(c);
    return Ok();
  });
  return s;
}

Service::~Service() {
  if (cancel_) cancel_();
  (void)tasks_.Wait();
}

base::Time Service::now() const { return cfg_.Now ? cfg_.Now() : base::Time::Now(); }

void Service::expire() {
  // No timer ends a lease. Each method that looks at lease_ calls this first, under mu_, and a
  // lease whose Until equals the present moment has already ended.
  if (lease_ && !lease_->Until.After(now())) lease_.reset();
}

void Service::run(const Context& ctx) {
  while (!ctx.Done()) {
    const std::vector<std::string> candidates = cfg_.Find ? cfg_.Find() : std::vector<std::string>{};
    std::shared_ptr<Port> opened;
    {
      std::lock_guard lock(mu_);
      if (candidates.empty()) lastErr_ = "no body on any serial port";
    }
    for (const auto& path : candidates) {
      auto p = cfg_.Open ? cfg_.Open(path) : Result<std::unique_ptr<Port>>(Fail(Error("no opener")));
      std::lock_guard lock(mu_);
      if (!p) {
        lastErr_ = p.error().Message();
        continue;
      }
      opened = std::shared_ptr<Port>(std::move(*p));
      port_ = opened;
      path_ = path;
      lastErr_.clear();
      break;
    }
    if (opened) {
      read(ctx, *opened);
      std::lock_guard lock(mu_);
      // From here Act fails with ErrNoBody. The lease, the face and lastErr_ stay, so Status can
      // tell why the link ended until the next successful open clears the error.
      port_.reset();
      path_.clear();
      linked_ = false;
      continue;
    }
    (void)ctx.WaitFor(cfg_.Retry);
  }
}

void Service::read(const Context& ctx, Port& port) {
  // New for each connection, so that half a line from an unplugged device is not joined to the
  // first bytes of the next one.
  LineSplitter lines;
  std::vector<char> buf(4096);
  while (!ctx.Done()) {
    auto n = port.Read(buf.data(), buf.size(), kReadWait);
    Result<> fed = Ok();
    if (n && *n > 0) {
      fed = lines.Feed(std::string_view(buf.data(), *n), [&](std::string_view line) {
        if (!ctx.Done()) onLine(line);
      });
    }
    if (!n || !fed) {
      std::lock_guard lock(mu_);
      lastErr_ = (!n ? n.error() : fed.error()).Message();
      return;
    }
  }
}

void Service::onLine(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    last_ = std::string(line);
    if (line == "linked") {
      linked_ = true;
    } else if (line == "unlinked") {
      linked_ = false;
    } else if (base::HasPrefix(line, "heard ")) {
      heard_ = now();
    } else if (base::HasPrefix(line, "ok face ")) {
      face_ = std::string(line.substr(8));
    }
  }
  // The status fields are set before the reply is queued, so a caller whose Act returned "ok face
  // happy" already finds "happy" in Status.
  if (!isReply(line)) return;
  std::lock_guard lock(repliesMu_);
  if (replies_.size() >= kReplies) return;  // nobody is waiting for so many
  replies_.emplace_back(line);
  repliesCv_.notify_all();
}

State Service::Status() {
  std::lock_guard lock(mu_);
  expire();
  return State{.Connected = port_ != nullptr,
               .Port = path_,
               .Face = face_,
               .Linked = linked_,
               .LastHeard = heard_,
               .LastLine = last_,
               .Lease = lease_,
               .Error = lastErr_};
}

std::pair<Lease, Result<>> Service::Take(std::string_view holder, base::Duration ttl) {
  // The trimmed name is what is stored, and Release and Act compare it exactly: after Take(" ann
  // ") they need "ann".
  const std::string who = base::TrimSpace(holder);
  if (who.empty() || ttl <= base::Duration::zero() || ttl > std::chrono::hours(24)) {
    return {Lease{}, Fail(bad("lease needs a holder and ttl up to 24h"))};
  }
  std::lock_guard lock(mu_);
  expire();
  if (lease_ && lease_->Holder != who) return {*lease_, Fail(Error(ErrLeased))};
  // A renewal counts from now and does not add up: 10 minutes taken at minute 0 and again at
  // minute 5 end at minute 15.
  lease_ = Lease{.Holder = who, .Until = now().Add(ttl)};
  return {*lease_, Ok()};
}

Result<> Service::Release(std::string_view holder) {
  std::lock_guard lock(mu_);
  expire();
  if (!lease_) return Ok();
  if (lease_->Holder != holder) return Fail(Error(ErrNeedsLease));
  lease_.reset();
  return Ok();
}

std::pair<std::string, Result<>> Service::Act(const Context& ctx, std::string_view holder, const Action& a) {
  auto line = Encode(a);
  if (!line) return {"", Fail(line.error())};
  std::shared_ptr<Port> port;
  bool holds = false;
  {
    std::lock_guard lock(mu_);
    expire();
    port = port_;
    holds = lease_ && lease_->Holder == holder;
  }
  if (a.Kind != "ping" && !holds) return {"", Fail(Error(ErrNeedsLease))};
  if (!port) return {"", Fail(Error(ErrNoBody))};
  std::lock_guard command(cmdMu_);
  {
    std::lock_guard lock(repliesMu_);
    // Drops leftovers, such as the late answer to a command that timed out. It must come before
    // the write, since this command's own reply may arrive right after it.
    replies_.clear();
  }
  if (auto w = port->Write(*line + "\n"); !w) {
    return {"", Fail(Error(fmt::format("{}: {}", ErrNoBody.message, w.error().Message()), ErrNoBody))};
  }
  // No reply is awaited for "mouth"; waiting would use up cfg_.Reply and end in ErrSilent.
  if (a.Kind == "mouth") return {"", Ok()};
  const auto deadline = std::chrono::steady_clock::now() + cfg_.Reply;
  std::unique_lock lock(repliesMu_);
  // The queue is looked at before any wait, so a reply that came between the write and this lock
  // is not missed.
  while (replies_.empty()) {
    if (ctx.Done()) return {"", Fail(ctx.Err().value_or(Error(ErrCanceled)))};
    if (std::chrono::steady_clock::now() >= deadline) return {"", Fail(Error(ErrSilent))};
    // Woken by a reply, or at least every 50 ms to look at the context.
    repliesCv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  std::string reply = std::move(replies_.front());
  replies_.pop_front();
  if (base::HasPrefix(reply, "err ")) {
    return {reply, Fail(Error(fmt::format("{}: {}", ErrRefused.message, reply.substr(4)), ErrRefused))};
  }
  return {reply, Ok()};
}

}  // namespace qvl::features::body::link
