/*
 * Checks the chat layout against exact strings, numbers and escape sequences, from single helpers
 * up to whole frames and the bytes between two of them. Turn and Pan build turns and panels, Base
 * a scene and Idle a default state, so a case spells out only what matters to it. Many cases use
 * an empty palette, which keeps style codes out of the expected text. Items point into the vectors
 * they were made from, so the tests keep those vectors in locals for as long as a scene uses them.
 */
#include "runner/internal/agent/chatlayout/chatlayout.hpp"

#include <gtest/gtest.h>

#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/styled/paper.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::chatlayout {
namespace {

using namespace std::chrono_literals;

// One view is changed step by step, so earlier values carry over: the 3 tools set while running
// are hidden at first and appear once the state is "stopped".
TEST(ChatLayout, TurnStats) {
  TurnView t;
  EXPECT_EQ(TurnStats(t), "");
  t.state = "running";
  t.tools = 3;
  EXPECT_EQ(TurnStats(t), "working");
  t.state = "stopped";
  t.elapsed = 75s;
  t.tokens = 15320;
  t.model = "anthropic/claude-x";
  EXPECT_EQ(TurnStats(t), "stopped \u00b7 1m 15s \u00b7 3 tools \u00b7 15.3k tokens \u00b7 claude-x");
  t.state = "done";
  // 900 ms is under the one-second limit and "done" is not a named state, so only the tool count
  // is left, in the singular.
  t.elapsed = 900ms;
  t.tools = 1;
  t.tokens = 0;
  t.model.clear();
  EXPECT_EQ(TurnStats(t), "1 tool");
}

TEST(ChatLayout, Glyphs) {
  EXPECT_EQ(Glyph("nl", false), "\\n");
  EXPECT_EQ(Glyph("arrow", true), "\u2192");
  EXPECT_EQ(Glyph("nope", true), "");
}

TEST(ChatLayout, RowsFitTheWidth) {
  TurnView t;
  t.id = 3;
  t.text = "please rename the parser and every caller of it across the repository";
  t.answer = "renamed it in four files";
  t.out = {"renamed it in four files, and the tests pass again after the change"};
  t.versions = 2;
  t.version = 1;
  // The colour palette puts style codes into the rows, so the widths below also check that styles
  // count for no cells.
  const auto pal = term::ColorPalette();
  for (int w : {20, 40, 80, 200}) {
    for (bool folded : {false, true}) {
      t.folded = folded;
      auto rows = TurnRows(t, w, pal, true);
      ASSERT_FALSE(rows.empty());
      if (folded) {
        EXPECT_EQ(rows.size(), 1u);
      }
      // The bound is loose on purpose of the contract: TurnRows may exceed a narrow width, and
      // Frame does the final clipping. The 11 is the smallest inner width of 10 plus the prefix
      // cell.
      for (const auto& r : rows) EXPECT_LE(styled::VisibleWidth(r), std::max(w, 11) + 30) << r;
    }
  }
  t.folded = false;
  auto open = TurnRows(t, 80, term::Palette{}, false);
  // The leading blank is the prefix of a row that is not selected; a default palette and ASCII
  // glyphs make the rest plain text.
  EXPECT_EQ(open[0], " v 3 - you  < 1/2 >");
  EXPECT_EQ(open[1], "   | please rename the parser and every caller of it across the repository");
  EXPECT_EQ(open.back(), " ");
  t.folded = true;
  auto folded = TurnRows(t, 80, term::Palette{}, false);
  EXPECT_EQ(folded[0].substr(0, 8), " > 3 - p");
  EXPECT_NE(folded[0].find("  -> renamed"), std::string::npos) << folded[0];
  EXPECT_LE(styled::VisibleWidth(folded[0]), 80);
}

TEST(ChatLayout, ScrollArithmetic) {
  // Following the end of 100 rows on a 24-row screen: the body is 20 rows.
  auto s = Scroll({100, 24, 0, true, false, -1});
  EXPECT_EQ(s.body, 20);
  // 100 rows less a body of 20 leaves 80 as the lowest possible top.
  EXPECT_EQ(s.top, 80);
  EXPECT_TRUE(s.follow);
  // Scrolled up: the top stays and following is off.
  s = Scroll({100, 24, 10, false, false, -1});
  EXPECT_EQ(s.top, 10);
  EXPECT_FALSE(s.follow);
  // Scrolling past the end clamps and turns following back on.
  s = Scroll({100, 24, 500, false, false, -1});
  EXPECT_EQ(s.top, 80);
  EXPECT_TRUE(s.follow);
  // Browsing keeps the selection in view.
  s = Scroll({100, 24, 50, false, true, 10});
  // A selection above the window becomes its first row.
  EXPECT_EQ(s.top, 10);
  s = Scroll({100, 24, 0, false, true, 45});
  // A selection below the window becomes its last row: 45 - 20 + 1 = 26.
  EXPECT_EQ(s.top, 26);
  EXPECT_FALSE(s.follow);
  // A tiny screen still has one body row; few rows never scroll.
  EXPECT_EQ(Scroll({3, 2, 0, true, false, -1}).body, 1);
  // The body has 36 rows for 3 rows of content, so the lowest top is 0 and the 7 is clamped away.
  EXPECT_EQ(Scroll({3, 40, 7, false, false, -1}).top, 0);
}


using Lines = std::vector<std::string>;

// The answer doubles as the single output line. Without an answer `out` stays empty, and the open
// turn then has only its heading, message and closing row.
TurnView Turn(int id, std::string text, std::string answer = "", bool folded = false) {
  TurnView t;
  t.id = id;
  t.text = std::move(text);
  t.answer = answer;
  if (!answer.empty()) t.out = {answer};
  t.folded = folded;
  return t;
}

// `blank` follows from the lines, so passing an empty list is how a test makes a panel that Items
// must leave out.
Panel Pan(int id, std::string title, int after, Lines lines, bool folded = false) {
  Panel p;
  p.id = id;
  p.title = std::move(title);
  p.after = after;
  p.lines = std::move(lines);
  p.blank = p.lines.empty();
  p.folded = folded;
  return p;
}

// Which item each entry is, "t<id>" or "p<id>".
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  // Reads the panel whenever there is no turn, so an item with neither would be a null dereference
  // here.
  for (const auto& i : items) out.push_back(i.turn ? "t" + std::to_string(i.turn->id) : "p" + std::to_string(i.panel->id));
  return out;
}

