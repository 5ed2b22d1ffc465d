// Find, symbol location, refs, read and pack.
#include "runner/internal/context/ctxpack/answers.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/moves/moves.hpp"
#include "runner/internal/context/ctxpack/answer_json.hpp"
#include "runner/internal/context/ctxpack/outline.hpp"
#include "runner/internal/context/ctxpack/rank.hpp"
#include "runner/internal/context/ctxpack/refmemo.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::ctxpack {
namespace {

using base::Json;

// The largest file a read answers from.
constexpr size_t kMaxReadFile = 64u << 20;

bool QueryLang(std::string_view lang) { return HasSymbolServer(lang); }

// The most files one question warms.
constexpr size_t kQueryFiles = 64;


// The query's words for warming: runs of a-z, 0-9 and "_", three or more long.
std::vector<std::string> RecallWords(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 3) out.push_back(cur);
    cur.clear();
  };
  for (char c : base::ToLower(query)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      cur += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Whether `text` holds one of `words`.
bool HasAnyWord(const std::string& text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// The files of `view` a question's words touch by their path, then `held`
// (files known to hold the name), at most kQueryFiles of those a symbol
// server reads; each one goes into `got` too, and `partial` is set when
// some were left out.
std::vector<std::string> FilesByPathThenHeld(const Index& idx, const Index::FilesView& view,
                                             const std::vector<std::string>& words,
                                             const std::vector<std::string>& held, std::set<std::string>& got,
                                             bool* partial) {
  std::vector<std::string> out;
  *partial = false;
  // Each path is lowered into one string, not a new one each.
  std::string lower;
  for (const FileRec* fp : view.files) {
    const FileRec& f = *fp;
    if (!QueryLang(f.Lang)) continue;
    base::ToLowerInto(f.Path, lower);
    if (HasAnyWord(lower, words)) {
      if (out.size() >= kQueryFiles) {
        *partial = true;
        break;
      }
      out.push_back(f.Path);
      got.insert(f.Path);
    }
  }
  for (const auto& path : held) {
    FileRec rec;
    if (got.count(path) || !idx.File(path, &rec) || !QueryLang(rec.Lang)) continue;
    if (out.size() >= kQueryFiles) {
      *partial = true;
      break;
    }
    out.push_back(path);
    got.insert(path);
  }
  return out;
}

// The files a name's words touch by their path, then `held` (files known
// to hold the name), at most kQueryFiles of those a symbol server reads;
// `partial` is set when some were left out. A file whose stored symbols
// are its current ones was read already and, when no stored symbol answers
// the name, cannot define it: such files only fill the room the others
// leave, so that each question reads files not read before, and a name in
// more files than one question reads is found by a later one.
std::vector<std::string> QueryFiles(const Index& idx, const std::vector<std::string>& words,
                                    const std::vector<std::string>& held, bool* partial) {
  std::vector<std::string> unread, known;
  std::set<std::string> got;
  auto add = [&](const FileRec& f) {
    if (!QueryLang(f.Lang) || !got.insert(f.Path).second) return;
    std::string version;
    (idx.SymbolVersion(f.Path, &version) && version == f.Hash ? known : unread).push_back(f.Path);
  };
  const auto view = idx.FilesInOrder();
  std::string lower;
  for (const FileRec* fp : view.files) {
    base::ToLowerInto(fp->Path, lower);
    if (HasAnyWord(lower, words)) add(*fp);
  }
  for (const auto& path : held) {
    FileRec rec;
    if (!got.count(path) && idx.File(path, &rec)) add(rec);
  }
  *partial = unread.size() > kQueryFiles;
  if (unread.size() > kQueryFiles) unread.resize(kQueryFiles);
  for (auto& k : known) {
    if (unread.size() >= kQueryFiles) break;
    unread.push_back(std::move(k));
  }
  return unread;
}

// The files the words of a task touch: by their path, then by what the saved
// search index says they hold (`held`, when there is one), then by reading
// files while time allows. `partial` is set when some were left unread.
std::vector<std::string> QueryFilesByWords(const Context& ctx, const Index& idx, const std::vector<std::string>& words,
                                    const std::vector<std::string>& held, bool held_complete, bool* partial) {
  std::set<std::string> got;
  const auto view = idx.FilesInOrder();
  std::vector<std::string> out = FilesByPathThenHeld(idx, view, words, held, got, partial);
  if (held_complete) return out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  for (const FileRec* fp : view.files) {
    const FileRec& f = *fp;
    if (got.count(f.Path) || !QueryLang(f.Lang) || f.Bytes > (1 << 20)) continue;
    if (out.size() >= kQueryFiles || ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      *partial = true;
      break;
    }
    auto text = base::ReadFileLimit(base::Join(idx.Root(), f.Path), 1 << 20);
    if (text && HasAnyWord(base::ToLower(*text), words)) out.push_back(f.Path);
  }
  return out;
}

bool IsHeader(std::string_view path) {
  for (std::string_view ext : {".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp"})
    if (base::HasSuffix(base::ToLower(path), ext)) return true;
  return false;
}

bool IsCFamily(std::string_view path) {
  if (IsHeader(path)) return true;
  for (std::string_view ext : {".c", ".cc", ".cpp", ".cxx", ".c++", ".m", ".mm"})
    if (base::HasSuffix(base::ToLower(path), ext)) return true;
  return false;
}

// A C or C++ function declared in a header and defined in a source file is
// one symbol to the person naming it: the definition, where its body is.
std::optional<SymbolRec> Definition(const Index& idx, const std::vector<Hit>& cands) {
  const std::string typed = TypedName(cands.front().Name);
  const Hit* def = nullptr;
  // Overloads in one file are several symbols, whichever file defines them.
  std::set<std::string> paths;
  for (const auto& c : cands)
    if (!paths.insert(c.Path).second) return std::nullopt;
  for (const auto& c : cands) {
    if (!IsCFamily(c.Path) || TypedName(c.Name) != typed) return std::nullopt;
    if (IsHeader(c.Path)) continue;
    if (def) return std::nullopt;
    def = &c;
  }
  SymbolRec s;
  if (!def || !idx.Symbol(def->ID, &s)) return std::nullopt;
  return s;
}

Hit HitOf(const SymbolRec& s) { return ctxpack::HitOf(s, SplitSymbolID(s.ID).path); }

int64_t FileTokens(const Index& idx, const std::string& path) {
  FileRec f;
  return idx.File(path, &f) ? EstimateTokens(f.Bytes) : 0;
}

// The symbol of a file whose range holds `line`; the latest start wins.
std::optional<SymbolRec> Enclosing(const Index& idx, const std::string& path, int line) {
  std::optional<SymbolRec> best;
  for (const auto& s : idx.Symbols(path)) {
    int last = s.EndLine < s.Line ? s.Line : s.EndLine;
    if (s.Line <= line && last >= line && (!best || s.Line > best->Line)) best = s;
  }
  return best;
}

// The other end `id` of a recorded "uses" edge as a reference, unless it
// names no symbol.
void AddRecorded(std::vector<RefRec>& out, const std::string& id, std::string why) {
  auto p = SplitSymbolID(id);
  if (!p.ok) return;
  RefRec r;
  r.ID = id;
  r.Name = p.name;
  r.Path = p.path;
  r.Why = std::move(why);
  out.push_back(std::move(r));
}

// A reference to `t`, placed where the server says it lives.
RefRec RefTo(const CallTarget& t) {
  RefRec r;
  r.Path = t.File;
  r.Module = t.Module;
  r.External = t.External;
  r.Unresolved = t.Unresolved;
  return r;
}

std::vector<RefRec> RecordedCallers(const Index& idx, const SymbolRec& sym) {
  std::vector<RefRec> out;
  for (const auto& e : idx.Edges())
    if (e.Kind == "uses" && e.To == sym.ID) AddRecorded(out, e.From, "recorded earlier: it uses " + sym.Name);
  return out;
}

std::vector<RefRec> RecordedCallees(const Index& idx, const SymbolRec& sym) {
  std::vector<RefRec> out;
  for (const auto& e : idx.Out(sym.ID))
    if (e.Kind == "uses") AddRecorded(out, e.To, "recorded earlier: " + sym.Name + " uses it");
  return out;
}

}  // namespace

std::string ScanNote(const NameScan& scan) {
  std::string note = fmt::format("looked for {} in the {} indexed file(s) directly", base::Quote(scan.Name), scan.files);
  if (scan.filtered > 0)
    note += fmt::format(" ({} read, {} ruled out by the names they hold)", scan.read, scan.filtered);
  if (scan.finished) {
    note += fmt::format(": {} hold it", scan.hits.size());
  } else if (scan.enough) {
    note += fmt::format(": it stopped once {} held it as spelled ({} in all by then); more may", kScanEnough,
                        scan.hits.size());
  } else {
    note += fmt::format(": the deadline came after {} were read, {} of them hold it, and a file not read to its end "
                        "may too",
                        scan.read + scan.filtered, scan.hits.size());
  }
  return note;
}

std::string RenderNameHits(const NameScan& scan, size_t cap, const std::set<std::string>& skip) {
  std::string t;
  size_t shown = 0, more = 0;
  for (const auto& h : scan.hits) {
    if (skip.count(h.Path)) continue;
    if (shown >= cap) {
      ++more;
      continue;
    }
    ++shown;
    t += fmt::format("\n  {}:{}\n    why: the name {} stands here (read directly)\n    {}\n", h.Path, h.Line + 1,
                     base::Quote(scan.Name), h.Text);
  }
  if (more > 0) t += fmt::format("\n  … and {} more file(s) hold it\n", more);
  return t;
}

bool KindMatches(std::string_view kind, std::string_view filter) {
  std::string f = base::ToLower(base::TrimSpace(filter));
  if (f.empty()) return true;
  std::string k = base::ToLower(kind);
  return k == f || base::HasPrefix(f, k) || base::HasPrefix(k, f);
}

std::string RenderAmbiguous(std::string_view query, const std::vector<Hit>& candidates) {
  std::string t = fmt::format("{} symbols answer to {}, and nothing was chosen for you:\n", candidates.size(),
                              base::Quote(query));
  for (const auto& c : candidates)
    t += fmt::format("\n  {} {}\n    {}:{}\n    id: {}\n", c.Kind, c.Name, c.Path, c.Line + 1, c.ID);
  t += "\nAsk again with one of the ids above.\n";
  return t;
}

TierAnswer Engine::SymbolsForQuery(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx,
                                   std::string_view query, QueryMode mode, std::optional<NameScan> scan) {
  auto words = RecallWords(query);
  if (words.empty()) return {};
  // When stored symbols answer already, the files named by path are enough.
  std::vector<std::string> held;
  for (const auto& s : idx->AllSymbols()) {
    if (!Match(s, query).matched) continue;
    std::string path = SplitSymbolID(s.ID).path;
    if (std::find(held.begin(), held.end(), path) == held.end()) held.push_back(std::move(path));
  }
  bool partial = false;
  std::vector<std::string> files;
  if (mode == QueryMode::kTask) {
    // A task's words: the files the saved search index says hold them,
    // then files read while time allows.
    bool complete = !held.empty();
    if (held.empty()) held = FilesWith(ctx, idx->Root(), words, &complete);
    files = QueryFilesByWords(ctx, *idx, words, held, complete, &partial);
  } else {
    // A name no stored symbol answers to: every indexed file is read for
    // it, so that a name in a file whose symbols were never read, or that
    // the search index left out, is found too.
    if (held.empty()) {
      if (!scan)
        if (auto ident = ScanIdent(query)) {
          const auto view = idx->FilesInOrder();
          const auto filters = idx->NameFilters();
          scan = ScanForName(ctx, idx->Root(), view.files, *ident, std::chrono::steady_clock::now() + soft_,
                             filters.get(), kScanEnough);
          if (!scan->made.empty()) {
            idx->PutNameFilters(std::move(scan->made));
            scan->made.clear();
            (void)idx->Save();
          }
        }
      if (scan)
        for (const auto& h : scan->hits) held.push_back(h.Path);
    } else {
      scan.reset();
    }
    files = QueryFiles(*idx, words, held, &partial);
  }
  TierAnswer ans = Symbols(ctx, idx, files);
  ans.partial = partial || ans.warming || (scan && !scan->finished);
  ans.scan = std::move(scan);
  return ans;
}

std::vector<SymbolRec> Engine::PastStored(const Context& ctx, const ctxpack::Index& idx, std::string_view name,
                                          const std::vector<std::string>& files) {
  // Each file asked is one more request to its server; the name scan that
  // found them already bounds how many there are.
  std::vector<SymbolRec> out;
  if (!src_) return out;
  std::set<std::string> asked;
  for (const auto& f : files) {
    if (!asked.insert(f).second) continue;
    FileRec rec;
    std::string version;
    // Only a file whose stored symbols are its current ones and stopped at
    // the cap can hold a symbol they leave out.
    if (!idx.File(f, &rec) || !idx.SymbolVersion(f, &version) || version != rec.Hash) continue;
    if (idx.Symbols(f).size() < kMaxDocumentSymbols) continue;
    auto syms = src_->DocumentSymbolsWhere(ctx, idx.Root(), f, [&](const LspSymbol& s) {
      SymbolRec r;
      r.Name = s.Name;
      r.Fold = recall::Fold(s.Name);
      return Match(r, name).matched;
    });
    if (!syms) continue;
    for (auto& r : SymbolRecords(f, *syms)) out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The paths a name scan found the name in, those spelled as asked first.
std::vector<std::string> ScanPaths(const TierAnswer& tier) {
  std::vector<std::string> out;
  if (tier.scan)
    for (const auto& h : tier.scan->hits) out.push_back(h.Path);
  return out;
}

}  // namespace

Result<Located> Engine::Locate(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx, std::string_view query) {
  std::string q = base::TrimSpace(query);
  if (q.empty()) return Fail(Error("name the symbol: an id like sym:path/file.go#Name, or just the name"));
  if (auto p = SplitSymbolID(q); p.ok) {
    (void)Symbols(ctx, idx, {p.path});
    SymbolRec s;
    if (idx->Symbol(q, &s)) return Located{s, {}};
    // The id a name has where it is defined once, asked of a file that
    // defines it more than once: each of those has an id of its own.
    std::vector<Hit> cands;
    std::optional<SymbolRec> only;
    for (const auto& sym : idx->Symbols(p.path)) {
      if (sym.Name != p.name) continue;
      Hit h = HitOf(sym);
      h.Why = "answers to " + q;
      cands.push_back(std::move(h));
      only = sym;
    }
    if (cands.empty()) {
      // An id of a symbol past what the file's stored symbols keep.
      for (auto& sym : PastStored(ctx, *idx, p.name, {p.path})) {
        if (sym.ID == q) return Located{std::move(sym), {}};
        if (sym.Name != p.name) continue;
        Hit h = HitOf(sym);
        h.Why = "answers to " + q;
        cands.push_back(std::move(h));
        only = std::move(sym);
      }
    }
    if (cands.size() == 1) return Located{only, {}};
    if (cands.empty()) return Failf("no symbol {} in the index: the file may have changed since, ask find again", q);
    MarkAmbiguous(cands);
    return Located{std::nullopt, std::move(cands)};
  }
  const TierAnswer tier = SymbolsForQuery(ctx, idx, q);
  std::vector<SymbolRec> syms;
  for (const auto& s : idx->AllSymbols())
    if (Match(s, q).matched) syms.push_back(s);
  // No stored symbol answers: the files the name stands in may hold it past
  // what their stored symbols keep.
  if (syms.empty()) syms = PastStored(ctx, *idx, q, ScanPaths(tier));
  std::vector<Hit> cands;
  std::optional<SymbolRec> only;
  for (const auto& s : syms) {
    Hit h = HitOf(s);
    h.Why = "answers to " + q;
    cands.push_back(std::move(h));
    only = s;
  }
  if (cands.empty() && tier.partial)
    return Failf("no symbol called {} is indexed yet: not every file that mentions it could be read for symbols, so "
                 "this is no proof that it is not there; ask again",
                 base::Quote(q));
  if (cands.empty())
    return Failf("no symbol called {} is indexed here: try outline on the package, or find with a shorter name",
                 base::Quote(q));
  if (cands.size() == 1) return Located{only, {}};
  if (auto def = Definition(*idx, cands)) return Located{def, {}};
  MarkAmbiguous(cands);
  return Located{std::nullopt, std::move(cands)};
}

// ---- find ----

bool Engine::StoredSymbolAnswers(const Context& ctx, std::string_view root, std::string_view name) {
  auto matches = [&](const SymbolRec& s) { return Match(s, name).matched; };
  {
    std::lock_guard lock(mu_);
    if (auto it = indexes_.find(root); it != indexes_.end()) return it->second->AnySymbol(matches);
  }
  // Not read in this process yet: the stored symbols alone are looked at,
  // only the lines that hold the name's last part decoded.
  auto abs = base::Abs(root);
  if (!abs) return false;
  auto dir = IndexDir(ctx, *abs);
  if (!dir) return false;
  auto text = base::ReadFileLimit(base::Join(*dir, "symbols.jsonl"), size_t{256} << 20);
  if (!text) return false;
  std::string part = base::ToLower(ShortName(TypedName(name)));
  if (part.empty()) return false;
  std::string lowered;
  base::ToLowerInto(*text, lowered);
  for (size_t at = lowered.find(part); at != std::string::npos; at = lowered.find(part, at + 1)) {
    const size_t begin = lowered.rfind('\n', at) == std::string::npos ? 0 : lowered.rfind('\n', at) + 1;
    size_t end = lowered.find('\n', at);
    if (end == std::string::npos) end = lowered.size();
    SymbolRec s;
    if (internal::DecodeSymbol(std::string_view(*text).substr(begin, end - begin), s) && matches(s)) return true;
    at = end;
  }
  return false;
}

namespace {

// `scan`, made of the files `before` lists, brought to the files the index
// lists now: files new or changed since are read too, gone ones drop out.
NameScan RescanChanged(const Context& ctx, const Index& idx, const Index::FilesView& before, NameScan scan,
                       std::chrono::steady_clock::time_point deadline) {
  const auto now = idx.FilesInOrder();
  // A refresh that changed nothing keeps the very records the scan read.
  if (now.held == before.held) return scan;
  std::vector<const FileRec*> changed;
  std::unordered_set<std::string_view> current;
  for (const FileRec* f : now.files) {
    const FileRec* was = nullptr;
    if (before.held)
      if (auto it = before.held->find(f->Path); it != before.held->end()) was = &it->second;
    if (was == nullptr || was->Hash != f->Hash) {
      changed.push_back(f);
    } else {
      current.insert(f->Path);
    }
  }
  if (changed.empty() && current.size() == before.files.size()) return scan;
  const auto filters = idx.NameFilters();
  // A scan that stopped at enough files stays stopped.
  if (scan.enough) changed.clear();
  NameScan more = ScanForName(ctx, idx.Root(), changed, scan.Name, deadline, filters.get(), kScanEnough);
  for (auto& m : more.made) scan.made.push_back(std::move(m));
  std::vector<NameHit> hits;
  for (auto& h : scan.hits)
    if (current.count(h.Path)) hits.push_back(std::move(h));
  for (auto& h : more.hits) hits.push_back(std::move(h));
  std::sort(hits.begin(), hits.end(),
            [](const NameHit& a, const NameHit& b) { return a.Exact != b.Exact ? a.Exact : a.Path < b.Path; });
  scan.hits = std::move(hits);
  scan.files = current.size() + more.files;
  scan.read = std::min(scan.read, current.size()) + more.read;
  scan.filtered = std::min(scan.filtered, current.size()) + more.filtered;
  scan.finished = scan.finished && more.finished;
  scan.enough = scan.enough || more.enough;
  return scan;
}

}  // namespace

Result<FindResult> Engine::Find(const Context& ctx, std::string_view root, std::string_view name,
                                std::string_view kind, int limit) {
  const Caps caps = CapsOf("medium");
  if (limit < 1 || limit > caps.Symbols) limit = caps.Symbols;
  // A name no stored symbol answers to is read for in the files, and its
  // passages come from the saved search index: that index is read from the
  // start, beside the opening and refresh of this index. A name a stored
  // symbol answers to needs neither.
  std::shared_ptr<SearchIndex> search;
  if (!base::TrimSpace(name).empty() && !StoredSymbolAnswers(ctx, root, name))
    if (auto abs = base::Abs(root); abs)
      if (auto si = SearchIndexFor(ctx, *abs); si) search = *si;
  auto [look_ctx, stop_look] = WithCancel(ctx);
  const auto deadline = std::chrono::steady_clock::now() + soft_;
  const std::optional<std::string> ident = ScanIdent(name);
  std::optional<NameScan> early;
  ctxpack::Index::FilesView early_view;
  std::shared_ptr<const NameFilterMap> early_filters;
  std::optional<Result<std::shared_ptr<ctxpack::Index>>> opened_idx;
  recall::OnWorkers(search ? 2 : 1, [&](size_t w) {
    if (w == 1) {
      // Only read: a name some file holds is answered with the passages
      // as saved, and one none holds has the search refresh its index.
      LoadSearch(look_ctx, *search, nullptr, false);
      return;
    }
    opened_idx = Index(ctx, root, [&](const ctxpack::Index& opened) {
      const bool known = opened.AnySymbol([&](const SymbolRec& s) { return Match(s, name).matched; });
      if (!search || known) stop_look();
      // A name no stored symbol answers to is read for in the files as the
      // index held them, while the refresh looks at the tree.
      if (!known && ident) {
        early_view = opened.FilesInOrder();
        early_filters = opened.NameFilters();
        early = ScanForName(ctx, opened.Root(), early_view.files, *ident, deadline, early_filters.get(),
                            kScanEnough);
      }
    });
    if (!*opened_idx) stop_look();
  });
  stop_look();
  auto& idx = *opened_idx;
  if (!idx) return Fail(idx.error());
  FindResult res;
  res.Root = std::string(root);
  res.Query = std::string(name);
  res.Kind = std::string(kind);
  if (base::TrimSpace(name).empty()) return Fail(Error("find needs a name to look for"));
  // What the refresh found new or changed since the index was read is read
  // for the name too; what it found gone drops out.
  if (early) {
    early = RescanChanged(ctx, **idx, early_view, std::move(*early), deadline);
    // Filters made of the texts read spare the next look the files that
    // cannot hold what it looks for.
    if (!early->made.empty()) {
      (*idx)->PutNameFilters(std::move(early->made));
      early->made.clear();
      (void)(*idx)->Save();  // a failed save only costs the next look a read
    }
  }
  TierAnswer tier = SymbolsForQuery(ctx, *idx, name, QueryMode::kName, std::move(early));
  tier.MarkOn(res);
  struct Entry {
    Hit hit;
    int cls;
  };
  std::vector<Entry> entries;
  std::vector<SymbolRec> syms = (*idx)->AllSymbols();
  // No stored symbol answers: the files the name stands in may hold it past
  // what their stored symbols keep.
  if (!(*idx)->AnySymbol([&](const SymbolRec& s) { return Match(s, name).matched; }))
    for (auto& s : PastStored(ctx, **idx, name, ScanPaths(tier))) syms.push_back(std::move(s));
  for (const auto& s : syms) {
    MatchResult m = Match(s, name);
    if (!m.matched || !KindMatches(s.Kind, kind)) continue;
    Hit h = HitOf(s);
    h.Why = m.cls == 0 ? fmt::format("name matches {} exactly", base::Quote(name))
                       : fmt::format("folded name: {} and {} fold together", base::Quote(name), base::Quote(s.Name));
    entries.push_back({std::move(h), m.cls});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.cls != b.cls ? a.cls < b.cls : a.hit.ID < b.hit.ID;
  });
  if (entries.empty()) {
    bool indexed_as_other = false;
    if (!base::TrimSpace(kind).empty())
      for (const auto& s : (*idx)->AllSymbols()) indexed_as_other = indexed_as_other || Match(s, name).matched;
    return FindBySearch(ctx, root, name, kind, std::move(res), indexed_as_other, tier);
  }
  std::string next;
  if (static_cast<int>(entries.size()) > limit) {
    entries.resize(static_cast<size_t>(limit));
    res.budget.Truncated = true;
    res.budget.Next = "call again with a larger limit";
  }
  for (auto& e : entries) res.Hits.push_back(std::move(e.hit));
  MarkAmbiguous(res.Hits);
  for (const auto& h : res.Hits) {
    res.Ambiguous = res.Ambiguous || h.Ambiguous;
    res.budget.StandsIn += FileTokens(**idx, h.Path);
  }
  std::string text = fmt::format("{} symbol(s) answer to {} (tier: {}", res.Hits.size(), base::Quote(name), res.Tier);
  if (res.Warming) text += ", still warming";
  text += ")\n";
  if (res.Ambiguous) text += "More than one answers to this name. Nothing was chosen for you: pick by id.\n";
  if (tier.scan && !tier.scan->finished) {
    res.Degraded = ScanNote(*tier.scan);
    text += res.Degraded + "\n";
  }
  for (const auto& h : res.Hits)
    text += fmt::format("\n  {} {}\n    {}:{}\n    id: {}\n    why: {}\n", h.Kind, h.Name, h.Path, h.Line + 1, h.ID,
                        h.Why);
  // Where the name stands in files whose symbols are not known, one of
  // them may define it too: they are named, and nothing is chosen.
  if (tier.scan) {
    std::set<std::string> known;
    for (const auto& h : tier.scan->hits) {
      FileRec rec;
      std::string version;
      if ((*idx)->File(h.Path, &rec) && (*idx)->SymbolVersion(h.Path, &version) && version == rec.Hash)
        known.insert(h.Path);
    }
    if (std::string more = RenderNameHits(*tier.scan, kNameHitsShown, known); !more.empty())
      text += "\nThe name also stands in files whose symbols are not read here; one of them may define it too:\n" +
              more;
  }
  res.Text = Finish(res.budget, "medium", text, "call again with a smaller limit");
  return res;
}

// ---- refs ----

Result<RefsResult> Engine::Refs(const Context& ctx, std::string_view root, std::string_view symbol,
                                std::string_view direction) {
  std::string dir = base::ToLower(base::TrimSpace(direction));
  if (dir.empty()) dir = "callers";
  if (dir != "callers" && dir != "callees")
    return Failf("direction must be callers or callees, not {}", base::Quote(dir));
  auto idx = Index(ctx, root);
  if (!idx) return Fail(idx.error());
  RefsResult res;
  res.Root = std::string(root);
  res.Symbol = std::string(symbol);
  res.Direction = dir;
  auto loc = Locate(ctx, *idx, symbol);
  if (!loc) return Fail(loc.error());
  auto finish = [&](const std::string& text, const std::string& next, bool cut) {
    Budget& b = res.budget;
    b.Truncated = cut;
    b.Next = next;
    Budget fitted = b;
    std::string out = Finish(fitted, "medium", text, next);
    // Next is the operation's own next step whether or not the answer was cut.
    fitted.Truncated = fitted.Truncated || cut;
    fitted.Next = next.empty() && fitted.Truncated ? "ask by id about the ones that matter" : next;
    b = fitted;
    size_t cost = out.rfind("\n(~");
    res.Text = out.substr(0, cost + 1) + b.CostLine() + "\n";
  };
  if (!loc->symbol) {
    res.Ambiguous = loc->candidates;
    finish(RenderAmbiguous(symbol, loc->candidates),
           "call again with the full id, for example " + loc->candidates.front().ID, false);
    return res;
  }
  const SymbolRec sym = *loc->symbol;
  const std::string path = SplitSymbolID(sym.ID).path;
  res.Symbol = sym.ID;
  TierAnswer tier = Symbols(ctx, *idx, {path});
  tier.MarkOn(res);

  bool warming = false;
  if (!src_) {
    res.Refs = dir == "callers" ? RecordedCallers(**idx, sym) : RecordedCallees(**idx, sym);
  } else {
    // The job hands its answer over through a slot that never blocks it.
    struct Slot {
      std::mutex mu;
      std::optional<std::vector<RefRec>> refs;
    };
    auto slot = std::make_shared<Slot>();
    auto index = *idx;
    auto src = src_;
    const std::string root_abs = index->Root();
    // The server's answer for this very tree, when an earlier process kept
    // one, answers without starting a server.
    const std::string tree = index->RootHash();
    const std::string key = RefAnswerKey(dir, path, sym.Name, sym.Line, sym.Char);
    auto take = [index, sym](const RefAnswer& a, std::vector<RefRec>& refs) {
      std::vector<EdgeRec> edges;
      for (const auto& l : a.refs) {
        RefRec r = RefTo(l.Target);
        r.Line = l.Line;
        r.Char = l.Char;
        r.Why = "mentions " + sym.Name;
        if (!r.Path.empty()) {
          if (auto enc = Enclosing(*index, r.Path, l.Line); enc) {
            r.ID = enc->ID;
            r.Name = enc->Name;
            r.Why = enc->Name + " mentions " + sym.Name;
            edges.push_back({enc->ID, sym.ID, "uses"});
          }
        }
        refs.push_back(std::move(r));
      }
      for (const auto& t : a.calls) {
        RefRec r = RefTo(t);
        r.Name = t.Name;
        if (t.Unresolved) {
          r.Why = "called by " + sym.Name + ", and the server could not place it (dynamic dispatch)";
        } else if (t.External) {
          r.Why = "called by " + sym.Name + ", outside this repository";
        } else {
          r.Why = "called by " + sym.Name;
          if (!t.File.empty()) {
            r.ID = "sym:" + t.File + "#" + t.Name;
            edges.push_back({sym.ID, r.ID, "uses"});
          }
        }
        refs.push_back(std::move(r));
      }
      if (!edges.empty()) {
        index->AddEdges(edges);
        (void)index->Save();
      }
    };
    bool finished = false;
    if (RefAnswer kept; LoadRefAnswer(index->Dir(), tree, key, &kept)) {
      std::vector<RefRec> refs;
      take(kept, refs);
      slot->refs = std::move(refs);
      finished = true;
    } else {
      finished = Detached(ctx, "context/refs", [slot, index, src, root_abs, sym, path, dir, tree, key,
                                                 take](const Context& c) {
        RefAnswer a;
        if (dir == "callers") {
          auto locs = src->References(c, root_abs, path, sym.Line, sym.Char);
          if (!locs) return;
          a.refs = std::move(*locs);
        } else {
          auto calls = src->OutgoingCalls(c, root_abs, path, sym.Name, sym.Line, sym.Char);
          if (!calls) return;
          a.calls = std::move(*calls);
        }
        SaveRefAnswer(index->Dir(), tree, key, a);
        std::vector<RefRec> refs;
        take(a, refs);
        std::lock_guard lock(slot->mu);
        slot->refs = std::move(refs);
      });
    }
    std::optional<std::vector<RefRec>> got;
    if (finished) {
      std::lock_guard lock(slot->mu);
      got = std::move(slot->refs);
    }
    warming = !finished;
    if (got) {
      res.Refs = std::move(*got);
    } else {
      res.Refs = dir == "callers" ? RecordedCallers(**idx, sym) : RecordedCallees(**idx, sym);
    }
  }
  res.Warming = res.Warming || warming;
  std::string next;
  bool cut = false;
  const size_t cap = static_cast<size_t>(CapsOf("medium").Refs);
  if (res.Refs.size() > cap) {
    res.Refs.resize(cap);
    next = fmt::format("only the first {} mentions are here: {}", cap, "ask by id about the ones that matter");
    cut = true;
  }
  for (const auto& r : res.Refs) res.budget.StandsIn += r.Path.empty() ? 0 : FileTokens(**idx, r.Path);
  std::string text = fmt::format("{}: {} {} (tier: {}", res.Symbol, res.Refs.size(),
                                 dir == "callers" ? "mentions" : "calls", res.Tier);
  if (res.Warming) text += ", still warming";
  text += ")\n";
  for (const auto& r : res.Refs) {
    std::string where = !r.Path.empty() ? r.Path : !r.Module.empty() ? r.Module : "(unplaceable)";
    text += fmt::format("\n  {}\n    {}:{}\n    why: {}\n", r.Name.empty() ? "(unnamed mention)" : r.Name, where,
                        r.Line + 1, r.Why);
  }
  if (res.Refs.empty()) {
    text += "\nNothing was found, which means nothing was RECORDED, not that nothing calls it: ";
    text += res.Warming ? "the language server was still busy, so ask again in a moment.\n"
                        : "ask again once a language server for this language is warm.\n";
  }
  finish(text, next, cut);
  return res;
}

// ---- read ----

std::string DeclaredName(std::string_view name) {
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') cut = i + 1;
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  std::string_view last = name.substr(std::min(cut, name.size()));
  if (last.empty()) return {};
  for (unsigned char c : last)
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) return {};
  return std::string(last);
}

