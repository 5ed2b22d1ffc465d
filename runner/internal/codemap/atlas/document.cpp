/*
 * Turns a repository's history into a timeline of cells, which are groups of files, and writes it
 * as JSON. Document looks up HEAD and returns the kept result for it, or calls load for commits
 * and paths and then Build. Build picks points in time a step apart, lists the tree at each and
 * passes them to layer, once by folder and once more by feature if the repository describes
 * features. A layer fixes one list of cells for all its versions, so a cell index means the same
 * thing in each of them. The kept documents and their counter are shared between threads under one
 * mutex.
 */
#include "runner/internal/codemap/atlas/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/context.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/codemap/atlas/atlas.hpp"
#include "runner/internal/codemap/atlas/spans.hpp"
#include "runner/internal/codemap/gitpast/gitpast.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::atlas {

namespace {

using namespace std::chrono_literals;
using base::Json;

// The default for one git answer, enough for a hash, a path or a URL; tree listings pass a larger
// limit of their own.
constexpr size_t kMaxSmallOutput = size_t{1} << 20;
constexpr size_t kMaxFeatureFile = size_t{1} << 20;
// Used by both firstLines, which decides when to stop reading, and tagIn, which decides where to
// stop looking; the two must agree.
constexpr size_t kTagLines = 10;
constexpr size_t kMaxTagLine = size_t{1} << 20;
constexpr size_t kMaxDecisionCells = 6;
// Folders without a feature that never held this many files are gathered into one cell of the
// features layer.
constexpr int64_t kSmallFolders = 12;
constexpr size_t kKeptDocs = 8;

// Folder names too general to tell one part from another. CellOf adds the next folder to them, so
// src/lib and src/ui become separate cells.
constexpr std::string_view kTopFolders[] = {"src",      "internal", "lib",  "pkg",  "app",
                                            "components", "cmd",    "features", "apps", "packages"};

// The one way this file runs git: in `folder`, paths unquoted, at background
// priority, within 60 s, at most `max` bytes of output.
Result<std::string> git(const std::string& folder, std::vector<std::string> args, size_t max = kMaxSmallOutput) {
  // Git takes its -c options only before the subcommand, hence the insertion at the front. With
  // the setting off, names outside ASCII arrive as they are and match the paths from other
  // listings.
  args.insert(args.begin(), {"-c", "core.quotepath=false"});
  std::string out;
  bool cut = false;
  // A chunk that would pass the limit is not added at all, so `out` never grows beyond max bytes.
  // Both locals are captured by reference and outlive the run.
  const gitrun::OutputSink sink = [&out, &cut, max](std::string_view chunk) {
    if (out.size() + chunk.size() > max) {
      cut = true;
      return false;
    }
    out.append(chunk);
    return true;
  };
  auto r = gitrun::gitExecLow(Context::Background(), folder, 60s, args, &sink);
  if (!r) return Fail(*r.error);
  // Output that was cut becomes an error instead of a short result; a listing that ends early
  // would look like deleted files to the callers.
  if (cut) return Failf("git {}: more than {} bytes of output", gitrun::subcommandName(args), max);
  return out;
}

// The result is a view into the argument and is valid only as long as that text is.
std::string_view fileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// --- Samples and layers -----------------------------------------------

// One kept sample: its time, its commit and its paths (ids into the
// build's path table; weeks without a commit share their list).
struct sample {
  // The point on the timeline this sample stands for, not the time of its commit, which may be
  // much older in a quiet stretch.
  int64_t t = 0;
  std::string hash{};
  std::shared_ptr<const std::vector<uint32_t>> paths{};
};

// What Build hands to each layer. A path id is a position in path_names, which holds each name
// once, in its newest form after renames.
struct samples {
  // Borrowed: the history must outlive this object, and edits keep views into its paths.
  const history* h = nullptr;
  std::vector<std::string> path_names{};
  std::vector<sample> kept{};
  int64_t smallest_part = 4;
  int64_t smallest_zone = 70;
  size_t largest_commit = 40;
};

// One commit that counts, with its files already resolved to cells.
struct edit {
  int64_t t = 0;
  // The session, or the task when the commit names no session; empty when it has neither, and then
  // it adds nobody to the crowd.
  std::string who{};
  std::string task{};
  // Distinct cells, so that a commit with three files in one cell counts as one visit there;
  // `files` below keeps all three.
  std::vector<int> cells{};
  std::vector<std::pair<int, std::string_view>> files{};
};

struct decision {
  int64_t t = 0;
  std::string title{};
  std::string file{};
  std::vector<std::string> paths{};
};

// What one task touched inside the 60-day window, over all its commits. The zones are views into
// the layer's cell list, which must not change while versions are made.
struct taskSeen {
  std::set<int> cells{};
  std::set<std::string_view> zones{};
};

using Placing = std::function<Cell(std::string_view)>;
using Folding = std::function<Cell(const Cell& raw, int64_t part, int64_t zone)>;

// Removes a leading folder only at a slash: with prefix web, web/app/a.ts becomes app/a.ts and
// webx/a.ts stays whole. An empty prefix, or a path equal to the prefix, changes nothing.
std::string cut(std::string_view path, const std::string& prefix) {
  if (!prefix.empty() && path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
    return std::string(path.substr(prefix.size() + 1));
  return std::string(path);
}

// Missing or unreadable records give an empty list, not an error, so the atlas is still built,
// only without reasons.
std::vector<decision> loadDecisions(const std::string& root) {
  std::vector<decision> out;
  auto repo = decisions::RepoRoot(root);
  if (!repo) return out;
  auto entries = decisions::List(*repo);
  if (!entries) return out;
  for (const auto& e : *entries) {
    auto at = base::ParseRFC3339(e.At);
    // A decision needs a readable time, a title and a path, since it is sorted by the first, shown
    // by the second and placed by the third.
    if (!at || e.Title.empty() || e.Paths.empty()) continue;
    decision d{.t = at->Unix(), .title = e.Title, .file = e.File, .paths = {}};
    for (const std::string& p : e.Paths) {
      // Paths from git have no slash at either end, and reasonsOf adds its own when it looks for a
      // folder. A path of slashes alone becomes empty and then matches nothing.
      std::string_view v = p;
      while (v.starts_with('/')) v.remove_prefix(1);
      while (v.ends_with('/')) v.remove_suffix(1);
      d.paths.emplace_back(v);
    }
    out.push_back(std::move(d));
  }
  // Newest first; reasonsOf walks this order, so the list of each cell comes out newest first as
  // well.
  std::stable_sort(out.begin(), out.end(), [](const decision& a, const decision& b) { return a.t > b.t; });
  return out;
}

// The reasons of each cell: the decisions that name a file of the cell at
// HEAD, or a folder whose files fall into at most six cells.
std::map<int, std::vector<Reason>> reasonsOf(const std::vector<decision>& decisions, const std::set<std::string>& head,
                                             const std::function<int(std::string_view)>& cell_of) {
  std::map<int, std::vector<Reason>> why;
  if (decisions.empty()) return why;
  const std::vector<std::string> sorted(head.begin(), head.end());  // a set is already in byte order
  for (const decision& d : decisions) {
    std::set<int> cells;
    for (const std::string& p : d.paths) {
      std::set<int> found;
      // A path that is a file at HEAD is looked up directly; any other is taken for a folder and
      // stands for the files below it.
      if (head.contains(p)) {
        if (const int c = cell_of(p); c >= 0) found.insert(c);
      } else {
        const std::string prefix = p + "/";
        // In sorted order the paths that share a prefix stand side by side, so one binary search
        // finds the first and the walk ends at the first that differs.
        for (auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
             it != sorted.end() && it->starts_with(prefix); ++it) {
          if (const int c = cell_of(*it); c >= 0) found.insert(c);
          // Seven cells are already too many, so the rest of a large folder need not be walked.
          if (found.size() > kMaxDecisionCells) break;
        }
      }
      // Only this path is dropped for being too broad; the other paths of the same decision may
      // still place it.
      if (found.size() > kMaxDecisionCells) continue;
      cells.insert(found.begin(), found.end());
    }
    // `cells` is a set over all paths, so a decision that names two files of one cell is listed
    // there once.
    for (const int c : cells) why[c].push_back(Reason{.t = d.t, .title = d.title, .file = d.file});
  }
  return why;
}

// Computes one layer in numbered steps whose order matters. Sizes are taken over all samples
// first, because folding needs them; cells get their final index before edits, reasons and
// versions refer to them. `place` gives a path its raw cell, and `fold` merges cells that are too
// small.
Layer layer(const samples& s, std::string id, std::string name, const Placing& place, const Folding& fold,
            const std::vector<decision>& decisions) {
  Layer out{.id = std::move(id), .name = std::move(name), .cells = {}, .versions = {}, .why = {}};

  // 1. Raw cells: each path placed once, its kind counted.
  std::vector<Cell> raws;
  std::map<Cell, int> raw_index;
  // -1 marks a path that has not been placed yet; placing and its kind are worked out once per
  // path, however many samples hold it.
  std::vector<int> raw_of(s.path_names.size(), -1);
  std::vector<int> kind_of(s.path_names.size(), 0);
  auto rawFor = [&](const Cell& c) {
    auto [it, fresh] = raw_index.emplace(c, static_cast<int>(raws.size()));
    if (fresh) raws.push_back(c);
    return it->second;
  };
  // Per distinct path list, the kind counts of its raw cells.
  using Counts = std::map<int, std::array<int64_t, kKindCount>>;
  // Keyed by the address of the path list. Quiet weeks share their list, so it is counted once,
  // and the samples keep the lists alive, so no address is reused.
  std::map<const std::vector<uint32_t>*, Counts> counted;
  // Points into the map above, whose elements do not move when others are inserted.
  std::vector<const Counts*> per_sample;
  for (const sample& smp : s.kept) {
    auto [it, fresh] = counted.try_emplace(smp.paths.get());
    if (fresh) {
      for (const uint32_t p : *smp.paths) {
        if (raw_of[p] < 0) {
          raw_of[p] = rawFor(place(s.path_names[p]));
          kind_of[p] = KindOf(s.path_names[p]);
        }
        auto& k = it->second[raw_of[p]];
        ++k[static_cast<size_t>(kind_of[p])];
      }
    }
    per_sample.push_back(&it->second);
  }
  // The most files a raw cell held in any one sample. A cell that grew from 2 to 9 files counts as
  // 9 in every version, so it does not change its place halfway through the timeline.
  std::vector<int64_t> part(raws.size(), 0);
  for (const auto& [_, counts] : counted) {
    for (const auto& [raw, k] : counts) {
      int64_t total = 0;
      for (const int64_t v : k) total += v;
      part[static_cast<size_t>(raw)] = std::max(part[static_cast<size_t>(raw)], total);
    }
  }
  // Adds up the peaks of the zone's parts, which may come from different samples: parts that
  // peaked at 5 and 6 give 11 even if they never existed together.
  std::map<std::string, int64_t> zone_size;
  for (size_t r = 0; r < raws.size(); ++r) zone_size[raws[r].zone] += part[r];

  // 2. Folding, and 3. order.
  std::vector<Cell> folded_of(raws.size());
  std::map<Cell, int64_t> folded_size;
  std::map<std::string, int64_t> folded_zone;
  for (size_t r = 0; r < raws.size(); ++r) {
    folded_of[r] = fold(raws[r], part[r], zone_size[raws[r].zone]);
    // Several raw cells can fold into the same one, so their sizes are added and not assigned.
    folded_size[folded_of[r]] += part[r];
    folded_zone[folded_of[r].zone] += part[r];
  }
  for (const auto& [c, _] : folded_size) out.cells.push_back(c);
  // The largest zone comes first and its cells stay together, then the largest cell within it.
  // Names break ties, so equal sizes give the same order on each build.
  std::sort(out.cells.begin(), out.cells.end(), [&](const Cell& a, const Cell& b) {
    if (a.zone != b.zone) {
      const int64_t za = folded_zone[a.zone], zb = folded_zone[b.zone];
      return za != zb ? za > zb : a.zone < b.zone;
    }
    const int64_t sa = folded_size[a], sb = folded_size[b];
    return sa != sb ? sa > sb : a.sub < b.sub;
  });
  std::map<Cell, int> index;
  for (size_t i = 0; i < out.cells.size(); ++i) index[out.cells[i]] = static_cast<int>(i);
  // Leads from a raw cell straight to its final index, so versions need neither place nor fold
  // again.
  std::vector<int> raw_cell(raws.size());
  for (size_t r = 0; r < raws.size(); ++r) raw_cell[r] = index[folded_of[r]];
  const size_t n_cells = out.cells.size();

  // A path's cell: placed, folded (a raw cell or zone no sample holds has
  // size 0) and looked up; -1 when the layer has no such cell.
  std::unordered_map<std::string_view, int> looked;
  // The cache holds views of the paths it is given, so no lookup may follow once such a path is
  // gone. Step 5 passes paths from a list local to reasonsOf and is therefore the last to call
  // this.
  auto cellIndex = [&](std::string_view path) {
    if (auto it = looked.find(path); it != looked.end()) return it->second;
    const Cell raw = place(path);
    int found = -1;
    if (auto r = raw_index.find(raw); r != raw_index.end()) {
      found = raw_cell[static_cast<size_t>(r->second)];
    } else {
      // Reached for a path that no sample holds, such as a file added and deleted between two of
      // them. Its part counts as 0 files, so it may land in a cell for small parts if the layer
      // has one.
      auto z = zone_size.find(raw.zone);
      const Cell f = fold(raw, 0, z == zone_size.end() ? 0 : z->second);
      if (auto i = index.find(f); i != index.end()) found = i->second;
    }
    looked.emplace(path, found);
    return found;
  };

  // 4. Edits.
  std::vector<edit> edits;
  for (const commit& c : s.h->Commits) {
    // Large commits such as imports or mass renames would link cells that have nothing to do with
    // each other.
    if (c.Files.empty() || c.Files.size() > s.largest_commit) continue;
    edit e{.t = c.Time,
           .who = c.Session.empty() ? c.Task : c.Session,
           .task = c.Task.empty() ? c.SHA : c.Task,
           .cells = {},
           .files = {}};
    for (const fileChange& f : c.Files) {
      // Files that go along with nearly any change, such as lock files and task cards, would make
      // separate work look connected.
      if (bookkeeping(f.Path)) continue;
      const int cell = cellIndex(f.Path);
      if (cell < 0) continue;
      e.files.emplace_back(cell, f.Path);
      if (std::find(e.cells.begin(), e.cells.end(), cell) == e.cells.end()) e.cells.push_back(cell);
    }
    // A commit left with no files, for example one that only changed a lock file, is not counted
    // as an edit anywhere.
    if (!e.files.empty()) edits.push_back(std::move(e));
  }
  // Ascending time is what lets the version loop move through the edits once with `taken` and walk
  // back from there for its windows.
  std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.t < b.t; });