TEST(ChatLayout, ItemsOrderPanelsAmongTurns) {
  const std::vector<TurnView> line = {Turn(1, "a"), Turn(4, "b")};
  const std::vector<Panel> panels = {Pan(0, "greeting", 0, {"hello"}), Pan(1, "/help", 4, {"help text"}),
                                     Pan(2, "/cost", 1, {"cost"}),      Pan(3, "/blank", 1, {}),
                                     Pan(4, "/other line", 2, {"x"}),   Pan(5, "/model", 1, {"m"})};
  // Panel 0 follows no turn and comes first. Panels 2 and 5 share turn 1 and keep their order in
  // the vector, panel 3 is blank, and panel 4 belongs to turn 2, which is not on this line.
  EXPECT_EQ(Names(Items(line, panels)), (std::vector<std::string>{"p0", "t1", "p2", "p5", "t4", "p1"}));
  EXPECT_TRUE(Items({}, {}).empty());
}

TEST(ChatLayout, PanelRows) {
  const term::Palette plain;
  // Starts with an empty line and a styled one, to show that an open panel keeps both as they are
  // while a folded one skips the first and strips the second.
  const Panel open = Pan(0, "/help", 0, {"", "\x1b[1mfirst\x1b[0m words of the help", "second"});
  EXPECT_EQ(PanelRows(open, 40, plain, false),
            (Lines{" v /help", "   ", "   \x1b[1mfirst\x1b[0m words of the help", "   second", " "}));
  Panel folded = open;
  folded.folded = true;
  EXPECT_EQ(PanelRows(folded, 40, plain, true), (Lines{" \u25B8 /help  first words of the help"}));
  const auto cut = PanelRows(folded, 20, plain, false, true, true);
  ASSERT_EQ(cut.size(), 1u);
  // Width 20 leaves 19 cells after the mark: 9 for "> /help" and two blanks, 9 for "first wor" and
  // 1 for the ellipsis, which is the same character when ASCII glyphs are asked for.
  EXPECT_EQ(styled::StripANSI(cut[0]), "|> /help  first wor\u2026");
  // Rows name their item; the selected item carries the mark in browse mode.
  const std::vector<TurnView> line = {Turn(1, "hi", "hello", true)};
  const std::vector<Panel> panels = {folded};
  // The panel follows no turn, so it is item 0 and the turn is item 1. Both are folded and give
  // one row each, and index 1 puts the mark on the turn.
  auto rows = Rows(Items(line, panels), 40, plain, false, true, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].item, 0);
  EXPECT_EQ(rows[0].text.substr(0, 2), " >");
  EXPECT_EQ(rows[1].item, 1);
  EXPECT_EQ(rows[1].text.substr(0, 2), "|>");
}