bool RangeHolds(const std::vector<std::string>& lines, const SymbolRec& sym) {
  if (sym.Line < 0 || static_cast<size_t>(sym.Line) >= lines.size()) return false;
  const std::string bare = DeclaredName(sym.Name);
  if (bare.empty()) return true;  // nothing plain to look for
  auto word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; };
  const std::string& line = lines[static_cast<size_t>(sym.Line)];
  for (size_t at = line.find(bare); at != std::string::npos; at = line.find(bare, at + 1)) {
    const size_t end = at + bare.size();
    if ((at == 0 || !word(static_cast<unsigned char>(line[at - 1]))) &&
        (end == line.size() || !word(static_cast<unsigned char>(line[end]))))
      return true;
  }
  return false;
}

Result<ReadResult> Engine::Read(const Context& ctx, std::string_view root, std::string_view symbol) {
  auto idx = Index(ctx, root);
  if (!idx) return Fail(idx.error());
  ReadResult res;
  res.Root = std::string(root);
  res.Symbol = std::string(symbol);
  auto loc = Locate(ctx, *idx, symbol);
  if (!loc) return Fail(loc.error());
  if (!loc->symbol) {
    res.Text = RenderAmbiguous(symbol, loc->candidates);
    res.budget.Size = "large";
    res.budget.Tokens = EstimateTokens(static_cast<int64_t>(res.Text.size()));
    res.budget.Next = "call again with the full id, for example " + loc->candidates.front().ID;
    return res;
  }
  SymbolRec s = *loc->symbol;
  res.Path = SplitSymbolID(s.ID).path;
  TierAnswer tier = Symbols(ctx, *idx, {res.Path});
  // The symbols of a file that changed were just read again: use them.
  if (SymbolRec fresh; (*idx)->Symbol(s.ID, &fresh)) s = fresh;
  NameSymbol(res, s);
  tier.MarkOn(res);
  // The path is one the index found in the tree, whatever bytes it holds.
  auto text = base::ReadFileBeneath((*idx)->Root(), res.Path, kMaxReadFile, base::PathBytes::kAnyButNul);
  if (!text) return Fail(Wrapf(text.error(), "cannot read {}", res.Path));
  auto lines = base::Split(*text, "\n");
  const int n = static_cast<int>(lines.size());
  int first = s.Line, last = s.EndLine;
  if (last < first || last >= n) last = first;
  if (first < 0 || first >= n)
    return Failf("{} is recorded at line {}, which {} no longer has: ask find again", s.Name, s.Line + 1, res.Path);
  // Lines recorded against another version of the file may now hold
  // something else: say so rather than hand back the wrong lines.
  std::string version;
  if (!(*idx)->SymbolVersion(res.Path, &version) || version != recall::Hash(*text))
    return Failf(
        "{} changed after its symbols were read, and line {} may no longer hold {}: ask again in a moment, once the "
        "language server has read the new text",
        res.Path, s.Line + 1, s.Name);
  std::vector<std::string> body(lines.begin() + first, lines.begin() + last + 1);
  res.Body = base::Join(body, "\n");
  res.budget.StandsIn = EstimateTokens(static_cast<int64_t>(text->size()));
  std::string out = fmt::format("{} {}  {}:{}-{}\n", s.Kind, s.Name, res.Path, first + 1, last + 1) + res.Body + "\n";
  std::string fitted = Finish(res.budget, "large", out, "read the file directly: this symbol is larger than one answer");
  if (s.Line >= s.EndLine) {
    res.budget.Next = "the end of this declaration is not known yet: ask again once the language server is warm";
    size_t cost = fitted.rfind("\n(~");
    fitted = fitted.substr(0, cost + 1) + res.budget.CostLine() + "\n";
  }
  res.Text = std::move(fitted);
  return res;
}

