#include "runner/internal/agent/chat/chat.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/decidegate/decidegate.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/slash/slash.hpp"
#include "runner/internal/agent/term/words.hpp"
#include "runner/internal/cli/surface/registry.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::chat {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAgain = std::chrono::seconds(2);
constexpr size_t kActs = 32;
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kBreath = std::chrono::milliseconds(16);
constexpr auto kOffer = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(100);

// The chat's own hand-over, lent to the terminal gate.
class ForwardLines : public gate::LineSource {
 public:
  explicit ForwardLines(gate::LineSource& in) : in_(in) {}
  gate::LineRead ReadLine() override { return in_.ReadLine(); }

 private:
  gate::LineSource& in_;
};

}  // namespace

SizeFunc TerminalSizeOf(int fd) {
  return [fd]() -> std::pair<int, int> {
    const auto sz = term::TerminalSize(fd);
    if (sz.cols <= 0 || sz.rows <= 0) return {80, 24};
    return {sz.cols, sz.rows};
  };
}

bool ScreenWanted(bool plain, int in_fd, int out_fd) {
  if (plain) return false;
  if (const char* v = std::getenv("QVL_SCREEN")) {
    const std::string s = base::ToLower(base::TrimSpace(v));
    if (s == "0" || s == "no" || s == "off" || s == "plain") return false;
  }
  if (!term::IsTerminalFd(in_fd) || !term::IsTerminalFd(out_fd)) return false;
  if (const char* t = std::getenv("TERM"); t != nullptr && std::string_view(t) == "dumb") return false;
  const auto sz = term::TerminalSize(out_fd);
  if (sz.cols <= 0 || sz.rows <= 0) return false;
  return sz.cols >= 40 && sz.rows >= 12;
}

std::string WhereWords(std::string_view model_id) {
  auto routed = roads::RouteFor(model_id);
  if (!routed || routed->route == nullptr) return "";
  const roads::Route& r = *routed->route;
  if (r.direct) {
    if (r.provider == "local") return "on this machine, free";
    if (r.provider == "claude") return "your Claude subscription, through Claude Code";
    return "your own server";
  }
  auto cred = roads::ResolveFor(r.provider);
  if (!cred) return "";
  if (!base::TrimSpace(cred->Key).empty()) return "your own key (" + cred->KeySource + ")";
  return "through your Quorvel account";
}

std::string ContextWord(const session::Session& s) {
  int64_t n = s.LastInput();
  std::string word;
  if (n <= 0) {
    n = session::ConvoTokens(s.Conversation());
    word = "~";
  }
  word += screen::ShortCount(n);
  if (s.Window > 0) word += fmt::format(" ({}%)", std::min<int64_t>(n * 100 / s.Window, 100));
  return word;
}

std::string CacheShare(const session::Session& s) {
  if (s.InTokens() <= 0) return "0%";
  return fmt::format("{}%", s.CacheRead() * 100 / s.InTokens());
}

// The gate's answers: a hand-over without a buffer. An answer is taken only
// by a question that waits for it; one that nobody takes in time is dropped.
class Chat::Lines : public gate::LineSource {
 public:
  explicit Lines(const std::atomic<bool>& abort) : abort_(abort) {}

  // Offers `text` to a waiting question for at most `wait`; true when taken.
  bool Offer(std::string text, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return closed_ || (waiting_ > 0 && !slot_); })) return false;
    if (closed_) return false;
    slot_ = std::move(text);
    cv_.notify_all();
    return true;
  }
  // No more answers will come: questions get the end of input.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Wake() { cv_.notify_all(); }

  gate::LineRead ReadLine() override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!slot_ && !closed_ && !abort_) cv_.wait_for(lock, kPoll);
    --waiting_;
    if (slot_) {
      std::string s = std::move(*slot_);
      slot_.reset();
      return {s, std::nullopt};
    }
    if (abort_) return {"", Error("interrupted")};
    return {"", Error(ErrEOF)};
  }

 private:
  const std::atomic<bool>& abort_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  std::optional<std::string> slot_;
  bool closed_ = false;
};