TEST(ChatLayout, FoldedTurnDropsTheAnswerWhenNarrow) {
  const term::Palette plain;
  const TurnView t = Turn(12, "fix the build", "done: the build passes", true);
  // The message takes 13 cells and the answer 22; with the 4 between them that is 39 of the 52
  // available, so neither is shortened.
  EXPECT_EQ(TurnRows(t, 60, plain, false), (Lines{" > 12 - fix the build  -> done: the build passes"}));
  // 30 columns: room 20 after the lead; 20 - 13 - 4 = 3 left for the answer.
  EXPECT_EQ(TurnRows(t, 30, plain, false), (Lines{" > 12 - fix the build"}));
  // A long message is squeezed to three fifths of the room, so the answer
  // still shows.
  TurnView longer = Turn(2, std::string(200, 'm'), "answer text", true);
  // 200 letters cannot fit beside the answer, so the message is squeezed a second time, to 55.
  const auto row = TurnRows(longer, 100, plain, false)[0];
  EXPECT_NE(row.find("  -> answer text"), std::string::npos) << row;
  EXPECT_LE(styled::VisibleWidth(row), 99);
  // Controls in a message or an answer are drawn escaped, never raw.
  const TurnView raw = Turn(3, "clear \x1b[2J it", "done \x1b]52;c;eA==\x07", true);
  const auto drawn = TurnRows(raw, 80, plain, false)[0];
  // In the drawn row ESC is a backslash and an e, and BEL is the four characters \x07.
  EXPECT_EQ(drawn, " > 3 - clear \\e[2J it  -> done \\e]52;c;eA==\\x07");
}

TEST(ChatLayout, OpenTurnWithoutUnicode) {
  const term::Palette plain;
  TurnView t = Turn(5, "one\ntwo", "");
  t.out = {"answer line"};
  t.versions = 3;
  t.version = 2;
  t.state = "done";
  t.elapsed = std::chrono::seconds(3);
  // The line feed in the message gives two rows behind the bar. The version tag comes before the
  // stats, and the last row is only the prefix.
  EXPECT_EQ(TurnRows(t, 40, plain, false),
            (Lines{" v 5 - you  < 2/3 >  - 3s", "   | one", "   | two", "   answer line", " "}));
}

State Idle() { return State{}; }

// Branch and account stay empty, so their parts are absent from the head and status lines until a
// test sets them. Context, cache and mcp are finished words, not numbers to be formatted.
Scene Base(std::vector<Item> items = {}) {
  Scene sc;
  sc.items = std::move(items);
  sc.unicode = true;
  sc.root = "/src/app";
  sc.model = "anthropic/claude-x";
  sc.context = "~12";
  sc.cache = "0%";
  sc.mcp = "off";
  return sc;
}

