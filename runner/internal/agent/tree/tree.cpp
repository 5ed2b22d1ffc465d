#include "runner/internal/agent/tree/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/base/text.hpp"

namespace qvl::tree {

namespace {

// The longest transcript line read back.
constexpr size_t kMaxLine = size_t{8} << 20;

}  // namespace

std::string TurnRef(int id, int parent) {
  base::Json j = {{"id", id}};
  if (parent != 0) j.as_object().emplace_back("parent", base::Json(parent));
  return base::Marshal(j);
}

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

int Tree::AddLocked(int id, int parent, const std::string& text) {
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
  p->pick = id;
  TurnNode n;
  n.id = id;
  n.parent = parent;
  n.text = text;
  n.state = "running";
  nodes_[id] = std::move(n);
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
  std::set<int> keep;
  for (int cur = id; cur != 0 && keep.insert(cur).second;) {
    const TurnNode* n = Node(cur);
    if (n == nullptr) break;
    cur = n->parent;
  }
  int effects = 0;
  std::set<int> walked;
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
    out = root_.prose;
  }
  for (size_t i = static_cast<size_t>(deepest + 1); i < path.size(); ++i) {
    out.insert(out.end(), path[i]->prose.begin(), path[i]->prose.end());
  }
  return out;
}

Result<std::unique_ptr<Tree>> ReadTree(const std::string& path, std::unique_ptr<Tree>* partial) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto t = std::make_unique<Tree>();
  int current = 0;
  std::optional<Error> failure;
  auto handle = [&](std::string_view line) {
    auto rec = base::Unmarshal(line);
    if (!rec || !rec->is_object() || !(*rec)["kind"].is_string()) return;
    const std::string kind = (*rec)["kind"].as_string();
    const std::string text = (*rec)["text"].is_string() ? (*rec)["text"].as_string() : "";
    const base::Json& args = (*rec)["args"];
    if (kind == "header") return;
    if (kind == "turn") {
      if (!args.is_object() || !args["id"].is_integer()) return;
      const int id = static_cast<int>(args["id"].as_int());
      const int parent = args["parent"].is_integer() ? static_cast<int>(args["parent"].as_int()) : 0;
      if (id <= 0 || t->nodes_.count(id) > 0) return;
      t->AddLocked(id, parent, "");
      t->nodes_[id].state.clear();
      current = id;
      return;
    }
    if (kind == "pick") {
      if (!args.is_object() || !args["id"].is_integer()) return;
      const int id = static_cast<int>(args["id"].as_int());
      if (t->Node(id) == nullptr) return;
      t->head_ = id;
      t->SetPicksLocked(id);
      return;
    }
    TurnNode* cur = t->Node(current);
    if (kind == "user") {
      if (current != 0 && cur->text.empty()) cur->text = text;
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
    cur->records.push_back(std::move(*rec));
  };
  std::string cur_line;
  char buf[65536];
  bool too_long = false;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = ErrnoError("read", path, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!too_long) handle(cur_line);
        cur_line.clear();
        too_long = false;
      } else if (cur_line.size() >= kMaxLine) {
        too_long = true;
      } else {
        cur_line.push_back(buf[i]);
      }
    }
    if (too_long) {
      failure = Errorf("{}: a line is longer than {} bytes", path, kMaxLine);
      break;
    }
  }
  // A last line without its line feed is whatever a killed writer left:
  // taken when it parses, skipped when it is torn.
  if (!failure && !cur_line.empty()) handle(cur_line);
  ::close(fd);
  if (failure) {
    if (partial != nullptr) *partial = std::move(t);
    return Fail(*failure);
  }
  return t;
}

}  // namespace qvl::tree
