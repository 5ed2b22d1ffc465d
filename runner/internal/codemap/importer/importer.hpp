// The code map's vocabulary and its first survey of a repository.
//
// A repository's map is made of `Node`s (packages, files, symbols) and
// `Edge`s between them. `Skeleton` is the cheap first level: one package
// node per manifest file found near the top of the tree (go.mod,
// package.json, pyproject.toml, ...), plus one node per language that has
// no manifest, and "uses" edges between packages that name each other.
//
//   auto sk = qvl::importer::Skeleton(ctx, "/abs/repo");
//   if (!sk) return qvl::Fail(sk.error());
//   for (const auto& n : sk->nodes) if (n.Level == "pkg") ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::importer {

// One node of the map.
struct Node {
  std::string ID;
  std::string Level;  // "pkg", "file" or "sym"
  std::string Path;   // slash-separated, relative; "." for the root package
  std::string Name;
  std::string Lang;
  std::string Status = "unmapped";
  std::string Why = "not expanded";
  std::vector<std::string> Doors;
  bool NonDet = false;
  bool Dynamic = false;
  bool Expanded = false;
  std::vector<std::string> Unknowns;
  int Line = 0;
  int Char = 0;
  int EndLine = 0;
  int EndChar = 0;
};

// One directed edge: "uses" or "contains".
struct Edge {
  std::string From;
  std::string To;
  std::string Kind;
};

// What `Skeleton` answers.
struct Survey {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// True when any "/"-separated element of `path` is a dependency or build
// folder name (node_modules, .git, vendor, dist, build, target, ...).
[[nodiscard]] bool IsDependencyPath(std::string_view path);

// True when `name` is itself one of those folder names.
[[nodiscard]] bool IsDependencyName(std::string_view name);

// The node id: "pkg:"+extra+":"+path for "pkg", "sym:"+path+"#"+extra for
// "sym", "file:"+path otherwise; backslashes in the path become slashes.
[[nodiscard]] std::string NodeID(std::string_view level, std::string_view path, std::string_view extra);

// Whether folder `dir` holds (as something other than a folder) a manifest
// file of language `lang`, or of any language when `lang` is empty.
[[nodiscard]] bool HasManifestFor(const std::string& dir, std::string_view lang);

// A predicate over repository-relative paths: true for what is not source
// (a dependency path, or what git ignores in `root`; git is asked once).
[[nodiscard]] std::function<bool(const std::string& rel)> NotSource(const Context& ctx, const std::string& root);

// The first survey of the repository folder `root` (absolute): package
// nodes from manifests up to four levels deep, skipping dependency folders
// and what git ignores. Fails only when the root cannot be read.
[[nodiscard]] Result<Survey> Skeleton(const Context& ctx, const std::string& root);

}  // namespace qvl::importer
