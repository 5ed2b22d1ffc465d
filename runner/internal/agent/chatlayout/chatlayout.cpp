/*
 * Turns the state of a full-screen chat into the text of one screen, and then into terminal bytes.
 * Items puts turns and panels in one order, TurnRows and PanelRows draw them as body rows, and
 * Frame asks Scroll which window of those rows goes between the head line and the three bottom
 * lines. Paint compares two finished screens and emits escape sequences for the lines that differ.
 * What must persist between frames, such as the scroll position, is written back into the caller's
 * State. Replay stands apart: it draws stored transcript records onto a writer, and Redraw
 * collects that in a paper.
 */
#include "runner/internal/agent/chatlayout/chatlayout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/markdown/markdown.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/session/text.hpp"
#include "runner/internal/agent/styled/paper.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/agent/surface/registry.hpp"

namespace qvl::chatlayout {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// No character takes more cells than its bytes, and styles take none: a
// text of at most `width` bytes fits, and is left as it is without being
// measured. Most lines of a conversation are that short, so the frame of a
// long one spends its time only on the lines that wrap.
std::vector<std::string> Wrap(const std::string& text, int width) {
  // A width of zero or less gives nothing to wrap to, so the text comes back as one row; testing
  // it first also keeps a negative width from becoming a huge size_t.
  if (width <= 0 || text.size() <= static_cast<size_t>(width)) return {text};
  return styled::WrapStyled(text, width);
}

std::string Clip(std::string text, int width, std::string_view tail) {
  // Unlike in Wrap, a width of zero or less is no shortcut: it goes on to ClipStyled.
  if (width > 0 && text.size() <= static_cast<size_t>(width)) return text;
  return styled::ClipStyled(text, width, tail);
}

}  // namespace

// An unknown name gives an empty view, so a misspelt glyph draws nothing instead of failing. The
// views point at string literals and stay valid for the whole run.
std::string_view Glyph(std::string_view name, bool unicode) {
  struct G {
    std::string_view name, uni, ascii;
  };
  // The ASCII forms of "nl" and "arrow" take two cells where the Unicode ones take one, so callers
  // measure the drawn text instead of counting glyphs.
  static constexpr G kGlyphs[] = {
      {"open", "\u25BE", "v"},  {"folded", "\u25B8", ">"}, {"bar", "\u2502", "|"},  {"sel", "\u258C", "|"},
      {"prev", "\u2039", "<"},  {"next", "\u203A", ">"},   {"branch", "\u2387", "@"}, {"dash", "\u00B7", "-"},
      {"nl", "\u23CE", "\\n"}, {"arrow", "\u2192", "->"},
  };
  for (const auto& g : kGlyphs) {
    if (g.name == name) return unicode ? g.uni : g.ascii;
  }
  return "";
}

// Collects only the parts that have something to say and then joins them, so a zero count, an
// empty model or a short time leaves no stray separator.
std::string TurnStats(const TurnView& t) {
  if (t.state == "running") return "working";
  std::vector<std::string> parts;
  // Other finished states, such as "done", are not named; such a turn is described by its numbers
  // alone.
  if (t.state == "failed" || t.state == "stopped") parts.push_back(t.state);
  if (t.elapsed >= std::chrono::seconds(1)) parts.push_back(screen::RoundSeconds(t.elapsed));
  if (t.tools == 1) {
    parts.emplace_back("1 tool");
  } else if (t.tools > 1) {
    parts.push_back(fmt::format("{} tools", t.tools));
  }
  if (t.tokens > 0) parts.push_back(screen::ShortCount(t.tokens) + " tokens");
  if (!t.model.empty()) parts.push_back(term::ShortModel(t.model));
  return base::Join(parts, " \u00b7 ");
}

std::string FirstLine(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    // Styles go before the trim, so a line made only of escape sequences and blanks counts as
    // blank and is passed over.
    std::string t = base::TrimSpace(styled::StripANSI(l));
    if (!t.empty()) return t;
  }
  return "";
}

// A non-empty answer comes back whole, not cut to its first line; TurnRows squeezes it to size.
std::string FirstText(const TurnView& t) { return t.answer.empty() ? FirstLine(t.out) : t.answer; }