TEST(ChatLayout, HeadLine) {
  const std::vector<TurnView> one = {Turn(1, "a")};
  const std::vector<TurnView> two = {Turn(1, "a"), Turn(2, "b")};
  const std::vector<Panel> panels = {Pan(0, "greeting", 0, {"hi"})};
  // `right` is the expected end of the line; the common beginning is checked once for all cases in
  // the loop.
  struct Case {
    std::string name;
    std::vector<Item> items;
    State st;
    std::chrono::nanoseconds running_for{0};
    std::string right;
  };
  State running;
  running.running = true;
  State asking = running;
  // Copied from `running` because the gate asks while a turn runs, which checks that the question
  // replaces the working time.
  asking.asking = true;
  State scrolled;
  scrolled.follow = false;
  State scrolled_running = running;
  scrolled_running.follow = false;
  State browsing;
  // Following is off here as in `scrolled`, yet "scrolled up" must not appear, because browsing
  // suppresses it.
  browsing.follow = false;
  browsing.browsing = true;
  // The panel in the first cases checks that panels are not counted as turns.
  const Case cases[] = {
      {"no turns", Items({}, panels), Idle(), {}, "0 turns"},
      {"one turn", Items(one, panels), Idle(), {}, "1 turn"},
      {"two turns", Items(two, {}), Idle(), {}, "2 turns"},
      {"running", Items(one, {}), running, std::chrono::seconds(75), "working 1m 15s"},
      {"asking", Items(one, {}), asking, std::chrono::seconds(75), "waiting for your y/n"},
      {"scrolled", Items(two, {}), scrolled, {}, "scrolled up \u00b7 2 turns"},
      {"scrolled running", Items(one, {}), scrolled_running, std::chrono::seconds(5), "scrolled up \u00b7 working 5s"},
      {"browsing", Items(two, {}), browsing, {}, "2 turns"},
  };
  for (const auto& c : cases) {
    Scene sc = Base(c.items);
    sc.running_for = c.running_for;
    const std::string line = HeadLine(c.st, sc, 80);
    EXPECT_TRUE(line.starts_with("^_^ qvl \u00b7 app ")) << c.name << ": " << line;
    EXPECT_TRUE(line.ends_with(" " + c.right)) << c.name << ": " << line;
    // One less than the width, because the last column is left empty.
    EXPECT_EQ(styled::VisibleWidth(line), 79) << c.name;
  }
  // With the branch, in colour; too narrow for the right part.
  Scene sc = Base(Items(two, {}));
  sc.branch = "main";
  sc.pal = term::ColorPalette();
  sc.unicode = false;
  const std::string line = HeadLine(Idle(), sc, 80);
  EXPECT_EQ(styled::StripANSI(line).substr(0, 20), "^_^ qvl - app @ main");
  EXPECT_TRUE(line.ends_with(sc.pal.Dim + "2 turns" + sc.pal.Reset));
  // The left part takes 20 cells and "2 turns" 7, which with the free column exceeds 25, so the
  // right part goes and the left stays whole.
  EXPECT_EQ(styled::StripANSI(HeadLine(Idle(), sc, 25)), "^_^ qvl - app @ main");
  // Too narrow even for the left part: 11 cells of it and the ellipsis make 12.
  EXPECT_EQ(styled::StripANSI(HeadLine(Idle(), sc, 12)), "^_^ qvl - a\u2026");
}

TEST(ChatLayout, HeadLineShowsTheRepositoryNamesControls) {
  // The folder's name and the HEAD file come with the repository: an escape
  // in them is shown, never sent to the terminal.
  Scene sc = Base();
  sc.root = "/src/a\x1b[2Jb";
  sc.branch = "x\x1b]0;owned\x07";
  const std::string line = HeadLine(Idle(), sc, 80);
  // This holds only with the default palette of Base, since a colour palette would add escapes of
  // its own.
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(line.find("a\\e[2Jb"), std::string::npos) << line;
  EXPECT_NE(line.find("x\\e]0;owned\\x07"), std::string::npos) << line;
}

