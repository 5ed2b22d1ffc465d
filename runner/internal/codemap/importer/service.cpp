#include "runner/internal/codemap/importer/service.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/blocks.hpp"
#include "runner/internal/codemap/importer/resolve.hpp"
#include "runner/internal/codemap/importer/survey.hpp"

namespace qvl::importer {

Registry NewRegistry(const std::vector<std::shared_ptr<Probe>>& probes) {
  Registry r;
  for (const auto& p : probes) r[p->Lang()] = p;
  return r;
}

Service::Service(Registry probes, std::vector<std::function<void()>> closers)
    : probes_(std::move(probes)), closers_(std::move(closers)) {}

Service::~Service() { Close(); }

std::shared_ptr<Probe> Service::ProbeFor(const std::string& lang) const {
  auto it = probes_.find(lang);
  return it == probes_.end() ? nullptr : it->second;
}

Result<Expansion> Service::Expand(const Context& ctx, const std::string& root, const Node& node) {
  auto p = ProbeFor(node.Lang);
  if (!p) return Failf("no import probe for language {}", base::Quote(node.Lang));
  return p->Expand(ctx, root, node);
}

Result<Map> Service::Import(const Context& ctx, const std::string& root) {
  auto sk = Skeleton(ctx, root);
  if (!sk) return Fail(sk.error());
  Map m;
  m.Root = root;
  m.Nodes = std::move(sk->nodes);
  m.Edges = std::move(sk->edges);
  {
    std::lock_guard lock(mu_);
    maps_[root] = std::move(m);
    cuts_.erase(root);
  }
  remember(ctx, root, true);
  return resolve(root);
}

Result<> Service::hold(const Context& ctx, const std::string& root) {
  const auto held = [&] {
    std::lock_guard lock(mu_);
    return maps_.contains(root);
  };
  if (held()) return Ok();
  return firsts_.Run(ctx, root, [&](const Context& c) -> Result<> {
    // A first map finished between the look above and this run.
    if (held() || restore(c, root)) return Ok();
    if (auto first = Import(c, root); !first) return Fail(first.error());
    return Ok();
  });
}

Result<Map> Service::Current(const Context& ctx, const std::string& root) {
  if (auto h = hold(ctx, root); !h) return Fail(h.error());
  return resolve(root);
}

namespace {

// A node the survey holds expanded keeps its expansion against a fresh
// reading of it that is not; the fresh reading's place and name still win.
Node mergeNode(const Node* held, Node fresh) {
  if (held == nullptr || !held->Expanded || fresh.Expanded) return fresh;
  Node out = *held;
  if (!fresh.Path.empty()) out.Path = std::move(fresh.Path);
  if (!fresh.Lang.empty()) out.Lang = std::move(fresh.Lang);
  if (!fresh.Name.empty()) out.Name = std::move(fresh.Name);
  return out;
}

// Held from the read of a repository's decisions file to the write of the
// new one. Decisions come from people, each with its reason; two made at
// once would otherwise each write the file as it was before the other,
// and one of them would go without a word. Not the service's lock: the
// file is read and written outside that one.
std::mutex& decisionsMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool Service::restore(const Context& ctx, const std::string& root) {
  auto saved = loadSurvey(root);
  if (!saved) return false;
  Map m;
  m.Root = root;
  m.Nodes = std::move(saved->nodes);
  m.Edges = std::move(saved->edges);
  if (auto sk = Skeleton(ctx, root); sk) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < m.Nodes.size(); ++i) index[m.Nodes[i].ID] = i;
    for (Node& fresh : sk->nodes) {
      auto it = index.find(fresh.ID);
      if (it == index.end()) {
        index[fresh.ID] = m.Nodes.size();
        m.Nodes.push_back(std::move(fresh));
      } else {
        m.Nodes[it->second] = mergeNode(&m.Nodes[it->second], std::move(fresh));
      }
    }
    std::set<std::tuple<std::string, std::string, std::string>> keys;
    for (const Edge& e : m.Edges) keys.emplace(e.From, e.Kind, e.To);
    for (Edge& e : sk->edges) {
      if (keys.emplace(e.From, e.Kind, e.To).second) m.Edges.push_back(std::move(e));
    }
  }
  std::lock_guard lock(mu_);
  // What earlier expansions left out is known only as a sum.
  cuts_[root] = {{"", saved->truncated}};
  m.Truncated = saved->truncated;
  maps_[root] = std::move(m);
  return true;
}

void Service::remember(const Context& ctx, const std::string& root, bool now) {
  Map copy;
  {
    std::lock_guard lock(mu_);
    auto it = maps_.find(root);
    if (it == maps_.end()) return;
    // A descent opens hundreds of nodes in a row and each save writes the
    // whole survey: within kSaveEvery of the last save the survey is only
    // marked, and the next save (or Close) writes it.
    const auto at = std::chrono::steady_clock::now();
    if (!now) {
      auto last = saved_at_.find(root);
      if (last != saved_at_.end() && at - last->second < kSaveEvery) {
        unsaved_.insert(root);
        return;
      }
    }
    saved_at_[root] = at;
    unsaved_.erase(root);
    copy = it->second;
  }
  saveSurvey(ctx, root, std::move(copy.Nodes), std::move(copy.Edges), copy.Truncated);
}

