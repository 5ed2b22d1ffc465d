// Source files, what they import and the doors to the outside they use.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "runner/internal/codemap/importer/doors.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

namespace qvl::featuremap {
namespace {

// A source file is read a piece of at most this many bytes at a time, so
// that a reader's memory stays bounded however large the file (a bundle
// checked in whole, generated code) and what lies past the first piece
// still counts.
constexpr size_t kMaxSourceBytes = size_t{4} << 20;
// Handed to the cache with each Put as the bound on its entries; an entry stands for one file read
// as one language.
constexpr size_t kMaxCacheEntries = 40000;
constexpr int kReaders = 4;

// Only the first part of the path is compared, so a folder of the same name deeper in the tree is
// not housekeeping. A path without a slash is compared whole.
bool isHousekeeping(std::string_view rel) {
  const std::string_view first = rel.substr(0, rel.find('/'));
  return first == ".qx" || first == ".qvl" || first == ".agent-hub" || first == ".quorvel";
}

// Looks at the last extension only and ignores case, so "a.test.TS" gives "ts". JavaScript and
// TypeScript share one language because they are read by the same patterns. An empty result means
// the file is not a source, and Collect leaves it out.
std::string langOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = base::ToLower(name.substr(dot));
  if (ext == ".ts" || ext == ".tsx" || ext == ".js" || ext == ".jsx" || ext == ".mjs" || ext == ".cjs") return "ts";
  if (ext == ".go") return "go";
  if (ext == ".py") return "python";
  if (ext == ".md" || ext == ".mdx") return "docs";
  return "";
}

// Walks the tree under `root` without following links: `skip` tells which
// relative paths are not entered (folders) or not visited (files); `visit`
// gets every other regular file's relative path. Unreadable folders are
// passed over.
template <class Skip, class Visit>
void walkTree(const std::string& root, const Skip& skip, const Visit& visit) {
  base::WalkRelative(
      root, [&](const std::string& rel) { return !skip(rel); },
      [&](const std::string& rel) {
        if (!skip(rel)) visit(rel);
      });
}

// What one file yields, as kept in the cache. Size and modification time are the stamp that
// decides whether a kept entry still holds; targets may repeat, while globals are sorted and
// distinct.
struct FileRead {
  int64_t size = 0;
  int64_t mtime = 0;
  std::vector<std::string> targets;
  std::vector<std::string> globals;
};

// Counts files really opened, not answers from the cache. The readers raise it from several
// threads, and since no other data depends on its order, relaxed increments are enough.
std::atomic<uint64_t> g_file_reads{0};

// The hint is a plain substring looked for before the pattern is run. It must occur in every text
// the pattern can match, or the row is ruled out too early and its door never found.
struct DoorRow {
  std::string_view name;
  std::string_view hint;
  base::Regex pattern;
};

// Built on first use and kept for the life of the process, so pointers to rows stay valid; the
// language makes this first use safe among the concurrent readers. The group before names like
// fetch rejects a word character, a dot or a dollar sign, so "prefetch(" and "api.fetch(" do not
// count, while "window.fetch" has its own alternative.
const std::vector<DoorRow>& doorRows() {
  static const std::vector<DoorRow> rows = {
      {"fetch", "fetch", base::Regex::MustCompile(R"re((^|[^\w.$])fetch\s*\(|globalThis\.fetch|window\.fetch)re")},
      {"WebSocket", "WebSocket", base::Regex::MustCompile(R"re(new\s+WebSocket\s*\()re")},
      {"XMLHttpRequest", "XMLHttpRequest", base::Regex::MustCompile(R"re(new\s+XMLHttpRequest\s*\()re")},
      {"EventSource", "EventSource", base::Regex::MustCompile(R"re(new\s+EventSource\s*\()re")},
      {"navigator.sendBeacon", "sendBeacon", base::Regex::MustCompile(R"re(navigator\.sendBeacon\s*\()re")},
      {"localStorage", "localStorage", base::Regex::MustCompile(R"re((^|[^\w.$])localStorage\s*\.)re")},
      {"sessionStorage", "sessionStorage", base::Regex::MustCompile(R"re((^|[^\w.$])sessionStorage\s*\.)re")},
      {"indexedDB", "indexedDB", base::Regex::MustCompile(R"re((^|[^\w.$])indexedDB\s*\.)re")},
      {"document.cookie", "cookie", base::Regex::MustCompile(R"re(document\.cookie)re")},
  };
  return rows;
}

// The lines `keep` asks for, each with as many lines after it as it says;
// a gap becomes ";" on a line of its own so that no pattern spans it.
template <class Keep>
std::string keepLines(std::string_view text, const Keep& keep) {
  std::string out;
  int carry = 0;
  bool dropped = false;
  size_t start = 0;
  // The bound is inclusive so that a last line without a line feed, or an empty text, still gets
  // its turn; start then moves past the end and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // The number from `keep` counts the line itself: 3 keeps it and the next two. Taking the
    // larger value lets a new hit inside a kept run extend the run but never shorten it.
    const int n = std::max(carry, keep(line));
    if (n > 0) {
      // A gap before the first kept line needs no separator, since nothing stands before it that a
      // pattern could join.
      if (dropped && !out.empty()) out += ";\n";
      out += line;
      out += '\n';
      dropped = false;
    } else {
      dropped = true;
    }
    carry = std::max(n - 1, 0);
    start = end + 1;
  }
  return out;
}

