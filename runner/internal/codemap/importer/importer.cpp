/*
 * Builds the first survey of a repository by walking its folders, turning manifest files into
 * package nodes and linking packages whose manifests name each other. Skeleton asks git once for
 * ignored paths, then walks the tree, while small line and JSON readers pull names and
 * dependencies out of manifests. Edges are made last, because a dependency may name a package the
 * walk reaches later. NotSource applies the same folder-name table and git listing to single
 * paths.
 */
#include "runner/internal/codemap/importer/importer.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/codemap/langs/langs.hpp"

namespace qvl::importer {
namespace {

// The size is spelled out, so it must grow with the list. A size larger than the list would add
// empty names, which match the empty element in a path such as "a//b".
constexpr std::array<std::string_view, 19> kDependencyNames = {
    "node_modules", ".git",     "vendor",  "dist",    "build",  "target",      ".venv",
    "venv",         "__pycache__", ".next", ".turbo", "coverage", ".claude", ".wrangler",
    ".output",      ".svelte-kit", ".nuxt", "out",    ".cache"};

// The rank settles which file speaks for a folder holding two manifests of one language: the lower
// wins, so setup.py (1) beats requirements.txt (2). Ranks are not compared across languages, since
// the language is part of the node id.
struct Manifest {
  std::string_view file;
  std::string_view lang;
  int rank;
};

constexpr std::array<Manifest, 15> kManifests = {{
    {"package.json", "ts", 9},     {"go.mod", "go", 9},          {"pyproject.toml", "python", 0},
    {"setup.py", "python", 1},     {"requirements.txt", "python", 2}, {"composer.json", "php", 9},
    {"Cargo.toml", "rust", 9},     {"Gemfile", "ruby", 9},       {"pom.xml", "java", 9},
    {"build.gradle", "java", 1},   {"build.gradle.kts", "kotlin", 0}, {"Package.swift", "swift", 9},
    {"mix.exs", "elixir", 9},      {"build.sbt", "scala", 9},    {"CMakeLists.txt", "cpp", 9},
}};

const Manifest* ManifestOf(std::string_view name) {
  for (const auto& m : kManifests)
    if (m.file == name) return &m;
  return nullptr;
}

// Manifests are read only for a name and dependency names; a huge one is
// not a manifest anyone wrote by hand.
constexpr size_t kManifestMax = 4 << 20;

std::string FirstField(std::string_view s) {
  size_t i = s.find_first_of(" \t");
  return std::string(i == std::string_view::npos ? s : s.substr(0, i));
}

// Reads line by line with one bit of state, whether a require block is open. Versions are dropped:
// "example.com/web v1" yields "example.com/web".
void ReadGoMod(const std::string& text, std::string& name, std::vector<std::string>& deps) {
  bool block = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    // Comments go before any matching, so "require ( // x" still opens a block and a line holding
    // only a comment counts as empty.
    if (size_t c = line.find("//"); c != std::string::npos) line = base::TrimSpace(line.substr(0, c));
    if (line.empty()) continue;
    if (block) {
      if (line == ")") {
        block = false;
      } else {
        deps.push_back(FirstField(line));
      }
      continue;
    }
    if (line.size() > 6 && base::HasPrefix(line, "module ")) {
      // This test has to precede the single-line form below, which would also accept "require ("
      // and record "(" as a dependency.
      name = base::TrimSpace(line.substr(7));
    } else if (line == "require (") {
      block = true;
    } else if (line.size() > 7 && base::HasPrefix(line, "require ")) {
      deps.push_back(FirstField(base::TrimSpace(line.substr(8))));
    }
  }
}

// Text that does not parse to an object leaves both outputs untouched, and Skeleton then names the
// package after its folder. Only the dependency keys are kept, not their versions.
void ReadPackageJSON(const std::string& text, std::string& name, std::vector<std::string>& deps) {
  auto doc = base::Unmarshal(text);
  if (!doc || !doc->is_object()) return;
  const base::Json& obj = *doc;
  name = obj.value("name", std::string());
  for (const char* key : {"dependencies", "devDependencies"}) {
    const base::Json& d = obj[key];
    if (!d.is_object()) continue;
    for (const auto& [k, v] : d.as_object()) deps.push_back(k);
  }
}

// Returns the first name assigned under [project] or [tool.poetry], or an empty string when there
// is none. The section is tracked because other tables may have a name key of their own.
std::string ReadPyProjectName(const std::string& text) {
  std::string section;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "[") && base::HasSuffix(line, "]")) {
      section = line;
      continue;
    }
    if (section != "[project]" && section != "[tool.poetry]") continue;
    if (!base::HasPrefix(line, "name")) continue;
    std::string rest = base::TrimSpace(line.substr(4));
    // Rejects longer keys that merely start with "name", such as "names = x", where the rest
    // begins with "s".
    if (!base::HasPrefix(rest, "=")) continue;
    std::string v = base::TrimSpace(rest.substr(1));
    auto trim = [](std::string s, char q) {
      while (!s.empty() && s.front() == q) s.erase(0, 1);
      while (!s.empty() && s.back() == q) s.pop_back();
      return s;
    };
    return trim(trim(v, '"'), '\'');
  }
  return {};
}