// ---- pack ----

Result<PackResult> Engine::Pack(const Context& ctx, std::string_view root, std::string_view task,
                                std::string_view size) {
  const std::string norm = NormalizeSize(size);
  const Caps caps = CapsOf(norm);
  auto idx = Indexed(ctx, root);
  if (!idx) return Fail(idx.error());
  PackResult res;
  res.Root = std::string(root);
  res.Task = std::string(task);
  res.Seeds = Seeds(**idx, task);
  std::vector<std::string> consider;
  for (const auto& seed : res.Seeds)
    for (const auto& f : FilesUnder(**idx, seed)) consider.push_back(f.Path);
  if (static_cast<int>(consider.size()) > caps.Files) consider.resize(static_cast<size_t>(caps.Files));
  TierAnswer tier =
      consider.empty() ? SymbolsForQuery(ctx, *idx, task, QueryMode::kTask) : Symbols(ctx, *idx, consider);
  tier.MarkOn(res);
  res.Symbols = Rank(**idx, task, res.Seeds, caps.Symbols);
  LineCache cache((*idx)->Root());
  const size_t outline_cap = static_cast<size_t>(caps.Files / 2 + 1);
  for (const auto& p : consider) {
    if (res.Files.size() >= outline_cap) break;
    FileRec f;
    if (!(*idx)->File(p, &f)) continue;
    res.Files.push_back(OutlineFile(**idx, cache, f));
    res.budget.StandsIn += EstimateTokens(f.Bytes);
  }
  for (const auto& h : res.Symbols) res.budget.StandsIn += FileTokens(**idx, h.Path);
  {
    std::vector<std::string> seed_files;
    for (const auto& seed : res.Seeds)
      if ((*idx)->HasFile(seed)) seed_files.push_back(seed);
    if (!seed_files.empty()) {
      std::set<std::string> allowed;
      for (const auto& f : (*idx)->Files()) allowed.insert(f.Path);
      const int limit = std::clamp(caps.Files / 8, 3, 8);
      for (auto& c : moves::MovesWith(ctx, (*idx)->Root(), seed_files, &allowed, limit))
        res.Together.push_back({c.Path, c.With, c.Together, c.Of, c.Score});
    }
  }
  if (auto repo = decisions::RepoRoot((*idx)->Root()); repo) {
    std::set<std::string> seen;
    for (const auto& p : TouchedPaths(res.Symbols, res.Seeds)) {
      auto found = decisions::ForPath(*repo, p);
      if (!found) break;
      for (const auto& e : *found) {
        if (res.Decisions.size() >= 10) break;
        if (!seen.insert(e.ID).second) continue;
        res.Decisions.push_back({e.ID, e.Title, e.At, e.File, e.Paths});
      }
    }
  }
  std::string t = fmt::format("context for: {}\n(tier: {}", task, res.Tier);
  if (res.Warming) t += ", symbols still warming, ask again for more";
  t += ")\n";
  if (!res.Seeds.empty()) t += "\nstarting from: " + base::Join(res.Seeds, ", ") + "\n";
  if (!res.Files.empty()) {
    t += "\n## shape\n";
    for (const auto& f : res.Files) {
      t += fmt::format("\n{}  [{}]\n", f.Path, f.Lang);
      for (const auto& s : f.Symbols)
        t += fmt::format("  {} {}\n", base::PadRight(std::to_string(s.Line + 1), 4),
                         s.Signature.empty() ? s.Kind + " " + s.Name : s.Signature);
    }
  }
  if (!res.Symbols.empty()) {
    t += "\n## symbols, ranked\n";
    for (const auto& h : res.Symbols)
      t += fmt::format("\n  {} {}  {}:{}\n    id: {}\n    why: {}\n", h.Kind, h.Name, h.Path, h.Line + 1, h.ID, h.Why);
  }
  if (!res.Together.empty()) {
    t += "\n## moves with it (git history, not imports)\n\n";
    for (const auto& c : res.Together)
      t += fmt::format("  {}\n    why: changed in {} of the {} commits that changed {}\n", c.Path, c.Together, c.Of,
                       c.With);
  }
  if (!res.Decisions.empty()) {
    t += "\n## why this code is the way it is\n";
    for (const auto& d : res.Decisions) t += fmt::format("\n  {} ({})\n    written at: {}\n", d.Title, d.At, d.File);
    t += "\nRead the file named above for the full why and the rejected alternative.\n";
  }
  if (res.Files.empty() && res.Symbols.empty())
    t += "\nNothing in this repository matched the task by name or by path. Call outline with no path to see the "
         "packages, then ask again naming one.\n";
  res.Text = Finish(res.budget, norm, t, SizeHint(norm));
  return res;
}

