/*
 * Turns a task's text into an ordered list of symbols worth showing. Seeds picks out the words
 * that resolve to indexed paths, Spread walks from those paths along the index's edges and notes
 * the hops, and Rank combines that reach with name matches from Match. Rank takes the seeds as an
 * argument, so they have to be worked out first. TouchedPaths then reduces hits and seeds to a
 * list of paths without repeats.
 */
#include "runner/internal/context/ctxpack/rank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {
namespace {

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string NormPath(std::string_view text) {
  std::string s = base::TrimSpace(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (base::HasPrefix(s, "./")) s.erase(0, 2);
  return TrimSlashes(std::move(s));
}

// The slash after the prefix keeps "web" from claiming "webapp/main.ts", and the length test keeps
// that lookup in range.
bool UnderPath(std::string_view file, std::string_view dir) {
  return file == dir || (file.size() > dir.size() && base::HasPrefix(file, dir) && file[dir.size()] == '/');
}

// A hit with its class, where lower is better: 0 for a name match, 1 for a match after folding, 2
// for a symbol in a reached file, 3 for a door used as filler.
struct Scored {
  Hit hit;
  int cls = 0;
};

}  // namespace

constexpr auto kHitFields =
    base::JsonFields(base::Key("id", &Hit::ID), base::Key("name", &Hit::Name), base::Key("path", &Hit::Path),
                     base::Key("kind", &Hit::Kind), base::Key("line", &Hit::Line), base::Key("endLine", &Hit::EndLine),
                     base::OmitEmpty("door", &Hit::Door), base::Key("depth", &Hit::Depth), base::Key("why", &Hit::Why),
                     base::OmitEmpty("ambiguous", &Hit::Ambiguous));
base::Json ToJSON(const Hit& h) { return base::EncodeFields(h, kHitFields); }

Hit HitOf(const SymbolRec& sym, const std::string& path) {
  Hit h;
  h.ID = sym.ID;
  h.Name = sym.Name;
  h.Path = path;
  h.Kind = sym.Kind;
  h.Line = sym.Line;
  h.EndLine = sym.EndLine;
  h.Door = sym.Door;
  return h;
}

// Takes what follows the last dot, so "(*Pool).Get" gives "Get". A name without a dot, or one that
// ends in a dot, is returned whole and never as an empty string.
std::string ShortName(std::string_view name) {
  size_t i = name.rfind('.');
  if (i == std::string_view::npos || i + 1 == name.size()) return std::string(name);
  return std::string(name.substr(i + 1));
}

// Brings the spellings of a qualified name to one dotted lower-case form: "(*Pool).Get" becomes
// "pool.get" and "Box::size" becomes "box.size". A star is dropped only right after an opening
// bracket, so "operator*" keeps its star.
std::string TypedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
    } else if (c == '(' || c == ')' || (c == '*' && i > 0 && name[i - 1] == '(')) {
      continue;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Tries the strictest comparison first: the full or short name with case ignored, then the dotted
// form, then the folded form. An empty word matches nothing.
MatchResult Match(const SymbolRec& sym, std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w.empty()) return {};
  std::string short_name = ShortName(sym.Name);
  if (base::ToLower(sym.Name) == w || base::ToLower(short_name) == w) return {0, true};
  // "Pool.Get" for "(*Pool).Get", "Box::size" or "Box.size" for "calc.Box.size".
  if (std::string typed = TypedName(sym.Name), tw = TypedName(w);
      !tw.empty() && (typed == tw || (tw.find('.') != std::string::npos && base::HasSuffix(typed, "." + tw))))
    return {0, true};
  // A word that folds to nothing must stop here, or it would match any symbol whose own fold is
  // empty.
  std::string f = recall::Fold(w);
  if (f.empty()) return {};
  if (f == sym.Fold || f == recall::Fold(short_name)) return {1, true};
  return {};
}

// Tries an exact file, then a directory that holds indexed files, then a path ending that exactly
// one file has. `out` is written only on success.
bool ResolvePath(const Index& idx, std::string_view text, std::string* out) {
  std::string t = NormPath(text);
  if (t.empty()) return false;
  if (idx.HasFile(t)) {
    *out = t;
    return true;
  }
  auto files = idx.Files();
  for (const auto& f : files) {
    if (t == "." || UnderPath(f.Path, t)) {
      *out = t;
      return true;
    }
  }
  // The leading slash makes the ending match whole path elements: "client.ts" finds
  // "web/api/client.ts" but not "web/myclient.ts". A second match makes the answer false, since
  // neither file can be preferred.
  std::string suffix = "/" + t;
  const FileRec* only = nullptr;
  for (const auto& f : files) {
    if (base::HasSuffix(f.Path, suffix)) {
      if (only) return false;
      only = &f;
    }
  }
  if (!only) return false;
  *out = only->Path;
  return true;
}

