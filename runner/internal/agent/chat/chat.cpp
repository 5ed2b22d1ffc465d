/*
 * Runs a conversation on a full terminal screen. After `Open`, one task reads keys and another
 * paints, while `Serve` stays on the caller's thread, takes actions from a queue and runs each
 * turn or command through `Watched`, which keeps listening for interrupts. Output goes through
 * `Write` into the current target, a panel or the paper of a turn, and each change calls `Touch`
 * to wake the painter. `mu_` guards what is drawn, `q_mu_` the actions and the interrupt flag,
 * `paint_mu_` just the dirty flag. `Close` stops both tasks before it gives the terminal back.
 */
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
#include "platform/term/keptmode.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::chat {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAgain = std::chrono::seconds(2);
// The painter wakes this often even when nothing has called `Touch`.
constexpr auto kTick = std::chrono::milliseconds(500);
// The pause after each paint: at 16 ms there are at most about 62 frames a second, and changes
// made meanwhile share the next one.
constexpr auto kBreath = std::chrono::milliseconds(16);
// The longest a waiting question goes without looking at the abort flag, which is set without the
// lock of the lines.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Off the alternate screen, with the cursor shown and pasting plain again.
constexpr std::string_view kLeaveScreen = "\x1b[?2004l\x1b[?25h\x1b[?1049l";

// The chat's own hand-over, lent to the terminal gate. The chat asks (the
// hint, Enter answering the gate) only while the gate waits for its line:
// by then the question is on the screen, so an answer can never be typed,
// or echoed, ahead of it.
class AskingLines : public gate::LineSource {
 public:
  AskingLines(gate::LineSource& in, std::function<void(bool)> asking) : in_(in), asking_(std::move(asking)) {}
  gate::LineRead ReadLine() override {
    asking_(true);
    gate::LineRead r = in_.ReadLine();
    asking_(false);
    return r;
  }

 private:
  gate::LineSource& in_;
  std::function<void(bool)> asking_;
};

}  // namespace

SizeFunc TerminalSizeOf(int fd) {
  // Measures at each call, so a resized window is noticed at the next paint. 80 by 24 stands in
  // when the terminal gives no usable size.
  return [fd]() -> std::pair<int, int> {
    const auto sz = term::TerminalSize(fd);
    if (sz.cols <= 0 || sz.rows <= 0) return {80, 24};
    return {sz.cols, sz.rows};
  };
}

bool ScreenWanted(bool plain, int in_fd, int out_fd) {
  if (plain) return false;
  // The variable can just turn the screen off: " OFF " counts after trimming and lowering, while
  // any other value goes on to the checks below.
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

// An empty string means that the route or its credentials could not be resolved.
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
  // A blank key is no key of the user's own, so the words fall through to the account.
  if (!base::TrimSpace(cred->Key).empty()) return "your own key (" + cred->KeySource + ")";
  return "through your Quorvel account";
}

// The gate's answers: a hand-over without a buffer. An answer is taken only
// by a question that waits for it; one that nobody takes in time is dropped.
class Chat::Lines : public gate::LineSource {
 public:
  // Keeps a reference, so the flag has to outlive this object.
  explicit Lines(const std::atomic<bool>& abort) : abort_(abort) {}

  // Offers `text` to a waiting question for at most `wait`; true when taken.
  bool Offer(std::string text, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // Needs a question that waits and an empty slot, so a second answer cannot overwrite one not
    // yet picked up. Running out of time returns false and the text is dropped.
    if (!cv_.wait_for(lock, wait, [&] { return closed_ || (waiting_ > 0 && !slot_); })) return false;
    if (closed_) return false;
    slot_ = std::move(text);
    // Askers and offerers share one condition variable, so waking a single waiter could pick the
    // wrong side.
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
    // Counted before the notification, because a blocked `Offer` goes ahead only when it sees a
    // waiting question.
    ++waiting_;
    cv_.notify_all();
    while (!slot_ && !closed_ && !abort_) cv_.wait_for(lock, kPoll);
    --waiting_;
    // Looked at before abort and close, so an answer that `Offer` has reported as taken is still
    // delivered.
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

Chat::Chat(int in_fd, term::Writer* tty, term::Palette pal, bool unicode, SizeFunc size)
    : in_fd_(in_fd), tty_(tty), pal_(std::move(pal)), uni_(unicode), size_(std::move(size)) {
  // The first panel is made here, so `target_` is set before anything can be written.
  lines_ = std::make_unique<Lines>(abort_);
  auto p = std::make_unique<Panel>();
  p->id = ++next_panel_;
  p->title = "qvl";
  p->out = std::make_unique<styled::Paper>([this] { Touch(); });
  target_ = p->out.get();
  panels_.push_back(std::move(p));
}

// The order matters: the tasks stop first, then closing the lines releases any `Offer` or
// `ReadLine` still blocked, and only then can the wait for the answers end.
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
    // Output from before the screen opens is also kept as plain text, for `SpillTo`.
    if (!opened_) spill_.append(data);
  }
  (void)p->Write(data);
  return data.size();
}