namespace {

// One cell wide either way, so rows stay aligned when the selection moves. This is the column that
// TurnRows and PanelRows take off the width.
std::string Prefix(const term::Palette& p, bool u, bool selected, bool browsing) {
  return browsing && selected ? p.Prompt + std::string(Glyph("sel", u)) + p.Reset : " ";
}

// A blank, the dash glyph and a blank: the separator of lines of parts.
std::string Sep(bool u) { return " " + std::string(Glyph("dash", u)) + " "; }

}  // namespace

// A folded turn is exactly one row. An open one is a heading, the message behind a bar, the output
// and a closing row. The message passes through Visible, while the output lines keep the styles
// they already carry.
std::vector<std::string> TurnRows(const TurnView& t, int w, const term::Palette& p, bool u, bool selected,
                                  bool browsing) {
  const std::string prefix = Prefix(p, u, selected, browsing);
  // The floor of 10 keeps the wrap widths b - 4 and b - 2 positive on a very narrow terminal. Rows
  // may then be wider than w, and Frame clips them.
  const int b = std::max(w - 1, 10);
  const std::string version =
      t.versions > 1 ? fmt::format("  {}{} {}/{} {}{}", p.Prompt, Glyph("prev", u), t.version, t.versions,
                                   Glyph("next", u), p.Reset)
                     : "";
  auto stats_tag = [&](const TurnView& v) {
    const std::string s = TurnStats(v);
    return s.empty() ? "" : fmt::format("  {}{} {}{}", p.Dim, Glyph("dash", u), s, p.Reset);
  };
  std::vector<std::string> rows;
  if (t.folded) {
    // The copy leaves out tokens and model, so a folded row's stats are shorter and more cells
    // remain for the message and the answer.
    TurnView shortv;
    shortv.state = t.state;
    shortv.elapsed = t.elapsed;
    shortv.tools = t.tools;
    const std::string stats = stats_tag(shortv);
    const std::string lead = fmt::format("{}{} {}{} {} ", p.Prompt, Glyph("folded", u), t.id, p.Reset, Glyph("dash", u));
    // The cells left for message and answer once the fixed parts are paid for. It can be zero or
    // negative on a narrow screen, hence the lower bounds of 1 below.
    const int a = b - styled::VisibleWidth(lead) - styled::VisibleWidth(version) - styled::VisibleWidth(stats);
    // Measured as drawn: a control character shows as its escape.
    const std::string answer = term::Visible(term::Squeeze(FirstText(t), 400));
    // Visible can lengthen what Squeeze returned, because a control becomes several characters;
    // the tests below therefore measure the drawn title, not the requested size.
    std::string title = term::Visible(term::Squeeze(t.text, static_cast<size_t>(std::max(a, 1))));
    if (!answer.empty() && a < styled::VisibleWidth(title) + styled::VisibleWidth(answer) + 4) {
      // When both do not fit, the message gives way first: three fifths of the room, at least 24,
      // but never more than a. With w 100, a one-digit id and no tags, a is 93 and the message is
      // squeezed to 93 * 3 / 5 = 55.
      int m = std::max(a * 3 / 5, 24);
      m = std::max(std::min(m, a), 1);
      title = term::Visible(term::Squeeze(t.text, static_cast<size_t>(m)));
    }
    std::string row = prefix + lead + p.Bold + title + p.Reset;
    // With w 30, id 12 and no tags, b is 29 and the lead takes 7, so a is 22; a message of 13
    // cells leaves 22 - 13 - 4 = 5. That is not above 8, so the answer is dropped instead of shown
    // as a stub.
    const int room = a - styled::VisibleWidth(title) - 4;
    if (!answer.empty() && room > 8) {
      row += "  " + p.Dim + Clip(std::string(Glyph("arrow", u)) + " " + answer, room, kEllipsis) + p.Reset;
    }
    rows.push_back(row + version + stats);
    return rows;
  }
  rows.push_back(prefix + Clip(fmt::format("{}{} {}{} {} you{}{}", p.Prompt, Glyph("open", u), t.id, p.Reset,
                                           Glyph("dash", u), version, stats_tag(t)),
                               b, kEllipsis));
  // Splitting comes before Visible, so line feeds start new rows instead of being drawn as
  // escapes.
  for (const auto& line : base::Split(t.text, "\n")) {
    // The 4 cells are the two blanks, the bar and the blank that go in front of each wrapped row.
    for (const auto& r : Wrap(p.Bold + term::Visible(line) + p.Reset, b - 4)) {
      rows.push_back(prefix + fmt::format("  {}{}{} {}", p.Prompt, Glyph("bar", u), p.Reset, r));
    }
  }
  for (const auto& line : t.out) {
    for (const auto& r : Wrap(line, b - 2)) rows.push_back(prefix + "  " + r);
  }
  // The closing row still carries the prefix, so in browse mode the mark runs along the whole
  // item.
  rows.push_back(prefix);
  return rows;
}