// The terminal gate asking through the chat: while it waits, the chat
// shows the question and takes the prompt's next line as the answer.
class Chat::Gate : public gate::Gate, public gate::Asker {
 public:
  Gate(Chat& c, gate::TermGate& inner) : c_(c), inner_(inner) {}
  Result<bool> Confirm(const gate::Action& a) override {
    c_.SetAsking(true);
    auto r = inner_.Confirm(a);
    c_.SetAsking(false);
    return r;
  }
  Result<bool> Ask(std::string_view question) override {
    c_.SetAsking(true);
    auto r = inner_.Ask(question);
    c_.SetAsking(false);
    return r;
  }

 private:
  Chat& c_;
  gate::TermGate& inner_;
};

Chat::Chat(int in_fd, term::Writer* tty, term::Palette pal, bool unicode, SizeFunc size)
    : in_fd_(in_fd), tty_(tty), pal_(std::move(pal)), uni_(unicode), size_(std::move(size)) {
  for (const auto& sl : surface::Default().Slash) slash_names_.push_back(sl.Name);
  lines_ = std::make_unique<Lines>(abort_);
  auto p = std::make_unique<Panel>();
  p->title = "qvl";
  p->out = std::make_unique<styled::Paper>([this] { Touch(); });
  target_ = p->out.get();
  panels_.push_back(std::move(p));
}

Chat::~Chat() {
  Close();
  lines_->Close();
  (void)answers_.Wait();
}

Result<size_t> Chat::Write(std::string_view data) {
  styled::Paper* p;
  {
    std::lock_guard lock(mu_);
    p = target_;
    if (!opened_) spill_.append(data);
  }
  (void)p->Write(data);
  return data.size();
}

int Chat::Cols() const {
  const int c = size_().first - 4;
  return c < 20 ? 20 : c;
}

void Chat::SpillTo(term::Writer& w) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out.swap(spill_);
  }
  if (!out.empty()) (void)w.Write(out);
}

void Chat::Touch() {
  {
    std::lock_guard lock(paint_mu_);
    dirty_ = true;
  }
  paint_cv_.notify_one();
}

void Chat::TurnOpened(int id) {
  std::lock_guard lock(mu_);
  // The first turn of a conversation makes its tree; the hook runs on the
  // turn's own task right after, so the tree can be taken here.
  if (tree_ == nullptr && s_ != nullptr) tree_ = s_->Turns();
  auto p = std::make_unique<styled::Paper>([this] { Touch(); });
  target_ = p.get();
  papers_[id] = std::move(p);
  turn_rows_.erase(id);
  folded_.erase(id);
  follow_ = true;
}

Panel& Chat::OpenPanel(std::string title, int after) {
  auto p = std::make_unique<Panel>();
  p->title = std::move(title);
  p->after = after;
  p->out = std::make_unique<styled::Paper>([this] { Touch(); });
  Panel& ref = *p;
  {
    std::lock_guard lock(mu_);
    target_ = p->out.get();
    follow_ = true;
    panels_.push_back(std::move(p));
  }
  Touch();
  return ref;
}

void Chat::SetRunning(bool on) {
  {
    std::lock_guard lock(mu_);
    running_ = on;
    if (on) began_ = Clock::now();
  }
  Touch();
}

void Chat::SetAsking(bool on) {
  {
    std::lock_guard lock(mu_);
    asking_ = on;
    if (on) {
      browsing_ = false;
      follow_ = true;
    }
  }
  Touch();
}

void Chat::SetNotice(std::string text) {
  {
    std::lock_guard lock(mu_);
    notice_ = std::move(text);
  }
  Touch();
}