  // 5. Reasons.
  out.why = reasonsOf(decisions, s.h->Head, cellIndex);

  // 6. Versions.
  std::vector<int64_t> last_edit(n_cells, -1);
  std::vector<bool> edited(n_cells, false);
  int64_t prev = 0;
  // The number of edits made up to the current sample. Samples ascend in time, so it only moves
  // forward.
  size_t taken = 0;
  for (size_t si = 0; si < s.kept.size(); ++si) {
    const sample& smp = s.kept[si];
    const int64_t t = smp.t;
    Version v;
    v.t = t;
    v.rev = smp.hash.substr(0, 8);
    v.n.assign(n_cells, 0);
    // One flat array for all cells: the count of a kind in cell c stands at c * kKindCount + kind.
    v.k.assign(n_cells * kKindCount, 0);
    for (const auto& [raw, k] : *per_sample[si]) {
      const auto c = static_cast<size_t>(raw_cell[static_cast<size_t>(raw)]);
      for (size_t kind = 0; kind < k.size(); ++kind) {
        v.n[c] += k[kind];
        v.k[c * kKindCount + kind] += k[kind];
      }
    }
    for (; taken < edits.size() && edits[taken].t <= t; ++taken) {
      const edit& e = edits[taken];
      for (const int c : e.cells) {
        last_edit[static_cast<size_t>(c)] = e.t;
        edited[static_cast<size_t>(c)] = true;
      }
      // Counts the edits since the previous sample. `prev` is 0 for the first one, which therefore
      // takes in the history before it.
      if (e.t > prev) ++v.commits;
    }
    // Age is in whole days at the sample's time, so an edit 47 hours old gives 1; -1 means that no
    // counted edit has reached the cell yet.
    v.age.assign(n_cells, -1);
    for (size_t c = 0; c < n_cells; ++c)
      if (edited[c]) v.age[c] = (t - last_edit[c]) / kDay;

    std::map<std::string_view, taskSeen> seen;
    std::map<std::pair<int, int>, int64_t> pairs;
    std::map<std::pair<int, std::string_view>, int64_t> changes;
    std::vector<std::set<std::string_view>> authors(n_cells);
    v.churn.assign(n_cells, 0);
    // Walks back from the newest edit taken. The edits are sorted, so the first one that is 60
    // days old or more ends the walk.
    for (size_t i = taken; i-- > 0;) {
      const edit& e = edits[i];
      if (e.t <= t - kDays60) break;
      // Commits of one task are merged here: two commits in different zones make one task that
      // crossed a border.
      taskSeen& ts = seen[e.task];
      for (const int c : e.cells) {
        ts.cells.insert(c);
        ts.zones.insert(out.cells[static_cast<size_t>(c)].zone);
      }
      // A commit over n cells makes n * (n - 1) / 2 pairs, so 10 cells would give 45. Wide commits
      // still count for tasks and churn. Each pair is stored with the smaller index first, so both
      // orders add to one count.
      if (e.cells.size() <= kMaxLinkCells) {
        for (size_t a = 0; a < e.cells.size(); ++a)
          for (size_t b = a + 1; b < e.cells.size(); ++b)
            ++pairs[{std::min(e.cells[a], e.cells[b]), std::max(e.cells[a], e.cells[b])}];
      }
      if (e.t > t - kDays30) {
        // Churn counts changed files, not commits: one commit with three files in a cell adds 3.
        for (const auto& [c, path] : e.files) {
          ++v.churn[static_cast<size_t>(c)];
          ++changes[{c, path}];
        }
      }
      if (e.t > t - kDays7 && !e.who.empty())
        for (const int c : e.cells) authors[static_cast<size_t>(c)].insert(e.who);
    }
    v.tasks.assign(n_cells, 0);
    std::vector<int64_t> alone_tasks(n_cells, 0);
    for (const auto& [_, ts] : seen) {
      for (const int c : ts.cells) {
        ++v.tasks[static_cast<size_t>(c)];
        // The test is on zones, not cells, so a task that touched two cells of the same zone still
        // counts as alone in both.
        if (ts.zones.size() == 1) ++alone_tasks[static_cast<size_t>(c)];
      }
    }
    v.crowd.assign(n_cells, 0);
    v.alone.assign(n_cells, -1);
    for (size_t c = 0; c < n_cells; ++c) {
      v.crowd[c] = static_cast<int64_t>(authors[c].size());
      // A share of fewer than five tasks would say little and stays -1. With 7 tasks of which 3
      // stayed in the zone, 300 / 7 gives 42, as the fraction is dropped.
      if (v.tasks[c] >= 5) v.alone[c] = 100 * alone_tasks[c] / v.tasks[c];
    }
    for (const auto& [key, count] : changes) {
      // A file changed only once in 30 days is not listed.
      if (count < 2) continue;
      const Cell& cell = out.cells[static_cast<size_t>(key.first)];
      // The name is shown relative to its cell: web/app/a.ts in zone web and part app becomes
      // a.ts. Names made by folding, such as (small zones), match no folder and leave the path
      // whole.
      v.top[key.first].push_back(TopFile{.f = cut(cut(key.second, cell.zone), cell.sub), .e = count});
    }
    for (auto& [_, files] : v.top) {
      std::sort(files.begin(), files.end(),
                [](const TopFile& a, const TopFile& b) { return a.e != b.e ? a.e > b.e : a.f < b.f; });
      if (files.size() > kMaxTopFiles) files.resize(kMaxTopFiles);
    }
    // Two cells are linked from three shared commits on; fewer may be chance.
    for (const auto& [ab, count] : pairs)
      if (count >= 3) v.links.push_back({ab.first, ab.second, count});
    // Strongest first, then by cell indexes, so that the cut below drops the same links on each
    // build.
    std::sort(v.links.begin(), v.links.end(), [](const auto& a, const auto& b) {
      if (a[2] != b[2]) return a[2] > b[2];
      return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    });
    if (v.links.size() > kMaxLinks) v.links.resize(kMaxLinks);
    out.versions.push_back(std::move(v));
    prev = t;
  }
  return out;
}