ScrollOut Scroll(const ScrollIn& in) {
  ScrollOut out;
  out.body = std::max(in.height - 4, 1);
  const int total = static_cast<int>(in.rows);
  const int lowest = std::max(total - out.body, 0);
  int top = in.top;
  bool follow = in.follow;
  // The view moves only as far as needed, and for the item's first row alone: with 20 body rows,
  // top 0 and sel_row 45, top becomes 45 - 20 + 1 = 26. A tall item may still run past the bottom.
  if (in.browsing && in.sel_row >= 0) {
    if (in.sel_row < top) top = in.sel_row;
    if (in.sel_row >= top + out.body) top = in.sel_row - out.body + 1;
  } else if (follow) {
    top = lowest;
  }
  // Clamping comes last because the caller's top may lie outside the body, for instance after the
  // body shrank.
  top = std::clamp(top, 0, lowest);
  // Browsing is excluded, so walking to the last item does not switch following on. When the whole
  // body fits, lowest is 0 and a frame outside browse mode ends up following.
  if (top == lowest && !in.browsing) follow = true;
  out.top = top;
  out.follow = follow;
  return out;
}


// The items hold addresses of elements of `line` and `panels`, so neither vector may be resized or
// destroyed while the items are in use.
std::vector<Item> Items(const std::vector<TurnView>& line, const std::vector<Panel>& panels) {
  std::vector<Item> items;
  for (const auto& p : panels) {
    if (p.after == 0 && !p.blank) items.push_back(Item{nullptr, &p});
  }
  for (const auto& t : line) {
    items.push_back(Item{&t, nullptr});
    for (const auto& p : panels) {
      // A turn with id 0 would otherwise match the panels with `after` 0, which the first loop has
      // already placed, and show them twice.
      if (p.after == t.id && t.id != 0 && !p.blank) items.push_back(Item{nullptr, &p});
    }
  }
  return items;
}

std::vector<std::string> PanelRows(const Panel& panel, int w, const term::Palette& p, bool u, bool selected,
                                   bool browsing) {
  const std::string prefix = Prefix(p, u, selected, browsing);
  const int b = std::max(w - 1, 10);
  std::vector<std::string> rows;
  if (panel.folded) {
    // The folded row adds the first line with something on it, so a panel whose paper starts with
    // empty lines still shows a useful preview.
    rows.push_back(prefix + Clip(fmt::format("{}{} {}  {}{}", p.Dim, Glyph("folded", u), panel.title,
                                                           FirstLine(panel.lines), p.Reset),
                                               b, kEllipsis));
    return rows;
  }
  // The title row is not clipped here; Frame cuts it to the screen.
  rows.push_back(prefix + fmt::format("{}{} {}{}", p.Dim, Glyph("open", u), panel.title, p.Reset));
  for (const auto& line : panel.lines) {
    for (const auto& r : Wrap(line, b - 2)) rows.push_back(prefix + "  " + r);
  }
  rows.push_back(prefix);
  return rows;
}

