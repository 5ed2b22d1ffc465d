/*
 * Takes the inventory of a working copy and turns it into JSON. Take makes the path absolute and
 * goes through a process-wide table of shared runs, so that equal requests made at the same time
 * share one takeAlone. That function gathers paths from the context index and the feature layer,
 * measures the files, and only then groups them by language and folder; the feature map, the
 * package skeleton and the optional drift survey follow. Once the index is open, the failures it
 * reports become notes in the answer instead of ending it.
 */
#include "runner/internal/repomap/projectmap/projectmap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/shared_runs.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/context/ctxpack/index.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::projectmap {
namespace {

// Upper limit on the threads that measure files; measure starts fewer on a machine with fewer
// cores.
constexpr int kMaxWorkers = 8;

// Reads the file whole beneath `root` and counts its line feeds; false when
// it cannot be opened as a regular file there.
bool measureOne(const std::string& root, Counted& c) {
  auto fd = base::OpenBeneath(root, c.Path, O_RDONLY);
  if (!fd) return false;
  struct stat st {};
  // The check is made on the open descriptor, so it speaks of the very file that is read next. It
  // is needed because a directory can also be opened read-only.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[64 * 1024];
  int64_t bytes = 0;
  int64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal is tried again; any other error gives the file up.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    bytes += n;
    // Line feeds are counted, not lines as an editor shows them: "a\nb" counts 1, and an empty
    // file counts 0.
    lines += std::count(buf, buf + n, '\n');
  }
  // Set only after the whole file was read, so a failure midway leaves no partial numbers in `c`.
  c.Bytes = bytes;
  c.Lines = lines;
  return true;
}

// Measures every file on a few workers and drops those that cannot be
// read; how many were dropped.
int64_t measure(const Context& ctx, const std::string& root, std::vector<Counted>& files) {
  // Workers write different elements at the same time, which is allowed for char. A vector<bool>
  // packs its flags into shared bytes, and the same writes would be a data race.
  std::vector<char> gone(files.size(), 0);
  std::atomic<size_t> next{0};
  const unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that one worker.
  const int workers = std::clamp(static_cast<int>(cpus), 1, kMaxWorkers);
  {
    safego::Group g;
    for (int i = 0; i < workers; ++i) {
      g.Go(ctx, "projectmap/measure", [&](const Context&) -> Result<> {
        // The atomic counter hands each index to one worker, so no two touch the same element of
        // `files` or `gone`. Each worker stops at the first index past the end.
        for (size_t at = next++; at < files.size(); at = next++) {
          if (!measureOne(root, files[at])) gone[at] = 1;
        }
        return Ok();
      });
    }
    (void)g.Wait();
  }
  // The kept files stay in their original order, which langRows relies on when it takes From from
  // a language's first file.
  std::vector<Counted> kept;
  kept.reserve(files.size());
  int64_t dropped = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (gone[i]) {
      ++dropped;
    } else {
      kept.push_back(std::move(files[i]));
    }
  }
  files = std::move(kept);
  return dropped;
}

// Counts every feature at every depth: one top feature with two children adds 3 to Total. A source
// other than "declared" or "described" counts as inferred, so the three kinds always add up to
// Total. The set gathers outward names from all levels without duplicates.
void walk(const std::vector<featuremap::Feature>& list, Parts& p, std::set<std::string>& outward) {
  for (const auto& f : list) {
    ++p.Total;
    if (f.Source == "declared") {
      ++p.Declared;
    } else if (f.Source == "described") {
      ++p.Described;
    } else {
      ++p.Inferred;
    }
    outward.insert(f.Outward.begin(), f.Outward.end());
    walk(f.Children, p, outward);
  }
}

// Most lines first; the path breaks ties, so equal folders come out in the same order on every
// run.
bool byLinesThenPath(const DirRow& a, const DirRow& b) {
  return a.Lines != b.Lines ? a.Lines > b.Lines : a.Path < b.Path;
}

base::Json dirJSON(const DirRow& d) {
  base::Json j = {{"path", d.Path}, {"files", d.Files}, {"lines", d.Lines}};
  if (!d.Children.empty()) {
    base::Json kids = base::Json::array();
    for (const auto& c : d.Children) kids.push_back(dirJSON(c));
    j["children"] = std::move(kids);
  }
  return j;
}

}  // namespace

