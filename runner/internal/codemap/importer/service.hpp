// The import service's frame: language probes that expand one node of the
// map a level deeper, keyed by language, and the closers that end what the
// probes started (their language servers).
//
//   auto svc = qvl::probes::NewLiveService();
//   auto more = svc->Expand(ctx, "/abs/repo", pkg_node);   // the package's files
//   svc->Close();                                          // ends the servers
//
// Over the probes the service also keeps each repository's whole map, for
// callers that descend it a node at a time:
//
//   auto map = svc->Import(ctx, root);                   // packages
//   map = svc->Expand(ctx, root, map->Nodes[0].ID);      // and that package's files
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/shared_runs.hpp"
#include "runner/internal/codemap/importer/doors.hpp"
#include "core/model/model.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/codemap/importer/map.hpp"

namespace qvl::importer {

// What one expansion adds to the map.
struct Expansion {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// A language probe: expands packages into files, files into symbols and
// symbols into their calls.
class Probe {
 public:
  virtual ~Probe() = default;
  // The side-effect door table of the probe's language.
  [[nodiscard]] virtual std::vector<Door> Doors() const = 0;
  // Expands one node by its level.
  [[nodiscard]] virtual Result<Expansion> Expand(const Context& ctx, const std::string& root, const Node& node) = 0;
  // The probe's language.
  [[nodiscard]] virtual std::string Lang() const = 0;
};

// Probes keyed by language.
using Registry = std::map<std::string, std::shared_ptr<Probe>>;

// The registry of the given probes.
[[nodiscard]] Registry NewRegistry(const std::vector<std::shared_ptr<Probe>>& probes);

// The import service: expands nodes through the probe of their language,
// and closes what its probes started.
class Service {
 public:
  // How many new child nodes one map-level expansion adds at most.
  static constexpr int kExpandCap = 500;

  Service(Registry probes, std::vector<std::function<void()>> closers);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Expands one node through the probe of its language; a language without
  // a probe fails with "no import probe for language %q".
  [[nodiscard]] Result<Expansion> Expand(const Context& ctx, const std::string& root, const Node& node);
  // Every map answered is resolved (`Resolve`) against the person's
  // decisions in the repository (`LoadDecisions`), whose failure fails it.
  //
  // The first map of `root`, at package level (`Skeleton`); it replaces
  // any map kept for that root. Fails when the tree cannot be read.
  [[nodiscard]] virtual Result<Map> Import(const Context& ctx, const std::string& root);
  // Opens node `id` of the map kept for `root` (made as `Current` makes it
  // when none is kept) one level deeper and returns the whole updated map,
  // the node marked expanded. At most kExpandCap new nodes are added; the
  // rest are counted in `Truncated`. A node not on the map fails with
  // "node %q is not on the map"; a language without a probe, or a probe
  // that fails, leaves the node unexpanded and answers the map as it was.
  [[nodiscard]] virtual Result<Map> Expand(const Context& ctx, const std::string& root, const std::string& id);
  // The map kept for `root`; else the one saved in the repository by an
  // earlier process (.quorvel/map.json, merged with a fresh skeleton);
  // else its first map (`Import`). Import and Expand save the map there.
  [[nodiscard]] virtual Result<Map> Current(const Context& ctx, const std::string& root);
  // The proven part of the current map as a block graph (`Project`), with
  // the id "import:" and the repository's folder name.
  [[nodiscard]] virtual Result<model::BlockGraph> Blocks(const Context& ctx, const std::string& root);
  // Records the person's decision on node `node` in the repository's
  // decisions file (replacing an earlier one for the same node, else
  // appended; `why`, `by` and `at` stored as given) and answers the map as
  // `Current` does. A bad decision fails with `Validate`'s sentence and a
  // work machine with the profile's refusal; then nothing is written.
  [[nodiscard]] virtual Result<Map> Decide(const Context& ctx, const std::string& root, const std::string& node,
                                           const std::string& side, const std::string& why, const std::string& by,
                                           const std::string& at);
  // The subsystems last set for `root` (the path cleaned, so /repo/ and
  // /repo are one), in memory only; none before the first SetGroups.
  [[nodiscard]] std::vector<Group> Groups(const std::string& root);
  // Replaces the subsystems held for `root`.
  void SetGroups(const std::string& root, std::vector<Group> groups);
  // The probe of a language, or null.
  [[nodiscard]] std::shared_ptr<Probe> ProbeFor(const std::string& lang) const;
  // Saves what is not saved yet, and runs the closers once.
  void Close();
  // How many callers wait now for the first map of `root` (for tests).
  [[nodiscard]] size_t waitingForFirst(const std::string& root) { return firsts_.Waiting(root); }

 private:
  // Holds a map of `root`: the one held, else the one saved by an earlier
  // process, else its first map (`Import`). Callers that come while the
  // first is made wait for it: each would walk the whole tree again.
  [[nodiscard]] Result<> hold(const Context& ctx, const std::string& root);
  // The map kept for `root` with its verdicts, orphaned decisions and
  // progress worked out afresh.
  [[nodiscard]] Result<Map> resolve(const std::string& root);
  // Holds the survey saved in the repository, brought up to date with a
  // fresh skeleton; false when there is none.
  bool restore(const Context& ctx, const std::string& root);
  // Saves the survey held for `root` into the repository (map.json): at
  // once when `now`, else at most once per kSaveEvery (Close writes what
  // is left).
  void remember(const Context& ctx, const std::string& root, bool now);

  static constexpr std::chrono::seconds kSaveEvery{1};

  Registry probes_;
  std::mutex mu_;
  std::vector<std::function<void()>> closers_;
  std::map<std::string, Map> maps_;  // as surveyed and expanded, not resolved
  std::map<std::string, std::map<std::string, int>> cuts_;  // root -> node -> left out
  std::map<std::string, std::chrono::steady_clock::time_point> saved_at_;
  std::set<std::string> unsaved_;  // roots expanded since their last save
  std::map<std::string, std::vector<Group>> groups_;  // by cleaned root
  base::SharedRuns<void> firsts_;  // the first maps being made, by root
};

}  // namespace qvl::importer
