/*
 * Keeps the turns of a conversation as a map of nodes linked by id, with id 0 held apart as the
 * root, and rebuilds such a tree from transcript lines. Public Tree methods take mu_ and work
 * through Node, AddLocked and SetPicksLocked, which lock nothing; mu_ is not recursive, so a
 * locked method must not call a public one. Builder uses the same helpers without the lock while
 * it alone owns the tree. Live turns get a snapshot from End and rebuilt turns get prose, and
 * ConvoOf joins the two.
 */
#include "runner/internal/agent/tree/tree.hpp"

#include <optional>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"

namespace qvl::tree {

namespace {

// The longest transcript line read back.
constexpr size_t kMaxLine = size_t{8} << 20;

}  // namespace

// The parent is left out when it is 0, and Builder::Line reads a missing parent as 0, so the two
// agree.
std::string TurnRef(int id, int parent) {
  base::Json j = {{"id", id}};
  if (parent != 0) j.as_object().emplace_back("parent", base::Json(parent));
  return base::Marshal(j);
}

// The root lives outside nodes_, so 0 gives a node even in an empty tree; nullptr means an unknown
// id. The caller holds mu_ or owns the tree alone.
TurnNode* Tree::Node(int id) {
  if (id == 0) return &root_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const TurnNode* Tree::Node(int id) const {
  if (id == 0) return &root_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The caller passes a new, non-zero id; Builder checks this before it calls. An unknown parent
// falls back to the head, then to the root: with the head at 1, adding 7 under 42 hangs it under
// 1.
int Tree::AddLocked(int id, int parent, const std::string& text) {
  // Looked up before the new node exists, so a turn that names itself as parent also falls back to
  // the head and no loop forms.
  TurnNode* p = Node(parent);
  if (p == nullptr) {
    parent = head_;
    p = Node(head_);
    if (p == nullptr) {
      parent = 0;
      p = &root_;
    }
  }
  p->kids.push_back(id);
  // The newest child becomes the pick, so Descend follows it until Stand chooses another.
  p->pick = id;
  TurnNode n;
  n.id = id;
  n.parent = parent;
  n.text = text;
  n.state = "running";
  nodes_[id] = std::move(n);
  // Keeps next_ above the ids added: after id 7 it is 8, while a lower id leaves it alone.
  if (id >= next_) next_ = id + 1;
  head_ = id;
  return id;
}

int Tree::Begin(const std::string& text) {
  std::lock_guard lock(mu_);
  return AddLocked(next_, head_, text);
}

int Tree::Add(int id, int parent, const std::string& text) {
  std::lock_guard lock(mu_);
  return AddLocked(id, parent, text);
}

// The root and unknown ids are ignored. The effects are left alone, since Allowed counted them
// while the turn ran.
void Tree::End(int id, const std::vector<message::Message>& convo, const std::string& answer, const std::string& mark,
               const std::string& state, const std::string& model, std::chrono::nanoseconds elapsed, int tools,
               int64_t tokens) {
  std::lock_guard lock(mu_);
  TurnNode* n = Node(id);
  if (n == nullptr || id == 0) return;
  n->convo = convo;
  n->answer = answer;
  n->mark = mark;
  n->state = state;
  n->model = model;
  n->elapsed = elapsed;
  n->tools = tools;
  n->tokens = tokens;
}

void Tree::Allowed(int id) {
  std::lock_guard lock(mu_);
  if (TurnNode* n = Node(id); n != nullptr && id != 0) ++n->effects;
}

// Climbs from id to the root and points each ancestor's pick at the child it came from. The pick
// of id itself stays, so Descend can still go on below it. The seen set ends the climb should the
// links ever loop.
void Tree::SetPicksLocked(int id) {
  int cur = id;
  std::set<int> seen;
  while (cur != 0 && seen.insert(cur).second) {
    TurnNode* n = Node(cur);
    if (n == nullptr) break;
    TurnNode* p = Node(n->parent);
    if (p == nullptr) break;
    p->pick = cur;
    cur = n->parent;
  }
}

int Tree::Stand(int id) {
  std::lock_guard lock(mu_);
  if (Node(id) == nullptr) return 0;
  // The new line, from id up to the root: effects on turns shared by both lines are not being
  // left.
  std::set<int> keep;
  for (int cur = id; cur != 0 && keep.insert(cur).second;) {
    const TurnNode* n = Node(cur);
    if (n == nullptr) break;
    cur = n->parent;
  }
  int effects = 0;
  std::set<int> walked;
  // With turn 2 under turn 1, the head at 2 and two effects in turn 2, standing at 1 keeps {1} and
  // gives 2. This must run before head_ moves, since it walks the old line.
  for (int cur = head_; cur != 0 && walked.insert(cur).second;) {
    const TurnNode* n = Node(cur);
    if (n == nullptr) break;
    if (keep.count(cur) == 0) effects += n->effects;
    cur = n->parent;
  }
  head_ = id;
  SetPicksLocked(id);
  return effects;
}

// An unknown id comes back unchanged, as does a turn with no pick.
int Tree::Descend(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = Node(id);
  if (n == nullptr) return id;
  int cur = id;
  std::set<int> seen{cur};
  while (n->pick != 0 && Node(n->pick) != nullptr && seen.insert(n->pick).second) {
    cur = n->pick;
    n = Node(cur);
  }
  return cur;
}

bool Tree::Has(int id) const {
  std::lock_guard lock(mu_);
  return id != 0 && nodes_.count(id) > 0;
}

// Gives 0 for an unknown id as well as for a turn directly under the root; Has tells them apart.
int Tree::ParentOf(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = id == 0 ? nullptr : Node(id);
  return n == nullptr ? 0 : n->parent;
}

std::string Tree::TextOf(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = id == 0 ? nullptr : Node(id);
  return n == nullptr ? "" : n->text;
}

int Tree::At() const {
  std::lock_guard lock(mu_);
  return head_;
}

std::optional<TurnNode> Tree::Get(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = Node(id);
  if (n == nullptr) return std::nullopt;
  return *n;
}

// Copied field by field so the long vectors are never copied; a field added to TurnNode reaches
// callers only when it is added here too.
std::optional<TurnNode> Tree::Summary(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = Node(id);
  if (n == nullptr) return std::nullopt;
  TurnNode out;
  out.id = n->id;
  out.parent = n->parent;
  out.text = n->text;
  out.kids = n->kids;
  out.pick = n->pick;
  out.answer = n->answer;
  out.mark = n->mark;
  out.folded = n->folded;
  out.state = n->state;
  out.model = n->model;
  out.elapsed = n->elapsed;
  out.tools = n->tools;
  out.effects = n->effects;
  out.tokens = n->tokens;
  return out;
}

std::vector<int> Tree::Line() const {
  std::lock_guard lock(mu_);
  std::vector<int> line;
  std::set<int> seen;
  for (int id = head_; id != 0 && seen.insert(id).second;) {
    const TurnNode* n = Node(id);
    if (n == nullptr) break;
    line.push_back(id);
    id = n->parent;
  }
  // Gathered from the head upwards, so it is turned round here; empty when the head is the root.
  return {line.rbegin(), line.rend()};
}

// With children {2, 3}, asking for 3 gives both and index 1. The root and unknown ids give an
// empty list and 0.
std::pair<std::vector<int>, int> Tree::Versions(int id) const {
  std::lock_guard lock(mu_);
  const TurnNode* n = id == 0 ? nullptr : Node(id);
  if (n == nullptr) return {{}, 0};
  const TurnNode* p = Node(n->parent);
  if (p == nullptr) return {{}, 0};
  for (size_t i = 0; i < p->kids.size(); ++i) {
    if (p->kids[i] == id) return {p->kids, static_cast<int>(i)};
  }
  return {p->kids, 0};
}

std::vector<message::Message> Tree::ConvoOf(int id) const {
  std::lock_guard lock(mu_);
  std::vector<const TurnNode*> path;
  std::set<int> seen;
  for (int cur = id; cur != 0 && seen.insert(cur).second;) {
    const TurnNode* n = Node(cur);
    if (n == nullptr) break;
    path.insert(path.begin(), n);
    cur = n->parent;
  }
  // The deepest snapshot on the path stands for everything up to its turn, so only the prose of
  // later turns is added. With turns 1, 2, 3 and a snapshot on 2, the result is that snapshot and
  // then the prose of 3.
  int deepest = -1;
  for (int i = static_cast<int>(path.size()) - 1; i >= 0; --i) {
    if (path[static_cast<size_t>(i)]->convo) {
      deepest = i;
      break;
    }
  }
  std::vector<message::Message> out;
  if (deepest >= 0) {
    out = *path[static_cast<size_t>(deepest)]->convo;
  } else {
    // Without a snapshot the root's prose comes first, and deepest + 1 is 0, so the whole path
    // follows.
    out = root_.prose;
  }
  for (size_t i = static_cast<size_t>(deepest + 1); i < path.size(); ++i) {
    out.insert(out.end(), path[i]->prose.begin(), path[i]->prose.end());
  }
  return out;
}

// Rebuilds a tree one transcript line at a time.
class Builder {
 public:
  Builder() : t_(std::make_unique<Tree>()) {}
  void Line(std::string_view line) {
    auto rec = base::Unmarshal(line);
    if (!rec || !rec->is_object() || !(*rec)["kind"].is_string()) return;
    const std::string kind = (*rec)["kind"].as_string();
    const std::string text = (*rec)["text"].is_string() ? (*rec)["text"].as_string() : "";
    const base::Json& args = (*rec)["args"];
    if (kind == "header") return;
    if (kind == "turn") {
      if (!args.is_object() || !args["id"].is_integer()) return;
      const int64_t id = args["id"].as_int();
      const int64_t parent = args["parent"].is_integer() ? args["parent"].as_int() : 0;
      // Checked as 64-bit values before the casts to int, so a huge id cannot wrap round to a
      // valid one.
      if (id <= 0 || id > kMaxID || parent < 0 || parent > kMaxID || t_->nodes_.count(static_cast<int>(id)) > 0) return;
      t_->AddLocked(static_cast<int>(id), static_cast<int>(parent), "");
      // AddLocked marks a turn as running, which a turn read back from a transcript is not.
      t_->nodes_[static_cast<int>(id)].state.clear();
      current_ = static_cast<int>(id);
      return;
    }
    if (kind == "pick") {
      if (!args.is_object() || !args["id"].is_integer()) return;
      const int64_t id = args["id"].as_int();
      if (id < 0 || id > kMaxID || t_->Node(static_cast<int>(id)) == nullptr) return;
      // Moves only the head; current_ stays, so later records still go to the turn opened last.
      t_->head_ = static_cast<int>(id);
      t_->SetPicksLocked(static_cast<int>(id));
      return;
    }
    // Never null: current_ is 0 or an id added above.
    TurnNode* cur = t_->Node(current_);
    if (kind == "user") {
      // The first user text that is not empty names the turn; later ones only add prose. The root
      // takes no text.
      if (current_ != 0 && cur->text.empty()) cur->text = text;
      cur->prose.push_back(message::Message::Text(message::kUser, text));
    } else if (kind == "assistant") {
      cur->prose.push_back(message::Message::Text(message::kAssistant, text));
      cur->answer = text;
    } else if (kind == "plan") {
      cur->prose.push_back(message::Message::Text(message::kUser, "The agreed plan:\n" + text));
    } else if (kind == "compact") {
      cur->prose.push_back(message::Message::Text(message::kUser, "Earlier in this conversation, summarised: " + text));
    } else if (kind == "tool_call") {
      ++cur->tools;
    } else if (kind == "gate") {
      if (text == "yes") ++cur->effects;
    }
    // Comes last because it moves the record away. Header, turn and pick records return earlier,
    // so they are not kept here.
    cur->records.push_back(std::move(*rec));
  }
  // Leaves the builder without a tree, so no Line may follow.
  std::unique_ptr<Tree> Take() { return std::move(t_); }

 private:
  // Turn ids past this are not ones the program writes; they are skipped
  // so that no id arithmetic can overflow.
  static constexpr int64_t kMaxID = 1 << 30;
  std::unique_ptr<Tree> t_;
  int current_ = 0;
};

// Empty text gives a tree with only its root. A last line without a line feed is still handed on.
std::unique_ptr<Tree> ParseTree(std::string_view text) {
  Builder b;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() <= kMaxLine) b.Line(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return b.Take();
}

Result<std::unique_ptr<Tree>> ReadTree(const std::string& path, std::unique_ptr<Tree>* partial) {
  // Never blocking on a pipe in the transcript's place, nor reading a device.
  auto opened = base::OpenRead(path);
  if (!opened) return Fail(opened.error());
  const int fd = opened->get();
  Builder b;
  // A last line without its line feed is whatever a killed writer left:
  // taken when it parses, skipped when it is torn. A line past kMaxLine
  // (a tool's answer of many MiB) is passed over whole, as ParseTree does:
  // the rest of the conversation still comes back.
  auto read = base::ReadLines(fd, path, kMaxLine, [&](std::optional<std::string_view> line) {
    if (line) b.Line(*line);
    return true;
  });
  if (!read) {
    // The caller gets the error and still receives the turns read before it; a failed open leaves
    // partial untouched.
    if (partial != nullptr) *partial = b.Take();
    return Fail(read.error());
  }
  return b.Take();
}

}  // namespace qvl::tree