// A space goes in wherever the digits still to come are a multiple of three: for "1234567" that is
// before the 2 and the 5. The sign is cut from the text and put back at the end, so it is not
// grouped as a digit, and the smallest int64_t works because it is never negated.
std::string num(int64_t n) {
  const bool neg = n < 0;
  std::string digits = std::to_string(n);
  if (neg) digits.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

std::vector<LangRow> langRows(const std::vector<Counted>& files) {
  std::vector<LangRow> rows;
  // Holds positions rather than pointers, since `rows` may move its elements as it grows.
  std::map<std::string, size_t> at;
  for (const auto& f : files) {
    // A file without a language gets no row, though takeAlone still counts it in the totals, so
    // the rows may add up to less than Inventory::Files.
    if (f.Lang.empty()) continue;
    auto [it, fresh] = at.emplace(f.Lang, rows.size());
    if (fresh) rows.push_back({.Lang = f.Lang, .Files = 0, .Lines = 0, .Bytes = 0, .From = f.From});
    LangRow& r = rows[it->second];
    ++r.Files;
    r.Lines += f.Lines;
    r.Bytes += f.Bytes;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const LangRow& a, const LangRow& b) {
    return a.Lines != b.Lines ? a.Lines > b.Lines : a.Lang < b.Lang;
  });
  return rows;
}

// Sorts each file into a bucket by the first part of its path. "main.go" goes to ".", "src/a.go"
// counts as a direct file of "src", and "src/x/y/z.go" counts for "src" and for its second level
// "src/x"; deeper folders get no row of their own.
std::vector<DirRow> dirRows(const std::vector<Counted>& files) {
  struct Bucket {
    DirRow row;
    int64_t direct = 0;
    std::vector<DirRow> seconds;
    std::map<std::string, size_t> second_at;
  };
  std::vector<Bucket> buckets;
  std::map<std::string, size_t> at;
  for (const auto& f : files) {
    const auto parts = base::Split(f.Path, "/");
    const std::string top = parts.size() == 1 ? "." : parts[0];
    auto [it, fresh] = at.emplace(top, buckets.size());
    if (fresh) buckets.push_back({.row = {.Path = top, .Files = 0, .Lines = 0, .Children = {}}, .direct = 0,
                                  .seconds = {}, .second_at = {}});
    Bucket& b = buckets[it->second];
    ++b.row.Files;
    b.row.Lines += f.Lines;
    if (parts.size() >= 3) {
      const std::string second = parts[0] + "/" + parts[1];
      auto [s, new_second] = b.second_at.emplace(second, b.seconds.size());
      if (new_second) b.seconds.push_back({.Path = second, .Files = 0, .Lines = 0, .Children = {}});
      ++b.seconds[s->second].Files;
      b.seconds[s->second].Lines += f.Lines;
    } else {
      ++b.direct;
    }
  }
  std::vector<DirRow> rows;
  for (auto& b : buckets) {
    // Children are shown only when they add up to the whole row. With a direct file they would
    // fall short of it, and a single child would merely repeat it.
    if (b.row.Path != "." && b.direct == 0 && b.seconds.size() > 1) {
      // Sorting makes the positions in second_at stale, so it has to wait until every file has
      // been placed.
      std::stable_sort(b.seconds.begin(), b.seconds.end(), byLinesThenPath);
      b.row.Children = std::move(b.seconds);
    }
    rows.push_back(std::move(b.row));
  }
  std::stable_sort(rows.begin(), rows.end(), byLinesThenPath);
  return rows;
}

// An empty document gives zeros throughout, and the zero Top is what later marks the features
// layer as missing.
Parts partsOf(const featuremap::Doc& doc) {
  Parts p;
  p.Top = static_cast<int64_t>(doc.Features.size());
  std::set<std::string> outward;
  walk(doc.Features, p, outward);
  p.Taken = doc.Generated;
  // The set is already sorted, so the names come out in alphabetical order without duplicates.
  p.Outward.assign(outward.begin(), outward.end());
  return p;
}

namespace {

// One table for the whole process, built on first use; C++ makes that first construction safe
// between threads. shared and waitingFor must both go through it to see the same runs.
base::SharedRuns<Inventory>& takings() {
  static base::SharedRuns<Inventory> runs;
  return runs;
}

Result<Inventory> takeAlone(const Context& ctx, const std::string& abs, bool fresh, bool drift);

}  // namespace

Result<Inventory> shared(const Context& ctx, const std::string& key,
                         const std::function<Result<Inventory>(const Context&)>& take) {
  return takings().Run(ctx, key, take);
}

size_t waitingFor(const std::string& key) { return takings().Waiting(key); }

Result<Inventory> Take(const Context& ctx, const std::string& path, bool fresh, bool drift) {
  auto abs = base::Abs(path);
  if (!abs) return Fail(abs.error());
  // The absolute path lets "." and the full name of the same folder share a run. The two flags are
  // part of the key because they change the answer: "/r" with fresh alone ends in "f-", with drift
  // alone in "-d", and these two never share.
  const std::string key = fmt::format("{}\n{}{}", *abs, fresh ? 'f' : '-', drift ? 'd' : '-');
  return shared(ctx, key, [&](const Context& c) { return takeAlone(c, *abs, fresh, drift); });
}