TEST(ChatLayout, Hint) {
  const std::vector<TurnView> line = {Turn(1, "a"), Turn(2, "b")};
  std::vector<TurnView> versioned = line;
  // Only the second turn has versions, so the longer browse hint depends on the selected item and
  // not on the whole line.
  versioned[1].versions = 2;
  const std::string d = " \u00b7 ";
  // Starts each case from a default state and lets the lambda set the fields that matter.
  auto with = [](auto f) {
    State s;
    f(s);
    return s;
  };
  struct Case {
    State st;
    const std::vector<TurnView>* turns;
    std::string want;
  };
  // Where priority counts, a case sets two flags at once: a notice with a running turn, and a
  // question with a running turn.
  const Case cases[] = {
      {with([](State& s) { s.notice = "copied"; s.running = true; }), &line, "copied"},
      {with([](State& s) { s.running = s.asking = true; }), &line,
       "type y and Enter to allow it" + d + "anything else is no" + d + "Ctrl+C stops the turn"},
      {with([](State& s) { s.running = true; }), &line,
       "Ctrl+C stops" + d + "arrows scroll" + d + "Enter queues the next message"},
      {with([](State& s) { s.running = true; s.queued = 2; }), &line,
       "Ctrl+C stops" + d + "arrows scroll" + d + "Enter queues the next message" + d + "2 waiting to be sent"},
      {with([](State& s) { s.browsing = true; s.sel = 1; }), &line,
       "arrows move" + d + "Space fold" + d + "e edit" + d + "r ask again" + d + "y copy" + d + "Esc back"},
      {with([](State& s) { s.browsing = true; s.sel = 1; }), &versioned,
       "arrows move" + d + "Space fold" + d + "e edit" + d + "r ask again" + d + "left and right change the version" +
           d + "y copy" + d + "Esc back"},
      {with([](State& s) { s.editing = 4; }), &line,
       "rewriting message 4" + d + "Enter sends it as a new version, the old one stays" + d + "Esc cancels"},
      {with([](State& s) { s.input = U"/co"; }), &line, "/compact  /cost" + d + "Tab completes"},
      {with([](State& s) { s.input = U"/zz"; }), &line,
       "Enter send" + d + "Esc turns: fold, edit, versions" + d + "Ctrl+O fold" + d + "/ commands" + d +
           "Ctrl+C twice leaves"},
      {with([](State& s) { s.input = U"/co x"; }), &line,
       "Enter send" + d + "Esc turns: fold, edit, versions" + d + "Ctrl+O fold" + d + "/ commands" + d +
           "Ctrl+C twice leaves"},
  };
  // A fixed list keeps the expected completions independent of the real command surface; "/co"
  // matches two of the four names.
  const std::vector<std::string> slashes = {"/help", "/compact", "/cost", "/new"};
  for (const auto& c : cases) {
    Scene sc = Base(Items(*c.turns, {}));
    sc.slashes = &slashes;
    EXPECT_EQ(Hint(c.st, sc), c.want);
  }
  // The real slash list names the commands in the surface's order.
  State s;
  s.input = U"/";
  // A lone slash is a prefix of every command, so the whole list is shown, and the two blanks
  // after the first name mean that another one follows.
  EXPECT_TRUE(Hint(s, Base()).starts_with(SlashNames().front() + "  "));
}

TEST(ChatLayout, InputLineScrollsWithTheCursor) {
  const term::Palette plain;
  State st;
  // Width 10: room 7; the cursor stays within columns 3 to 9.
  st.input = U"abcdefghijklmnop";
  // Goes one step past the last letter, because the cursor may also stand after the end of the
  // input.
  for (size_t pos = 0; pos <= st.input.size(); ++pos) {
    st.pos = pos;
    auto [line, col] = InputLine(st, plain, true, 10);
    ASSERT_TRUE(line.starts_with("> "));
    // The 2 taken off are the cells of the "> " prompt.
    EXPECT_LE(styled::VisibleWidth(line) - 2, 7) << pos;
    EXPECT_GE(col, 3);
    EXPECT_LE(col, 9);
    // The character under the cursor is the one at `pos`.
    if (pos < st.input.size()) {
      // The cursor column counts from 1 and the string from 0. Indexing by cell works because this
      // input is ASCII and the palette is empty, so a cell is one byte.
      EXPECT_EQ(line[static_cast<size_t>(col) - 1], static_cast<char>(st.input[pos])) << pos;
    }
  }
  st.pos = st.input.size();
  // Ten letters have scrolled off to the left; six remain, and the cursor stands in the free cell
  // after them.
  EXPECT_EQ(InputLine(st, plain, true, 10), (std::pair<std::string, int>{"> klmnop", 9}));
  // Wide characters count two cells; a line feed is its glyph; a control
  // a paste brought shows escaped.
  st.input = U"界a\nb\x1b[31m";
  st.pos = 2;
  // Before the cursor are a wide character of two cells and one letter, so the column is 3 + 3 =
  // 6.
  EXPECT_EQ(InputLine(st, plain, false, 40), (std::pair<std::string, int>{"> 界a\\nb\\e[31m", 6}));
  EXPECT_EQ(InputLine(st, plain, true, 40).first, "> 界a\u23CEb\\e[31m");
  st.browsing = true;
  EXPECT_EQ(InputLine(st, plain, true, 40), (std::pair<std::string, int>{"  walking the turns", 0}));
}

