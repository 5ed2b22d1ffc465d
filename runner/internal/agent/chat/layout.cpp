// The chat's screen: the items of the conversation (the turns of the
// current line from the tree, the panels between them) drawn through
// `chatlayout`, with the rows of items that did not change kept from frame
// to frame.
#include <algorithm>

#include "platform/base/json.hpp"
#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::chat {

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
    // The head of the tree moves only when a turn opens, the conversation
    // moves to another turn, or a command has run: the chat is told of
    // each. Only the last turn of an unchanged line can have changed since
    // the last frame (it may be running); the others are taken as they were.
    std::vector<int> line = line_dirty_ ? tree_->Line() : line_;
    line_dirty_ = false;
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
      if (pit == papers_.end()) {
        // A turn loaded from its transcript is drawn from its records,
        // once.
        auto full = tree_->Get(id);
        std::vector<base::Json> records = full ? std::move(full->records) : std::vector<base::Json>{};
        auto paper = chatlayout::Redraw(records, [this] { return Cols(); }, !uni_, pal_);
        pit = papers_.emplace(id, std::move(paper)).first;
      }
      it.out = pit->second.get();
      out.push_back(std::move(it));
      panels_after(out, id);
    }
    line_ = std::move(line);
  }
  items_ = std::move(out);
  return items_;
}

chatlayout::TurnView Chat::ViewOf(const Item& it, bool with_output) const {
  const tree::TurnNode& n = it.node;
  chatlayout::TurnView v;
  v.id = it.turn;
  v.text = n.text;
  v.answer = n.answer;
  if (with_output && it.out != nullptr) v.out = it.out->Text();
  v.folded = folded_.count(it.turn) > 0;
  v.state = n.state;
  v.model = n.model;
  v.elapsed = n.elapsed;
  v.tools = n.tools;
  v.tokens = n.tokens;
  v.versions = it.versions;
  v.version = it.version;
  return v;
}

const std::vector<std::string>& Chat::RowsLocked(const Item& it, size_t index, int w) {
  const bool selected = st_.browsing && st_.sel == static_cast<int>(index);
  if (it.panel != nullptr) {
    const Panel& p = *it.panel;
    Built& r = panel_rows_[&p];
    const std::array<int64_t, 12> sig{w, selected, st_.browsing, p.folded, static_cast<int64_t>(p.out->Revision())};
    if (r.built && r.sig == sig) return r.rows;
    chatlayout::Panel view;
    view.id = p.id;
    view.title = p.title;
    view.after = p.after;
    view.folded = p.folded;
    view.blank = p.out->Blank();
    view.lines = p.out->Text();
    r.sig = sig;
    r.built = true;
    r.rows = chatlayout::PanelRows(view, w, pal_, uni_, selected, st_.browsing);
    return r.rows;
  }
  const tree::TurnNode& n = it.node;
  Built& r = turn_rows_[it.turn];
  // A turn's rows are built again only when something drawn from it
  // changed, so the ended turns of a long conversation cost little.
  const std::array<int64_t, 12> sig{w,
                                    selected,
                                    st_.browsing,
                                    folded_.count(it.turn) > 0,
                                    it.versions,
                                    it.version,
                                    n.tools,
                                    n.tokens,
                                    static_cast<int64_t>(n.elapsed.count()),
                                    static_cast<int64_t>(it.out != nullptr ? it.out->Revision() : 0),
                                    static_cast<int64_t>(n.answer.size()),
                                    static_cast<int64_t>(n.text.size())};
  if (r.built && r.sig == sig && r.state == n.state) return r.rows;
  r.sig = sig;
  r.built = true;
  r.state = n.state;
  r.rows = chatlayout::TurnRows(ViewOf(it, true), w, pal_, uni_, selected, st_.browsing);
  return r.rows;
}

chatlayout::Screen Chat::Draw(int w, int h) {
  std::lock_guard lock(mu_);
  return DrawLocked(w, h);
}

chatlayout::Screen Chat::DrawLocked(int w, int h) {
  const std::vector<Item>& items = ItemsLocked();
  const int n_items = static_cast<int>(items.size());
  if (st_.sel >= n_items) st_.sel = std::max(n_items - 1, 0);
  if (st_.sel < 0) st_.sel = 0;
  // The fixed lines read only the count of turns and the versions of the
  // selected one: light views do; the rows come from the kept ones.
  std::vector<chatlayout::TurnView> light(items.size());
  chatlayout::Panel a_panel;
  chatlayout::Scene scene;
  scene.items.reserve(items.size());
  std::vector<const std::vector<std::string>*> rows;
  rows.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].turn != 0) {
      light[i].id = items[i].turn;
      light[i].versions = items[i].versions;
      light[i].version = items[i].version;
      scene.items.push_back(chatlayout::Item{&light[i], nullptr});
    } else {
      scene.items.push_back(chatlayout::Item{nullptr, &a_panel});
    }
    rows.push_back(&RowsLocked(items[i], i, w));
  }
  scene.pal = pal_;
  scene.unicode = uni_;
  scene.root = facts_.root;
  scene.branch = facts_.branch;
  if (st_.running) scene.running_for = std::chrono::steady_clock::now() - began_;
  scene.model = facts_.model;
  scene.where = facts_.where;
  scene.context = facts_.ctx;
  scene.cache = facts_.cache;
  scene.mcp = facts_.mcp;
  return chatlayout::Frame(st_, scene, rows, w, h);
}

}  // namespace qvl::chat