namespace {

Result<Inventory> takeAlone(const Context& ctx, const std::string& abs, bool fresh, bool drift) {
  Inventory inv;
  inv.Root = abs;
  // Refers into `inv`, so inv.Root must not be changed or moved from before the function is done.
  const std::string& root = inv.Root;
  // A root that is no folder is a mistyped path: indexing it would make
  // the folders of that path to save an empty index in, and the answer
  // would be an empty repository instead of the mistake.
  if (auto info = base::Stat(root); !info || !info->is_dir) {
    return Fail(Error(fmt::format("not a directory: {}", root)));
  }
  // The same test filters both the indexed files and the prose, so one rule decides what counts as
  // source.
  auto not_source = importer::NotSource(ctx, root);
  auto idx = ctxpack::OpenIndex(ctx, root);
  if (!idx) return Fail(idx.error());
  // A refresh walks the tree again without any language server; a tree
  // nobody has indexed here is indexed now, since its own files are what
  // is counted.
  if (fresh || (*idx)->Empty()) {
    // The index is saved only when Refresh reports a change. If either step fails, the error
    // becomes a note and counting goes on with what the index holds.
    Result<> done = Ok();
    if (auto changed = (*idx)->Refresh(); !changed) {
      done = Fail(changed.error());
    } else if (*changed) {
      done = (*idx)->Save();
    }
    if (!done) inv.Notes.push_back("the context index could not be refreshed: " + done.error().Message());
  }
  const auto listed = (*idx)->Files();
  std::vector<Counted> files;
  // Keeps a path that both the index and the feature layer list from being counted twice; the
  // index entry wins because it is added first.
  std::set<std::string> seen;
  for (const auto& f : listed) {
    if (not_source(f.Path)) {
      ++inv.Dropped;
      continue;
    }
    seen.insert(f.Path);
    files.push_back({.Path = f.Path, .Lang = f.Lang, .From = "context", .Lines = 0, .Bytes = 0});
  }
  if (auto prose = featuremap::Collect(ctx, root); prose) {
    for (const auto& f : *prose) {
      // Only prose is taken from the feature layer, as code comes from the index. Files skipped
      // here do not raise Dropped, which speaks of indexed files alone.
      if (f.Lang != "docs" || seen.contains(f.Path) || not_source(f.Path)) continue;
      seen.insert(f.Path);
      files.push_back({.Path = f.Path, .Lang = "docs", .From = "features", .Lines = 0, .Bytes = 0});
    }
  }
  // Has to come before the totals and the rows: until then Lines and Bytes are zero, and files
  // that cannot be read are still in the list.
  inv.Gone = measure(ctx, root, files);
  inv.Files = static_cast<int64_t>(files.size());
  for (const auto& f : files) {
    inv.Lines += f.Lines;
    inv.Bytes += f.Bytes;
  }
  inv.Langs = langRows(files);
  inv.Dirs = dirRows(files);

  // Stays empty if the map cannot be loaded, so the parts read as zero and a note gives the
  // reason. The drift survey below uses this same document.
  featuremap::Doc doc;
  if (auto loaded = featuremap::Load(root); loaded) {
    doc = std::move(*loaded);
  } else {
    inv.Notes.push_back("the feature map is unreadable: " + loaded.error().Message());
  }
  inv.Parts = partsOf(doc);

  // Packages that manifests make: the skeleton's stand-ins for a root or a
  // language without a manifest are not packages of their own.
  std::string skeleton_error;
  if (auto sk = importer::Skeleton(ctx, root); sk) {
    for (const auto& n : sk->nodes) {
      // Only package nodes count. One at "." counts only if its language has a manifest there, and
      // "pkg::." never does.
      if (n.Level != "pkg" || n.ID == "pkg::.") continue;
      if (n.Path == "." && !importer::HasManifestFor(root, n.Lang)) continue;
      ++inv.Packages;
    }
  } else {
    skeleton_error = sk.error().Message();
  }

  // Counts what the index lists before ignored and unreadable files are taken out, so the layer
  // may report more files than the inventory total.
  const int64_t listed_count = static_cast<int64_t>(listed.size());
  Layer context{.Name = "context", .Where = ".quorvel/context", .Present = listed_count > 0, .Says = "", .Build = ""};
  if (listed_count > 0) {
    context.Says = num(listed_count) + " files listed";
    if (std::string built = (*idx)->Built(); !built.empty()) context.Says += ", taken " + built;
  } else {
    context.Says = "nobody has indexed this tree here";
    context.Build = "qvl context outline";
  }
  Layer features{.Name = "features", .Where = ".quorvel/features.yaml", .Present = inv.Parts.Top > 0, .Says = "",
                 .Build = ""};
  if (inv.Parts.Top > 0) {
    features.Says = fmt::format("{} parts at the top, {} in all", num(inv.Parts.Top), num(inv.Parts.Total));
    if (!inv.Parts.Taken.empty()) features.Says += ", taken " + inv.Parts.Taken;
  } else {
    features.Says = "this repository has not said what it is made of";
    features.Build = "map_apply (this copy's MCP door), or the Index button on the Map tab";
  }
  // No Build is set in any case: this layer is read from manifests on disk, and there is no
  // command that would create it.
  Layer packages{.Name = "packages", .Where = "manifests on disk", .Present = skeleton_error.empty() && inv.Packages > 0,
                 .Says = "", .Build = ""};
  if (!skeleton_error.empty()) {
    packages.Says = "the skeleton could not be read: " + skeleton_error;
  } else if (inv.Packages > 0) {
    packages.Says = num(inv.Packages) + " packages";
  } else {
    packages.Says = "no package manifest anywhere under this root";
  }
  // This is the order in which both the text and the JSON show the layers.
  inv.Layers = {std::move(context), std::move(features), std::move(packages)};

  if (inv.Dropped > 0) {
    inv.Notes.push_back(fmt::format("{} indexed files are not counted: this repository ignores them or they live in "
                                    "build output (the context index walks a name list and never asks git)",
                                    num(inv.Dropped)));
  }
  if (inv.Gone > 0) {
    inv.Notes.push_back(fmt::format("{} files the index still lists are gone from disk: it was taken earlier — "
                                    "`qvl project-map --fresh` walks the tree again",
                                    num(inv.Gone)));
  }
  inv.Counted = {
      "code is what internal/langs calls code: data and config (.sql, .json, .yaml, .toml) are not counted",
      "prose comes from the feature layer, which does not count the product's own housekeeping (.quorvel, .agent-hub)",
      "what this repository ignores is not its source, and is not counted"};
  if (drift) {
    // Records that drift was asked for, not that something moved.
    inv.DriftAsked = true;
    if (auto s = featuremap::Survey(ctx, root, featuremap::DefaultOptions(), doc); s) {
      inv.Drift = std::move(s->drift);
    } else {
      inv.Notes.push_back("drift could not be taken: " + s.error().Message());
    }
  }
  return inv;
}

}  // namespace