TEST(ChatLayout, StatusLine) {
  Scene sc = Base();
  EXPECT_EQ(StatusLine(sc), "anthropic/claude-x \u00b7 ctx ~12 \u00b7 cache 0% \u00b7 mcp off");
  sc.where = "on your account";
  sc.unicode = false;
  sc.pal = term::ColorPalette();
  // Written out piece by piece because the order matters: Reset ends the bold model, and Dim then
  // covers the separators and all that follows. The account comes before the context.
  EXPECT_EQ(StatusLine(sc), sc.pal.Bold + "anthropic/claude-x" + sc.pal.Reset + sc.pal.Dim +
                                " - on your account - ctx ~12 - cache 0% - mcp off" + sc.pal.Reset);
}

TEST(ChatLayout, ContextWordAndCacheShare) {
  EXPECT_EQ(ContextWord(0, 250, 0), "~250");
  // 1500 * 100 / 128000 is 1.17, rounded down to 1.
  EXPECT_EQ(ContextWord(0, 1500, 128000), "~1.5k (1%)");
  EXPECT_EQ(ContextWord(12800, 5, 128000), "12.8k (10%)");
  // The plain result would be 234%; the share stops at 100.
  EXPECT_EQ(ContextWord(300000, 0, 128000), "300.0k (100%)");
  EXPECT_EQ(CacheShare(0, 0), "0%");
  EXPECT_EQ(CacheShare(1000, 333), "33%");
  session::Session s;
  // A new session has had no request, so the estimate is used, and an empty conversation makes it
  // 0.
  EXPECT_EQ(ContextWord(s), "~0");
  EXPECT_EQ(CacheShare(s), "0%");
}

TEST(ChatLayout, FrameHeightsAndScrolling) {
  const term::Palette plain;
  std::vector<TurnView> line;
  for (int i = 1; i <= 10; ++i) line.push_back(Turn(i, "message " + std::to_string(i), "answer", false));
  Scene sc = Base(Items(line, {}));
  sc.pal = plain;
  // Each open turn gives a heading, one message row, one output row and a closing row.
  const int rows = static_cast<int>(Rows(sc.items, 60, plain, true).size());  // 4 rows a turn
  ASSERT_EQ(rows, 40);
  struct Case {
    std::string name;
    int h;
    State st;
    int top;
    bool follow;
  };
  State up;
  up.follow = false;
  up.top = 5;
  State past = up;
  past.top = 1000;
  State neg = up;
  neg.top = -3;
  // With 40 rows, a 24-row terminal has a body of 20 and a lowest top of 20. At 60 rows everything
  // fits and the lowest top is 0, which counts as the end and turns following on. At 3 rows the
  // single body row is row 39.
  const Case cases[] = {
      {"follows the end", 24, Idle(), 20, true},
      {"scrolled up stays", 24, up, 5, false},
      {"scrolled past the end follows again", 24, past, 20, true},
      {"never above the first row", 24, neg, 0, false},
      {"a tall screen shows all", 60, up, 0, true},
      {"a tiny screen has one body row", 3, Idle(), 39, true},
  };
  // Copied by value because Frame writes the new top and follow into the state, which the checks
  // below read back.
  for (auto c : cases) {
    const Screen s = Frame(c.st, sc, 60, c.h);
    const int body = std::max(c.h - 4, 1);
    ASSERT_EQ(static_cast<int>(s.lines.size()), body + 4) << c.name;
    EXPECT_EQ(c.st.top, c.top) << c.name;
    EXPECT_EQ(c.st.follow, c.follow) << c.name;
    // The prompt comes after the head line, the body and the hint, and rows count from 1.
    EXPECT_EQ(s.prompt_row, body + 3) << c.name;
    EXPECT_EQ(s.cursor_col, 3) << c.name;
    for (const auto& l : s.lines) EXPECT_LE(styled::VisibleWidth(l), 60) << c.name;
  }
  // The last body row on a following screen is the last turn's empty row,
  // the one above it the last turn's output.
  State st;
  const Screen s = Frame(st, sc, 60, 24);
  EXPECT_EQ(s.lines[20], " ");
  EXPECT_EQ(s.lines[19], "   answer");
  // The full hint is longer than 60 cells; 59 of them are kept, the last a blank, and the ellipsis
  // fills the final one.
  EXPECT_EQ(styled::StripANSI(s.lines[21]), "Enter send \u00b7 Esc turns: fold, edit, versions \u00b7 Ctrl+O fold \u2026");
  EXPECT_EQ(s.lines[22], "> ");
}