// What git ignores under the root: folders (ending in "/") and files.
struct IgnoreSet {
  // Stays false when git gave no answer; then nothing counts as ignored and only the fixed folder
  // names filter the walk.
  bool present = false;
  std::vector<std::string> dirs;
  std::unordered_set<std::string> files;

  [[nodiscard]] bool Skip(const std::string& rel) const {
    if (!present || rel.empty() || rel == ".") return false;
    if (files.count(rel)) return true;
    // The added slash lets a folder match its own entry and keeps matches on whole elements: with
    // "gen/" listed, "gen" and "gen/a.go" are skipped but "generated" is not.
    std::string with = rel + "/";
    for (const auto& d : dirs)
      if (base::HasPrefix(with, d)) return true;
    return false;
  }
};

// With --directory git reports a wholly ignored folder as one entry ending in "/", so its contents
// need not be listed. A failure or timeout yields an empty set, not an error.
IgnoreSet GitIgnored(const Context& ctx, const std::string& root) {
  IgnoreSet set;
  auto out = gitrun::gitExecEnv(ctx, root, std::chrono::seconds(10), {},
                                {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
  if (!out) return set;
  set.present = true;
  // The explicit length is needed: built from the literal alone, the separator would end at the
  // NUL and be empty.
  for (const auto& e : base::Split(out.out, std::string_view("\0", 1))) {
    if (e.empty()) continue;
    if (e.back() == '/') {
      set.dirs.push_back(e);
    } else {
      set.files.insert(e);
    }
  }
  return set;
}

struct Pkg {
  Node node;
  std::vector<std::string> deps;
  int rank = 9;
};

}  // namespace

bool IsDependencyName(std::string_view name) {
  return std::find(kDependencyNames.begin(), kDependencyNames.end(), name) != kDependencyNames.end();
}

// Tests each element in turn, the last included: "a/node_modules/b" fails on "a" and succeeds on
// "node_modules", while "build.go" is compared whole and does not match "build".
bool IsDependencyPath(std::string_view path) {
  while (true) {
    size_t i = path.find('/');
    if (IsDependencyName(path.substr(0, i))) return true;
    if (i == std::string_view::npos) return false;
    path.remove_prefix(i + 1);
  }
}

std::string NodeID(std::string_view level, std::string_view path, std::string_view extra) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (level == "pkg") return "pkg:" + std::string(extra) + ":" + p;
  if (level == "sym") return "sym:" + p + "#" + std::string(extra);
  return "file:" + p;
}

bool HasManifestFor(const std::string& dir, std::string_view lang) {
  for (const auto& m : kManifests) {
    if (!lang.empty() && m.lang != lang) continue;
    auto st = base::Stat(base::Join(dir, m.file));
    if (st && !st->is_dir) return true;
  }
  return false;
}

// The shared pointer lets copies of the predicate use one ignore set. It is a snapshot: files
// ignored after this call go unnoticed.
std::function<bool(const std::string&)> NotSource(const Context& ctx, const std::string& root) {
  auto ignore = std::make_shared<IgnoreSet>(GitIgnored(ctx, root));
  return [ignore](const std::string& rel) { return IsDependencyPath(rel) || ignore->Skip(rel); };
}