// ---- JSON ----

constexpr auto kRefFields = base::JsonFields(
    base::OmitEmpty("id", &RefRec::ID), base::OmitEmpty("name", &RefRec::Name), base::OmitEmpty("path", &RefRec::Path),
    base::OmitEmpty("module", &RefRec::Module), base::Key("line", &RefRec::Line), base::Key("char", &RefRec::Char),
    base::OmitEmpty("external", &RefRec::External), base::OmitEmpty("unresolved", &RefRec::Unresolved),
    base::Key("why", &RefRec::Why));
Json ToJSON(const RefRec& x) { return base::EncodeFields(x, kRefFields); }

constexpr auto kCompanionFields =
    base::JsonFields(base::Key("path", &Companion::Path), base::Key("with", &Companion::With),
                     base::Key("together", &Companion::Together), base::Key("of", &Companion::Of),
                     base::Key("score", &Companion::Score));
Json ToJSON(const Companion& x) { return base::EncodeFields(x, kCompanionFields); }

constexpr auto kDecisionFields = base::JsonFields(
    base::Key("id", &DecisionRec::ID), base::Key("title", &DecisionRec::Title), base::Key("at", &DecisionRec::At),
    base::Key("file", &DecisionRec::File), base::OmitEmpty("paths", &DecisionRec::Paths));