TEST(ChatLayout, FrameKeepsTheSelectionInView) {
  const term::Palette plain;
  std::vector<TurnView> line;
  for (int i = 1; i <= 10; ++i) line.push_back(Turn(i, "message " + std::to_string(i), "answer"));
  Scene sc = Base(Items(line, {}));
  State st;
  st.browsing = true;
  st.follow = false;
  st.sel = 99;  // past the last item: clamped
  Screen s = Frame(st, sc, 60, 14);  // 10 body rows
  EXPECT_EQ(st.sel, 9);
  // Nine turns of 4 rows come before the selected one, so its first row is 36 and top becomes 27.
  EXPECT_EQ(st.top, 36 - 10 + 1);  // the selected turn's first row at the bottom
  // The mark is three bytes long in UTF-8, hence the length of 3.
  EXPECT_EQ(s.lines[10].substr(0, 3), "\u258C");  // the mark, in the last body row
  EXPECT_EQ(s.cursor_col, 0);
  EXPECT_FALSE(st.follow);
  st.sel = 0;
  s = Frame(st, sc, 60, 14);
  // The selection now lies above the window, so the view moves up to its first row, and following
  // stays off.
  EXPECT_EQ(st.top, 0);
  EXPECT_EQ(s.lines[1].substr(0, 3), "\u258C");
  EXPECT_FALSE(st.follow);
  // With no items at all the selection is 0 and the body is empty.
  State none;
  none.browsing = true;
  none.sel = 3;
  s = Frame(none, Base(), 60, 14);
  EXPECT_EQ(none.sel, 0);
  EXPECT_EQ(s.lines[1], "");
}

TEST(ChatLayout, ReplayDrawsRecords) {
  // Leaves out the keys whose value is empty, so the records also check that Replay copes with
  // missing fields.
  auto rec = [](std::string kind, std::string name, std::string text, std::string args = "") {
    base::Json j = base::Json::object();
    j["kind"] = kind;
    if (!name.empty()) j["name"] = name;
    if (!text.empty()) j["text"] = text;
    if (!args.empty()) j["args"] = args;
    return j;
  };
  const std::vector<base::Json> records = {
      rec("user", "", "ignored"),
      rec("assistant", "", "**done** here"),
      rec("tool_call", "read_file", "", R"({"path":"a.go"})"),
      // As transcripts keep them: the arguments as a JSON object.
      [&] {
        base::Json j = rec("tool_call", "read_file", "");
        j["args"] = base::Json::object({{"path", "b.go"}});
        return j;
      }(),
      rec("tool_result", "", "one\ntwo\nthree"),
      rec("error", "", "road failed \x1b[2J"),
      rec("gate", "run_command", "no"),
      rec("model", "openai/x", "on your key"),
      rec("compact", "", ""),
  };
  auto paper = Redraw(records, [] { return 80; }, true, term::Palette{});
  // The user record adds no line, since the message is drawn with the turn itself. Both calls read
  // alike although one keeps its arguments as a string and the other as an object, and the
  // three-line result is reduced to its summary.
  EXPECT_EQ(paper->Text(), (Lines{"done here", "read_file a.go", "read_file b.go", "  3 lines", "road failed \\e[2J",
                                  "· run_command: you said no", "· now openai/x on your key",
                                  "· earlier messages were folded into a summary here"}));
}