void Chat::Moved(int left) {
  {
    std::lock_guard lock(mu_);
    follow_ = true;
    if (left == 1) {
      notice_ =
          "the version you left changed the working copy once: files stay as they are, only the conversation moved";
    } else if (left > 1) {
      notice_ = fmt::format(
          "the version you left changed the working copy {} times: files stay as they are, only the conversation moved",
          left);
    }
  }
  Touch();
}

void Chat::Attach(session::Session* s) {
  {
    std::lock_guard lock(mu_);
    s_ = s;
  }
  if (s != nullptr) {
    s->TurnHook = [this](int id) { TurnOpened(id); };
    Refresh();
  }
}

void Chat::Refresh() {
  session::Session* s;
  {
    std::lock_guard lock(mu_);
    s = s_;
  }
  if (s == nullptr) return;
  Facts f;
  f.model = s->ModelName;
  f.where = WhereWords(f.model);
  f.root = s->Root;
  f.branch = term::BranchOf(s->Root);
  f.ctx = ContextWord(*s);
  f.cache = CacheShare(*s);
  f.mcp = s->McpWord();
  tree::Tree* now = s->Turns();
  {
    std::lock_guard lock(mu_);
    facts_ = std::move(f);
    // The first turn of a conversation makes its tree: nothing was
    // replaced. Any other new tree (a fresh or resumed conversation) keeps
    // only the panel that receives output now, in front of its turns.
    const bool first_turn = tree_ == nullptr && !papers_.empty();
    if (now != tree_ && !first_turn) {
      std::vector<std::unique_ptr<Panel>> kept;
      for (auto& p : panels_) {
        if (p->out.get() == target_) {
          p->after = now != nullptr ? now->At() : 0;
          kept.push_back(std::move(p));
        }
      }
      panels_ = std::move(kept);
      papers_.clear();
      folded_.clear();
      turn_rows_.clear();
      panel_rows_.clear();
      items_.clear();
      line_.clear();
    }
    tree_ = now;
    command_ = false;
  }
  Touch();
}

bool Chat::Post(Act a) {
  {
    std::lock_guard lock(q_mu_);
    if (acts_.size() >= kActs) return false;
    acts_.push_back(std::move(a));
  }
  q_cv_.notify_all();
  return true;
}

std::optional<Act> Chat::NextAct(std::chrono::milliseconds wait) {
  std::unique_lock lock(q_mu_);
  if (!q_cv_.wait_for(lock, wait, [&] { return !acts_.empty(); })) return std::nullopt;
  Act a = std::move(acts_.front());
  acts_.pop_front();
  return a;
}

bool Chat::Again() {
  const auto now = Clock::now();
  const bool again = last_press_ && now - *last_press_ < kAgain;
  last_press_ = now;
  return again;
}

bool Chat::Watched(const std::function<void(const Context&)>& work) {
  SetRunning(true);
  abort_ = false;
  {
    std::lock_guard lock(q_mu_);
    work_done_ = false;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  safego::Group one;
  one.Go(ctx, "chat/work", [&](const Context& c) -> Result<> {
    work(c);
    {
      std::lock_guard lock(q_mu_);
      work_done_ = true;
    }
    q_cv_.notify_all();
    return Ok();
  });
  bool first = true;
  bool leave = false;
  while (true) {
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return work_done_ || sig_; });
      if (!sig_) break;
      sig_ = false;
    }
    if (Again()) {
      leave = true;
      cancel();
      abort_ = true;
      lines_->Wake();
      break;
    }
    if (first) {
      first = false;
      cancel();
      abort_ = true;
      lines_->Wake();
      (void)Write(fmt::format("\n{}stopped \u2014 Ctrl+C again within 2s to leave{}\n", pal_.Dim, pal_.Reset));
    }
  }
  cancel();
  (void)one.Wait();
  abort_ = false;
  SetRunning(false);
  return leave;
}