std::vector<Row> Rows(const std::vector<Item>& items, int w, const term::Palette& pal, bool unicode, bool browsing,
                      int sel) {
  std::vector<Row> rows;
  for (size_t i = 0; i < items.size(); ++i) {
    // The default `sel` of -1 equals no index, so nothing is marked.
    const bool selected = static_cast<int>(i) == sel;
    const auto texts = items[i].turn != nullptr ? TurnRows(*items[i].turn, w, pal, unicode, selected, browsing)
                       : items[i].panel != nullptr
                           ? PanelRows(*items[i].panel, w, pal, unicode, selected, browsing)
                           : std::vector<std::string>{};
    for (const auto& t : texts) rows.push_back(Row{t, static_cast<int>(i)});
  }
  return rows;
}

const std::vector<std::string>& SlashNames() {
  // Built on the first call and kept for the life of the process, which lets Scene hold a plain
  // pointer to it. Function-local initialisation is thread-safe; later changes to the surface are
  // not picked up.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : surface::Default().Slash) out.push_back(s.Name);
    return out;
  }();
  return names;
}

std::string HeadLine(const State& st, const Scene& sc, int w) {
  const auto& p = sc.pal;
  const bool u = sc.unicode;
  // The face is fixed at frame 0, so it does not make the head line differ from one frame to the
  // next.
  std::string left = fmt::format("{}{}{} {}qvl{} {} {}", p.Qor, term::FaceOf("calm").Frame(u, 0), p.Reset, p.Bold,
                                 p.Reset, Glyph("dash", u), screen::BaseName(sc.root));
  // The branch is what the repository's HEAD file says, byte for byte.
  if (!sc.branch.empty()) {
    left += fmt::format(" {}{} {}{}", p.Dim, Glyph("branch", u), term::Visible(sc.branch), p.Reset);
  }
  std::string right;
  if (st.running) {
    right = st.asking ? "waiting for your y/n" : "working " + screen::RoundSeconds(sc.running_for);
  } else {
    // Panels are items too, so they must be skipped for the count to be one of turns.
    const auto turns = std::count_if(sc.items.begin(), sc.items.end(), [](const Item& i) { return i.turn != nullptr; });
    right = turns == 1 ? "1 turn" : fmt::format("{} turns", turns);
  }
  if (!st.follow && !st.browsing) right = "scrolled up " + std::string(Glyph("dash", u)) + " " + right;
  // The last column stays empty. With w 25, a left part of 20 cells and "2 turns", the gap is 25 -
  // 20 - 7 - 1 = -3, so the right part is dropped and the left one clipped.
  const int gap = w - styled::VisibleWidth(left) - styled::VisibleWidth(right) - 1;
  if (gap <= 0) return Clip(left, w, kEllipsis);
  return left + std::string(static_cast<size_t>(gap), ' ') + p.Dim + right + p.Reset;
}

// The order of the tests is the order of priority: a notice hides everything else, and asking is
// tested before running because a turn that asks is still running.
std::string Hint(const State& st, const Scene& sc) {
  const std::string sep = Sep(sc.unicode);
  if (!st.notice.empty()) return st.notice;
  if (st.asking) return "type y and Enter to allow it" + sep + "anything else is no" + sep + "Ctrl+C stops the turn";
  if (st.running) {
    std::string h = "Ctrl+C stops" + sep + "arrows scroll" + sep + "Enter queues the next message";
    if (st.queued > 0) h += fmt::format("{}{} waiting to be sent", sep, st.queued);
    return h;
  }
  if (st.browsing) {
    std::string h = "arrows move" + sep + "Space fold" + sep + "e edit" + sep + "r ask again";
    // The bounds check lets Hint be called with a selection that Frame has not clamped yet.
    if (st.sel >= 0 && static_cast<size_t>(st.sel) < sc.items.size()) {
      const TurnView* t = sc.items[static_cast<size_t>(st.sel)].turn;
      if (t != nullptr && t->versions > 1) h += sep + "left and right change the version";
    }
    return h + sep + "y copy" + sep + "Esc back";
  }
  if (st.editing != 0) {
    return fmt::format("rewriting message {}{}Enter sends it as a new version, the old one stays{}Esc cancels",
                       st.editing, sep, sep);
  }
  // Completion is offered only while the command name itself is being typed; a blank or a line
  // feed means its arguments have begun. When no name matches, the general hint follows.
  if (!st.input.empty() && st.input[0] == U'/' && st.input.find_first_of(U" \n") == std::u32string::npos &&
      sc.slashes != nullptr) {
    const std::string typed = base::EncodeRunes(st.input);
    std::vector<std::string> names;
    for (const auto& n : *sc.slashes) {
      if (n.starts_with(typed)) names.push_back(n);
    }
    if (!names.empty()) return base::Join(names, "  ") + sep + "Tab completes";
  }
  return "Enter send" + sep + "Esc turns: fold, edit, versions" + sep + "Ctrl+O fold" + sep + "/ commands" + sep +
         "Ctrl+C twice leaves";
}