// --- The document cache -----------------------------------------------

struct keptDoc {
  std::string head{};
  std::shared_ptr<const Atlas> doc{};
  // The number of the store that put it here; the lowest is dropped first when the cache is full.
  uint64_t stored = 0;
};
// Guards both the counter below and the map in docs(); hold it for every access to either.
std::mutex g_docs_mu;
uint64_t g_doc_stores = 0;
std::map<std::string, keptDoc>& docs() {
  static std::map<std::string, keptDoc> m;
  return m;
}

constexpr std::string_view kNoRepo = "the atlas needs a git repository";

// A cell-keyed object: the lists by the cell index written in decimal.
template <typename T>
Json byCell(const std::map<int, std::vector<T>>& m) {
  // Keys ascending as text, as the wire's maps are.
  std::vector<std::pair<std::string, const std::vector<T>*>> keys;
  for (const auto& [c, list] : m) keys.emplace_back(std::to_string(c), &list);
  // Text order is not number order: with cells 2 and 10, the key 10 comes first.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (const auto& [key, list] : keys) {
    Json a = Json::array();
    for (const T& x : *list) a.push_back(ToJSON(x));
    o[key] = std::move(a);
  }
  return o;
}

}  // namespace

// Returns the slot of the kind counts that a path belongs to, from 0 to 5. The first match wins,
// so the order of the tests is part of the rule: package.json is settled as 4 before its ending
// could make it 3, and notes.test.md is 1, not 2.
int KindOf(std::string_view path_in) {
  const std::string path = base::ToLower(path_in);
  const std::string_view name = fileName(path);
  const size_t dot = name.rfind('.');
  // Keeps its dot, as the lists below are written with one; a name without a dot has an empty
  // ending and matches none of them.
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  auto contains = [](std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; };
  if (name.ends_with("_test.go") || contains(name, ".test.") || contains(name, ".spec.") ||
      contains(path, "/tests/") || contains(path, "/e2e/") || contains(path, "__tests__/") || path.starts_with("qa/"))
    return 1;
  static constexpr std::string_view kDocs[] = {".md", ".mdx", ".txt", ".rst"};
  if (oneOf(ext, kDocs)) return 2;
  static constexpr std::string_view kAssets[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".ico", ".icns",
                                                 ".svg", ".pdf", ".mp3",  ".mp4", ".mov",  ".wav", ".ttf",
                                                 ".otf", ".woff", ".woff2", ".stl", ".3mf"};
  if (oneOf(ext, kAssets)) return 5;
  // The path was lowered above, so entries here must be in lower case to match at all: Makefile is
  // found as makefile.
  static constexpr std::string_view kConfigNames[] = {"package.json", "go.mod", "go.work", "makefile", "dockerfile"};
  if (oneOf(name, kConfigNames) || name.starts_with("tsconfig") || name.starts_with(".") ||
      contains(name, ".config."))
    return 4;
  static constexpr std::string_view kConfigExts[] = {".toml", ".lock", ".sum", ".ini", ".env", ".plist",
                                                     ".entitlements"};
  static constexpr std::string_view kConfigNames2[] = {"pnpm-lock.yaml", "pnpm-workspace.yaml", "wrangler.jsonc",
                                                       "wrangler.json", "lefthook.yml"};
  if (oneOf(ext, kConfigExts) || path.starts_with(".forgejo/") || path.starts_with(".github/") ||
      (path.starts_with("infra/") && (ext == ".yml" || ext == ".yaml")) || oneOf(name, kConfigNames2))
    return 4;
  static constexpr std::string_view kData[] = {".json", ".jsonc", ".jsonl", ".yaml",    ".yml",    ".xml",
                                               ".csv",  ".tsv",   ".sql",   ".proto", ".graphql"};
  if (oneOf(ext, kData)) return 3;
  return 0;
}

