// The repository atlas: a time-lapse map of a repository's parts, drawn
// from its git history. The files are cut into cells (parts of folders, and
// declared features when the repository has them); the repository is
// sampled once a week over its whole history, and every sample tells, per
// cell, how many files of each kind it held, how much it was changed
// recently, by how many authors, how long ago it was last touched, how
// often the work in it stayed within one zone, which of its files changed
// most and which cells change together. Recorded decisions that name a
// cell's files are attached to it as the reasons why it is so.
//
//   auto doc = qvl::atlas::Document("/abs/repo/sub");   // built once per HEAD
//   if (!doc) return answer409(doc.error().Message());  // "the atlas needs a git repository"
//   reply(qvl::atlas::ToJSON(**doc));
//
// Zones and the bookkeeping filter are those of the working-copy atlas
// (atlas.hpp). Every git command here reads only, runs at background
// priority with a deadline of its own, and its output is bounded.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::atlas {

// The file kinds; a kind's position is its number everywhere.
inline constexpr std::array<std::string_view, 6> kKinds = {"code", "tests", "docs", "data", "config", "assets"};
inline constexpr int kKindCount = static_cast<int>(kKinds.size());

// The most cells of a co-change, links of a version and top files of a cell.
inline constexpr size_t kMaxLinkCells = 12;
inline constexpr size_t kMaxLinks = 500;
inline constexpr size_t kMaxTopFiles = 4;
// The largest tree listing read, in bytes.
inline constexpr size_t kMaxTreeBytes = size_t{64} << 20;

// A cell of a layer.
struct Cell {
  std::string zone{};
  std::string sub{};
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// A file changed most in a cell: its path without the cell's folders and
// its changes during the 30 days up to the sample.
struct TopFile {
  std::string f{};
  int64_t e = 0;
};

// A recorded decision that explains a cell.
struct Reason {
  int64_t t = 0;  // Unix seconds of the decision
  std::string title{};
  std::string file{};
};

// One sample of a layer; the per-cell lists are indexed by cell.
struct Version {
  int64_t t = 0;                 // the sample time, Unix seconds
  std::string rev{};             // the first 8 characters of the sampled commit
  int64_t commits = 0;           // edits since the previous sample
  std::vector<int64_t> n{};      // files per cell
  std::vector<int64_t> k{};      // files per cell and kind: cell * 6 + kind
  std::vector<int64_t> churn{};  // file changes within 30 days
  std::vector<int64_t> crowd{};  // distinct authors within 7 days
  std::vector<int64_t> age{};    // whole days since the last edit; -1 none
  std::vector<int64_t> alone{};  // percent of recent tasks within one zone; -1 below 5 tasks
  std::vector<int64_t> tasks{};  // distinct tasks within 60 days
  std::map<int, std::vector<TopFile>> top{};     // by cell; cells without any absent
  std::vector<std::array<int64_t, 3>> links{};  // [a, b, edits that changed both], a < b
};

// One way of cutting the repository into cells.
struct Layer {
  std::string id{};    // "folders" or "features"
  std::string name{};  // "Folders" or "Features"
  std::vector<Cell> cells{};
  std::vector<Version> versions{};           // oldest first
  std::map<int, std::vector<Reason>> why{};  // by cell, newest first
};

// The atlas document.
struct Atlas {
  std::string repo{};
  std::string head{};  // the commit of the newest sample; empty without samples
  int64_t generated = 0;
  std::vector<std::string> kinds{};
  std::vector<Layer> layers{};
};

// The JSON document: keys in field order, cell-keyed objects by the cell
// index written in decimal (ascending as text), lists never null.
[[nodiscard]] base::Json ToJSON(const Atlas& a);
[[nodiscard]] base::Json ToJSON(const Cell& c);
[[nodiscard]] base::Json ToJSON(const TopFile& f);
[[nodiscard]] base::Json ToJSON(const Reason& r);
[[nodiscard]] base::Json ToJSON(const Version& v);
[[nodiscard]] base::Json ToJSON(const Layer& l);

// The atlas of the repository that holds `folder` at its current HEAD,
// built once per folder and HEAD and shared with every later caller; "the
// atlas needs a git repository" when git cannot read HEAD there.
[[nodiscard]] Result<std::shared_ptr<const Atlas>> Document(const std::string& folder);

// The kind number of a path.
[[nodiscard]] int KindOf(std::string_view path);
// The folder cell of a path.
[[nodiscard]] Cell CellOf(std::string_view path);

// What a build reads: the working copy's top folder, its commits oldest
// first, and the paths of the HEAD tree.
struct fileChange {
  std::string Path{};
};
struct commit {
  std::string SHA{};  // "#" and the position in the oldest-first list
  int64_t Time = 0;
  std::string Task{};
  std::string Session{};
  std::vector<fileChange> Files{};
};
struct history {
  std::string Root{};
  std::vector<commit> Commits{};
  std::set<std::string> Head{};

  // The newest first-parent commit before `t`; "no commit before %d".
  [[nodiscard]] Result<std::string> RevBefore(int64_t t) const;
  // The paths of a revision's tree; "the tree of %s could not be read".
  [[nodiscard]] Result<std::vector<std::string>> TreeAt(std::string_view rev) const;
};

// The history of the repository that holds `folder`.
[[nodiscard]] Result<history> load(const std::string& folder);

// A new atlas of `h`: samples every `step_days`, parts below
// `smallest_part` files and zones below `smallest_zone` folded, commits of
// more than `largest_commit` files left out. Zeros take 7, 4, 70 and 40.
[[nodiscard]] Result<Atlas> Build(const history& h, int step_days, int smallest_part, int smallest_zone,
                                  int largest_commit);

// The repository's name: owner and name from the origin's address, else
// the last element of `root`.
[[nodiscard]] std::string repoName(const std::string& root);

// The declared features of a working copy.
struct featureMap {
  std::map<std::string, std::string> domain{};  // feature to domain
  std::map<std::string, std::string> tag{};     // file to the feature its tag names
  std::map<std::string, std::string> legacy{};  // file, or folder and "/", to feature
  [[nodiscard]] std::string featureOf(std::string_view path) const;
  [[nodiscard]] Cell cellOf(std::string_view path) const;
};
// The features of `root`: the files src/features/*/feature.yaml and the
// tags of the HEAD files; false when no feature file is there.
[[nodiscard]] bool loadFeatures(const std::string& root, const std::set<std::string>& head, featureMap* out);
// The domain and legacy paths of one feature file's text.
void readFeatureFile(std::string_view feature, std::string_view text, featureMap* out);
// The feature a file's first lines tag it with, or "".
[[nodiscard]] std::string tagIn(std::string_view head_lines);

}  // namespace qvl::atlas