Json ToJSON(const DecisionRec& x) { return base::EncodeFields(x, kDecisionFields); }

constexpr auto kFindFields =
    base::JsonFields(base::Key("root", &FindResult::Root), base::Key("query", &FindResult::Query),
                     base::OmitEmpty("kind", &FindResult::Kind), base::Key("tier", &FindResult::Tier),
                     base::Key("warming", &FindResult::Warming), base::Key("hits", &FindResult::Hits),
                     base::Key("ambiguous", &FindResult::Ambiguous), base::OmitEmpty("degraded", &FindResult::Degraded),
                     base::Key("text", &FindResult::Text));
Json ToJSON(const FindResult& r) { return AnswerJSON(r, kFindFields); }

constexpr auto kRefsFields =
    base::JsonFields(base::Key("root", &RefsResult::Root), base::Key("symbol", &RefsResult::Symbol),
                     base::Key("direction", &RefsResult::Direction), base::Key("tier", &RefsResult::Tier),
                     base::Key("warming", &RefsResult::Warming), base::Key("refs", &RefsResult::Refs),
                     base::OmitEmpty("ambiguous", &RefsResult::Ambiguous), base::Key("text", &RefsResult::Text));
Json ToJSON(const RefsResult& r) { return AnswerJSON(r, kRefsFields); }