std::pair<std::string, int> InputLine(const State& st, const term::Palette& p, bool u, int w) {
  if (st.browsing) return {p.Dim + "  walking the turns" + p.Reset, 0};
  // Two cells go to the "> " and one stays free at the right edge.
  const int room = std::max(w - 3, 4);
  // Each code point is one cell; a line feed shows as its glyph, and any
  // other control (a paste may bring one) as its visible escape, so the
  // prompt never writes raw control bytes to the terminal.
  struct Cell {
    std::string text;
    int width;
  };
  std::vector<Cell> cells;
  cells.reserve(st.input.size());
  for (const char32_t r : st.input) {
    std::string t;
    if (r == U'\n') {
      t = Glyph("nl", u);
    } else {
      base::AppendRune(t, r);
      // Tab is tested by name, so it is drawn as \t whatever Unprintable says of it. Widths are
      // measured after this step, so an escape counts for every cell it takes.
      if (term::Unprintable(r) || r == U'\t') t = r == U'\t' ? "\\t" : term::Visible(t);
    }
    const int cw = styled::VisibleWidth(t);
    cells.push_back(Cell{std::move(t), cw});
  }
  const size_t pos = std::min(st.pos, cells.size());
  int before = 0;
  for (size_t i = 0; i < pos; ++i) before += cells[i].width;
  // Cells leave on the left until the cursor fits. With w 10, room is 7; with 16 letters and the
  // cursor at the end, before falls from 16 to 6, first becomes 10 and the column is 6 + 3 = 9.
  size_t first = 0;
  while (before > room - 1 && first < pos) before -= cells[first++].width;
  std::string line = p.Prompt + "> " + p.Reset;
  int used = 0;
  // A cell that does not fit whole ends the line, so a wide character or an escape is never cut in
  // half.
  for (size_t i = first; i < cells.size() && used + cells[i].width <= room; ++i) {
    line += cells[i].text;
    used += cells[i].width;
  }
  return {line, before + 3};
}

std::string StatusLine(const Scene& sc) {
  const auto& p = sc.pal;
  const std::string sep = Sep(sc.unicode);
  // Reset ends the dim style along with the bold one, so Dim has to come after it.
  std::string s = p.Bold + sc.model + p.Reset + p.Dim;
  if (!sc.where.empty()) s += sep + sc.where;
  s += fmt::format("{}ctx {}{}cache {}{}mcp {}", sep, sc.context, sep, sc.cache, sep, sc.mcp);
  return s + p.Reset;
}