Result<Map> Service::resolve(const std::string& root) {
  Map m;
  {
    std::lock_guard lock(mu_);
    auto it = maps_.find(root);
    if (it == maps_.end()) return Failf("no survey for {}", base::Quote(root));
    m = it->second;
  }
  sortNodes(m.Nodes);
  sortEdges(m.Edges);
  auto file = LoadDecisions(root);
  if (!file) return Fail(file.error());
  std::set<std::string> ids;
  for (const Node& n : m.Nodes) ids.insert(n.ID);
  std::map<std::string, std::string> decided;
  m.Orphans.clear();
  for (const Decision& d : file->decisions) {
    if (ids.contains(d.node)) {
      decided[d.node] = d.side;  // a later decision for the node wins
    } else {
      m.Orphans.push_back(d);
    }
  }
  m.Nodes = Resolve(std::move(m.Nodes), m.Edges, decided);
  m.Progress = ProgressOf(m.Nodes);
  return m;
}

Result<Map> Service::Expand(const Context& ctx, const std::string& root, const std::string& id) {
  if (auto h = hold(ctx, root); !h) return Fail(h.error());
  std::optional<Node> node;
  {
    std::lock_guard lock(mu_);
    auto it = maps_.find(root);
    if (it == maps_.end()) return Failf("no survey for {}", base::Quote(root));
    for (const Node& n : it->second.Nodes) {
      if (n.ID == id) node = n;
    }
  }
  if (!node) return Failf("node {} is not on the map", base::Quote(id));
  // A language without a probe, or a probe that fails, is no error to the
  // caller: the node stays unexpanded and the map is answered; the reason
  // is kept on the node for the next save.
  auto probe = ProbeFor(node->Lang);
  Result<Expansion> more = probe ? probe->Expand(ctx, root, *node) : Result<Expansion>(Failf("no probe"));
  if (!more) {
    const std::string why =
        probe ? "expansion failed: " + more.error().Message() : "no probe for language " + node->Lang;
    {
      std::lock_guard lock(mu_);
      if (auto it = maps_.find(root); it != maps_.end()) {
        for (Node& n : it->second.Nodes) {
          if (n.ID == id) n.Why = why;
        }
      }
    }
    return resolve(root);
  }
  {
    // The expansion joins the map as it is now, not as it was when the
    // probe started: nodes opened by other callers meanwhile stay open.
    std::lock_guard lock(mu_);
    auto it = maps_.find(root);
    if (it == maps_.end()) return Failf("no survey for {}", base::Quote(root));
    Map& m = it->second;
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < m.Nodes.size(); ++i) index[m.Nodes[i].ID] = i;
    // A new first map taken meanwhile may no longer hold the node.
    if (!index.contains(id)) return Failf("node {} is not on the map", base::Quote(id));
    std::set<std::string> dropped;
    int added = 0;
    int cut = 0;
    for (Node& n : more->nodes) {
      if (auto known = index.find(n.ID); known != index.end()) {
        m.Nodes[known->second] = std::move(n);  // the probe's newer reading of a node it was given
        continue;
      }
      if (added >= kExpandCap) {
        ++cut;
        dropped.insert(n.ID);
        continue;
      }
      ++added;
      index[n.ID] = m.Nodes.size();
      m.Nodes.push_back(std::move(n));
    }
    Node& opened = m.Nodes[index[id]];
    opened.Expanded = true;
    if (opened.Why == "not expanded") opened.Why = "";
    std::set<std::tuple<std::string, std::string, std::string>> edges;
    for (const Edge& e : m.Edges) edges.emplace(e.From, e.To, e.Kind);
    for (Edge& e : more->edges) {
      if (dropped.contains(e.To) || dropped.contains(e.From)) continue;
      if (!edges.emplace(e.From, e.To, e.Kind).second) continue;
      m.Edges.push_back(std::move(e));
    }
    // What is left out is counted per opened node, so opening it again
    // (which adds what the cap held back) does not count those nodes twice.
    auto& cuts = cuts_[root];
    cuts[id] = cut;
    m.Truncated = 0;
    for (const auto& [key, n] : cuts) m.Truncated += n;
  }
  remember(ctx, root, false);
  return resolve(root);
}

Result<model::BlockGraph> Service::Blocks(const Context& ctx, const std::string& root) {
  auto m = Current(ctx, root);
  if (!m) return Fail(m.error());
  return Project("import:" + base::Base(root), m->Nodes, m->Edges);
}

Result<Map> Service::Decide(const Context& ctx, const std::string& root, const std::string& node,
                            const std::string& side, const std::string& why, const std::string& by,
                            const std::string& at) {
  std::unique_lock held(decisionsMu());
  auto file = LoadDecisions(root);
  if (!file) return Fail(file.error());
  Decision d{.node = node, .side = side, .why = why, .by = by, .at = at};
  auto same = std::find_if(file->decisions.begin(), file->decisions.end(),
                           [&](const Decision& e) { return e.node == node; });
  if (same != file->decisions.end()) {
    *same = std::move(d);
  } else {
    file->decisions.push_back(std::move(d));
  }
  if (auto saved = SaveDecisions(ctx, root, *file); !saved) return Fail(saved.error());
  held.unlock();
  return Current(ctx, root);
}

std::vector<Group> Service::Groups(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(base::Clean(root));
  return it == groups_.end() ? std::vector<Group>{} : it->second;
}

void Service::SetGroups(const std::string& root, std::vector<Group> groups) {
  std::lock_guard lock(mu_);
  groups_[base::Clean(root)] = std::move(groups);
}

void Service::Close() {
  std::vector<std::function<void()>> run;
  std::set<std::string> unsaved;
  {
    std::lock_guard lock(mu_);
    run.swap(closers_);
    unsaved.swap(unsaved_);
  }
  for (const auto& root : unsaved) remember(Context::Background(), root, true);
  for (auto& c : run) c();
}

}  // namespace qvl::importer
