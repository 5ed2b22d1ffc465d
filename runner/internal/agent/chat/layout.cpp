// The chat's screen: the items of the conversation turned into rows, and
// the head, hint, prompt and status lines around them.
#include <algorithm>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/chatlayout/chatlayout.hpp"
#include "runner/internal/agent/markdown/markdown.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/session/text.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "runner/internal/agent/term/words.hpp"

namespace qvl::chat {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

std::string ArgsText(const base::Json& args) {
  if (args.is_null()) return "";
  if (args.is_string()) return args.as_string();
  return base::Marshal(args);
}

std::string FieldOf(const base::Json& rec, const char* key) {
  const base::Json& v = rec[key];
  return v.is_string() ? v.as_string() : "";
}

// The first line of a paper that is not blank, without styles.
std::string FirstLine(const styled::Paper* p) {
  if (p == nullptr) return "";
  for (const auto& l : p->Snapshot()) {
    std::string t = base::TrimSpace(styled::StripANSI(*l));
    if (!t.empty()) return t;
  }
  return "";
}

// Writes a turn's transcript records as the turn printed them.
void Replay(term::Writer& out, const std::vector<base::Json>& records, const std::function<int()>& cols, bool ascii,
            const term::Palette& p) {
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    const std::string kind = FieldOf(rec, "kind");
    const std::string name = FieldOf(rec, "name");
    const std::string text = FieldOf(rec, "text");
    if (kind == "assistant") {
      markdown::MdStream md(&out, p);
      md.SetCols(cols);
      md.SetASCII(ascii);
      (void)md.Write(text);
      (void)md.End();
      (void)out.Write("\n");
    } else if (kind == "tool_call") {
      (void)out.Write(fmt::format("{}{}{} {}{}{}\n", p.Tool, term::Visible(name), p.Reset, p.Dim,
                                  session::Brief(ArgsText(rec["args"])), p.Reset));
    } else if (kind == "tool_result") {
      const std::string word = session::Summarise(text);
      (void)out.Write(fmt::format("{}{}{}\n", p.Dim, word.empty() ? "" : "  " + word, p.Reset));
    } else if (kind == "error") {
      (void)out.Write(fmt::format("{}{}{}\n", p.Err, term::Visible(text), p.Reset));
    } else if (kind == "gate") {
      (void)out.Write(
          fmt::format("{}\u00b7 {}: you said {}{}\n", p.Dim, term::Visible(name), term::Visible(text), p.Reset));
    } else if (kind == "model") {
      (void)out.Write(fmt::format("{}\u00b7 now {} {}{}\n", p.Dim, term::Visible(name), term::Visible(text), p.Reset));
    } else if (kind == "compact") {
      (void)out.Write(fmt::format("{}\u00b7 earlier messages were folded into a summary here{}\n", p.Dim, p.Reset));
    }
  }
}

}  // namespace

std::string_view Chat::G(std::string_view name) const { return chatlayout::Glyph(name, uni_); }

std::string Chat::Sep() const { return " " + std::string(G("dash")) + " "; }

bool Chat::FoldedLocked(int id) const { return folded_.count(id) > 0; }

styled::Paper* Chat::RedrawLocked(int id) {
  auto node = tree_->Get(id);
  auto p = std::make_unique<styled::Paper>();
  if (node) Replay(*p, node->records, [this] { return Cols(); }, !uni_, pal_);
  styled::Paper* raw = p.get();
  papers_[id] = std::move(p);
  return raw;
}

const std::vector<Chat::Item>& Chat::ItemsLocked() {
  auto panels_after = [&](std::vector<Item>& out, int after) {
    for (const auto& p : panels_) {
      if (p->after == after && !p->out->Blank()) out.push_back(Item{0, p.get(), {}, 1, 1, p->out.get()});
    }
  };
  std::vector<Item> out;
  out.reserve(items_.size() + 1);
  panels_after(out, 0);
  if (command_) {
    // While a slash command runs it may replace the conversation's tree;
    // the screen shows the turns as they last were, and the tree is read
    // again once the command is over.
    for (auto& t : items_) {
      if (t.turn == 0) continue;
      out.push_back(std::move(t));
      panels_after(out, out.back().turn);
    }
  } else if (tree_ != nullptr) {
    std::vector<int> line = tree_->Line();
    // Only the last turn of an unchanged line can have changed since the
    // last frame (it may be running); the others are taken as they were.
    std::vector<Item*> was;
    for (auto& t : items_) {
      if (t.turn != 0) was.push_back(&t);
    }
    const bool same = line == line_ && was.size() == line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      const int id = line[i];
      if (same && i + 1 < line.size()) {
        out.push_back(std::move(*was[i]));
        panels_after(out, id);
        continue;
      }
      auto node = tree_->Summary(id);
      if (!node) continue;
      Item it;
      it.turn = id;
      it.node = std::move(*node);
      auto [kids, idx] = tree_->Versions(id);
      it.versions = kids.empty() ? 1 : static_cast<int>(kids.size());
      it.version = idx + 1;
      auto pit = papers_.find(id);
      it.out = pit != papers_.end() ? pit->second.get() : RedrawLocked(id);
      out.push_back(std::move(it));
      panels_after(out, id);
    }
    line_ = std::move(line);
  }
  items_ = std::move(out);
  return items_;
}