// `rows` must hold one entry for each item of `sc`, in the same order, because the selection
// indexes both.
Screen Frame(State& st, const Scene& sc, const std::vector<const std::vector<std::string>*>& rows, int w, int h) {
  const auto& p = sc.pal;
  const int n_items = static_cast<int>(sc.items.size());
  if (st.sel >= n_items) st.sel = std::max(n_items - 1, 0);
  if (st.sel < 0) st.sel = 0;
  // Where each item's rows begin among all rows: only the window of them
  // is copied into the screen.
  std::vector<size_t> starts;
  starts.reserve(rows.size());
  size_t total = 0;
  for (const auto* r : rows) {
    starts.push_back(total);
    total += r->size();
  }
  // With no items st.sel is 0 but `starts` is empty; the test avoids reading past its end, and -1
  // tells Scroll there is no selection.
  const bool has_sel = st.browsing && static_cast<size_t>(st.sel) < starts.size();
  const int sel_row = has_sel ? static_cast<int>(starts[static_cast<size_t>(st.sel)]) : -1;
  const auto sc_out = Scroll({total, h, st.top, st.follow, st.browsing, sel_row});
  st.top = sc_out.top;
  st.follow = sc_out.follow;
  Screen out;
  out.lines.reserve(static_cast<size_t>(sc_out.body) + 4);
  // Has to follow Scroll: the head line reads st.follow, and reaching the end in this frame
  // removes "scrolled up".
  out.lines.push_back(HeadLine(st, sc, w));
  // Rows are visited in rising order, so this index only moves forward; the loop below also steps
  // over items that have no rows.
  size_t item = 0;
  for (int k = 0; k < sc_out.body; ++k) {
    const size_t row = static_cast<size_t>(st.top + k);
    // Empty lines fill a short body, so the line count depends on the height alone and Paint need
    // not redraw everything when the body grows.
    if (row >= total) {
      out.lines.emplace_back();
      continue;
    }
    while (item + 1 < starts.size() && starts[item + 1] <= row) ++item;
    out.lines.push_back(Clip((*rows[item])[row - starts[item]], w, ""));
  }
  out.lines.push_back(Clip(p.Dim + Hint(st, sc) + p.Reset, w, kEllipsis));
  auto [input, col] = InputLine(st, p, sc.unicode, w);
  out.lines.push_back(std::move(input));
  out.lines.push_back(Clip(StatusLine(sc), w, kEllipsis));
  // The prompt is the second line from the end, and its row counts from 1: 24 lines give row 23.
  out.prompt_row = static_cast<int>(out.lines.size()) - 1;
  out.cursor_col = st.browsing ? 0 : col;
  return out;
}

Screen Frame(State& st, const Scene& sc, int w, int h) {
  // Clamped before any row is built, because the selection mark is drawn into the rows themselves.
  if (st.sel >= static_cast<int>(sc.items.size())) st.sel = std::max(static_cast<int>(sc.items.size()) - 1, 0);
  if (st.sel < 0) st.sel = 0;
  std::vector<std::vector<std::string>> built;
  built.reserve(sc.items.size());
  for (size_t i = 0; i < sc.items.size(); ++i) {
    const bool selected = st.browsing && static_cast<int>(i) == st.sel;
    const Item& it = sc.items[i];
    built.push_back(it.turn != nullptr    ? TurnRows(*it.turn, w, sc.pal, sc.unicode, selected, st.browsing)
                    : it.panel != nullptr ? PanelRows(*it.panel, w, sc.pal, sc.unicode, selected, st.browsing)
                                          : std::vector<std::string>{});
  }
  std::vector<const std::vector<std::string>*> rows;
  rows.reserve(built.size());
  // Addresses are taken only once `built` is complete, so growing it cannot invalidate them.
  for (const auto& r : built) rows.push_back(&r);
  return Frame(st, sc, rows, w, h);
}

std::string ContextWord(int64_t last_input, int64_t estimate, int window) {
  std::string word;
  int64_t count = last_input;
  if (count <= 0) {
    count = estimate;
    word = "~";
  }
  word += screen::ShortCount(count);
  // Integer division rounds down and the cap stops at 100: 1500 of 128000 gives 1%. A window of 0
  // leaves the share out.
  if (window > 0) word += fmt::format(" ({}%)", std::min<int64_t>(count * 100 / window, 100));
  return word;
}

std::string ContextWord(const session::Session& s) {
  return ContextWord(s.LastInput(), session::ConvoTokens(s.Conversation()), s.Window);
}

std::string CacheShare(int64_t in_tokens, int64_t cache_read) {
  if (in_tokens <= 0) return "0%";
  return fmt::format("{}%", cache_read * 100 / in_tokens);
}

std::string CacheShare(const session::Session& s) { return CacheShare(s.InTokens(), s.CacheRead()); }