// The patterns allow line breaks between their parts, so the quoted path may stand on a later
// line: after "from" on the next one, and for a call to require the path and the closing bracket
// may take one line each. The test is a loose substring search; a line kept needlessly is sorted
// out by the patterns.
int tsImportLine(std::string_view line) {
  if (line.find("require") != std::string_view::npos) return 3;
  if (line.find("from") != std::string_view::npos || line.find("import") != std::string_view::npos) return 2;
  return 0;
}

// Only the start of the line after its indentation counts, so imports inside functions are kept
// too. One line is enough, as a module name stands on the same line as its keyword.
int pyImportLine(std::string_view line) {
  const size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(i);
  return (base::HasPrefix(rest, "from") || base::HasPrefix(rest, "import")) ? 1 : 0;
}

// Cuts the text at the first func, type, var or const that starts a line. Go puts imports before
// other declarations, so no import is lost, and import-like text further down is not read.
std::string_view goImportRegion(std::string_view text) {
  size_t cut = std::string_view::npos;
  for (std::string_view kw : {"\nfunc ", "\ntype ", "\nvar ", "\nconst "}) {
    // A keyword that is missing gives npos, the largest value, so it never wins the minimum.
    cut = std::min(cut, text.find(kw));
  }
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

// Appends the first capture group of each match in text order; repeats stay, because Imports
// counts them.
void addAll(const base::Regex& re, std::string_view text, std::vector<std::string>& out) {
  for (auto& m : re.FindAllSubmatch(text)) {
    if (m.size() > 1) out.push_back(std::move(m[1]));
  }
}

// Returns what one file holds, from the cache when its stamp is unchanged, else by reading it in
// pieces. Nothing is returned for a path that is missing, not a regular file or unreadable, which
// differs from a readable file without imports: that gives an empty FileRead. Several readers call
// this at once.
std::optional<FileRead> readOf(const std::string& root, const std::string& rel, const std::string& lang) {
  auto info = base::Lstat(root + "/" + rel);
  if (!info || !info->is_regular) return std::nullopt;
  // The same file read as another language would give other results, so the language is part of
  // the key. The zero byte cannot occur in a path and keeps the two parts apart.
  std::string key = lang;
  key += '\0';
  key += root + "/" + rel;
  auto& cache = detail::KeptCache<FileRead>::Process();
  if (auto kept = cache.Find(
          key, [&](const FileRead& r) { return r.size == info->size && r.mtime == info->mtime_unix_nano; })) {
    return kept;
  }
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  // Tests the file actually opened, because the path may have come to name something else since
  // the Lstat above.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  g_file_reads.fetch_add(1, std::memory_order_relaxed);
  FileRead r;
  // The stamp comes from before the read. If the file changes while it is being read, the next
  // Lstat differs from this stamp and the entry is not used again.
  r.size = info->size;
  r.mtime = info->mtime_unix_nano;
  // Each piece ends at its last line feed (a line longer than a piece is
  // cut where the piece ends) and is read as a file of its own: the
  // targets in order, the doors of all of them. Go's imports all stand
  // before its first declaration, in the first piece.
  std::set<std::string> globals;
  bool first = true;
  const auto take = [&](std::string_view piece) {
    if (lang != "go" || first) {
      for (auto& t : detail::targets(lang, piece)) r.targets.push_back(std::move(t));
    }
    // The set joins the pieces: a door used in two of them is listed once.
    for (auto& g : detail::globalDoorsIn(lang, piece, true)) globals.insert(std::move(g));
    first = false;
  };
  std::string held;
  auto read = base::ReadPieces(fd->get(), rel, [&](std::string_view chunk) -> Result<> {
    // Chunks are gathered until a full piece is there, so a chunk border never splits a line.
    held.append(chunk);
    if (held.size() < kMaxSourceBytes) return Ok();
    const size_t nl = held.rfind('\n');
    const size_t end = nl == std::string::npos ? held.size() : nl + 1;
    take(std::string_view(held).substr(0, end));
    // What follows the last line feed stays in `held` and becomes the start of the next piece.
    held.erase(0, end);
    return Ok();
  });
  // A read that fails midway discards the partial result and caches nothing, so a later call tries
  // again.
  if (!read) return std::nullopt;
  // Reads the rest after the last cut, which for a file below the piece size is the whole text.
  // Nothing is left when the last cut fell exactly at the end of the file.
  if (!held.empty() || first) take(held);
  r.globals.assign(globals.begin(), globals.end());
  cache.Put(key, r, kMaxCacheEntries);
  return r;
}

// Finds each go.mod outside the skipped paths and pairs its module path with its folder. The map
// puts the result in order of module path, whatever the order of the walk; of two files that name
// the same module, the one visited later stands.
std::vector<detail::Module> goModules(const std::string& root, const std::function<bool(const std::string&)>& not_source) {
  std::map<std::string, detail::Module> by_path;
  walkTree(
      root, [&](const std::string& rel) { return not_source(rel); },
      [&](const std::string& rel) {
        if (base::Base(rel) != "go.mod") return;
        // Reads with a limit of 1 MiB; a go.mod that cannot be read is passed over.
        auto text = base::ReadFileBeneath(root, rel, size_t{1} << 20);
        if (!text) return;
        for (const auto& line : base::Split(*text, "\n")) {
          const std::string t = base::TrimSpace(line);
          if (!base::HasPrefix(t, "module ")) continue;
          const std::string path = base::TrimSpace(std::string_view(t).substr(7));
          const std::string dir = base::Dir(rel);
          // A module at the root gets an empty folder, one in tools/go.mod gets "tools"; resolve
          // joins the rest of an import path to it.
          by_path[path] = detail::Module{path, dir == "." ? "" : dir};
          break;
        }
      });
  std::vector<detail::Module> out;
  for (auto& [_, m] : by_path) out.push_back(std::move(m));
  return out;
}

}  // namespace