// Splits a path into its zone and the first folder below it. With zone apps/web,
// src/lib/ui/button.ts remains and gives src/lib, while a file directly in the zone gives files.
Cell CellOf(std::string_view path) {
  const std::string zone = Zone(path);
  if (zone == ".") return Cell{.zone = "(root)", .sub = "files"};
  const std::string_view rest = path.size() > zone.size() ? path.substr(zone.size() + 1) : std::string_view();
  const std::vector<std::string> parts = base::Split(rest, "/");
  if (parts.size() <= 1) return Cell{.zone = zone, .sub = "files"};
  std::string sub = parts[0];
  // At least three pieces are needed so that the second is a folder and not the file itself:
  // src/x.ts stays src.
  if (oneOf(std::string_view(parts[0]), kTopFolders) && parts.size() >= 3) sub += "/" + parts[1];
  return Cell{.zone = zone, .sub = std::move(sub)};
}

// Finds the newest commit up to a time along first parents, so work on a merged branch appears
// when it was merged. A failed run and an empty answer give the same error, which Build takes as
// no sample for that time.
Result<std::string> history::RevBefore(int64_t t) const {
  // The "--" ends the revision: a file called "HEAD" would make git refuse
  // it as ambiguous, and no week would have a sample.
  auto out = git(Root, {"rev-list", "-1", "--first-parent", "--before=" + std::to_string(t), "HEAD", "--"});
  const std::string hash = out ? base::TrimSpace(*out) : std::string();
  if (hash.empty()) return Failf("no commit before {}", t);
  return hash;
}