// Kinds without a branch, such as "user", draw nothing. Missing fields read as empty strings, so
// an incomplete record does not stop the replay.
void Replay(term::Writer& out, const std::vector<base::Json>& records, std::function<int()> width, bool ascii,
            const term::Palette& p) {
  for (const auto& r : records) {
    const std::string kind = r.value("kind", std::string());
    const std::string name = term::Visible(r.value("name", std::string()));
    const std::string text = r.value("text", std::string());
    if (kind == "assistant") {
      // Each answer gets its own renderer, so Markdown left open in one record cannot affect the
      // next.
      markdown::MdStream md(&out, p);
      md.SetCols(width);
      md.SetASCII(ascii);
      (void)md.Write(text);
      (void)md.End();
      (void)out.Write("\n");
    } else if (kind == "tool_call") {
      // Transcripts keep a call's arguments as JSON; older lines as text.
      const base::Json* args = r.find("args");
      const std::string text_args = args == nullptr       ? std::string()
                                    : args->is_string() ? args->as_string()
                                                        : base::Marshal(*args);
      (void)out.Write(fmt::format("{}{}{} {}{}{}\n", p.Tool, name, p.Reset, p.Dim, session::Brief(text_args),
                                  p.Reset));
    } else if (kind == "tool_result") {
      const std::string word = session::Summarise(text);
      (void)out.Write(fmt::format("{}{}{}\n", p.Dim, word.empty() ? "" : "  " + term::Visible(word), p.Reset));
    } else if (kind == "error") {
      (void)out.Write(fmt::format("{}{}{}\n", p.Err, term::Visible(text), p.Reset));
    } else if (kind == "gate") {
      (void)out.Write(fmt::format("{}· {}: you said {}{}\n", p.Dim, name, term::Visible(text), p.Reset));
    } else if (kind == "model") {
      (void)out.Write(fmt::format("{}· now {} {}{}\n", p.Dim, name, term::Visible(text), p.Reset));
    } else if (kind == "compact") {
      (void)out.Write(fmt::format("{}· earlier messages were folded into a summary here{}\n", p.Dim, p.Reset));
    }
  }
}

std::unique_ptr<styled::Paper> Redraw(const std::vector<base::Json>& records, std::function<int()> width, bool ascii,
                                      const term::Palette& pal) {
  auto paper = std::make_unique<styled::Paper>();
  Replay(*paper, records, std::move(width), ascii, pal);
  return paper;
}

std::vector<size_t> Changed(const std::vector<std::string>& prev, const std::vector<std::string>& next) {
  std::vector<size_t> out;
  for (size_t i = 0; i < next.size(); ++i) {
    // The size comparison comes first and short-circuits, so prev[i] is read only when both have
    // the same length.
    if (prev.size() != next.size() || prev[i] != next[i]) out.push_back(i);
  }
  return out;
}

std::string Paint(const Screen* prev, const Screen& next) {
  const bool full = prev == nullptr || prev->lines.size() != next.lines.size();
  // Equal screens yield no bytes at all; a cursor that moved on its own still counts as a change.
  if (!full && prev->lines == next.lines && prev->prompt_row == next.prompt_row &&
      prev->cursor_col == next.cursor_col) {
    return "";
  }
  // Opens the synchronised update and hides the cursor, so it is not seen jumping between the
  // rewritten lines.
  std::string bytes = "\x1b[?2026h\x1b[?25l";
  if (full) bytes += "\x1b[H\x1b[2J";
  const auto changed = full ? Changed({}, next.lines) : Changed(prev->lines, next.lines);
  // Terminal rows count from 1, hence i + 1. The style reset comes before the erase so the rest of
  // the line is not filled with the line's last style, and erasing after the text avoids a blank
  // flash.
  for (const size_t i : changed) bytes += fmt::format("\x1b[{};1H{}\x1b[0m\x1b[K", i + 1, next.lines[i]);
  // A column of 0 skips this, which leaves the cursor hidden as it was at the start of the update.
  if (next.cursor_col > 0) bytes += fmt::format("\x1b[{};{}H\x1b[?25h", next.prompt_row, next.cursor_col);
  return bytes + "\x1b[?2026l";
}

}  // namespace qvl::chatlayout
