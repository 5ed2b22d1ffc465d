// The feature map of a working copy: `.quorvel/features.yaml`, which says
// which features (named groups of source files) a repository has, which
// doors to the outside each one uses and how the features depend on each
// other, and the survey that derives it from the code and its git history.
//
// Features come from two sources: a person declares one with `Declare`, and
// `Survey` derives the rest, keeping the declared ones untouched and the
// names people gave to derived ones as long as their files stay much the same.
//
//   auto prev = featuremap::Load(root);                  // version 1 when missing
//   if (!prev) return prev.error();
//   auto s = featuremap::Survey(ctx, root, featuremap::DefaultOptions(), *prev);
//   if (!s) return s.error();
//   s->map.Generated = base::FormatRFC3339(base::Now());
//   // Keeps what was declared or described while the survey ran.
//   if (auto r = featuremap::SaveRebuilt(ctx, root, *prev, s->map); !r) return r.error();
//   for (const auto& d : s->drift) show(d);
//
// The survey reads the tree and runs git; two process-wide caches (file
// reads and git histories, each behind its own lock) make a second survey of
// the same repository cheap.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/filelock.hpp"
#include "platform/base/json.hpp"

namespace qvl::featuremap {

// Where the map lives inside a working copy.
inline constexpr std::string_view kMapPath = ".quorvel/features.yaml";

// The two sources of a feature.
inline constexpr std::string_view kDeclared = "declared";
inline constexpr std::string_view kInferred = "inferred";

// One feature: a named group of source files.
struct Feature {
  // Derived ids are slugs (a-z, 0-9 and "-"); a declared id is kept as given.
  std::string ID;
  // A name a person would say.
  std::string Name;
  // What the feature does, in a sentence (may be empty).
  std::string Does;
  // "declared" or "inferred".
  std::string Source;
  // Doors to the outside world its files use, sorted.
  std::vector<std::string> Outward;
  // Its files, relative to the root with "/" separators, sorted, unique.
  std::vector<std::string> Members;
  // Sub-features; a derived child's members are a subset of its parent's.
  std::vector<Feature> Children;