// The langs, dirs and layers arrays are written even when empty. Without drift entries the "drift"
// key is left out, and driftAsked tells whether anyone asked.
base::Json ToJSON(const Inventory& inv) {
  base::Json langs = base::Json::array();
  for (const auto& l : inv.Langs) {
    langs.push_back({{"lang", l.Lang}, {"files", l.Files}, {"lines", l.Lines}, {"bytes", l.Bytes}, {"from", l.From}});
  }
  base::Json dirs = base::Json::array();
  for (const auto& d : inv.Dirs) dirs.push_back(dirJSON(d));
  const Parts& p = inv.Parts;
  base::Json parts = {{"top", p.Top},
                      {"total", p.Total},
                      {"declared", p.Declared},
                      {"described", p.Described},
                      {"inferred", p.Inferred}};
  if (!p.Taken.empty()) parts["taken"] = p.Taken;
  if (!p.Outward.empty()) parts["outward"] = base::Json(p.Outward);
  // "root" comes first because RunsOnAWorkingCopy expects the output to begin with it.
  base::Json j = {{"root", inv.Root},   {"files", inv.Files}, {"lines", inv.Lines},     {"bytes", inv.Bytes},
                  {"langs", langs},     {"dirs", dirs},       {"packages", inv.Packages}, {"parts", parts}};
  if (!inv.Drift.empty()) {
    base::Json d = base::Json::array();
    for (const auto& e : inv.Drift) d.push_back(featuremap::ToJSON(e));
    j["drift"] = std::move(d);
  }
  j["driftAsked"] = inv.DriftAsked;
  j["dropped"] = inv.Dropped;
  j["gone"] = inv.Gone;
  base::Json layers = base::Json::array();
  for (const auto& l : inv.Layers) {
    base::Json one = {{"name", l.Name}, {"where", l.Where}, {"present", l.Present}, {"says", l.Says}};
    // Left out when there is nothing to build, so a reader can take the key itself as the sign
    // that a command or step is offered.
    if (!l.Build.empty()) one["build"] = l.Build;
    layers.push_back(std::move(one));
  }
  j["layers"] = std::move(layers);
  if (!inv.Counted.empty()) j["counted"] = base::Json(inv.Counted);
  if (!inv.Notes.empty()) j["notes"] = base::Json(inv.Notes);
  return j;
}

}  // namespace qvl::projectmap