Result<std::vector<std::string>> history::TreeAt(std::string_view rev) const {
  auto out = git(Root, {"ls-tree", "-r", "--name-only", std::string(rev)}, kMaxTreeBytes);
  if (!out) return Failf("the tree of {} could not be read", rev);
  std::vector<std::string> paths;
  // The listing ends in a line break, which leaves an empty last piece.
  for (std::string& l : base::Split(*out, "\n"))
    if (!l.empty()) paths.push_back(std::move(l));
  return paths;
}

// Accepts any folder inside the repository and works from its top, so that the paths of the
// commits and of HEAD start at the same place.
Result<history> load(const std::string& folder) {
  auto top = git(folder, {"rev-parse", "--show-toplevel"});
  const std::string root = top ? base::TrimSpace(*top) : std::string();
  if (root.empty()) return Fail(Error(std::string(kNoRepo)));
  auto past = gitpast::Of(Context::Background(), root);
  if (!past) return Fail(Error("the history of this repository could not be read"));
  history h;
  h.Root = root;
  h.Commits.reserve(past->size());
  for (size_t i = 0; i < past->size(); ++i) {
    const gitpast::Commit& c = (*past)[i];
    // The position in the history serves as an id, which is unique within it. A layer falls back
    // on it for commits without a task, so each of those counts as a task of its own.
    commit mine{.SHA = "#" + std::to_string(i), .Time = c.Time, .Task = c.Task, .Session = c.Session, .Files = {}};
    mine.Files.reserve(c.Files.size());
    for (const std::string& f : c.Files) mine.Files.push_back(fileChange{.Path = f});
    h.Commits.push_back(std::move(mine));
  }
  auto head = h.TreeAt("HEAD");
  if (!head) return Fail(head.error());
  h.Head = std::set<std::string>(std::make_move_iterator(head->begin()), std::make_move_iterator(head->end()));
  return h;
}