  bool operator==(const Feature&) const = default;
};

// One link between two top-level features.
struct Link {
  std::string From;
  std::string To;
  // "imports" or "changes".
  std::string Kind;
  double Weight = 0;
};

// The whole map.
struct Doc {
  // Always 1 (0 reads and writes as 1).
  int Version = 1;
  // When the map was last written; set by the caller that saves it.
  std::string Generated;
  std::vector<Feature> Features;
  std::vector<Link> Links;
};

// The JSON forms tools hand to agents: the file's keys in the file's order,
// optional keys left out when empty.
[[nodiscard]] base::Json ToJSON(const Feature& f);
[[nodiscard]] base::Json ToJSON(const Link& l);
[[nodiscard]] base::Json ToJSON(const Doc& d);

// The map's text as Save writes it: block-style YAML, four-space indentation.
[[nodiscard]] std::string EncodeYAML(const Doc& d);
// Reads a map's text; unknown keys are ignored, a version of 0 becomes 1.
// Fails on malformed YAML or on a value of the wrong shape.
[[nodiscard]] Result<Doc> DecodeYAML(std::string_view text);

// The map of `<root>/.quorvel/features.yaml`. A missing file is a map of
// version 1 with nothing in it; any other read failure or a malformed file
// is returned as the error.
[[nodiscard]] Result<Doc> Load(const std::string& root);

// Writes the map to `<root>/.quorvel/features.yaml` (mode 0644) through a
// temporary file in the same folder that is flushed and renamed, so a crash
// never leaves half a map; the last writer wins. On a work machine the file
// must be git-ignored, else the machine profile's error is returned before
// anything is created. Nothing is written through a link out of the root.
[[nodiscard]] Result<> Save(const Context& ctx, const std::string& root, const Doc& doc);

// Held by a writer that changes the map it loaded (a declaration, a
// description) from its Load to its Save, so that two such changes, made
// by the runner or by an agent's tools in another process, never write
// over each other. It locks the working copy's own folder: nothing is
// added to the repository. Released when the result goes.
[[nodiscard]] Result<base::FileLock> LockMap(const std::string& root);

// Writes a rebuilt map (a survey over `base`, the map as the rebuild loaded
// it, perhaps named since) once `Rebase` has brought it up to the map as it
// is on disk by then, under `LockMap`: a declaration or a description made
// while the rebuild surveyed and asked for names is kept, not written over.
// The lock is taken only here, so the slow survey never holds up a
// declaration. Returns the map that was written.
[[nodiscard]] Result<Doc> SaveRebuilt(const Context& ctx, const std::string& root, const Doc& base, Doc rebuilt);

// `doc` with `f` declared: a top-level feature with the same id is replaced
// in place (a member-less `f` keeps its members, and its `Does` when `f` has
// none), otherwise `f` is appended; every other feature gives up `f`'s
// members and goes when left empty, and links to gone features go too.
// Fails with "a feature needs an id", "a feature needs a name a person would
// say" or "feature %q is new, so it needs members".
[[nodiscard]] Result<Doc> Declare(Doc doc, Feature f);

// ---- Source files, imports and doors

// Two file paths, A before B in byte order: the key of every file-pair map.
struct Pair {
  std::string A;
  std::string B;
  // The pair of `x` and `y` in either order.
  [[nodiscard]] static Pair Of(std::string x, std::string y);
  auto operator<=>(const Pair&) const = default;
};

// One collected file: its path relative to the root and its language
// ("ts", "go", "python" or "docs").
struct File {
  std::string Path;
  std::string Lang;
};

// The repository's own source files, sorted by path: dependency folders,
// what git ignores and the housekeeping folders (.quorvel, .qvl, .qx,
// .agent-hub) are left out; links are never followed nor collected.
[[nodiscard]] Result<std::vector<File>> Collect(const Context& ctx, const std::string& root);

// What `Imports` finds.
struct ImportGraph {
  // Per file pair, the import statements in either file that resolve to the other.
  std::map<Pair, int> counts;
  // Per file path, its outward doors (known outside packages it imports and
  // the browser-side globals it uses), sorted, each once.
  std::map<std::string, std::vector<std::string>> doors;
};

// The names of the browser-side doors (globals such as fetch and
// localStorage) that `Imports` reports beside imported packages.
[[nodiscard]] std::vector<std::string> BrowserDoorNames();

// Reads what every collected file imports. Unreadable files give nothing.
[[nodiscard]] Result<ImportGraph> Imports(const Context& ctx, const std::string& root, const std::vector<File>& files);

// ---- Co-change

// Per file pair, the share of counted commits that changed both among those
// that changed either (0..1), when the history has at least `min_commits`
// commits; commits that changed more than `max_commit_files` files do not
// count, and pairs that changed together only once get nothing. Every
// failure (no repository, git missing, a short history) gives an empty map.
[[nodiscard]] Result<std::map<Pair, double>> CoChange(const Context& ctx, const std::string& root,
                                                      const std::vector<File>& files, int min_commits,
                                                      int max_commit_files);

// ---- Slicing by name

// The settings of a survey and of slicing.
struct Options {
  // Only the survey reads it: zero or less means no options were given.
  int Preset = 9;
  // Co-change is measured only from this many commits up.
  int MinCommits = 50;
  // A commit that changed more files than this does not count.
  int MaxCommitFiles = 50;
  // A slice with more files is cut again; one that holds this many takes
  // no more leftovers.
  int MaxSliceFiles = 60;
};

// 9, 50, 50, 60.
[[nodiscard]] Options DefaultOptions();

// A named group of files: a word ("billing"), a word path made by cutting
// ("billing/invoice"), or "rest:" and an area for leftovers.
struct Slice {
  std::string Name;
  std::vector<std::string> Members;
};

// Slices `paths` by the words of their folder and file names; files no word
// claims are placed by `affinity` (may be empty), else by their folders.
// Largest slices first, equal sizes by name.
[[nodiscard]] std::vector<Slice> SliceByName(std::vector<std::string> paths, const std::map<Pair, double>& affinity,
                                             const Options& opts);

// ---- Merge and drift

// How one derived feature changed between two surveys.
struct Drift {
  std::string Feature;
  std::string Name;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  bool New = false;
  bool Gone = false;
};

// feature, name, added, removed, new, gone (empty ones left out).
[[nodiscard]] base::Json ToJSON(const Drift& d);

// What Merge gives.
struct Merged {
  Doc map;
  std::vector<Drift> drift;
};

// Reconciles the previous map with freshly derived features: declared
// features first and unchanged, then the fresh ones, each taking the id,
// name, description and source of the previous derived feature it overlaps
// most (at least half, by Jaccard index); the drift says what is new, gone,
// gained or lost.
[[nodiscard]] Merged Merge(const Doc& prev, const Doc& next);

// `rebuilt`, made from `base`, with what `now` gained since `base` carried
// in as a survey over `now` would keep it: when the declared features
// differ, those of `now` come first and unchanged, the derived ones give up
// their files, a feature undeclared meanwhile stays as `now` has it, and
// links to features that went go too; a name or line given to a derived
// feature (or a child) since `base` goes to the rebuilt feature it overlaps
// most (at least half). With `now` the same as `base`, `rebuilt` as it is.
[[nodiscard]] Doc Rebase(const Doc& base, const Doc& now, Doc rebuilt);

// ---- The survey

// Derives the repository's features and folds them into `prev` (the map as
// loaded). The result's `Generated` is empty: the caller sets it and saves.
[[nodiscard]] Result<Merged> Survey(const Context& ctx, const std::string& root, Options opts, const Doc& prev);

}  // namespace qvl::featuremap
