#include "runner/internal/agent/chatkeys/chatkeys.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/pty.hpp"
#include "runner/internal/agent/chatkeys/string_source.hpp"
#include "runner/internal/agent/history/history.hpp"

namespace qvl::chatkeys {
namespace {

using namespace std::chrono_literals;

std::vector<Key> Decode(std::string_view bytes) {
  ByteQueue q;
  q.Push(bytes);
  q.Close();
  std::vector<Key> keys;
  DecodeKeys(q, [&](const Key& k) { keys.push_back(k); }, 40ms);
  return keys;
}

Key N(std::string name) { return Key{std::move(name), 0, ""}; }
Key C(char32_t c) { return Key{"", c, ""}; }

struct Case {
  std::string bytes;
  std::vector<Key> want;
};

// The key-decoding table: every sequence the decoder knows, and the bytes
// it drops.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"\x01\x03\x04\x05\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x14\x15\x17\x7f",
       {N("ctrl+a"), N("ctrl+c"), N("ctrl+d"), N("ctrl+e"), N("backspace"), N("tab"), N("newline"), N("ctrl+k"),
        N("ctrl+l"), N("enter"), N("ctrl+n"), N("ctrl+o"), N("ctrl+p"), N("ctrl+t"), N("ctrl+u"), N("ctrl+w"),
        N("backspace")}},
      {"\x02\x06\x11", {}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[F\x1b[H", {N("up"), N("down"), N("right"), N("left"), N("end"), N("home")}},
      {"\x1b[1;5C", {N("right")}},
      {"\x1bOA\x1bOH", {N("up"), N("home")}},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[3~\x1b[5~\x1b[6~\x1b[3;2~\x1b[9~\x1b[12~",
       {N("home"), N("home"), N("end"), N("end"), N("delete"), N("pgup"), N("pgdn"), N("delete")}},
      {"\x1b\r", {N("newline")}},
      {"\x1bx", {}},
      {"\x1b", {N("esc")}},
      {"a \xc3\xa9\xe7\x95\x8c", {C('a'), C(' '), C(0xE9), C(0x754C)}},
      {"\xff\xc3", {}},
      {"\x1b[200~a\r\nb\rc\x1b[201~z", {Key{"paste", 0, "a\nb\nc"}, C('z')}},
      {"\x1b[200~cut short", {Key{"paste", 0, "cut short"}}},
      {"\x1b[1;5A\x1b[2~\x1b[5;3~\x1b[6~\x1bOF", {N("up"), N("pgup"), N("pgdn"), N("end")}},
      {"\x1b\x1b[A", {C('['), C('A')}},
      {"\x1b[Z\x1bOZ", {}},
      // A broken UTF-8 sequence is dropped up to the first byte that could
      // not continue it; what follows is read afresh.
      {"\xe4" "a b", {C(' '), C('b')}},
      {"\xf8" "ab", {C('a'), C('b')}},
      {"\xe0\x80\x80x", {C('x')}},
      {"\xed\xa0\x80y", {C('y')}},
      {"\xf0\x9f\x98\x80", {C(0x1F600)}},
      {"\xc2\x85\xe2\x80\xa8", {}},
      {"\x1b[200~\x1b[A\r\x1b[201~\r", {Key{"paste", 0, "\x1b[A\n"}, N("enter")}},
  };
  return cases;
}

TEST(ChatKeys, Table) {
  for (const auto& c : Cases()) EXPECT_EQ(Decode(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
}

// The pump reads whatever the terminal has; a sequence split between two
// reads decodes as when it came in one, as long as the rest comes within
// the wait.
TEST(ChatKeys, SplitAtEveryByteGivesTheSameKeys) {
  for (const auto& c : Cases()) {
    if (c.want == std::vector<Key>{N("esc")}) continue;  // its key is the wait running out
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      ByteQueue q;
      std::vector<Key> keys;
      std::jthread decoder([&] { DecodeKeys(q, [&](const Key& k) { keys.push_back(k); }, 10s); });
      q.Push(std::string_view(c.bytes).substr(0, cut));
      // Let the decoder take the first read before the second arrives.
      while (q.Pending() > 0) std::this_thread::yield();
      q.Push(std::string_view(c.bytes).substr(cut));
      q.Close();
      decoder.join();
      EXPECT_EQ(keys, c.want) << ::testing::PrintToString(c.bytes) << " cut at " << cut;
    }
  }
}

TEST(ChatKeys, PastePastTheLimitIsDroppedNotTyped) {
  // The paste opener has been read; then 20 bytes with line breaks, the end
  // mark, and one typed key after it.
  StringSource in("0123456789\r\nabcdefgh\r\x1b[201~z");
  EXPECT_EQ(ReadPaste(in, 1s, 4), "0123");
  std::vector<Key> keys;
  DecodeKeys(in, [&](const Key& k) { keys.push_back(k); }, 1s);
  EXPECT_EQ(keys, std::vector<Key>{C('z')});
  // An end mark split across the limit is still found.
  StringSource edge("abc\x1b[201~q");
  EXPECT_EQ(ReadPaste(edge, 1s, 5), "abc");
  EXPECT_EQ(edge.Next(1s), std::optional<unsigned char>('q'));
}

TEST(ChatKeys, LoneEscWaitsForTheRest) {
  ByteQueue q;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Key> keys;
  std::jthread decoder([&] {
    DecodeKeys(
        q,
        [&](const Key& k) {
          {
            std::lock_guard lock(mu);
            keys.push_back(k);
          }
          cv.notify_all();
        },
        40ms);
  });
  q.Push("\x1b");
  // The rest comes after the decoder has given up waiting for it.
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !keys.empty(); }));
  }
  q.Push("[A");
  q.Close();
  decoder.join();
  EXPECT_EQ(keys, (std::vector<Key>{N("esc"), C('['), C('A')}));
}

TEST(ChatKeys, CsiKeyNames) {
  EXPECT_EQ(CsiKey('~', "5"), "pgup");
  EXPECT_EQ(CsiKey('~', "15"), "");
  EXPECT_EQ(CsiKey('Z', ""), "");
}

TEST(ChatKeys, ReadKeysFromADescriptorUntilItEnds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "ab\x1b[A\x1b[200~x\ry\x1b[201~", 21), 21);
  ::close(p[1]);
  std::vector<Key> keys;
  ReadKeys(Context::Background(), p[0], [&](const Key& k) { keys.push_back(k); });
  ::close(p[0]);
  EXPECT_EQ(keys, (std::vector<Key>{C('a'), C('b'), N("up"), Key{"paste", 0, "x\ny"}}));
  // An input that stays open: the context's end stops the reader.
  ASSERT_EQ(::pipe(p), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([&] {
    ASSERT_EQ(::write(p[1], "z", 1), 1);
    cancel();
  });
  keys.clear();
  ReadKeys(ctx, p[0], [&](const Key& k) { keys.push_back(k); });
  stopper.join();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_LE(keys.size(), 1u);
}

using chatlayout::Panel;
using chatlayout::State;
using chatlayout::TurnView;

// The chat as the keys see it, recording what they asked of it.
class FakeHost : public Host {
 public:
  std::vector<TurnView> turns;
  std::vector<Panel> panels;
  bool tree = true;
  size_t room = 32;  // the loop's queue
  std::vector<Action> posted;
  int interrupts = 0, repaints = 0, redraws = 0;
  std::vector<std::string> answers;
  std::string terminal;
  int rows = 30;

  std::vector<chatlayout::Item> Items() override { return chatlayout::Items(turns, panels); }
  int Rows() override { return rows; }
  bool Post(const Action& a) override {
    if (posted.size() >= room) return false;
    posted.push_back(a);
    if (a.kind == Action::Kind::Version) {
      for (auto& t : turns) {
        if (t.id == a.turn) t.version += a.dir;
      }
    }
    return true;
  }
  void Interrupt() override { ++interrupts; }
  bool HasTree() override { return tree; }
  void FoldTurn(int id, bool folded) override {
    for (auto& t : turns) {
      if (t.id == id) t.folded = folded;
    }
  }
  void FoldPanel(int id, bool folded) override {
    for (auto& p : panels) {
      if (p.id == id) p.folded = folded;
    }
  }
  void FoldAll(bool folded) override {
    for (auto& t : turns) t.folded = folded;
  }
  void Answer(const std::string& line) override { answers.push_back(line); }
  void Terminal(std::string_view bytes) override { terminal += bytes; }
  void Repaint() override { ++repaints; }
  void RedrawAll() override { ++redraws; }
  const std::vector<std::string>& Slashes() override { return slashes; }
  std::vector<std::string> slashes = chatlayout::SlashNames();
};

TurnView Turn(int id, std::string text) {
  TurnView t;
  t.id = id;
  t.text = std::move(text);
  return t;
}

Panel Pan(int id, int after) {
  Panel p;
  p.id = id;
  p.title = "/help";
  p.after = after;
  p.blank = false;
  p.lines = {"help"};
  return p;
}

// Keys typed from the bytes a terminal sends.
void Type(State& st, Host& h, std::string_view bytes) {
  for (const auto& k : Decode(bytes)) HandleKey(st, h, k);
}

std::string Input(const State& st) {
  std::string out;
  for (const char32_t r : st.input) base::AppendRune(out, r);
  return out;
}

TEST(ChatKeys, LineEditing) {
  struct Case {
    std::string name;
    std::string start;  // the input, cursor at its end
    std::string bytes;
    std::string input;
    size_t pos;
  };
  const Case cases[] = {
      {"typing", "", "ab\xc3\xa9", "ab\xc3\xa9", 3},
      {"paste keeps its line breaks and sends nothing", "", "\x1b[200~a\r\nb\x1b[201~", "a\nb", 3},
      {"ctrl+j and esc-return type a line feed", "", "a\nb\x1b\rc", "a\nb\nc", 5},
      {"left stops at 0", "ab", "\x1b[D\x1b[D\x1b[Dx", "xab", 1},
      {"right stops at the end", "ab", "\x1b[C\x1b[Cx", "abx", 3},
      {"home and end", "abc", "\x1b[Hx\x1b[Fy", "xabcy", 5},
      {"ctrl+a and ctrl+e", "abc", "\x01x\x05y", "xabcy", 5},
      {"backspace", "abc", "\x7f\x08", "a", 1},
      {"backspace at 0", "abc", "\x01\x7f", "abc", 0},
      {"delete", "abc", "\x01\x1b[3~", "bc", 0},
      {"delete at the end", "abc", "\x1b[3~", "abc", 3},
      {"ctrl+k cuts after the cursor", "hello world", "\x1b[D\x1b[D\x0b", "hello wor", 9},
      {"ctrl+u empties", "hello", "\x15", "", 0},
      {"ctrl+w after blanks", "one two  ", "\x17", "one ", 4},
      {"ctrl+w inside a word", "one two", "\x1b[D\x17", "one o", 4},
      {"ctrl+w at the start", "one", "\x01\x17", "one", 0},
      {"ctrl+d on text does nothing", "abc", "\x04", "abc", 3},
      {"dropped controls", "a", "\x02\x06", "a", 1},
  };
  for (const auto& c : cases) {
    FakeHost h;
    State st;
    SetInput(st, c.start);
    Type(st, h, c.bytes);
    EXPECT_EQ(Input(st), c.input) << c.name;
    EXPECT_EQ(st.pos, c.pos) << c.name;
    EXPECT_TRUE(h.posted.empty()) << c.name;
  }
}

TEST(ChatKeys, EnterSendsAndQueues) {
  FakeHost h;
  history::History hist;
  State st;
  st.hist = &hist;
  st.follow = false;
  Type(st, h, "  fix it \r");
  ASSERT_EQ(h.posted, (std::vector<Action>{{Action::Kind::Send, "  fix it ", 0, 0}}));
  EXPECT_EQ(Input(st), "");
  EXPECT_TRUE(st.follow);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(hist.lines(), std::vector<std::string>{"fix it"});
  // A blank input sends nothing.
  Type(st, h, "   \r");
  EXPECT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(Input(st), "   ");
  // While a turn runs the message is queued and counted; a full queue
  // drops it without counting.
  SetInput(st, "");
  st.running = true;
  Type(st, h, "next\r");
  EXPECT_EQ(st.queued, 1);
  h.room = 2;
  Type(st, h, "dropped\r");
  EXPECT_EQ(st.queued, 1);
  EXPECT_EQ(h.posted.size(), 2u);
  // A rewrite sends its turn and stops rewriting.
  st.running = false;
  h.room = 32;
  st.editing = 3;
  Type(st, h, "v2\r");
  EXPECT_EQ(h.posted.back(), (Action{Action::Kind::Send, "v2", 3, 0}));
  EXPECT_EQ(st.editing, 0);
}

TEST(ChatKeys, EnterWhileTheGateAsksAnswersIt) {
  FakeHost h;
  history::History hist;
  State st;
  st.hist = &hist;
  st.running = st.asking = true;
  Type(st, h, "y\r\r");
  EXPECT_EQ(h.answers, (std::vector<std::string>{"y", ""}));
  EXPECT_TRUE(h.posted.empty());
  EXPECT_TRUE(hist.lines().empty());
  EXPECT_EQ(Input(st), "");
}

TEST(ChatKeys, HistoryWalk) {
  FakeHost h;
  history::History hist;
  hist.Add("first");
  hist.Add("second");
  hist.Add("y");  // answers are not kept
  State st;
  st.hist = &hist;
  Type(st, h, "draft\x10");
  EXPECT_EQ(Input(st), "second");
  EXPECT_EQ(st.held, "draft");
  Type(st, h, "\x10\x10");  // nothing before the first
  EXPECT_EQ(Input(st), "first");
  Type(st, h, "\x0e");
  EXPECT_EQ(Input(st), "second");
  Type(st, h, "\x0e");  // past the newest: the draft comes back
  EXPECT_EQ(Input(st), "draft");
  EXPECT_EQ(st.pos, 5u);
  EXPECT_EQ(st.held, "");
  // Without a history the keys do nothing.
  State none;
  SetInput(none, "x");
  Type(none, h, "\x10\x0e");
  EXPECT_EQ(Input(none), "x");
}

TEST(ChatKeys, CtrlDLeavesOnAnEmptyPrompt) {
  FakeHost h;
  State st;
  Type(st, h, "\x04");
  EXPECT_EQ(h.posted, (std::vector<Action>{{Action::Kind::Quit, "", 0, 0}}));
}

TEST(ChatKeys, TabCompletesSlashNames) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"/", "/"},          // every name: their common beginning
      {"/co", "/co"},      // /compact and /cost
      {"/comp", "/compact "},
      {"/ver", "/ver"},    // /verify and /version
      {"/zz", "/zz"},
      {"/co x", "/co x"},  // a blank: no completion
      {"hi", "hi"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    State st;
    SetInput(st, c.typed);
    Type(st, h, "\t");
    EXPECT_EQ(Input(st), c.want) << c.typed;
    EXPECT_EQ(st.pos, st.input.size());
  }
  FakeHost h;
  h.slashes = {"/resume", "/reset", "/help"};
  State st;
  SetInput(st, "/r");
  Type(st, h, "\t");
  EXPECT_EQ(Input(st), "/res");
}

TEST(ChatKeys, ScrollingByRowsAndPages) {
  FakeHost h;
  h.rows = 30;  // a page of 24
  State st;
  st.top = 50;
  Type(st, h, "\x1b[5~");
  EXPECT_EQ(st.top, 26);
  EXPECT_FALSE(st.follow);
  Type(st, h, "\x1b[5~\x1b[5~\x1b[A");  // never above the first row
  EXPECT_EQ(st.top, 0);
  Type(st, h, "\x1b[B\x1b[6~");
  EXPECT_EQ(st.top, 25);
  h.rows = 3;  // a page of at least one row
  Type(st, h, "\x1b[6~");
  EXPECT_EQ(st.top, 26);
  // In browse mode the page keys do nothing.
  h.turns = {Turn(1, "a")};
  st.browsing = true;
  Type(st, h, "\x1b[5~");
  EXPECT_EQ(st.top, 26);
}

TEST(ChatKeys, CtrlCOnlyInterrupts) {
  FakeHost h;
  State st;
  st.notice = "stopped";
  SetInput(st, "abc");
  Type(st, h, "\x03");
  EXPECT_EQ(h.interrupts, 1);
  EXPECT_EQ(st.notice, "stopped");
  EXPECT_EQ(Input(st), "abc");
  EXPECT_EQ(h.repaints, 1);
  // Any other key clears the notice; Ctrl+L asks for a whole redraw.
  Type(st, h, "\x0c");
  EXPECT_EQ(st.notice, "");
  EXPECT_EQ(h.redraws, 1);
  EXPECT_EQ(h.repaints, 2);
}

TEST(ChatKeys, Folding) {
  FakeHost h;
  h.turns = {Turn(1, "a"), Turn(2, "b")};
  State st;
  // Ctrl+O folds and opens the last turn.
  Type(st, h, "\x0f");
  EXPECT_TRUE(h.turns[1].folded);
  EXPECT_FALSE(h.turns[0].folded);
  // Ctrl+T: one turn open, so all fold; then all open.
  Type(st, h, "\x14");
  EXPECT_TRUE(h.turns[0].folded && h.turns[1].folded);
  Type(st, h, "\x14");
  EXPECT_FALSE(h.turns[0].folded || h.turns[1].folded);
  // Without a tree Ctrl+T does nothing; without turns Ctrl+O does nothing.
  h.tree = false;
  Type(st, h, "\x14");
  EXPECT_FALSE(h.turns[0].folded);
  FakeHost empty;
  Type(st, empty, "\x0f\x14");
  EXPECT_TRUE(empty.posted.empty());
}

TEST(ChatKeys, EscEntersBrowseMode) {
  struct Case {
    std::string name;
    std::vector<TurnView> turns;
    std::vector<Panel> panels;
    int sel;
  };
  const Case cases[] = {
      {"the last turn, not the panel after it", {Turn(1, "a"), Turn(2, "b")}, {Pan(0, 2)}, 1},
      {"the last item without turns", {}, {Pan(0, 0), Pan(1, 0)}, 1},
      {"nothing at all", {}, {}, 0},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.turns = c.turns;
    h.panels = c.panels;
    State st;
    st.sel = 7;
    Type(st, h, "\x1b");
    EXPECT_TRUE(st.browsing) << c.name;
    EXPECT_EQ(st.sel, c.sel) << c.name;
  }
  // With no items the next key leaves browse mode.
  FakeHost h;
  State st;
  st.browsing = true;
  Type(st, h, "j");
  EXPECT_FALSE(st.browsing);
  // While rewriting, Esc cancels the rewrite instead.
  State rw;
  rw.editing = 2;
  SetInput(rw, "new text");
  Type(rw, h, "\x1b");
  EXPECT_FALSE(rw.browsing);
  EXPECT_EQ(rw.editing, 0);
  EXPECT_EQ(Input(rw), "");
}

TEST(ChatKeys, BrowseMoves) {
  struct Case {
    std::string bytes;
    int start, sel;
    bool browsing;
  };
  const Case cases[] = {
      {"k", 2, 1, true},         {"\x1b[A", 0, 0, true}, {"j", 1, 2, true},  {"j", 3, 3, true},
      {"g", 2, 0, true},         {"\x1b[H", 2, 0, true}, {"G", 0, 3, true},  {"\x1b[F", 0, 3, true},
      {"i", 1, 1, false},        {"q", 1, 1, false},     {"\x1b", 1, 1, false},
      {"x", 1, 1, true},         {"kkkkk", 3, 0, true},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.turns = {Turn(1, "a"), Turn(2, "b"), Turn(3, "c")};
    h.panels = {Pan(0, 3)};
    State st;
    st.browsing = true;
    st.follow = false;
    st.sel = c.start;
    Type(st, h, c.bytes);
    EXPECT_EQ(st.sel, c.sel) << c.bytes;
    EXPECT_EQ(st.browsing, c.browsing) << c.bytes;
    if (!c.browsing) {
      EXPECT_TRUE(st.follow) << c.bytes;
    }
  }
}

TEST(ChatKeys, BrowseActsOnTheSelection) {
  FakeHost h;
  h.turns = {Turn(1, "first message"), Turn(2, "second")};
  h.turns[1].versions = 3;
  h.turns[1].version = 2;
  h.panels = {Pan(0, 2)};
  State st;
  st.browsing = true;
  st.sel = 0;
  // Space and "o" fold and open a turn; Enter on a panel folds the panel.
  Type(st, h, " ");
  EXPECT_TRUE(h.turns[0].folded);
  Type(st, h, "o");
  EXPECT_FALSE(h.turns[0].folded);
  st.sel = 2;
  Type(st, h, "\r");
  EXPECT_TRUE(h.panels[0].folded);
  // Versions: "l" on a turn with one version says so.
  st.sel = 0;
  Type(st, h, "l");
  EXPECT_EQ(st.notice, kOneVersion);
  // At version 2 of 3, "h" goes to 1, and "h" again does nothing.
  st.sel = 1;
  Type(st, h, "h");
  EXPECT_EQ(st.notice, "");
  EXPECT_EQ(h.posted, (std::vector<Action>{{Action::Kind::Version, "", 2, -1}}));
  Type(st, h, "h");
  EXPECT_EQ(h.posted.size(), 1u);
  Type(st, h, "ll");
  EXPECT_EQ(h.posted.size(), 3u);
  Type(st, h, "l");
  EXPECT_EQ(h.posted.size(), 3u);
  EXPECT_EQ(h.turns[1].version, 3);
  // While a turn runs, rewriting, asking again and versions are refused.
  st.running = true;
  for (const char* k : {"e", "r", "h", "l"}) {
    st.notice.clear();
    Type(st, h, k);
    EXPECT_EQ(st.notice, kBusy) << k;
    EXPECT_TRUE(st.browsing) << k;
    EXPECT_EQ(h.posted.size(), 3u) << k;
  }
  st.running = false;
  // "e" puts the message in the prompt to rewrite it.
  st.sel = 0;
  Type(st, h, "e");
  EXPECT_FALSE(st.browsing);
  EXPECT_EQ(st.editing, 1);
  EXPECT_EQ(Input(st), "first message");
  EXPECT_EQ(st.pos, 13u);
  // "r" asks again and follows the end.
  st.browsing = true;
  st.follow = false;
  Type(st, h, "r");
  EXPECT_EQ(h.posted.back(), (Action{Action::Kind::Again, "", 1, 0}));
  EXPECT_FALSE(st.browsing);
  EXPECT_TRUE(st.follow);
  // On a panel "e" and "r" do nothing.
  st.browsing = true;
  st.sel = 2;
  const size_t before = h.posted.size();
  Type(st, h, "er");
  EXPECT_TRUE(st.browsing);
  EXPECT_EQ(h.posted.size(), before);
  EXPECT_EQ(st.editing, 1);
}

// The reader on a real terminal in raw mode, keys handled under a lock as
// the chat does (Ctrl+C without it): typed keys change the state, Enter
// sends, and the reader returns when the terminal hangs up.
TEST(ChatKeys, ReaderOnAPseudoTerminal) {
  testutil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int master = pty.master(), slave = pty.slave();
  ::termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  FakeHost h;
  State st;
  std::mutex mu;
  std::jthread reader([&] {
    ReadKeys(Context::Background(), slave, [&](const Key& k) {
      if (k.name == "ctrl+c") return HandleKey(st, h, k);
      std::lock_guard lock(mu);
      HandleKey(st, h, k);
    });
  });
  const std::string typed = "fix\x1b[D\x1b[Dab\r\x03";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Wait until the keys are in, then hang the terminal up.
  while (true) {
    {
      std::lock_guard lock(mu);
      if (h.interrupts > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pty.CloseMaster();
  reader.join();
  pty.CloseSlave();
  EXPECT_EQ(h.posted, (std::vector<Action>{{Action::Kind::Send, "fabix", 0, 0}}));
  EXPECT_EQ(h.interrupts, 1);
}

TEST(ChatKeys, CopyWritesTheClipboardSequence) {
  FakeHost h;
  h.turns = {Turn(1, "a")};
  h.turns[0].out = {"\x1b[1mbold\x1b[0m line", "second", "", ""};
  State st;
  st.browsing = true;
  Type(st, h, "y");
  EXPECT_EQ(h.terminal, "\x1b]52;c;" + base::Base64Encode("bold line\nsecond") + "\x07");
  EXPECT_EQ(st.notice, kCopied);
  EXPECT_EQ(CopySequence("hi"), "\x1b]52;c;aGk=\x07");
}

}  // namespace
}  // namespace qvl::chatkeys

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(AgentFuzzCorpus, ChatkeysReplays) {
  qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/chatkeys", LLVMFuzzerTestOneInput);
}
