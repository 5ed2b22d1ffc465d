#include "runner/internal/agent/code/converse.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/decidegate/decidegate.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/lineedit/coalesce.hpp"
#include "runner/internal/agent/slash/slash.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::code {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAgain = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kGap = std::chrono::milliseconds(40);
constexpr size_t kMaxLine = size_t{8} << 20;

// Ctrl+C reaches the loop through a pipe written by the signal handler.
std::atomic<int> g_sig_pipe{-1};
void OnInterrupt(int) {
  const int fd = g_sig_pipe.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  }
}

// What the prompt and the watched work wait for: a message, the work's end,
// or an interrupt (at most one pending).
class Events {
 public:
  void Interrupt() {
    std::lock_guard lock(mu_);
    interrupt_ = true;
    cv_.notify_all();
  }
  void Message(std::string m) {
    std::lock_guard lock(mu_);
    message_ = std::move(m);
    cv_.notify_all();
  }
  void Done() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Waits for something; true when it was an interrupt (taken).
  bool WaitInterruptOr(const std::function<bool()>& other) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return interrupt_ || other(); });
    if (interrupt_) {
      interrupt_ = false;
      return true;
    }
    return false;
  }
  std::optional<std::string> TakeMessage() {
    std::optional<std::string> m = std::move(message_);
    message_.reset();
    return m;
  }
  bool HasMessage() const { return message_.has_value(); }
  bool IsDone() const { return done_; }
  void ResetDone() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupt_ = false;
  bool done_ = false;
  std::optional<std::string> message_;
};

// The last Ctrl+C, shared by the prompt and every watched turn.
class Again {
 public:
  bool Test() {
    const auto now = Clock::now();
    const bool again = have_ && now - last_ < kAgain;
    have_ = true;
    last_ = now;
    return again;
  }

 private:
  bool have_ = false;
  Clock::time_point last_;
};

// The gate's answers come from the conversation's own lines, and a question
// gives up when the turn is interrupted. A line the gathering kept back to
// be the next message (a slash command that came with this one) came
// before the question and is not its answer; nor may a later line answer
// in its place, so the question is refused and the line stays first.
class QueueLines : public gate::LineSource {
 public:
  QueueLines(lineedit::LineQueue& q, std::atomic<bool>& abort) : q_(q), abort_(abort) {}
  gate::LineRead ReadLine() override {
    while (true) {
      if (abort_) return {"", Error(lineedit::ErrInterrupted)};
      if (q_.FirstPutBack()) return {"", std::nullopt};
      std::string line;
      const auto st = q_.NextWithin(kPoll, line);
      if (st == lineedit::LineSource::Status::kLine) return {line, std::nullopt};
      if (st == lineedit::LineSource::Status::kClosed) return {"", Error(ErrEOF)};
    }
  }

 private:
  lineedit::LineQueue& q_;
  std::atomic<bool>& abort_;
};

// On a terminal with the line editor the gate reads the terminal itself,
// cooked, watching the same abort flag.
class TerminalLines : public gate::LineSource {
 public:
  TerminalLines(int fd, std::atomic<bool>& abort) : fd_(fd), abort_(abort) {}
  gate::LineRead ReadLine() override {
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        gate::LineRead r{buf_.substr(0, nl), std::nullopt};
        buf_.erase(0, nl + 1);
        return r;
      }
      if (abort_) return {"", Error(lineedit::ErrInterrupted)};
      struct pollfd p {
        fd_, POLLIN, 0
      };
      const int ready = ::poll(&p, 1, static_cast<int>(kPoll.count()));
      if (ready <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        gate::LineRead r{buf_, Error(ErrEOF)};
        buf_.clear();
        return r;
      }
      if (buf_.size() < 4096) buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::atomic<bool>& abort_;
  std::string buf_;
};

// Reads `in` (or the descriptor behind it) line by line into `q` until it
// ends or `stop` is set; then closes `q`.
Result<> ReadLines(const Context& ctx, std::istream& in, int fd, lineedit::LineQueue& q) {
  if (fd < 0) {
    std::string line;
    while (!ctx.Done() && std::getline(in, line)) {
      if (line.size() > kMaxLine) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      q.Push(line);
    }
    q.Close();
    return Ok();
  }
  std::string cur;
  char buf[65536];
  while (!ctx.Done()) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(kPoll.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        q.Push(cur);
        cur.clear();
      } else {
        cur.push_back(buf[i]);
      }
    }
    if (cur.size() > kMaxLine) break;
  }
  if (!cur.empty() && cur.size() <= kMaxLine) q.Push(cur);
  q.Close();
  return Ok();
}

}  // namespace

