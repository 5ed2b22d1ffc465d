// Import scanning: a few fixed line rules per language, no parsing, and the
// resolution of what was found to files and folders of the repository.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/index.hpp"

namespace qvl::ctxpack::internal {
namespace {

// Cap on the distinct imports kept for one file; later ones are dropped without an error.
constexpr size_t kMaxImports = 64;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// Tries one kind of quote over the whole line before the next, and gives a view into `line`: st
// "example.com/m/store" yields example.com/m/store, the alias left out. An empty pair counts as no
// match for its kind.
std::string_view Quoted(std::string_view line) {
  for (char q : {'"', '\'', '`'}) {
    size_t a = line.find(q);
    if (a == std::string_view::npos) continue;
    size_t b = line.find(q, a + 1);
    if (b == std::string_view::npos) continue;
    if (b > a + 1) return line.substr(a + 1, b - a - 1);
  }
  return {};
}

// Keeps first-seen order without repeats; the linear search stays short because `out` is capped.
// Empty candidates are dropped here, so callers can pass what Quoted returns unchecked.
struct Adder {
  std::vector<std::string> out;
  void Add(std::string_view cand) {
    std::string_view t = Trim(cand);
    if (t.empty() || out.size() >= kMaxImports) return;
    for (const auto& s : out)
      if (s == t) return;
    out.emplace_back(t);
  }
};

// Hands each trimmed line to `fn` until it returns false. Trimming takes the carriage return too,
// so whole-line comparisons also hold for CRLF text.
template <class Fn>
void Lines(std::string_view text, Fn fn) {
  size_t pos = 0;
  // `pos` may equal the size: empty text, or text ending in a newline, gives one last empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!fn(Trim(text.substr(pos, end - pos)))) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// "pkg/mod.py" gives "pkg" and "a.py" gives ".", the name FileEdges uses for the root folder.
std::string Parent(std::string_view path) {
  size_t i = path.rfind('/');
  return i == std::string_view::npos ? std::string(".") : std::string(path.substr(0, i));
}

// An unreadable go.mod and one without a module line both give an empty string, which resolve_go
// takes as no module in that folder.
std::string ModuleLine(const std::string& gomod) {
  auto text = base::ReadFileLimit(gomod, 1 << 20);
  if (!text) return {};
  std::string mod;
  Lines(*text, [&](std::string_view l) {
    if (!base::HasPrefix(l, "module ")) return true;
    std::string_view rest = Trim(l.substr(7));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    mod = std::string(rest);
    return false;
  });
  return mod;
}

}  // namespace

std::vector<std::string> ScanImports(std::string_view lang, std::string_view text) {
  Adder a;
  if (lang == "go") {
    bool block = false;
    Lines(text, [&](std::string_view l) {
      if (block && l == ")") {
        block = false;
        return true;
      }
      // Compared with the whole trimmed line, so an opener followed by a comment does not start a
      // block.
      if (l == "import (") {
        block = true;
        return true;
      }
      if (block) {
        a.Add(Quoted(l));
        return true;
      }
      if (base::HasPrefix(l, "import ")) {
        a.Add(Quoted(l));
        return true;
      }
      if (l.empty() || base::HasPrefix(l, "//") || base::HasPrefix(l, "package ")) return true;
      // Before the first import any line is passed over; after it, the first line of other code
      // ends the scan, so the body of the file is not searched.
      return a.out.empty();
    });
  } else if (lang == "ts" || lang == "js") {
    Lines(text, [&](std::string_view l) {
      // Tested first because it covers imports and re-exports alike, and the closing line of an
      // import spread over several lines. Searching after " from " keeps quotes earlier in the
      // line out of it.
      if (size_t f = l.find(" from "); f != std::string_view::npos) {
        a.Add(Quoted(l.substr(f + 6)));
      } else if (base::HasPrefix(l, "import ")) {
        a.Add(Quoted(l));
      } else if (size_t r = l.find("require("); r != std::string_view::npos) {
        a.Add(Quoted(l.substr(r + 8)));
      }
      return true;
    });
  } else if (lang == "python") {
    Lines(text, [&](std::string_view l) {
      if (base::HasPrefix(l, "from ")) {
        // The search starts past "from ": in "from a.b import c" the match is at 8, so the 3
        // characters from 5 give "a.b".
        size_t i = l.find(" import", 5);
        if (i != std::string_view::npos) a.Add(l.substr(5, i - 5));
      } else if (base::HasPrefix(l, "import ")) {
        std::string_view rest = l.substr(7);
        // Cuts at the first blank, then at a comma: "os, sys" becomes "os," and then "os", so a
        // list adds its first module.
        rest = rest.substr(0, rest.find_first_of(" \t"));
        rest = rest.substr(0, rest.find(','));
        a.Add(rest);
      }
      return true;
    });
  }
  return std::move(a.out);
}

// Turns the raw import strings into edges between listed files and folders, in the order of
// `files` and of their imports. What resolves to nothing in `files` makes no edge.
std::vector<EdgeRec> FileEdges(const std::string& root, const std::vector<FileRec>& files) {
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> folders;
  for (const auto& f : files) {
    paths.insert(f.Path);
    // Only folders directly holding a listed file count as targets; one with nothing but
    // subfolders does not.
    folders.insert(Parent(f.Path));
  }
  // Module paths of go.mod files, read at most once per folder, only when a
  // Go file needs them.
  std::unordered_map<std::string, std::string> modules;
  auto module_of = [&](const std::string& dir) -> const std::string& {
    auto it = modules.find(dir);
    if (it != modules.end()) return it->second;
    // An empty result is stored as well, so a folder without go.mod is not tried again.
    return modules.emplace(dir, ModuleLine(base::Join(root, dir, "go.mod"))).first->second;
  };

  auto resolve_go = [&](const std::string& file, const std::string& imp) -> std::string {
    std::string dir = Parent(file);
    while (true) {
      const std::string& mod = module_of(dir);
      // The added slash keeps module example.com/m from claiming example.com/mod.
      if (!mod.empty() && (imp == mod || base::HasPrefix(imp, mod + "/"))) {
        std::string rest = imp.substr(mod.size());
        if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        std::string joined = base::Clean(base::Join(dir, rest));
        if (folders.count(joined)) return "dir:" + joined;
        // The nearest module that matches decides: outer folders are not tried once its folder is
        // found missing.
        return {};
      }
      // Parent(".") is "." again, so without this stop the climb would never end.
      if (dir == "." || dir == "/" || dir.empty()) return {};
      dir = Parent(dir);
    }
  };
  auto resolve_relative = [&](const std::string& joined) -> std::string {
    std::string c = base::Clean(joined);
    if (c == ".." || base::HasPrefix(c, "../") || base::HasPrefix(c, "/")) return {};
    // The exact path wins, then extensions in the listed order, then index files, then the bare
    // folder: with both util.ts and util.tsx present, "./util" gives util.ts.
    if (paths.count(c)) return "file:" + c;
    for (const char* ext : {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".svelte", ".vue"})
      if (paths.count(c + ext)) return "file:" + c + ext;
    for (const char* idx : {"/index.ts", "/index.tsx", "/index.js", "/index.jsx"})
      if (paths.count(c + idx)) return "file:" + c + idx;
    if (folders.count(c)) return "dir:" + c;
    return {};
  };
  auto resolve_python = [&](const std::string& mod) -> std::string {
    // Relative modules get no edge; others are looked up from the root, "pkg.mod" as pkg/mod.py
    // before the folder pkg/mod.
    if (mod.empty() || mod.front() == '.') return {};
    std::string p = mod;
    std::replace(p.begin(), p.end(), '.', '/');
    if (paths.count(p + ".py")) return "file:" + p + ".py";
    if (folders.count(p)) return "dir:" + p;
    return {};
  };

  std::vector<EdgeRec> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : files) {
    const std::string from = "file:" + f.Path;
    for (const auto& imp : f.Imports) {
      std::string to;
      if (f.Lang == "go") {
        to = resolve_go(f.Path, imp);
      } else if (f.Lang == "ts" || f.Lang == "js") {
        if (base::HasPrefix(imp, ".")) to = resolve_relative(base::Join(Parent(f.Path), imp));
      } else if (f.Lang == "python") {
        to = resolve_python(imp);
      }
      if (to.empty() || to == from) continue;
      // Different import strings can reach one target, so repeats are judged after resolution.
      if (!seen.emplace(from, to).second) continue;
      out.push_back({from, to, "imports"});
    }
  }
  return out;
}

}  // namespace qvl::ctxpack::internal