const std::vector<std::string>& Chat::RowsLocked(const Item& it, size_t index, int w) {
  const bool selected = browsing_ && sel_ == static_cast<int>(index);
  const int b = std::max(w - 1, 10);
  const std::string prefix = selected ? pal_.Prompt + std::string(G("sel")) + pal_.Reset : " ";
  if (it.panel != nullptr) {
    const Panel& p = *it.panel;
    Rows& r = panel_rows_[&p];
    const std::array<int64_t, 12> sig{w, selected, p.folded, static_cast<int64_t>(p.out->Revision())};
    if (r.built && r.sig == sig) return r.rows;
    r.sig = sig;
    r.built = true;
    r.rows.clear();
    if (p.folded) {
      const std::string row = fmt::format("{}{} {}  {}{}", pal_.Dim, G("folded"), term::Visible(p.title),
                                          FirstLine(p.out.get()), pal_.Reset);
      r.rows.push_back(prefix + styled::ClipStyled(row, b, kEllipsis));
      return r.rows;
    }
    r.rows.push_back(prefix + fmt::format("{}{} {}{}", pal_.Dim, G("open"), term::Visible(p.title), pal_.Reset));
    for (const auto& line : p.out->Snapshot()) {
      for (auto& row : styled::WrapStyled(*line, b - 2)) r.rows.push_back(prefix + "  " + row);
    }
    r.rows.push_back(prefix);
    return r.rows;
  }
  const tree::TurnNode& n = it.node;
  const bool folded = FoldedLocked(it.turn);
  Rows& r = turn_rows_[it.turn];
  // A turn's rows are built again only when something drawn from it
  // changed, so the ended turns of a long conversation cost little.
  const std::array<int64_t, 12> sig{w,
                           selected,
                           browsing_,
                           folded,
                           it.versions,
                           it.version,
                           n.tools,
                           n.tokens,
                           static_cast<int64_t>(n.elapsed.count()),
                           static_cast<int64_t>(it.out != nullptr ? it.out->Revision() : 0),
                           static_cast<int64_t>(n.answer.size()),
                           static_cast<int64_t>(n.text.size())};
  if (r.built && r.sig == sig && r.state == n.state) return r.rows;
  chatlayout::TurnView v;
  v.id = it.turn;
  v.text = n.text;
  v.answer = n.answer;
  if (it.out != nullptr) v.out = it.out->Text();
  v.folded = folded;
  v.state = n.state;
  v.model = n.model;
  v.elapsed = n.elapsed;
  v.tools = n.tools;
  v.tokens = n.tokens;
  v.versions = it.versions;
  v.version = it.version;
  r.sig = sig;
  r.built = true;
  r.state = n.state;
  r.rows = chatlayout::TurnRows(v, w, pal_, uni_, selected, browsing_);
  return r.rows;
}

std::string Chat::HeadLocked(int w, int turns) const {
  std::string left = fmt::format("{}{}{} {}qvl{} {} {}", pal_.Qor, term::FaceOf("calm").Frame(uni_, 0), pal_.Reset,
                                 pal_.Bold, pal_.Reset, G("dash"), term::Visible(screen::BaseName(facts_.root)));
  if (!facts_.branch.empty()) {
    left += fmt::format(" {}{} {}{}", pal_.Dim, G("branch"), term::Visible(facts_.branch), pal_.Reset);
  }
  std::string right;
  if (running_) {
    right = asking_ ? "waiting for your y/n"
                    : "working " + screen::RoundSeconds(std::chrono::steady_clock::now() - began_);
  } else {
    right = turns == 1 ? "1 turn" : fmt::format("{} turns", turns);
  }
  if (!follow_ && !browsing_) right = "scrolled up " + std::string(G("dash")) + " " + right;
  const int gap = w - styled::VisibleWidth(left) - styled::VisibleWidth(right) - 1;
  if (gap <= 0) return styled::ClipStyled(left, w, kEllipsis);
  return left + std::string(static_cast<size_t>(gap), ' ') + pal_.Dim + right + pal_.Reset;
}