void Chat::Paint() {
  const auto [w, h] = size_();
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!opened_) return;
    Frame f = DrawLocked(w, h);
    // Below five rows the frame is taller than the screen: its bottom (the
    // prompt and the status) stays on screen.
    size_t skip = 0;
    if (h > 0 && f.lines.size() > static_cast<size_t>(h)) skip = f.lines.size() - static_cast<size_t>(h);
    std::vector<std::string> shown(f.lines.begin() + static_cast<long>(skip), f.lines.end());
    const int row = f.prompt_row - static_cast<int>(skip);
    const bool full = painted_size_ != std::make_pair(w, h) || painted_.size() != shown.size();
    bytes = "\x1b[?2026h\x1b[?25l";
    if (full) {
      bytes += "\x1b[H";
      for (size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) bytes += "\r\n";
        bytes += shown[i] + "\x1b[0m\x1b[K";
      }
    } else {
      // Only the lines that changed since the last frame are sent.
      for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == painted_[i]) continue;
        bytes += fmt::format("\x1b[{};1H", i + 1);
        bytes += shown[i] + "\x1b[0m\x1b[K";
      }
    }
    if (f.cursor_col > 0 && row > 0) bytes += fmt::format("\x1b[{};{}H\x1b[?25h", row, f.cursor_col);
    bytes += "\x1b[?2026l";
    painted_ = std::move(shown);
    painted_size_ = {w, h};
  }
  (void)tty_->Write(bytes);
}

