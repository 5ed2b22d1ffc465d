#include "runner/internal/agent/chat/chat.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/chatlayout/chatlayout.hpp"
#include "runner/internal/agent/decidegate/decidegate.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/slash/slash.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "runner/internal/agent/term/words.hpp"

namespace qvl::chat {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAgain = std::chrono::seconds(2);

std::string Utf8(const std::u32string& s) {
  std::string out;
  for (const char32_t r : s) base::AppendRune(out, r);
  return out;
}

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
  return sz.cols >= 40 && sz.rows >= 12;
}

// The gate asks through the chat: the question is drawn in the turn's paper
// and the answer is the next line typed at the prompt.
class Chat::ChatGate : public gate::LineSource {
 public:
  explicit ChatGate(Chat& c) : c_(c) {}
  gate::LineRead ReadLine() override {
    std::unique_lock lock(c_.mu_);
    c_.asking_ = true;
    c_.follow_ = true;
    c_.Touch();
    c_.cv_.wait(lock, [&] { return c_.answer_.has_value() || c_.quit_ || c_.interrupts_ > 0; });
    c_.asking_ = false;
    if (!c_.answer_) {
      if (c_.interrupts_ > 0) return {"", Error("the question was interrupted")};
      return {"", Error(ErrEOF)};
    }
    std::string a = std::move(*c_.answer_);
    c_.answer_.reset();
    return {a, std::nullopt};
  }

 private:
  Chat& c_;
};

Chat::Chat(int in_fd, term::Writer* tty, term::Palette pal, bool unicode, SizeFunc size)
    : in_fd_(in_fd), tty_(tty), pal_(std::move(pal)), uni_(unicode), size_(std::move(size)) {
  first_ = std::make_unique<styled::Paper>([this] { Touch(); });
  target_ = first_.get();
}

Chat::~Chat() { Close(); }

Result<size_t> Chat::Write(std::string_view data) {
  styled::Paper* p;
  {
    std::lock_guard lock(mu_);
    p = target_;
  }
  return p->Write(data);
}

int Chat::Cols() const {
  const int c = size_().first - 4;
  return c < 20 ? 20 : c;
}

void Chat::Touch() {
  dirty_ = true;
  cv_.notify_all();
}

void Chat::OpenTurn(int id) {
  std::lock_guard lock(mu_);
  auto p = std::make_unique<styled::Paper>([this] { Touch(); });
  target_ = p.get();
  papers_[id] = std::move(p);
  follow_ = true;
}

std::vector<std::string> Chat::Frame(int w, int h) {
  // Items: the first panel, then the turns of the current line.
  std::vector<std::string> rows;
  for (const auto& l : first_->Text()) {
    for (const auto& r : styled::WrapStyled(l, std::max(w - 3, 10))) rows.push_back("  " + r);
  }
  int turns = 0;
  if (s_ != nullptr && s_->Turns() != nullptr) {
    tree::Tree* t = s_->Turns();
    for (int id : t->Line()) {
      auto node = t->Summary(id);
      if (!node) continue;
      ++turns;
      chatlayout::TurnView v;
      v.id = id;
      v.text = node->text;
      v.answer = node->answer;
      v.state = node->state;
      v.model = node->model;
      v.elapsed = node->elapsed;
      v.tools = node->tools;
      v.tokens = node->tokens;
      auto [kids, idx] = t->Versions(id);
      v.versions = kids.empty() ? 1 : static_cast<int>(kids.size());
      v.version = idx + 1;
      styled::Paper* paper = nullptr;
      if (auto it = papers_.find(id); it != papers_.end()) paper = it->second.get();
      // A turn's rows are built again only when something drawn from it
      // changed: ended turns of a long conversation cost nothing per frame.
      const std::string sig = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", w, node->state, v.versions, v.version, v.tools,
                                          v.tokens, v.elapsed.count(), paper != nullptr ? paper->Revision() : 0,
                                          v.answer.size());
      auto& cached = rows_cache_[id];
      if (cached.first != sig) {
        if (paper != nullptr) v.out = paper->Text();
        cached = {sig, chatlayout::TurnRows(v, w, pal_, uni_)};
      }
      rows.insert(rows.end(), cached.second.begin(), cached.second.end());
    }
  }
  const auto sc = chatlayout::Scroll({rows.size(), h, top_, follow_, false, -1});
  top_ = sc.top;
  follow_ = sc.follow;
  std::vector<std::string> out;
  // Head line.
  std::string left = pal_.Qor + term::FaceOf("calm").Frame(uni_, 0) + pal_.Reset + " " + pal_.Bold + "qvl" + pal_.Reset +
                     " " + std::string(chatlayout::Glyph("dash", uni_)) + " " +
                     screen::BaseName(s_ != nullptr ? s_->Root : "");
  std::string right;
  if (running_) {
    right = asking_ ? "waiting for your y/n"
                    : "working " + screen::RoundSeconds(Clock::now() - began_);
  } else {
    right = turns == 1 ? "1 turn" : fmt::format("{} turns", turns);
  }
  const int gap = w - styled::VisibleWidth(left) - styled::VisibleWidth(right);
  out.push_back(styled::ClipStyled(left + std::string(static_cast<size_t>(std::max(gap, 1)), ' ') + pal_.Dim + right + pal_.Reset, w, ""));
  for (int k = 0; k < sc.body; ++k) {
    const size_t i = static_cast<size_t>(sc.top + k);
    out.push_back(i < rows.size() ? styled::ClipStyled(rows[i], w, "") : "");
  }
  std::string hint = notice_;
  if (hint.empty()) {
    hint = asking_ ? "y and Enter to allow, anything else is no"
                   : (running_ ? "Ctrl+C stops this turn" : "Enter sends · / for commands · Ctrl+C twice leaves");
  }
  out.push_back(styled::ClipStyled(pal_.Dim + hint + pal_.Reset, w, "\u2026"));
  out.push_back(styled::ClipStyled(pal_.Prompt + "> " + pal_.Reset + term::Visible(Utf8(input_)), w, "\u2026"));
  std::string status = s_ != nullptr ? s_->ModelName : "";
  if (s_ != nullptr && s_->WhereOf) status += " \u00b7 " + s_->WhereOf(s_->Model);
  out.push_back(styled::ClipStyled(pal_.Dim + status + pal_.Reset, w, "\u2026"));
  return out;
}