// Gives the names in the order of the table, not sorted.
std::vector<std::string> BrowserDoorNames() {
  std::vector<std::string> out;
  for (const DoorRow& r : doorRows()) out.emplace_back(r.name);
  return out;
}

// Puts the smaller path first, so Of("b", "a") equals Of("a", "b") and imports in both directions
// add to one count.
Pair Pair::Of(std::string x, std::string y) {
  if (y < x) std::swap(x, y);
  return Pair{std::move(x), std::move(y)};
}

Result<std::vector<File>> Collect(const Context& ctx, const std::string& root) {
  const auto not_source = importer::NotSource(ctx, root);
  std::vector<File> out;
  walkTree(
      root, [&](const std::string& rel) { return not_source(rel) || isHousekeeping(rel); },
      [&](const std::string& rel) {
        std::string lang = langOf(base::Base(rel));
        if (!lang.empty()) out.push_back(File{rel, std::move(lang)});
      });
  // Sorting makes the result independent of the order in which folders are walked.
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return out;
}

// Works in two phases: readers fill one slot per file, then a single thread resolves the targets
// in file order, so the graph does not depend on which reader finished first. A target that
// resolves to a known file becomes an edge; one that does not may be a door.
Result<ImportGraph> Imports(const Context& ctx, const std::string& root, const std::vector<File>& files) {
  std::set<std::string> known;
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& f : files) {
    known.insert(f.Path);
    folders[base::Dir(f.Path)].push_back(f.Path);
  }
  // resolve takes the first Go file of a folder, so the order here decides which file stands for a
  // package, however `files` was ordered.
  for (auto& [_, v] : folders) std::sort(v.begin(), v.end());
  const auto modules = goModules(root, importer::NotSource(ctx, root));

  // Four readers share one queue of positions; each slot is written by the
  // one reader that took its position.
  std::vector<std::optional<FileRead>> reads(files.size());
  std::atomic<size_t> next{0};
  {
    // The threads are joined when this vector is destroyed at the end of the block. The loop that
    // follows relies on that, since it reads the slots without a lock.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        for (size_t k = next.fetch_add(1); k < files.size(); k = next.fetch_add(1)) {
          // Once the context is done the readers still run through the remaining positions but
          // open no more files; those slots stay empty.
          if (files[k].Lang == "docs" || ctx.Done()) continue;
          // A file that cannot be read (even for want of memory) gives nothing.
          try {
            reads[k] = readOf(root, files[k].Path, files[k].Lang);
          } catch (...) {
            // An exception that left the thread function would end the whole process.
            reads[k].reset();
          }
        }
      });
    }
  }

  ImportGraph g;
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    if (f.Lang == "docs" || !reads[k]) continue;
    std::vector<std::string> doors;
    std::set<std::string> listed;
    for (const auto& t : reads[k]->targets) {
      if (auto to = detail::resolve(f.Path, f.Lang, t, known, modules, folders)) {
        // A file that imports itself adds no edge, and the target is not tried as a door either.
        // Two imports between the same two files count 2.
        if (*to != f.Path) g.counts[Pair::Of(f.Path, *to)] += 1;
        continue;
      }
      // `listed` keeps a door imported twice from appearing twice, and the loop over globals
      // shares it, so a name found both ways is listed once.
      if (importer::MatchDoor(f.Lang, t).found && listed.insert(t).second) doors.push_back(t);
    }
    for (const auto& d : reads[k]->globals) {
      if (listed.insert(d).second) doors.push_back(d);
    }
    std::sort(doors.begin(), doors.end());
    // A file without doors gets no entry, rather than an empty one.
    if (!doors.empty()) g.doors[f.Path] = std::move(doors);
  }
  return g;
}