std::string Chat::HintLocked(const std::vector<Item>& items) const {
  if (!notice_.empty()) return notice_;
  const std::string sep = Sep();
  if (asking_) return "type y and Enter to allow it" + sep + "anything else is no" + sep + "Ctrl+C stops the turn";
  if (running_) {
    std::string h = "Ctrl+C stops" + sep + "arrows scroll" + sep + "Enter queues the next message";
    if (queued_ > 0) h += fmt::format("{}{} waiting to be sent", sep, queued_);
    return h;
  }
  if (browsing_) {
    std::string h = "arrows move" + sep + "Space fold" + sep + "e edit" + sep + "r ask again";
    if (sel_ >= 0 && static_cast<size_t>(sel_) < items.size()) {
      const Item& it = items[static_cast<size_t>(sel_)];
      if (it.turn != 0 && it.versions > 1) h += sep + "left and right change the version";
    }
    return h + sep + "y copy" + sep + "Esc back";
  }
  if (editing_ != 0) {
    return fmt::format("rewriting message {}{}Enter sends it as a new version, the old one stays{}Esc cancels",
                       editing_, sep, sep);
  }
  if (!input_.empty() && input_[0] == U'/' && input_.find_first_of(U" \n") == std::u32string::npos) {
    std::string typed;
    for (const char32_t c : input_) base::AppendRune(typed, c);
    std::vector<std::string> names;
    for (const auto& n : slash_names_) {
      if (n.rfind(typed, 0) == 0) names.push_back(n);
    }
    if (!names.empty()) return base::Join(names, "  ") + sep + "Tab completes";
  }
  return "Enter send" + sep + "Esc turns: fold, edit, versions" + sep + "Ctrl+O fold" + sep + "/ commands" + sep +
         "Ctrl+C twice leaves";
}

std::pair<std::string, int> Chat::InputLocked(int w) const {
  if (browsing_) return {pal_.Dim + "  walking the turns" + pal_.Reset, 0};
  const int room = std::max(w - 3, 4);
  struct Cell {
    std::string text;
    int width;
  };
  std::vector<Cell> cells;
  cells.reserve(input_.size());
  for (const char32_t c : input_) {
    Cell cell;
    if (c == U'\n') {
      cell.text = std::string(G("nl"));
    } else {
      base::AppendRune(cell.text, c);
      cell.text = term::Visible(cell.text);
    }
    cell.width = styled::VisibleWidth(cell.text);
    cells.push_back(std::move(cell));
  }
  const size_t pos = std::min(pos_, cells.size());
  int before = 0;
  for (size_t i = 0; i < pos; ++i) before += cells[i].width;
  size_t first = 0;
  while (before > room - 1 && first < pos) {
    before -= cells[first].width;
    ++first;
  }
  std::string shown;
  int used = 0;
  for (size_t i = first; i < cells.size(); ++i) {
    if (used + cells[i].width > room) break;
    used += cells[i].width;
    shown += cells[i].text;
  }
  return {pal_.Prompt + "> " + pal_.Reset + shown, before + 3};
}

std::string Chat::StatusLocked() const {
  const std::string sep = Sep();
  std::string s = pal_.Bold + term::Visible(facts_.model) + pal_.Reset + pal_.Dim;
  if (!facts_.where.empty()) s += sep + term::Visible(facts_.where);
  s += fmt::format("{}ctx {}{}cache {}{}mcp {}", sep, facts_.ctx, sep, facts_.cache, sep, term::Visible(facts_.mcp));
  return s + pal_.Reset;
}

Frame Chat::Draw(int w, int h) {
  std::lock_guard lock(mu_);
  return DrawLocked(w, h);
}

Frame Chat::DrawLocked(int w, int h) {
  const std::vector<Item>& items = ItemsLocked();
  if (sel_ >= static_cast<int>(items.size())) sel_ = items.empty() ? 0 : static_cast<int>(items.size()) - 1;
  if (sel_ < 0) sel_ = 0;
  // Rows of every item; only the window of them is copied into the frame.
  std::vector<const std::vector<std::string>*> per;
  std::vector<size_t> starts;
  per.reserve(items.size());
  starts.reserve(items.size());
  size_t total = 0;
  int turns = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].turn != 0) ++turns;
    const auto& rows = RowsLocked(items[i], i, w);
    per.push_back(&rows);
    starts.push_back(total);
    total += rows.size();
  }
  const int sel_row = browsing_ && !items.empty() ? static_cast<int>(starts[static_cast<size_t>(sel_)]) : -1;
  const auto sc = chatlayout::Scroll({total, h, top_, follow_, browsing_, sel_row});
  top_ = sc.top;
  follow_ = sc.follow;

  Frame f;
  f.lines.reserve(static_cast<size_t>(sc.body) + 4);
  f.lines.push_back(HeadLocked(w, turns));
  size_t item = 0;
  for (int k = 0; k < sc.body; ++k) {
    const size_t row = static_cast<size_t>(sc.top + k);
    if (row >= total) {
      f.lines.emplace_back();
      continue;
    }
    while (item + 1 < starts.size() && starts[item + 1] <= row) ++item;
    f.lines.push_back(styled::ClipStyled((*per[item])[row - starts[item]], w, ""));
  }
  f.lines.push_back(styled::ClipStyled(pal_.Dim + HintLocked(items) + pal_.Reset, w, kEllipsis));
  auto [input, col] = InputLocked(w);
  f.lines.push_back(std::move(input));
  f.lines.push_back(styled::ClipStyled(StatusLocked(), w, kEllipsis));
  f.prompt_row = static_cast<int>(f.lines.size()) - 1;
  f.cursor_col = browsing_ ? 0 : col;
  return f;
}

}  // namespace qvl::chat