int Chat::Cols() const {
  // Four columns are taken off and 20 is the floor: a width of 80 gives 76, a width of 22 gives 20
  // rather than 18.
  const int c = size_().first - 4;
  return c < 20 ? 20 : c;
}

void Chat::SpillTo(term::Writer& w) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the buffer under the lock, so a second call prints nothing twice, and the
    // write itself runs without holding up the painter.
    out.swap(spill_);
  }
  if (!out.empty()) (void)w.Write(out);
}

void Chat::Touch() {
  {
    std::lock_guard lock(paint_mu_);
    // The flag is what keeps a change from being lost: a painter busy drawing misses the
    // notification but finds the flag on its next round.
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
  // Taken before the move; moving the owner into the map does not move the paper, so the pointer
  // stays good.
  target_ = p.get();
  papers_[id] = std::move(p);
  // A turn id that comes round again starts with no rows or folding left over from the earlier
  // one.
  turn_rows_.erase(id);
  folded_.erase(id);
  line_dirty_ = true;
  st_.follow = true;
}

Panel& Chat::OpenPanel(std::string title, int after) {
  auto p = std::make_unique<Panel>();
  p->title = std::move(title);
  p->after = after;
  p->out = std::make_unique<styled::Paper>([this] { Touch(); });
  // The vector holds pointers, so this reference survives its growth. It ends when `Refresh` drops
  // the panel.
  Panel& ref = *p;
  {
    std::lock_guard lock(mu_);
    p->id = ++next_panel_;
    target_ = p->out.get();
    st_.follow = true;
    panels_.push_back(std::move(p));
  }
  Touch();
  return ref;
}

void Chat::SetRunning(bool on) {
  {
    std::lock_guard lock(mu_);
    st_.running = on;
    if (on) began_ = Clock::now();
  }
  Touch();
}

void Chat::SetAsking(bool on) {
  {
    std::lock_guard lock(mu_);
    st_.asking = on;
    if (on) {
      // Leaves browsing and follows the end of the output, so that the question comes into view.
      st_.browsing = false;
      st_.follow = true;
    }
  }
  Touch();
}

void Chat::SetNotice(std::string text) {
  {
    std::lock_guard lock(mu_);
    st_.notice = std::move(text);
  }
  Touch();
}

// `left` is the number of changes the abandoned version made to the working copy. Zero leaves the
// present notice alone, 1 has its own wording, and 3 reads "3 times".
void Chat::Moved(int left) {
  {
    std::lock_guard lock(mu_);
    st_.follow = true;
    line_dirty_ = true;
    if (left == 1) {
      st_.notice =
          "the version you left changed the working copy once: files stay as they are, only the conversation moved";
    } else if (left > 1) {
      st_.notice = fmt::format(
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
    // The hook holds a bare pointer to this chat, so the session must run no turn after the chat
    // is gone.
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
  // The facts are collected without `mu_`, which the painter needs for each frame, and put in
  // place under the lock afterwards.
  Facts f;
  f.model = s->ModelName;
  f.where = WhereWords(f.model);
  f.root = s->Root;
  f.branch = term::BranchOf(s->Root);
  f.ctx = chatlayout::ContextWord(*s);
  f.cache = chatlayout::CacheShare(*s);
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
        // The panel that receives output has to survive, since `target_` points into it.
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
    line_dirty_ = true;
  }
  Touch();
}

std::optional<chatkeys::Action> Chat::NextAct(std::chrono::milliseconds wait) {
  std::unique_lock lock(q_mu_);
  if (!q_cv_.wait_for(lock, wait, [&] { return !acts_.empty(); })) return std::nullopt;
  chatkeys::Action a = std::move(acts_.front());
  acts_.pop_front();
  return a;
}

bool Chat::Again() {
  const auto now = Clock::now();
  // Each press restarts the window, whatever the answer. Presses at 0, 1.5 and 3 seconds give
  // false, true, true, because each is measured from the one before.
  const bool again = last_press_ && now - *last_press_ < kAgain;
  last_press_ = now;
  return again;
}

// Runs `work` on a task of its own while this thread waits for its end or for an interrupt.
// Returns true when a repeated press asks to leave the chat; the work has ended by then in either
// case.
bool Chat::Watched(const std::function<void(const Context&)>& work) {
  SetRunning(true);
  abort_ = false;
  {
    std::lock_guard lock(q_mu_);
    // Cleared before the task starts; a value left from the previous run would end the wait at
    // once.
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
      // With no interrupt pending, the wait can only have ended because the work is done.
      if (!sig_) break;
      sig_ = false;
    }
    const bool again = Again();
    // After the first stop, a late press does nothing but restart the window: with presses at 0, 5
    // and 6 seconds, the one at 5 is passed over and the one at 6 leaves.
    if (!again && !first) continue;
    cancel();
    // Cancelling the context does not reach a question waiting in `ReadLine`; this flag does, and
    // `Wake` spares it the rest of its poll.
    abort_ = true;
    lines_->Wake();
    if (again) {
      leave = true;
      break;
    }
    first = false;
    (void)Write(fmt::format("\n{}stopped \u2014 Ctrl+C again within 2s to leave{}\n", pal_.Dim, pal_.Reset));
  }
  // The wait below is needed even when leaving: the task refers to `work` and to locals of the
  // caller, which must not go away under it.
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
    chatlayout::Screen f = DrawLocked(w, h);
    // Below five rows the frame is taller than the screen: its bottom (the
    // prompt and the status) stays on screen.
    if (h > 0 && f.lines.size() > static_cast<size_t>(h)) {
      // With 5 lines on a screen of 3 rows, skip is 2: the first two lines go, and the prompt row
      // moves up by two to stay on its line.
      const size_t skip = f.lines.size() - static_cast<size_t>(h);
      f.lines.erase(f.lines.begin(), f.lines.begin() + static_cast<long>(skip));
      f.prompt_row -= static_cast<int>(skip);
    }
    // A new size draws every line; otherwise only the changed ones go out.
    if (painted_size_ != std::make_pair(w, h)) painted_.reset();
    // Without a previous frame everything is drawn; with one, the output holds just the
    // difference.
    bytes = chatlayout::Paint(painted_ ? &*painted_ : nullptr, f);
    painted_ = std::move(f);
    painted_size_ = {w, h};
  }
  // Written after `mu_` is released, so a slow terminal does not block those who add output.
  if (!bytes.empty()) (void)tty_->Write(bytes);
}

Result<> Chat::Open() {
  auto* saved = new ::termios{};
  if (::tcgetattr(in_fd_, saved) != 0) {
    // Saved before the delete, which may change errno.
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
  // Registered before the alternate screen is entered, so a signal that arrives from then on finds
  // both the old mode and the bytes that leave the screen.
  term::KeepModeForSignals(in_fd_, *saved, tty_->Fd(), kLeaveScreen);
  (void)tty_->Write("\x1b[?1049h\x1b[?2004h\x1b[?1007h");
  {
    std::lock_guard lock(mu_);
    // Set before the painter starts, since `Paint` returns at once while this is false.
    opened_ = true;
    spill_.clear();
    painted_.reset();
    painted_size_ = {0, 0};
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  tasks_.Go(ctx, "chat/painter", [this](const Context& c) -> Result<> {
    while (true) {
      {
        std::unique_lock lock(paint_mu_);
        paint_cv_.wait_for(lock, kTick, [&] { return dirty_ || c.Done(); });
        // Cleared before painting, not after, so a change made during the drawing causes another
        // round.
        dirty_ = false;
      }
      if (c.Done()) break;
      Paint();
      if (c.WaitFor(kBreath)) break;
    }
    return Ok();
  });
  tasks_.Go(ctx, "chat/keys", [this](const Context& c) -> Result<> {
    chatkeys::ReadKeys(c, in_fd_, [this](const chatkeys::Key& k) { Key(k); });
    // The keyboard is gone: no answer will come to a question, and the
    // chat ends as if the person had left.
    if (!c.Done()) {
      // Closed before the Quit is posted, because a gate question still waiting would keep `Serve`
      // from reaching it.
      lines_->Close();
      (void)Post(chatkeys::Action{chatkeys::Action::Kind::Quit, "", 0, 0});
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
    // Makes a second call return early and stops a painter already on its way from drawing again.
    opened_ = false;
  }
  if (stop_) stop_();
  // Spares the painter the rest of its tick. Both tasks must have ended before the screen is left,
  // or a late frame would land on the normal screen.
  paint_cv_.notify_all();
  (void)tasks_.Wait();
  (void)tty_->Write(kLeaveScreen);
  if (saved_ != nullptr) {
    (void)::tcsetattr(in_fd_, TCSANOW, saved_);
    term::ForgetModeForSignals(in_fd_);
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
    // Opened before the lock is taken and moved in under it. The state keeps a pointer into
    // `hist_`; without a home folder there is no history.
    std::lock_guard lock(mu_);
    hist_ = std::move(h);
    st_.hist = &*hist_;
  }
  gate::TermGate asked(std::make_unique<AskingLines>(*lines_, [this](bool on) { SetAsking(on); }), this, s.Pal,
                       s.Marks);
  // The decision rail judges effects first when QUORVEL_DECIDE asks for it,
  // as in the plain conversation.
  const std::shared_ptr<gate::Gate> judged =
      decidegate::WithDecideGate(std::shared_ptr<gate::Gate>(&asked, [](gate::Gate*) {}), s.Root);
  // Kept to be put back at the end: the gate set here rests on `asked`, which lives on this stack
  // frame and is therefore wrapped with a deleter that does nothing.
  gate::Gate* outer = s.Gate;
  s.Gate = judged.get();

  auto tree_of = [&]() -> tree::Tree* { return s.Turns(); };
  int code = -1;
  while (code < 0) {
    Refresh();
    chatkeys::Action a;
    bool interrupt = false;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return sig_ || !acts_.empty(); });
      // An interrupt goes ahead of actions already queued; they stay for later rounds.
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
    using Kind = chatkeys::Action::Kind;
    if (a.kind == Kind::Send) {
      std::lock_guard lock(mu_);
      if (st_.queued > 0) --st_.queued;
    }
    switch (a.kind) {
      case Kind::Send: {
        const std::string text = base::TrimSpace(a.text);
        if (text.empty()) break;
        if (slash::IsCommand(text)) {
          tree::Tree* t = tree_of();
          // The panel takes its place by the turn the tree stands at now, or 0 when there is no
          // tree yet.
          OpenPanel(text, t != nullptr ? t->At() : 0);
          {
            std::lock_guard lock(mu_);
            command_ = true;
          }
          // Filled in on the work task and read here afterwards, which is sound because `Watched`
          // waits for that task.
          slash::Outcome o;
          // The screen reads the tree again only after `Refresh` has
          // followed a tree the command may have put in its place.
          const bool leave = Watched([&](const Context& c) { o = slash::Dispatch(c, s, text, *this); });
          if (leave || o.quit) code = 0;
          break;
        }
        if (a.turn != 0) {
          // A turn number means that an earlier message was edited. Standing at its parent first
          // makes the new turn another version beside it instead of its continuation.
          if (tree::Tree* t = tree_of(); t != nullptr && t->Has(a.turn)) Moved(s.StandAt(t->ParentOf(a.turn)));
        }
        if (Watched([&](const Context& c) { (void)s.Turn(c, text); })) code = 0;
        break;
      }
      case Kind::Again: {
        tree::Tree* t = tree_of();
        if (t == nullptr || !t->Has(a.turn)) break;
        const std::string text = t->TextOf(a.turn);
        if (base::TrimSpace(text).empty()) break;
        // The same text is sent again from the parent, which adds a version and leaves the old one
        // in the tree.
        Moved(s.StandAt(t->ParentOf(a.turn)));
        if (Watched([&](const Context& c) { (void)s.Turn(c, text); })) code = 0;
        break;
      }
      case Kind::Version: {
        tree::Tree* t = tree_of();
        if (t == nullptr || !t->Has(a.turn)) break;
        auto [kids, idx] = t->Versions(a.turn);
        const int want = idx + a.dir;
        // Stops at the ends without wrapping: with three versions, standing at index 2 and going
        // +1 gives 3, and nothing happens.
        if (want >= 0 && want < static_cast<int>(kids.size())) {
          Moved(s.StandAt(t->Descend(kids[static_cast<size_t>(want)])));
        }
        break;
      }
      case Kind::Quit:
        code = 0;
        break;
      default:
        break;
    }
  }
  (void)answers_.Wait();
  // The session outlives this call while `asked` does not, so the old gate goes back before
  // returning. The hook is cleared as well, as it points to this chat.
  s.Gate = outer;
  s.TurnHook = nullptr;
  return code;
}

}  // namespace qvl::chat