namespace detail {

// Returns the import paths as written, unresolved and with repeats. They are grouped by pattern,
// not by place in the text: for "ts" the from forms come first, then bare imports, then require
// calls. An unknown language gives an empty list.
std::vector<std::string> targets(std::string_view lang, std::string_view text) {
  std::vector<std::string> out;
  if (lang == "go") {
    // The optional word before the quotes is an alias, so `import f "fmt"` gives fmt.
    static const base::Regex single = base::Regex::MustCompile(R"re((?m)^\s*import\s+(?:[\w.]+\s+)?"([^"]+)")re");
    static const base::Regex block = base::Regex::MustCompile(R"re((?s)import\s*\((.*?)\))re");
    static const base::Regex inner = base::Regex::MustCompile(R"re((?m)^\s*(?:[\w.]+\s+)?"([^"]+)")re");
    const std::string_view region = goImportRegion(text);
    addAll(single, region, out);
    // The block pattern stops at the first closing bracket, and the inner one then takes one path
    // per line of that block.
    for (const auto& m : block.FindAllSubmatch(region)) {
      if (m.size() > 1) addAll(inner, m[1], out);
    }
  } else if (lang == "ts") {
    // Covers both import and export statements with a from part; the next pattern takes imports
    // made only for their effect, such as `import "./setup"`.
    static const base::Regex from = base::Regex::MustCompile(R"re((?m)(?:^|\s)from\s+['"]([^'"]+)['"])re");
    static const base::Regex bare = base::Regex::MustCompile(R"re((?m)^\s*import\s+['"]([^'"]+)['"])re");
    static const base::Regex req = base::Regex::MustCompile(R"re(require\(\s*['"]([^'"]+)['"]\s*\))re");
    const std::string kept = keepLines(text, tsImportLine);
    addAll(from, kept, out);
    addAll(bare, kept, out);
    addAll(req, kept, out);
  } else if (lang == "python") {
    // For `from a.b import c` the target is a.b; the name c is not part of it.
    static const base::Regex from = base::Regex::MustCompile(R"re((?m)^\s*from\s+([\w.]+)\s+import)re");
    static const base::Regex imp = base::Regex::MustCompile(R"re((?m)^\s*import\s+([\w.]+))re");
    const std::string kept = keepLines(text, pyImportLine);
    addAll(from, kept, out);
    addAll(imp, kept, out);
  }
  return out;
}

// Narrows down in three steps: rows whose hint occurs, then with `cut` only the lines near those
// hints, then the patterns themselves. Most of the cost is avoided when no hint occurs, as no
// pattern is run at all.
std::vector<std::string> globalDoorsIn(std::string_view lang, std::string_view text, bool cut) {
  if (lang != "ts") return {};
  std::vector<const DoorRow*> found;
  for (const auto& row : doorRows()) {
    if (text.find(row.hint) != std::string_view::npos) found.push_back(&row);
  }
  if (found.empty()) return {};
  std::string kept(text);
  if (cut) {
    kept = keepLines(text, [&](std::string_view line) {
      for (const DoorRow* row : found) {
        // Two lines are kept because a pattern may run on into the next one, as when the bracket
        // of a call to fetch stands below its name.
        if (line.find(row->hint) != std::string_view::npos) return 2;
      }
      return 0;
    });
  }
  static const base::Regex type_test = base::Regex::MustCompile(R"re(typeof\s+(?:globalThis\.|window\.)?\w+)re");
  // Asking whether a door exists is not using it. Left in, `typeof window.fetch` would match,
  // because that alternative of the pattern needs no bracket.
  kept = type_test.ReplaceAllLiteral(kept, "");
  std::vector<std::string> out;
  for (const DoorRow* row : found) {
    if (row->pattern.Match(kept)) out.emplace_back(row->name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a target as written into the path of a collected file, purely by comparing paths and
// without touching the disk. Nothing is returned for what lies outside the tree, and Imports then
// tries that target as a door.
std::optional<std::string> resolve(std::string_view from, std::string_view lang, std::string_view target,
                                   const std::set<std::string>& known, const std::vector<Module>& modules,
                                   const std::map<std::string, std::vector<std::string>>& folders) {
  if (lang == "go") {
    for (const auto& m : modules) {
      if (m.path.empty()) continue;
      std::string_view rest;
      // Either the module itself or a path below it: the slash is required so that module m/app
      // does not claim m/apple. With m/app in folder srv, the target m/app/db looks in srv/db.
      if (target == m.path) {
        rest = "";
      } else if (base::HasPrefix(target, m.path) && target.size() > m.path.size() && target[m.path.size()] == '/') {
        rest = target.substr(m.path.size() + 1);
      } else {
        continue;
      }
      // Lexical and relative: a rest beginning with "/" stays under the root.
      std::string folder = base::Clean(base::Join(m.dir, rest));
      while (base::HasPrefix(folder, "/")) folder.erase(0, 1);
      // Files at the top are filed under ".", so an empty folder name has to be turned into that
      // key.
      if (folder.empty()) folder = ".";
      auto it = folders.find(folder);
      // Another module in the list may still hold the package, so a missing folder does not end
      // the search.
      if (it == folders.end()) continue;
      for (const auto& p : it->second) {
        // The first Go file in path order stands for the whole package, so all imports of it lead
        // to the same file.
        if (base::HasSuffix(p, ".go")) return p;
      }
    }
    return std::nullopt;
  }
  if (lang == "ts") {
    // Only relative targets can name a file here; a package name goes back unresolved.
    if (!base::HasPrefix(target, ".")) return std::nullopt;
    const std::string joined = base::Clean(base::Join(base::Dir(from), target));
    // The order settles ties: the exact path comes first, for targets with an extension, and a
    // file goes before a folder's index. From src/a/x.ts, "../b" becomes src/b and tries src/b.ts
    // well before src/b/index.ts.
    for (std::string_view suffix : {"", ".ts", ".tsx", ".js", ".jsx", "/index.ts", "/index.tsx", "/index.js"}) {
      std::string p = joined + std::string(suffix);
      if (known.contains(p)) return p;
    }
    return std::nullopt;
  }
  if (lang == "python") {
    std::string base(target);
    // The dotted name is looked up from the root: a.b tries a/b.py, then the package file
    // a/b/__init__.py.
    std::replace(base.begin(), base.end(), '.', '/');
    for (std::string_view suffix : {".py", "/__init__.py"}) {
      std::string p = base + std::string(suffix);
      if (known.contains(p)) return p;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The count covers the whole process and only grows, so the difference between two readings tells
// how many files were opened in between.
uint64_t fileReads() { return g_file_reads.load(); }

}  // namespace detail
}  // namespace qvl::featuremap