Result<> Chat::Open() {
  auto* saved = new ::termios{};
  if (::tcgetattr(in_fd_, saved) != 0) {
    const int e = errno;
    delete saved;
    return Fail(ErrnoError("tcgetattr", e));
  }
  ::termios raw = *saved;
  ::cfmakeraw(&raw);
  // A bare line feed still returns the carriage.
  raw.c_oflag |= OPOST | ONLCR;
  if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
    const int e = errno;
    delete saved;
    return Fail(ErrnoError("tcsetattr", e));
  }
  saved_ = saved;
  (void)tty_->Write("\x1b[?1049h\x1b[?2004h\x1b[?1007h");
  {
    std::lock_guard lock(mu_);
    opened_ = true;
    spill_.clear();
    painted_.clear();
    painted_size_ = {0, 0};
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  tasks_.Go(ctx, "chat/painter", [this](const Context& c) -> Result<> {
    while (true) {
      {
        std::unique_lock lock(paint_mu_);
        paint_cv_.wait_for(lock, kTick, [&] { return dirty_ || c.Done(); });
        dirty_ = false;
      }
      if (c.Done()) break;
      Paint();
      if (c.WaitFor(kBreath)) break;
    }
    return Ok();
  });
  tasks_.Go(ctx, "chat/keys", [this](const Context& c) -> Result<> {
    chatkeys::ByteQueue q(1024);
    safego::Group pump;
    pump.Go(c, "chat/key-pump", [&](const Context& pc) -> Result<> {
      char buf[256];
      while (!pc.Done()) {
        struct pollfd p {
          in_fd_, POLLIN, 0
        };
        const int r = ::poll(&p, 1, static_cast<int>(kPoll.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        const ssize_t n = ::read(in_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        q.Push(std::string_view(buf, static_cast<size_t>(n)));
      }
      q.Close();
      return Ok();
    });
    chatkeys::DecodeKeys(q, [this](const chatkeys::Key& k) { Key(k); }, std::chrono::milliseconds(40));
    (void)pump.Wait();
    // The keyboard is gone: no answer will come to a question, and the
    // chat ends as if the person had left.
    if (!c.Done()) {
      lines_->Close();
      (void)Post(Act{Act::kQuit, "", 0, 0});
    }
    return Ok();
  });
  Touch();
  return Ok();
}

void Chat::Close() {
  {
    std::lock_guard lock(mu_);
    if (!opened_) return;
    opened_ = false;
  }
  if (stop_) stop_();
  paint_cv_.notify_all();
  (void)tasks_.Wait();
  (void)tty_->Write("\x1b[?2004l\x1b[?25h\x1b[?1049l");
  if (saved_ != nullptr) {
    (void)::tcsetattr(in_fd_, TCSANOW, saved_);
    delete saved_;
    saved_ = nullptr;
  }
}

int Chat::Serve(session::Session& s) {
  {
    std::lock_guard lock(mu_);
    s_ = &s;
  }
  s.TurnHook = [this](int id) { TurnOpened(id); };
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    auto h = history::History::Open(*home, s.Root);
    std::lock_guard lock(mu_);
    hist_ = std::move(h);
  }
  gate::TermGate inner(std::make_unique<ForwardLines>(*lines_), this, s.Pal, s.Marks);
  Gate asked(*this, inner);
  // The decision rail judges effects first when QUORVEL_DECIDE asks for it,
  // as in the plain conversation.
  const std::shared_ptr<gate::Gate> judged =
      decidegate::WithDecideGate(std::shared_ptr<gate::Gate>(&asked, [](gate::Gate*) {}), s.Root);
  gate::Gate* outer = s.Gate;
  s.Gate = judged.get();

  auto tree_of = [&]() -> tree::Tree* { return s.Turns(); };
  int code = -1;
  while (code < 0) {
    Refresh();
    Act a;
    bool interrupt = false;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return sig_ || !acts_.empty(); });
      if (sig_) {
        sig_ = false;
        interrupt = true;
      } else {
        a = std::move(acts_.front());
        acts_.pop_front();
      }
    }
    if (interrupt) {
      if (Again()) {
        code = 0;
        break;
      }
      SetNotice("nothing to stop: Ctrl+C again within 2s to leave");
      continue;
    }
    if (a.kind == Act::kSend) {
      std::lock_guard lock(mu_);
      if (queued_ > 0) --queued_;
    }
    switch (a.kind) {
      case Act::kSend: {
        const std::string text = base::TrimSpace(a.text);
        if (text.empty()) break;
        if (slash::IsCommand(text)) {
          tree::Tree* t = tree_of();
          OpenPanel(text, t != nullptr ? t->At() : 0);
          {
            std::lock_guard lock(mu_);
            command_ = true;
          }
          slash::Outcome o;
          // The screen reads the tree again only after `Refresh` has
          // followed a tree the command may have put in its place.
          const bool leave = Watched([&](const Context& c) { o = slash::Dispatch(c, s, text, *this); });
          if (leave || o.quit) code = 0;
          break;
        }
        if (a.node != 0) {
          if (tree::Tree* t = tree_of(); t != nullptr && t->Has(a.node)) Moved(s.StandAt(t->ParentOf(a.node)));
        }
        if (Watched([&](const Context& c) { (void)s.Turn(c, text); })) code = 0;
        break;
      }
      case Act::kAgain: {
        tree::Tree* t = tree_of();
        if (t == nullptr || !t->Has(a.node)) break;
        const std::string text = t->TextOf(a.node);
        if (base::TrimSpace(text).empty()) break;
        Moved(s.StandAt(t->ParentOf(a.node)));
        if (Watched([&](const Context& c) { (void)s.Turn(c, text); })) code = 0;
        break;
      }
      case Act::kVersion: {
        tree::Tree* t = tree_of();
        if (t == nullptr || !t->Has(a.node)) break;
        auto [kids, idx] = t->Versions(a.node);
        const int want = idx + a.dir;
        if (want >= 0 && want < static_cast<int>(kids.size())) {
          Moved(s.StandAt(t->Descend(kids[static_cast<size_t>(want)])));
        }
        break;
      }
      case Act::kQuit:
        code = 0;
        break;
      default:
        break;
    }
  }
  (void)answers_.Wait();
  s.Gate = outer;
  s.TurnHook = nullptr;
  return code;
}

}  // namespace qvl::chat