TEST(ChatLayout, PaintRewritesOnlyChangedLines) {
  // The two numbers are the prompt row and the cursor column: the prompt is the fifth line, and
  // the cursor stands just after its four characters.
  Screen a{{"head", "row 1", "row 2", "hint", "> ab", "status"}, 5, 5};
  const std::string first = Paint(nullptr, a);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  for (int i = 1; i <= 6; ++i) EXPECT_NE(first.find(fmt::format("\x1b[{};1H", i)), std::string::npos) << i;
  EXPECT_TRUE(first.ends_with("\x1b[5;5H\x1b[?25h\x1b[?2026l"));
  // One typed character changes the prompt line only.
  Screen b = a;
  b.lines[4] = "> abc";
  b.cursor_col = 6;
  EXPECT_EQ(Changed(a.lines, b.lines), (std::vector<size_t>{4}));
  // The complete update: open, hide the cursor, go to row 5, write, reset, erase the rest, then
  // place and show the cursor. Line index 4 is terminal row 5.
  EXPECT_EQ(Paint(&a, b), "\x1b[?2026h\x1b[?25l\x1b[5;1H> abc\x1b[0m\x1b[K\x1b[5;6H\x1b[?25h\x1b[?2026l");
  EXPECT_EQ(Paint(&b, b), "");
  // A new height redraws everything; browse mode hides the cursor.
  Screen c{{"head", "row 1", "hint", "  walking the turns", "status"}, 4, 0};
  const std::string all = Paint(&b, c);
  EXPECT_NE(all.find("\x1b[2J"), std::string::npos);
  // A column of 0 means the cursor is hidden at the start of the update and never shown again.
  EXPECT_EQ(all.find("\x1b[?25h"), std::string::npos);
  // The heights differ, so all five lines count, even "head", which is the same in both.
  EXPECT_EQ(Changed(b.lines, c.lines).size(), 5u);
}

// Between two real frames only what the change touched differs: a typed
// character the prompt line, a scroll the body and the head line.
TEST(ChatLayout, FramesDifferOnlyWhereTheStateChanged) {
  std::vector<TurnView> line;
  for (int i = 1; i <= 20; ++i) line.push_back(Turn(i, "message " + std::to_string(i), "answer " + std::to_string(i)));
  Scene sc = Base(Items(line, {}));
  sc.pal = term::ColorPalette();
  State st;
  // The first frame follows the end, so it leaves st.top at 80 - 20 = 60 for the scroll step
  // further down.
  const Screen a = Frame(st, sc, 80, 24);
  st.input.assign(1, U'x');
  st.pos = 1;
  const Screen b = Frame(st, sc, 80, 24);
  // In a frame of 24 lines the prompt is index 22, with the status line after it.
  EXPECT_EQ(Changed(a.lines, b.lines), (std::vector<size_t>{22}));
  EXPECT_EQ(b.cursor_col, 4);
  // One row up: every body row moves, the head line says so; the hint, the
  // prompt and the status stay.
  st.top -= 1;
  // Without this Scroll would put top back at the end and the step up would be lost.
  st.follow = false;
  const Screen c = Frame(st, sc, 80, 24);
  const auto moved = Changed(b.lines, c.lines);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.front(), 0u);
  // Index 20 is the last body row, so the hint, prompt and status lines are outside the change.
  EXPECT_LE(moved.back(), 20u);
  EXPECT_TRUE(styled::StripANSI(c.lines[0]).ends_with("scrolled up \u00b7 20 turns"));
  // A new height is a new screen.
  EXPECT_EQ(Changed(c.lines, Frame(st, sc, 80, 30).lines).size(), 30u);
}

}  // namespace
}  // namespace qvl::chatlayout
