#include "platform/proc/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/context.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::proc {

namespace {

Error eofError() { return Error("pty: terminal closed", ErrEOF); }

}  // namespace

Pty::Pty(int master, int wake, pid_t pid, bool ours) : master_(master), wake_(wake), pid_(pid), ours_(ours) {}

Pty::~Pty() {
  (void)Close();
  if (wake_ >= 0) ::close(wake_);
}

bool Pty::waitFor(short events, int limit_ms, bool* timed_out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (closed_.load()) return false;
    int wait = -1;
    if (limit_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0 && wait >= 0) {
      if (timed_out != nullptr) *timed_out = true;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Result<size_t> Pty::Read(char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    if (master_ < 0 || !waitFor(POLLIN)) return Fail(eofError());
    ssize_t got = ::read(master_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(eofError());
    if (errno == EINTR || errno == EAGAIN) continue;
    // Linux answers EIO once no process holds the terminal side any more.
    if (errno == EIO) return Fail(eofError());
    return Fail(ErrnoError("read pty", errno));
  }
}

Result<size_t> Pty::ReadNow(char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    if (master_ < 0 || closed_.load()) return Fail(eofError());
    ssize_t got = ::read(master_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(eofError());
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    if (errno == EIO) return Fail(eofError());
    return Fail(ErrnoError("read pty", errno));
  }
}

Result<size_t> Pty::Write(std::string_view data) { return Write(data, std::chrono::milliseconds(-1)); }

Result<size_t> Pty::Write(std::string_view data, std::chrono::milliseconds limit) {
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (limit.count() < 0) {
    lock.lock();
  } else if (!lock.try_lock_for(limit)) {
    // Another write waits for the same program.
    return Fail(Error("the terminal is not reading its input", ErrTimeout));
  }
  size_t done = 0;
  const bool bounded = limit.count() >= 0;
  auto last_progress = std::chrono::steady_clock::now();
  auto stalled = [&] { return bounded && std::chrono::steady_clock::now() - last_progress >= limit; };
  while (done < data.size()) {
    bool timed_out = false;
    int wait = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + limit -
                                                                        std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    // Each wait has the whole limit from the last byte taken: a program
    // that reads slowly is waited for, one that stopped reading is not.
    if (master_ < 0 || !waitFor(POLLOUT, wait, &timed_out)) {
      if (timed_out) return Fail(Error("the terminal is not reading its input", ErrTimeout));
      return Fail(Error("pty: write to a closed terminal", ErrClosed));
    }
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Some terminals say they take input while their buffer is full:
      // wait a little (woken by Close) rather than spin.
      if (stalled()) return Fail(Error("the terminal is not reading its input", ErrTimeout));
      pollfd wake{wake_, POLLIN, 0};
      if (::poll(&wake, 1, 2) > 0 || closed_.load()) return Fail(Error("pty: write to a closed terminal", ErrClosed));
      continue;
    }
    return Fail(ErrnoError("write pty", errno));
  }
  return done;
}

Result<size_t> Pty::WriteNow(std::string_view data) {
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return size_t{0};
  if (master_ < 0 || closed_.load()) return Fail(Error("pty: write to a closed terminal", ErrClosed));
  for (;;) {
    const ssize_t n = ::write(master_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return Fail(ErrnoError("write pty", errno));
  }
}

Result<> Pty::Resize(uint16_t rows, uint16_t cols) {
  std::lock_guard lock(mu_);
  if (master_ < 0 || closed_.load()) return Fail(Error("pty: resize of a closed terminal", ErrClosed));
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError("resize pty", errno));
  return Ok();
}

Result<> Pty::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    // The whole session goes: a shell's jobs do not outlive their
    // terminal, those job control put in groups of their own neither. Our
    // child not yet reaped still names its session; an adopted program
    // only while it is seen leading one.
    if (pid_ > 0) {
      const bool leads = ours_ || ::getsid(pid_) == pid_;
      ::kill(-pid_, SIGKILL);
      if (leads) (void)EndSession(pid_);
    }
    // A waiting Read or Write has been woken; take the descriptor from
    // under neither.
    {
      std::scoped_lock lock(read_mu_, write_mu_, mu_);
      if (master_ >= 0) ::close(master_);
      master_ = -1;
    }
    if (pid_ > 0 && ours_) {
      int status = 0;
      const pid_t got = WaitReleased(pid_, &status);
      if (got == pid_) {
        if (WIFEXITED(status)) {
          exit_code_ = WEXITSTATUS(status);
          if (WEXITSTATUS(status) != 0) {
            close_error_ = std::make_unique<const Error>(Failf("exit status {}", WEXITSTATUS(status)).error());
          }
        } else if (WIFSIGNALED(status)) {
          close_error_ = std::make_unique<const Error>(Failf("signal: {}", SignalText(WTERMSIG(status))).error());
        }
      } else {
        close_error_ = std::make_unique<const Error>(ErrnoError("wait", errno));
      }
    }
  });
  if (close_error_) return Fail(*close_error_);
  return Ok();
}

void Pty::DetachPTY() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    std::scoped_lock lock(read_mu_, write_mu_, mu_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  });
}

std::optional<int> Pty::ExitCode() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

int Pty::MasterFD() const {
  std::lock_guard lock(mu_);
  return master_;
}

std::unique_ptr<Pty> Pty::Adopt(int master_fd, pid_t pid, bool child) {
  ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (child && pid > 0) AdoptChild(pid);
  return std::unique_ptr<Pty>(new Pty(master_fd, wake, pid, child));
}

Result<std::unique_ptr<Pty>> StartPty(const PtyCommand& cmd) {
  if (cmd.argv.empty()) return Fail(Error("pty: no program to start", ErrInvalid));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError("open pty", errno));
  auto fail = [&](std::string_view op, int err, int slave = -1) {
    if (slave >= 0) ::close(slave);
    ::close(master);
    return Fail(ErrnoError(op, err));
  };
  if (::grantpt(master) != 0) return fail("grantpt", errno);
  if (::unlockpt(master) != 0) return fail("unlockpt", errno);
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail("ptsname", errno);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open pty slave", errno);
  if (cmd.rows > 0 && cmd.cols > 0) {
    winsize ws{};
    ws.ws_row = cmd.rows;
    ws.ws_col = cmd.cols;
    (void)::ioctl(slave, TIOCSWINSZ, &ws);
  }
  // UTF-8 input: the line discipline erases whole characters.
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
#ifdef IUTF8
    tio.c_iflag |= IUTF8;
#endif
    (void)::tcsetattr(slave, TCSANOW, &tio);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno, slave);

  Command c{.argv = cmd.argv, .dir = cmd.dir, .env = cmd.env, .new_session = true};
  StartOptions opts{.stdin_fd = slave, .stdout_fd = slave, .stderr_fd = slave, .set_ctty = true};
  auto child = Start(Context::Background(), c, opts);
  // Only the program holds the terminal side now, so reads on the master
  // fail once it and its children let go of it.
  ::close(slave);
  if (!child) {
    ::close(wake);
    ::close(master);
    return Fail(child.error());
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  pid_t pid = child->Release();
  return std::unique_ptr<Pty>(new Pty(master, wake, pid, true));
}

}  // namespace qvl::proc
