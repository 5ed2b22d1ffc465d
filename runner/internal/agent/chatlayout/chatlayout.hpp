// The layout of the full-screen chat: its state turned into the lines of
// one screen (head line, body rows, hint, prompt line, status line), the
// glyphs and words it draws, which rows of the body a frame of a given
// height shows (scrolling, following the end, keeping the selected item in
// view), and the bytes that bring the terminal from one frame to the next
// by rewriting only the lines that changed.
//
//   std::vector<qvl::chatlayout::TurnView> turns = ...;   // the current line
//   std::vector<qvl::chatlayout::Panel> panels = ...;
//   qvl::chatlayout::Scene scene;
//   scene.items = qvl::chatlayout::Items(turns, panels);
//   auto screen = qvl::chatlayout::Frame(state, scene, cols, rows);  // may move state.top
//   (void)tty.Write(qvl::chatlayout::Paint(last, screen));
//   last = std::move(screen);
//
// Everything here is pure: the chat calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/term/term.hpp"

namespace qvl::history {
class History;
}
namespace qvl::session {
class Session;
}
namespace qvl::styled {
class Paper;
}

namespace qvl::chatlayout {

// A glyph by name ("open", "folded", "bar", "sel", "prev", "next",
// "branch", "dash", "nl", "arrow"), in Unicode or ASCII.
[[nodiscard]] std::string_view Glyph(std::string_view name, bool unicode);

// What a turn row is drawn from.
struct TurnView {
  int id = 0;
  std::string text;    // the person's message
  std::string answer;  // the model's answer
  std::vector<std::string> out;  // the lines of the turn's paper
  bool folded = false;
  std::string state;
  std::string model;
  std::chrono::nanoseconds elapsed{0};
  int tools = 0;
  int64_t tokens = 0;
  int versions = 1;
  int version = 1;
};

// "working", or the state, time, tools, tokens and short model joined by
// " · "; "" when there is nothing to say.
[[nodiscard]] std::string TurnStats(const TurnView& t);

// The output of the greeting or of a slash command, shown between turns.
struct Panel {
  int id = 0;          // the chat's handle for it, in opening order
  std::string title;
  int after = 0;       // the turn it follows; 0: before every turn
  bool folded = false;
  bool blank = true;   // nothing visible written to its paper yet
  std::vector<std::string> lines;  // its paper's lines
};

// One item of the body: exactly one of `turn` and `panel` is set. Items
// point into the caller's turns and panels.
struct Item {
  const TurnView* turn = nullptr;
  const Panel* panel = nullptr;
};

// The items in screen order: the panels before every turn, then each turn
// of `line` followed by its panels; blank panels and panels after turns
// not on the line are left out.
[[nodiscard]] std::vector<Item> Items(const std::vector<TurnView>& line, const std::vector<Panel>& panels);

// One body row and the index of the item it belongs to.
struct Row {
  std::string text;
  int item = 0;
};

// The body rows of one panel at width `w`.
[[nodiscard]] std::vector<std::string> PanelRows(const Panel& p, int w, const term::Palette& pal, bool unicode,
                                                 bool selected = false, bool browsing = false);
// The body rows of every item at width `w`; `sel` marks the selected item
// in browse mode.
[[nodiscard]] std::vector<Row> Rows(const std::vector<Item>& items, int w, const term::Palette& pal, bool unicode,
                                    bool browsing = false, int sel = -1);

// The first line of `lines` that is not blank, without styles and trimmed.
[[nodiscard]] std::string FirstLine(const std::vector<std::string>& lines);
// The turn's answer, else the first line of its output.
[[nodiscard]] std::string FirstText(const TurnView& t);

// The fields of the chat that its keys and its frame read and change.
struct State {
  std::u32string input;   // the prompt, one code point a cell
  size_t pos = 0;         // the cursor, in code points
  int editing = 0;        // the turn being rewritten; 0: none
  bool browsing = false;  // browse mode: walking the turns
  int sel = 0;            // the selected item in browse mode
  int top = 0;            // the first body row shown
  bool follow = true;     // keep the end of the body in view
  std::string notice;     // one line shown in place of the hint
  std::string held;       // the input kept while walking the history
  history::History* hist = nullptr;  // the prompt history; may be null
  bool running = false;   // a turn runs
  bool asking = false;    // the gate waits for a y/n
  int queued = 0;         // messages waiting for the running turn
};

// The names of the slash commands, in the command surface's order.
[[nodiscard]] const std::vector<std::string>& SlashNames();

// What a frame draws besides the state.
struct Scene {
  std::vector<Item> items;
  term::Palette pal;
  bool unicode = true;
  std::string root;     // the working copy
  std::string branch;   // its branch; may be empty
  std::chrono::nanoseconds running_for{0};  // since the running turn began
  std::string model;    // the model id
  std::string where;    // on whose account it runs; may be empty
  std::string context;  // `ContextWord`
  std::string cache;    // `CacheShare`
  std::string mcp;      // the MCP servers word
  const std::vector<std::string>* slashes = &SlashNames();
};

// The lines of one screen, the 1-based row of the prompt line and the
// 1-based cursor column (0: the cursor stays hidden).
struct Screen {
  std::vector<std::string> lines;
  int prompt_row = 0;
  int cursor_col = 0;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The screen for a terminal of `w` columns by `h` rows: head line, h - 4
// body rows (at least 1), hint, prompt line and status line. It clamps
// `st.sel` to the items and moves `st.top` (and `st.follow`) by the
// rules of `Scroll`.
[[nodiscard]] Screen Frame(State& st, const Scene& sc, int w, int h);
// The same from rows already built for each item of `sc`, in order (a
// caller that keeps the rows of unchanged items between frames).
[[nodiscard]] Screen Frame(State& st, const Scene& sc, const std::vector<const std::vector<std::string>*>& rows,
                           int w, int h);

// The four fixed lines.
[[nodiscard]] std::string HeadLine(const State& st, const Scene& sc, int w);
[[nodiscard]] std::string Hint(const State& st, const Scene& sc);
// The prompt line for width `w` and its cursor column.
[[nodiscard]] std::pair<std::string, int> InputLine(const State& st, const term::Palette& pal, bool unicode, int w);
[[nodiscard]] std::string StatusLine(const Scene& sc);

// The context word of the status line: the input tokens of the last
// request, or "~" and the bytes of the conversation / 4 when there was
// none, with the share of a known window.
[[nodiscard]] std::string ContextWord(int64_t last_input, int64_t estimate, int window);
[[nodiscard]] std::string ContextWord(const session::Session& s);
// The share of the input tokens read from the cache, "0%" before any.
[[nodiscard]] std::string CacheShare(int64_t in_tokens, int64_t cache_read);
[[nodiscard]] std::string CacheShare(const session::Session& s);

// Writes transcript records to `out` as the turn drew them when it ran:
// answers through the Markdown renderer, tool lines, errors, gate answers,
// model changes and folds.
void Replay(term::Writer& out, const std::vector<base::Json>& records, std::function<int()> width, bool ascii,
            const term::Palette& pal);
// A new paper holding the replay of `records` (for a turn loaded from a
// transcript, drawn once).
[[nodiscard]] std::unique_ptr<styled::Paper> Redraw(const std::vector<base::Json>& records, std::function<int()> width,
                                                    bool ascii, const term::Palette& pal);

// The indexes of the lines of `next` that differ from `prev`; every line
// when the two have different heights.
[[nodiscard]] std::vector<size_t> Changed(const std::vector<std::string>& prev, const std::vector<std::string>& next);
// The bytes that turn the terminal showing `prev` into `next` in one
// synchronised update: only the changed lines are rewritten, each erased
// to its end; a null `prev` (the first frame, Ctrl+L, a new size) clears
// the screen and writes every line. Then the cursor goes to the prompt or
// stays hidden.
[[nodiscard]] std::string Paint(const Screen* prev, const Screen& next);

// The body rows of one turn at width `w` (`selected` in browse mode).
[[nodiscard]] std::vector<std::string> TurnRows(const TurnView& t, int w, const term::Palette& pal, bool unicode,
                                                bool selected = false, bool browsing = false);

// What `Scroll` needs and gives.
struct ScrollIn {
  size_t rows = 0;    // rows of the whole body
  int height = 24;    // terminal rows
  int top = 0;        // the first row shown
  bool follow = true; // stay at the end
  bool browsing = false;
  int sel_row = -1;   // first row of the selected item, in browse mode
};
struct ScrollOut {
  int body = 1;  // rows of the body: height - 4, at least 1
  int top = 0;
  bool follow = true;
};

// The body's first row after the frame's rules: the selected item kept in
// view when browsing, the end followed otherwise, `top` within 0..(rows -
// body), and following turned back on at the end.
[[nodiscard]] ScrollOut Scroll(const ScrollIn& in);

}  // namespace qvl::chatlayout