// Takes the last two pieces of the origin URL. Turning colons into slashes first lets the short
// form ending in :team/tool.git give team/tool, just as a full URL does. Without a usable origin,
// the name of the root folder is used.
std::string repoName(const std::string& root) {
  auto url = git(root, {"remote", "get-url", "origin"});
  if (url) {
    std::string u = base::TrimSpace(*url);
    if (u.ends_with(".git")) u.resize(u.size() - 4);
    std::replace(u.begin(), u.end(), ':', '/');
    const std::vector<std::string> parts = base::Split(u, "/");
    if (parts.size() >= 2) return parts[parts.size() - 2] + "/" + parts.back();
  }
  return std::string(fileName(root));
}

// The most direct evidence wins: the feature's own folder, then a tag in the file, then a legacy
// entry for the file, then one for a folder above it. An empty result means that no feature claims
// the path.
std::string featureMap::featureOf(std::string_view path) const {
  constexpr std::string_view kPrefix = "src/features/";
  if (path.starts_with(kPrefix)) {
    const std::string_view rest = path.substr(kPrefix.size());
    const size_t slash = rest.find('/');
    // A file directly in src/features has no slash after the prefix and belongs to no feature by
    // its place.
    if (slash != std::string_view::npos && slash > 0) return std::string(rest.substr(0, slash));
  }
  const std::string p(path);
  if (auto it = tag.find(p); it != tag.end()) return it->second;
  if (auto it = legacy.find(p); it != legacy.end()) return it->second;
  // Tries the nearest folder first: for a/b/c.ts it looks up a/b/ and then a/. The closing slash
  // is part of the key, so legacy folders must be listed with it.
  for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
    if (auto it = legacy.find(p.substr(0, slash + 1)); it != legacy.end()) return it->second;
  }
  return "";
}

Cell featureMap::cellOf(std::string_view path) const {
  const std::string f = featureOf(path);
  if (f.empty()) return Cell{.zone = "(no feature yet)", .sub = Zone(path)};
  // The prefix platform: has 9 characters, so platform:db becomes part db in zone platform.
  if (f.starts_with("platform:")) return Cell{.zone = "platform", .sub = f.substr(9)};
  auto it = domain.find(f);
  return Cell{.zone = it == domain.end() || it->second.empty() ? std::string("other") : it->second, .sub = f};
}

// Reads just two things from a feature file, line by line and without a YAML parser: its domain
// and the entries under legacy. Results are added to `out`, so a path listed by two features goes
// to the one read last.
void readFeatureFile(std::string_view feature, std::string_view text, featureMap* out) {
  static const base::Regex kDomain = base::Regex::MustCompile(R"re(^domain:\s*"?([A-Za-z0-9_-]+)"?)re");
  static const base::Regex kEntry = base::Regex::MustCompile(R"re(^\s+-\s+"?([^\s"#]+))re");
  const std::string name(feature);
  bool has_domain = false;
  bool open = false;
  for (std::string& line : base::Split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first domain counts, and once it is found later lines skip this pattern.
    if (!has_domain) {
      if (auto m = kDomain.FindSubmatch(line)) {
        out->domain[name] = (*m)[1];
        has_domain = true;
        continue;
      }
    }
    if (line.starts_with("legacy:")) {
      open = true;
      continue;
    }
    if (!open) continue;
    const std::string trimmed = base::TrimSpace(line);
    // Blank lines and comments may stand between entries without ending the list.
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    if (auto m = kEntry.FindSubmatch(line)) {
      out->legacy[(*m)[1]] = name;
    } else {
      // The first line that is not an indented entry ends the list, so items under later keys are
      // not taken for legacy paths.
      open = false;
    }
  }
  if (!has_domain) out->domain[name] = "other";
}

std::string tagIn(std::string_view head_lines) {
  static const base::Regex kTag = base::Regex::MustCompile(R"re(^\s*(?://|#|/\*)\s*@feature\s+([\w:.-]+))re");
  size_t lines = 0;
  size_t pos = 0;
  while (pos < head_lines.size() && lines < kTagLines) {
    size_t end = head_lines.find('\n', pos);
    if (end == std::string_view::npos) end = head_lines.size();
    if (end - pos > kMaxTagLine) return "";
    std::string_view line = head_lines.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto m = kTag.FindSubmatch(line)) return (*m)[1];
    ++lines;
    pos = end + 1;
  }
  return "";
}

namespace {

// The first ten lines of a working-copy file, at most a line's limit each;
// a link out, a folder or anything not a regular file gives nothing.
std::string firstLines(const std::string& root, const std::string& rel) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return "";
  struct stat st{};
  // Checked on the open descriptor and not on the path, so the answer is about the very file that
  // is read next.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string out;
  size_t lines = 0;
  char buf[16384];
  while (out.size() < kTagLines * (kMaxTagLine + 1)) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counts only the new chunk. The last chunk may hold more than ten lines; tagIn does the exact
    // counting.
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    if (lines >= kTagLines) break;
  }
  return out;
}

}  // namespace