void Chat::Attach(session::Session* s) {
  std::lock_guard lock(mu_);
  s_ = s;
  if (s != nullptr) s->TurnHook = [this](int id) { OpenTurn(id); };
}

void Chat::Paint() {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!opened_) return;
    const auto [w, h] = size_();
    auto lines = Frame(w, h);
    bytes = "\x1b[?2026h\x1b[?25l\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) bytes += "\r\n";
      bytes += lines[i] + "\x1b[0m\x1b[K";
    }
    const int col = 3 + static_cast<int>(pos_);
    bytes += fmt::format("\x1b[{};{}H\x1b[?25h", lines.size() - 1, col);
    bytes += "\x1b[?2026l";
  }
  (void)tty_->Write(bytes);
}

void Chat::Key(const chatkeys::Key& k) {
  {
    std::lock_guard lock(mu_);
    if (k.name == "ctrl+c") {
      ++interrupts_;
    } else {
      notice_.clear();
      if (k.name.empty()) {
        input_.insert(pos_, 1, k.ch);
        ++pos_;
      } else if (k.name == "paste") {
        std::u32string add;
        for (size_t i = 0; i < k.paste.size();) {
          auto [r, n] = base::DecodeRune(std::string_view(k.paste).substr(i));
          add.push_back(r);
          i += n;
        }
        input_.insert(pos_, add);
        pos_ += add.size();
      } else if (k.name == "backspace") {
        if (pos_ > 0) input_.erase(--pos_, 1);
      } else if (k.name == "left") {
        if (pos_ > 0) --pos_;
      } else if (k.name == "right") {
        if (pos_ < input_.size()) ++pos_;
      } else if (k.name == "home" || k.name == "ctrl+a") {
        pos_ = 0;
      } else if (k.name == "end" || k.name == "ctrl+e") {
        pos_ = input_.size();
      } else if (k.name == "ctrl+u") {
        input_.clear();
        pos_ = 0;
      } else if (k.name == "newline") {
        input_.insert(pos_, 1, U'\n');
        ++pos_;
      } else if (k.name == "pgup" || k.name == "up") {
        follow_ = false;
        top_ = std::max(top_ - (k.name == "up" ? 1 : std::max(size_().second - 6, 1)), 0);
      } else if (k.name == "pgdn" || k.name == "down") {
        top_ += k.name == "down" ? 1 : std::max(size_().second - 6, 1);
      } else if (k.name == "enter") {
        const std::string text = Utf8(input_);
        if (asking_) {
          answer_ = text;
          input_.clear();
          pos_ = 0;
        } else if (!base::TrimSpace(text).empty()) {
          sends_.push_back(text);
          input_.clear();
          pos_ = 0;
          follow_ = true;
        }
      } else if (k.name == "ctrl+d") {
        if (input_.empty()) quit_ = true;
      }
    }
  }
  cv_.notify_all();
  Touch();
}