constexpr auto kReadFields = base::JsonFields(
    base::Key("root", &ReadResult::Root), base::Key("symbol", &ReadResult::Symbol),
    base::Key("name", &ReadResult::Name), base::Key("path", &ReadResult::Path), base::Key("kind", &ReadResult::Kind),
    base::Key("line", &ReadResult::Line), base::Key("endLine", &ReadResult::EndLine),
    base::Key("tier", &ReadResult::Tier), base::Key("warming", &ReadResult::Warming),
    base::Key("body", &ReadResult::Body), base::Key("text", &ReadResult::Text));
Json ToJSON(const ReadResult& r) { return AnswerJSON(r, kReadFields); }

constexpr auto kPackFields = base::JsonFields(
    base::Key("root", &PackResult::Root), base::Key("task", &PackResult::Task), base::Key("tier", &PackResult::Tier),
    base::Key("warming", &PackResult::Warming), base::OmitEmpty("seeds", &PackResult::Seeds),
    base::OmitEmpty("files", &PackResult::Files), base::OmitEmpty("symbols", &PackResult::Symbols),
    base::OmitEmpty("together", &PackResult::Together), base::OmitEmpty("decisions", &PackResult::Decisions),
    base::Key("text", &PackResult::Text));
Json ToJSON(const PackResult& r) { return AnswerJSON(r, kPackFields); }

}  // namespace qvl::ctxpack