// Returns false when no feature file exists, and Build then leaves the features layer out. The map
// is filled from the feature files first and then from tags in the files of HEAD.
bool loadFeatures(const std::string& root, const std::set<std::string>& head, featureMap* out) {
  auto dir = base::OpenBeneath(root, "src/features", O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  auto names = base::NamesAt(dir->get());
  if (!names) return false;
  bool found = false;
  for (const std::string& name : *names) {
    const std::string rel = "src/features/" + name + "/feature.yaml";
    struct stat st{};
    if (::fstatat(dir->get(), (name + "/feature.yaml").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Set before the file is read: one that is too large or unreadable still shows that the
    // repository uses features.
    found = true;
    auto text = base::ReadFileBeneath(root, rel, kMaxFeatureFile);
    if (!text) continue;
    readFeatureFile(name, *text, out);
  }
  if (!found) return false;
  for (const std::string& p : head) {
    const int kind = KindOf(p);
    // Only kinds 0 and 1 are opened for a tag. Files in src/features get their feature from their
    // path, so reading them would add nothing.
    if ((kind != 0 && kind != 1) || p.starts_with("src/features/") || p.find("node_modules/") != std::string::npos)
      continue;
    const std::string t = tagIn(firstLines(root, p));
    if (!t.empty()) out->tag[p] = t;
  }
  return true;
}

// Zero or a negative number picks the default for that setting, which is how Document calls it.
Result<Atlas> Build(const history& h, int step_days, int smallest_part, int smallest_zone, int largest_commit) {
  if (step_days <= 0) step_days = 7;
  if (smallest_part <= 0) smallest_part = 4;
  if (smallest_zone <= 0) smallest_zone = 70;
  if (largest_commit <= 0) largest_commit = 40;
  Atlas a;
  a.repo = repoName(h.Root);
  a.generated = base::Time::Now().Unix();
  for (std::string_view k : kKinds) a.kinds.emplace_back(k);
  if (h.Commits.empty()) return a;

  // The smallest and largest times are searched for, because commit times need not follow the
  // order of the history.
  int64_t oldest = h.Commits.front().Time, newest = oldest;
  for (const commit& c : h.Commits) {
    oldest = std::min(oldest, c.Time);
    newest = std::max(newest, c.Time);
  }
  const int64_t step = int64_t{step_days} * kDay;
  std::vector<int64_t> times;
  // Counts back from the newest commit so that the last sample shows the present state. A history
  // of 15 days with a step of 7 gives samples 14, 7 and 0 days before the newest.
  for (int64_t t = newest; t > oldest; t -= step) times.push_back(t);
  std::reverse(times.begin(), times.end());

  samples s;
  s.h = &h;
  s.smallest_part = smallest_part;
  s.smallest_zone = smallest_zone;
  s.largest_commit = static_cast<size_t>(largest_commit);
  std::unordered_map<std::string, uint32_t> ids;
  for (const int64_t t : times) {
    // One second is added so that a commit made exactly at t is included, above all the newest
    // one.
    auto hash = h.RevBefore(t + 1);
    if (!hash) continue;
    // No new commit since the last sample: its path list is shared, which saves a run of git and
    // lets layer count the list once.
    if (!s.kept.empty() && s.kept.back().hash == *hash) {
      s.kept.push_back(sample{.t = t, .hash = *hash, .paths = s.kept.back().paths});
      continue;
    }
    auto tree = h.TreeAt(*hash);
    // An unreadable tree fails the whole build, as leaving it out would put a silent gap in the
    // timeline.
    if (!tree) return Fail(tree.error());
    auto paths = std::make_shared<std::vector<uint32_t>>();
    paths->reserve(tree->size());
    for (const std::string& p : *tree) {
      if (p.find("node_modules/") != std::string::npos) continue;
      // Old trees are stored under the present names, so a moved file keeps one id and meets its
      // own edits in the same cell.
      std::string name = gitpast::Newest(h.Root, p);
      auto [it, fresh] = ids.try_emplace(std::move(name), static_cast<uint32_t>(s.path_names.size()));
      if (fresh) s.path_names.push_back(it->first);
      paths->push_back(it->second);
    }
    s.kept.push_back(sample{.t = t, .hash = std::move(*hash), .paths = std::move(paths)});
  }
  // No point in time yielded a commit, so the result keeps its header and has no layers.
  if (s.kept.empty()) return a;
  a.head = s.kept.back().hash;

  const std::vector<decision> decisions = loadDecisions(h.Root);
  const int64_t part_floor = s.smallest_part, zone_floor = s.smallest_zone;
  a.layers.push_back(layer(
      s, "folders", "Folders", [](std::string_view p) { return CellOf(p); },
      [part_floor, zone_floor](const Cell& raw, int64_t part, int64_t zone) {
        // The zone is tested first. With the defaults, a zone of 30 files becomes one part of
        // (small zones), while a part of 3 files in a zone of 200 goes to that zone's (small
        // parts).
        if (zone < zone_floor) return Cell{.zone = "(small zones)", .sub = raw.zone};
        if (part < part_floor) return Cell{.zone = raw.zone, .sub = "(small parts)"};
        return raw;
      },
      decisions));
  featureMap features;
  if (loadFeatures(h.Root, h.Head, &features)) {
    a.layers.push_back(layer(
        s, "features", "Features", [&features](std::string_view p) { return features.cellOf(p); },
        [](const Cell& raw, int64_t part, int64_t) {
          // Only folders without a feature are merged; a feature keeps its own cell however small
          // it is.
          if (raw.zone == "(no feature yet)" && part < kSmallFolders)
            return Cell{.zone = "(no feature yet)", .sub = "(small folders)"};
          return raw;
        },
        decisions));
  }
  return a;
}

// HEAD is read before the history. If it moves during the build, the result is kept under the
// older hash, and the next call sees a difference and builds again.
Result<std::shared_ptr<const Atlas>> Document(const std::string& folder) {
  auto out = git(folder, {"rev-parse", "HEAD"});
  const std::string head = out ? base::TrimSpace(*out) : std::string();
  if (head.empty()) return Fail(Error(std::string(kNoRepo)));
  {
    std::lock_guard lock(g_docs_mu);
    auto it = docs().find(folder);
    // The key is the folder as given, so two folders of one repository have separate entries.
    if (it != docs().end() && it->second.head == head) return it->second.doc;
  }
  // The lock is not held while building, so other folders are not kept waiting. Two callers may
  // build the same document at once; each gets a complete one and the later store stays.
  auto h = load(folder);
  if (!h) return Fail(h.error());
  auto built = Build(*h, 0, 0, 0, 0);
  if (!built) return Fail(built.error());
  auto doc = std::make_shared<const Atlas>(std::move(*built));
  std::lock_guard lock(g_docs_mu);
  auto& m = docs();
  // Room is needed only for a new folder, since a known one replaces its own entry. The entry
  // stored longest ago goes; callers that still hold its document keep it alive.
  if (m.size() >= kKeptDocs && !m.contains(folder)) {
    m.erase(std::min_element(m.begin(), m.end(),
                             [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; }));
  }
  m[folder] = keptDoc{.head = head, .doc = doc, .stored = ++g_doc_stores};
  return std::shared_ptr<const Atlas>(doc);
}

namespace {

constexpr auto kCellFields = base::JsonFields(base::Key("zone", &Cell::zone), base::Key("sub", &Cell::sub));
constexpr auto kTopFileFields = base::JsonFields(base::Key("f", &TopFile::f), base::Key("e", &TopFile::e));
constexpr auto kReasonFields = base::JsonFields(base::Key("t", &Reason::t), base::Key("title", &Reason::title),
                                                base::Key("file", &Reason::file));
// A sample's members before its cell-keyed top files, and after them.
constexpr auto kVersionHead = base::JsonFields(
    base::Key("t", &Version::t), base::Key("rev", &Version::rev), base::Key("commits", &Version::commits),
    base::Key("n", &Version::n), base::Key("k", &Version::k), base::Key("churn", &Version::churn),
    base::Key("crowd", &Version::crowd), base::Key("age", &Version::age), base::Key("alone", &Version::alone),
    base::Key("tasks", &Version::tasks));
// Kept apart from the members above so that `top`, which needs text keys, can be written between
// the two groups.
constexpr auto kVersionTail = base::JsonFields(base::Key("links", &Version::links));
// A layer's members before its cell-keyed reasons.
constexpr auto kLayerHead =
    base::JsonFields(base::Key("id", &Layer::id), base::Key("name", &Layer::name), base::Key("cells", &Layer::cells),
                     base::Key("versions", &Layer::versions));
constexpr auto kAtlasFields = base::JsonFields(base::Key("repo", &Atlas::repo), base::Key("head", &Atlas::head),
                                               base::Key("generated", &Atlas::generated),
                                               base::Key("kinds", &Atlas::kinds), base::Key("layers", &Atlas::layers));

}  // namespace

Json ToJSON(const Cell& c) { return base::EncodeFields(c, kCellFields); }

Json ToJSON(const TopFile& f) { return base::EncodeFields(f, kTopFileFields); }

Json ToJSON(const Reason& r) { return base::EncodeFields(r, kReasonFields); }

// The three steps fix the order of the members: the plain ones, then top, then links.
Json ToJSON(const Version& v) {
  Json j = base::EncodeFields(v, kVersionHead);
  j["top"] = byCell(v.top);
  base::AppendFields(j, v, kVersionTail);
  return j;
}

Json ToJSON(const Layer& l) {
  Json j = base::EncodeFields(l, kLayerHead);
  // Added by hand because its keys are cell indexes, which JSON can hold only as text.
  j["why"] = byCell(l.why);
  return j;
}

Json ToJSON(const Atlas& a) { return base::EncodeFields(a, kAtlasFields); }

}  // namespace qvl::atlas