Result<> Chat::Open() {
  auto* saved = new ::termios{};
  if (::tcgetattr(in_fd_, saved) != 0) {
    delete saved;
    return Fail(ErrnoError("tcgetattr", errno));
  }
  ::termios raw = *saved;
  ::cfmakeraw(&raw);
  raw.c_oflag |= OPOST | ONLCR;
  if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
    delete saved;
    return Fail(ErrnoError("tcsetattr", errno));
  }
  saved_ = saved;
  (void)tty_->Write("\x1b[?1049h\x1b[?2004h\x1b[?1007h");
  {
    std::lock_guard lock(mu_);
    opened_ = true;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  tasks_.Go(ctx, "chat/painter", [this](const Context& c) -> Result<> {
    while (!c.Done()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return dirty_.load() || c.Done(); });
      }
      if (c.Done()) break;
      dirty_ = false;
      Paint();
      c.WaitFor(std::chrono::milliseconds(16));
    }
    return Ok();
  });
  tasks_.Go(ctx, "chat/keys", [this](const Context& c) -> Result<> {
    chatkeys::ByteQueue q;
    safego::Group pump;
    pump.Go(c, "chat/key-pump", [&](const Context& pc) -> Result<> {
      char buf[256];
      while (!pc.Done()) {
        struct pollfd p {
          in_fd_, POLLIN, 0
        };
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(in_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        q.Push(std::string_view(buf, static_cast<size_t>(n)));
      }
      q.Close();
      return Ok();
    });
    chatkeys::DecodeKeys(q, [this](const chatkeys::Key& k) { Key(k); }, std::chrono::milliseconds(40));
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    return pump.Wait();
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
  cv_.notify_all();
  (void)tasks_.Wait();
  (void)tty_->Write("\x1b[?2004l\x1b[?25h\x1b[?1049l");
  if (saved_ != nullptr) {
    (void)::tcsetattr(in_fd_, TCSANOW, saved_);
    delete saved_;
    saved_ = nullptr;
  }
}

int Chat::Serve(session::Session& s) {
  gate::TermGate gate(std::make_unique<ChatGate>(*this), this, pal_, s.Marks);
  // The decision rail judges effects first when QUORVEL_DECIDE asks for it,
  // as in the plain conversation.
  const std::shared_ptr<gate::Gate> judged =
      decidegate::WithDecideGate(std::shared_ptr<gate::Gate>(&gate, [](gate::Gate*) {}), s.Root);
  gate::Gate* outer = s.Gate;
  s.Gate = judged.get();
  s.Out = this;
  s.TurnHook = [this](int id) { OpenTurn(id); };
  {
    std::lock_guard lock(mu_);
    s_ = &s;
  }
  Touch();
  std::optional<Clock::time_point> last_interrupt;
  auto again = [&] {
    const auto now = Clock::now();
    const bool a = last_interrupt && now - *last_interrupt < kAgain;
    last_interrupt = now;
    return a;
  };
  bool leave = false;
  while (!leave) {
    std::string msg;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !sends_.empty() || quit_ || interrupts_ > 0; });
      if (quit_) break;
      if (interrupts_ > 0) {
        interrupts_ = 0;
        lock.unlock();
        if (again()) break;
        std::lock_guard l2(mu_);
        notice_ = "nothing to stop \u2014 Ctrl+C again within 2s to leave";
        Touch();
        continue;
      }
      msg = sends_.front();
      sends_.pop_front();
      running_ = true;
      began_ = Clock::now();
    }
    Touch();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> done{false};
    bool quit = false;
    safego::Group work;
    work.Go(ctx, "chat/turn", [&](const Context& c) -> Result<> {
      if (slash::IsCommand(msg)) {
        auto o = slash::Dispatch(c, s, msg, *this);
        quit = o.quit;
      } else {
        (void)s.Turn(c, msg);
      }
      done = true;
      cv_.notify_all();
      return Ok();
    });
    bool first = true;
    while (true) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done.load() || interrupts_ > 0 || quit_; });
      if (done) break;
      if (quit_) {
        cancel();
        break;
      }
      interrupts_ = 0;
      lock.unlock();
      if (again()) {
        leave = true;
        cancel();
        break;
      }
      if (first) {
        first = false;
        cancel();
        std::lock_guard l2(mu_);
        notice_ = "stopped \u2014 Ctrl+C again within 2s to leave";
      }
    }
    cancel();
    cv_.notify_all();
    (void)work.Wait();
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    Touch();
    if (quit) break;
  }
  s.Gate = outer;
  s.TurnHook = nullptr;
  {
    std::lock_guard lock(mu_);
    s_ = nullptr;
  }
  return 0;
}

}  // namespace qvl::chat