int Converse(session::Session& s, std::istream& in, int in_fd, lineedit::Editor* editor, term::Writer& out,
             screen::Hints* hints, bool show_status) {
  const term::Palette& pal = s.Pal;
  Events ev;
  Again again;
  auto [root_ctx, stop_all] = WithCancel(Context::Background());
  safego::Group tasks;

  // Ctrl+C: a pipe the handler writes and a task that turns it into events.
  int sig[2] = {-1, -1};
  struct sigaction old {};
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_sig_pipe.store(sig[1]);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old);
    tasks.Go(root_ctx, "code/interrupts", [&, rfd = sig[0]](const Context& c) -> Result<> {
      while (!c.Done()) {
        struct pollfd p {
          rfd, POLLIN, 0
        };
        if (::poll(&p, 1, static_cast<int>(kPoll.count())) > 0) {
          char b[16];
          while (::read(rfd, b, sizeof b) > 0) {
          }
          ev.Interrupt();
        }
      }
      return Ok();
    });
  }

  lineedit::LineQueue lines;
  std::atomic<bool> abort{false};
  std::unique_ptr<gate::LineSource> gate_in;
  if (editor == nullptr) {
    tasks.Go(root_ctx, "code/read-lines",
             [&](const Context& c) -> Result<> { return ReadLines(c, in, in_fd, lines); });
    gate_in = std::make_unique<QueueLines>(lines, abort);
  } else {
    gate_in = std::make_unique<TerminalLines>(in_fd, abort);
  }
  gate::TermGate gate(std::move(gate_in), &out, pal, s.Marks);
  // The decision rail judges effects first when QUORVEL_DECIDE asks for it.
  const std::shared_ptr<gate::Gate> judged =
      decidegate::WithDecideGate(std::shared_ptr<gate::Gate>(&gate, [](gate::Gate*) {}), s.Root);
  gate::Gate* outer = s.Gate;
  s.Gate = judged.get();

  auto status = [&] {
    if (show_status) (void)out.Write(pal.Dim + slash::StatusLine(s) + pal.Reset + "\n");
  };
  auto prompt = [&] { (void)out.Write(pal.Prompt + "> " + pal.Reset); };

  // Runs `work` on a task of its own, watching for Ctrl+C; true to leave.
  auto watched = [&](const std::function<void(const Context&)>& work) -> bool {
    auto [ctx, cancel] = WithCancel(root_ctx);
    abort = false;
    ev.ResetDone();
    safego::Group one;
    one.Go(ctx, "code/turn", [&](const Context& c) -> Result<> {
      work(c);
      ev.Done();
      return Ok();
    });
    bool first = true;
    bool leave = false;
    while (true) {
      if (!ev.WaitInterruptOr([&] { return ev.IsDone(); })) break;
      if (again.Test()) {
        (void)out.Write("\n");
        leave = true;
        cancel();
        abort = true;
        break;
      }
      if (first) {
        first = false;
        cancel();
        abort = true;
        (void)out.Write(fmt::format("\n{}stopped \u2014 Ctrl+C again within 2s to leave{}\n", pal.Dim, pal.Reset));
      }
    }
    cancel();
    (void)one.Wait();
    abort = false;
    return leave;
  };

  int turns = 0;
  (void)turns;
  while (true) {
    status();
    prompt();
    std::string msg;
    bool ended = false;
    if (editor != nullptr) {
      auto got = lineedit::WithRawMode(in_fd, [&] { return editor->Read(); });
      if (!got) {
        if (Is(got.error(), lineedit::ErrInterrupted)) {
          if (again.Test()) {
            (void)out.Write("\n");
            break;
          }
          (void)out.Write(fmt::format("\n{}(nothing to stop \u2014 Ctrl+C again within 2s to leave){}\n", pal.Dim, pal.Reset));
          continue;
        }
        (void)out.Write("\n");
        break;
      }
      msg = *got;
    } else {
      safego::Group gather;
      gather.Go(root_ctx, "code/gather", [&](const Context&) -> Result<> {
        ev.Message(lineedit::Coalesce(lines, kGap, [](std::string_view l) { return slash::IsCommand(l); }));
        return Ok();
      });
      bool leave = false;
      while (ev.WaitInterruptOr([&] { return ev.HasMessage(); })) {
        if (again.Test()) {
          leave = true;
          break;
        }
        (void)out.Write(fmt::format("\n{}(nothing to stop \u2014 Ctrl+C again within 2s to leave){}\n", pal.Dim, pal.Reset));
        status();
        prompt();
      }
      if (leave) {
        (void)out.Write("\n");
        // The gathering task ends with the input; stop reading it now.
        stop_all();
        lines.Close();
        (void)gather.Wait();
        break;
      }
      (void)gather.Wait();
      std::optional<std::string> m;
      {
        std::lock_guard lock(ev.mu());
        m = ev.TakeMessage();
      }
      msg = m.value_or("");
      ended = msg.empty() && !lines.Open();
    }
    if (ended) {
      (void)out.Write("\n");
      break;
    }
    const std::string trimmed = base::TrimSpace(msg);
    if (trimmed.empty()) {
      if (hints != nullptr) hints->Say(&out, screen::Hint::kEmptyMessage, s.Root);
      continue;
    }
    if (slash::IsCommand(trimmed)) {
      slash::Outcome o;
      const bool leave = watched([&](const Context& c) { o = slash::Dispatch(c, s, trimmed, out); });
      if (hints != nullptr) (void)hints->Turn(true);
      if (leave || o.quit) break;
      continue;
    }
    if (hints != nullptr) {
      auto [kind, say] = hints->Turn(false);
      if (say) hints->Say(&out, kind);
    }
    if (watched([&](const Context& c) { (void)s.Turn(c, msg); })) break;
  }

  s.Gate = outer;
  stop_all();
  lines.Close();
  (void)tasks.Wait();
  if (sig[0] >= 0) {
    ::sigaction(SIGINT, &old, nullptr);
    g_sig_pipe.store(-1);
    ::close(sig[0]);
    ::close(sig[1]);
  }
  return 0;
}

}  // namespace qvl::code