Result<Survey> Skeleton(const Context& ctx, const std::string& root) {
  IgnoreSet ignore = GitIgnored(ctx, root);
  std::vector<Pkg> pkgs;
  // Holds positions in pkgs, not pointers, because the vector may reallocate as it grows.
  std::unordered_map<std::string, size_t> by_id;
  std::set<std::string> langs_seen;
  std::unordered_map<std::string, std::string> by_name;
  const std::string root_name = base::Base(root);

  // Depth first, entries in lexical order; four levels below the root at most.
  struct Frame {
    std::string rel;  // "" for the root
  };
  std::vector<Frame> stack{{""}};
  bool first = true;
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    std::string abs = f.rel.empty() ? root : base::Join(root, f.rel);
    auto entries = base::ReadDir(abs);
    if (!entries) {
      // Only an unreadable root is an error; an unreadable folder further down is left out of the
      // survey.
      if (first) return Fail(Wrapf(entries.error(), "survey {}", root));
      continue;
    }
    first = false;
    std::vector<base::DirEntry> list = std::move(*entries);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<Frame> sub;
    for (const auto& e : list) {
      std::string rel = f.rel.empty() ? e.name : f.rel + "/" + e.name;
      if (e.is_dir) {
        if (IsDependencyName(e.name) || ignore.Skip(rel)) continue;
        // Four slashes mean a fifth level: "a/b/c/d" is entered, "a/b/c/d/e" is not.
        if (std::count(rel.begin(), rel.end(), '/') >= 4) continue;
        sub.push_back({rel});
        continue;
      }
      if (e.is_symlink || ignore.Skip(rel)) continue;
      // Recorded for every remaining file, manifest or not, so that languages without a package
      // can get a node after the walk.
      if (auto l = langs::ForPath(rel); !l.empty()) langs_seen.insert(std::string(l));
      const Manifest* m = ManifestOf(e.name);
      if (!m) continue;
      std::string folder = f.rel.empty() ? "." : f.rel;
      std::string name;
      std::vector<std::string> deps;
      if (auto text = base::ReadFileLimit(base::Join(abs, e.name), kManifestMax); text) {
        if (m->file == "go.mod") ReadGoMod(*text, name, deps);
        if (m->file == "package.json") ReadPackageJSON(*text, name, deps);
        if (m->file == "pyproject.toml") name = ReadPyProjectName(*text);
      }
      // Covers manifests whose name is not read, such as Cargo.toml, as well as unreadable or
      // nameless ones: "libs/core" becomes "core".
      if (name.empty()) name = folder == "." ? "." : base::Base(folder);
      Pkg p;
      p.node.ID = NodeID("pkg", folder, m->lang);
      p.node.Level = "pkg";
      p.node.Path = folder;
      p.node.Name = name;
      p.node.Lang = std::string(m->lang);
      p.deps = std::move(deps);
      p.rank = m->rank;
      // One folder and language give one node. Sorted order meets requirements.txt (2) before
      // setup.py (1), so the later file replaces the earlier in the same slot, keeping the index
      // and node order valid.
      if (auto it = by_id.find(p.node.ID); it != by_id.end()) {
        if (p.rank >= pkgs[it->second].rank) continue;
        pkgs[it->second] = std::move(p);
        by_name[pkgs[it->second].node.Name] = pkgs[it->second].node.ID;
      } else {
        by_id[p.node.ID] = pkgs.size();
        by_name[p.node.Name] = p.node.ID;
        pkgs.push_back(std::move(p));
      }
    }
    // Push in reverse so the lexically first folder is visited first.
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(std::move(*it));
  }

  Survey out;
  std::set<std::string> pkg_langs;
  bool has_root = false;
  for (const auto& p : pkgs) {
    out.nodes.push_back(p.node);
    pkg_langs.insert(p.node.Lang);
  }
  // A language gets a root node only if no package anywhere has it: a stray tools/x.py gives
  // "pkg:python:.", but .ts files beside a web/package.json add nothing.
  for (const auto& l : langs_seen) {
    if (pkg_langs.count(l)) continue;
    Node n;
    n.ID = "pkg:" + l + ":.";
    n.Level = "pkg";
    n.Path = ".";
    n.Name = root_name;
    n.Lang = l;
    out.nodes.push_back(std::move(n));
  }
  // Guarantees a node at "."; if none exists, one without a language goes to the front, with the
  // id "pkg::.".
  for (const auto& n : out.nodes) has_root = has_root || n.Path == ".";
  if (!has_root) {
    Node n;
    n.ID = "pkg::.";
    n.Level = "pkg";
    n.Path = ".";
    n.Name = root_name;
    out.nodes.insert(out.nodes.begin(), std::move(n));
  }
  // Dependencies that name no surveyed package, usually third-party ones, are dropped, and so is a
  // package's reference to itself. Names are matched across languages.
  for (const auto& p : pkgs)
    for (const auto& d : p.deps)
      if (auto it = by_name.find(d); it != by_name.end() && it->second != p.node.ID)
        out.edges.push_back({p.node.ID, it->second, "uses"});
  return out;
}

}  // namespace qvl::importer