std::vector<std::string> Seeds(const Index& idx, std::string_view task) {
  std::vector<std::string> out;
  std::string word;
  // `w` is a view into `word`, so `word` may be cleared only once the view is no longer used.
  // Trimming the ends lets "pool.go." at the end of a sentence resolve as "pool.go".
  auto take = [&] {
    std::string_view w = word;
    while (!w.empty() && (w.front() == '.' || w.front() == ':' || w.front() == '`')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '.' || w.back() == ':' || w.back() == '`')) w.remove_suffix(1);
    // Only words with a slash or an inner dot are tried as paths, so a plain word such as "store"
    // does not become a seed even where a directory has that name.
    if (w.find('/') != std::string_view::npos || w.find('.') != std::string_view::npos) {
      std::string resolved;
      if (ResolvePath(idx, w, &resolved)) {
        std::string n = NormPath(resolved);
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
      }
    }
    word.clear();
  };
  for (char c : task) {
    if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';') {
      if (!word.empty()) take();
    } else {
      word += c;
    }
  }
  if (!word.empty()) take();
  std::sort(out.begin(), out.end());
  return out;
}

// Follows edges out of the file itself and out of each of its symbols, one step only. A target
// that is a directory stands for its files, and a target that is a symbol for the file it is in.
// Repeats remain in the result, and Spread drops them.
std::vector<std::string> TargetsOf(const Index& idx, std::string_view path) {
  std::vector<std::string> ids{"file:" + std::string(path)};
  for (const auto& s : idx.Symbols(path)) ids.push_back(s.ID);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    for (const auto& e : idx.Out(id)) {
      std::string_view to = e.To;
      if (base::HasPrefix(to, "file:")) {
        out.emplace_back(to.substr(5));
      } else if (base::HasPrefix(to, "dir:")) {
        for (const auto& f : internal::DirFiles(idx, to.substr(4))) out.push_back(f.Path);
      } else if (auto p = SplitSymbolID(to); p.ok) {
        out.push_back(p.path);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A breadth-first walk: seeds get 0, the files they lead to 1, and so on up to `depth`. A seed
// that is not a file is taken as a directory and contributes all the files under it.
std::map<std::string, int> Spread(const Index& idx, const std::vector<std::string>& seeds, int depth) {
  std::map<std::string, int> hops;
  std::vector<std::string> frontier;
  std::vector<FileRec> files;
  bool loaded = false;
  for (const auto& seed : seeds) {
    if (idx.HasFile(seed)) {
      if (hops.emplace(seed, 0).second) frontier.push_back(seed);
      continue;
    }
    if (!loaded) {
      files = idx.Files();
      loaded = true;
    }
    for (const auto& f : files) {
      if (seed.empty() || seed == "." || UnderPath(f.Path, seed)) {
        if (hops.emplace(f.Path, 0).second) frontier.push_back(f.Path);
      }
    }
  }
  for (int hop = 1; hop <= depth && !frontier.empty(); ++hop) {
    std::vector<std::string> next;
    // emplace leaves an existing entry alone, so a file keeps its smallest hop count and enters
    // the frontier once. That also ends the walk on import cycles.
    for (const auto& p : frontier)
      for (auto& t : TargetsOf(idx, p))
        if (hops.emplace(t, hop).second) next.push_back(std::move(t));
    frontier = std::move(next);
  }
  return hops;
}

// Counts short names with case ignored, among the given hits only. If "(*Pool).Get" and
// "Cache.Get" are both present, each is marked and its reason says that 2 symbols answer to "Get".
std::vector<Hit>& MarkAmbiguous(std::vector<Hit>& hits) {
  std::unordered_map<std::string, int> count;
  for (const auto& h : hits) ++count[base::ToLower(ShortName(h.Name))];
  for (auto& h : hits) {
    int n = count[base::ToLower(ShortName(h.Name))];
    if (n > 1) {
      h.Ambiguous = true;
      h.Why = fmt::format("{} (ambiguous: {} symbols answer to {})", h.Why, n, base::Quote(ShortName(h.Name)));
    }
  }
  return hits;
}

std::vector<Hit> Rank(const Index& idx, std::string_view task, const std::vector<std::string>& seeds, int limit) {
  const std::vector<std::string> words = recall::Tokens(task);
  const std::map<std::string, int> reach = Spread(idx, seeds, 2);
  std::unordered_map<std::string, Scored> best;
  std::vector<std::string> order;  // ids in first-stored order, for a stable sort input
  auto store = [&](Scored s) {
    auto it = best.find(s.hit.ID);
    if (it == best.end()) {
      order.push_back(s.hit.ID);
      best.emplace(s.hit.ID, std::move(s));
      return;
    }
    // An entry is replaced only by a better class, or by a smaller depth within the same class. On
    // a full tie the one stored first stays.
    if (s.cls < it->second.cls || (s.cls == it->second.cls && s.hit.Depth < it->second.hit.Depth))
      it->second = std::move(s);
  };
  auto make = [](const SymbolRec& sym, const std::string& path, int depth) {
    Hit h = HitOf(sym, path);
    h.Depth = depth;
    return h;
  };
  const std::vector<SymbolRec> all = idx.AllSymbols();
  for (const auto& sym : all) {
    std::string path = SplitSymbolID(sym.ID).path;
    auto r = reach.find(path);
    int depth = r == reach.end() ? 0 : r->second;
    bool named = false;
    for (const auto& w : words) {
      MatchResult m = Match(sym, w);
      if (!m.matched) continue;
      Scored s{make(sym, path, depth), m.cls};
      s.hit.Why = m.cls == 0 ? fmt::format("the task names {}", base::Quote(sym.Name))
                             : fmt::format("the task says {}, which folds onto {}", base::Quote(w),
                                           base::Quote(sym.Name));
      store(std::move(s));
      named = true;
      break;
    }
    // A symbol that no word names still gets in if its file was reached from the seeds, but in
    // class 2, below every name match.
    if (!named && r != reach.end()) {
      Scored s{make(sym, path, depth), 2};
      s.hit.Why = depth == 0 ? fmt::format("lives in {}, which the task names", path)
                             : fmt::format("{} is {} import(s) from a path the task names", path, depth);
      store(std::move(s));
    }
  }
  if (limit <= 0) limit = 20;
  // Symbols with a door only fill places left open. With a limit of 20 and 17 hits so far, at most
  // 3 are added, and their class 3 sorts them last.
  if (static_cast<int>(best.size()) < limit) {
    for (const auto& sym : all) {
      if (static_cast<int>(best.size()) >= limit) break;
      if (sym.Door.empty() || best.count(sym.ID)) continue;
      Scored s{make(sym, SplitSymbolID(sym.ID).path, 3), 3};
      s.hit.Why = "opens a door: " + sym.Door;
      store(std::move(s));
    }
  }
  std::vector<Scored> list;
  list.reserve(order.size());
  for (const auto& id : order) list.push_back(std::move(best[id]));
  // Doors compare in descending order, which puts symbols with a door before those with an empty
  // one. The ID settles what remains, so the order does not depend on how the index lists its
  // symbols.
  std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.hit.Depth != b.hit.Depth) return a.hit.Depth < b.hit.Depth;
    if (a.hit.Door != b.hit.Door) return a.hit.Door > b.hit.Door;
    return a.hit.ID < b.hit.ID;
  });
  std::vector<Hit> hits;
  for (size_t i = 0; i < list.size() && static_cast<int>(i) < limit; ++i) hits.push_back(std::move(list[i].hit));
  // Marking comes after the cut to `limit`, so a name counts as ambiguous only when the hits
  // returned share it.
  MarkAmbiguous(hits);
  return hits;
}

// Keeps first-seen order: the seeds, then for each hit its file followed by the directory that
// holds it. A hit on "web/api/client.ts" adds that path and "web/api", and a file at the root adds
// ".".
std::vector<std::string> TouchedPaths(const std::vector<Hit>& hits, const std::vector<std::string>& seeds) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  for (const auto& s : seeds) add(s);
  for (const auto& h : hits) {
    add(h.Path);
    size_t i = h.Path.rfind('/');
    add(i == std::string::npos ? std::string(".") : h.Path.substr(0, i));
  }
  return out;
}

}  // namespace qvl::ctxpack
