/*
 * Answers free-text questions from a per-folder search index, and serves as the fallback when a
 * symbol name is not found. A question gets or creates the folder's index, loads what was saved,
 * may start a refresh that can outlive the call, and then recalls passages and renders them with
 * notes on how complete they are. The engine's map of indexes has one lock, and each index has its
 * own for loading and refresh state. Trouble in recall or in the corpus becomes a note in the
 * answer rather than an error.
 */
#include "runner/internal/context/ctxpack/search.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/answer_json.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/recallstore/recallstore.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::ctxpack {

// The state shared by all questions about one folder; mu guards busy, loaded and last.
struct Engine::SearchIndex {
  std::shared_ptr<recall::Service> svc;
  std::string root;
  std::mutex mu;
  bool busy = false;
  bool loaded = false;
  // When the last successful refresh ended; the zero value means there has been none.
  std::chrono::steady_clock::time_point last{};
};

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(30);

// Finds the line, from 0, where a passage starts by looking up its first non-blank line, trimmed,
// in the file as it is now. The newlines before the first match are the line number. An unreadable
// file, or text that is no longer there, gives 0.
int PassageLine(const std::string& root, const std::string& path, const std::string& text) {
  auto file = base::ReadFileLimit(base::Join(root, path), 1 << 20);
  if (!file) return 0;
  for (const auto& l : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(l);
    if (t.empty()) continue;
    size_t at = file->find(t);
    if (at == std::string::npos) return 0;
    return static_cast<int>(std::count(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }
  return 0;
}

// Lines are stored from 0 and shown from 1.
std::string HitText(const SearchHit& h) {
  return fmt::format("\n  {}:{}\n    why: {}\n    {}\n", h.Path, h.Line + 1, h.Why, Excerpt(h.Text));
}

}  // namespace

// Folds each run of white space into one blank, drops it at both ends, and cuts long text with
// "...".
std::string Excerpt(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::string_view s = text; !s.empty();) {
    auto [r, n] = base::DecodeRune(s);
    if (n == 0) break;
    if (base::IsSpace(r)) {
      space = true;
    } else {
      // The blank is written only once another visible character follows, so none is left at the
      // end.
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  if (out.size() <= 240) return out;
  // Cuts at the last blank within the first 240 bytes unless that would lose nearly half of them:
  // a blank at 230 cuts there, while a last blank at 90 is passed over and the cut falls at 240.
  size_t blank = out.rfind(' ', 239);
  size_t cut = blank != std::string::npos && blank >= 121 ? blank : 240;
  return out.substr(0, cut) + "...";
}

Result<std::shared_ptr<Engine::SearchIndex>> Engine::SearchIndexFor(const Context& ctx, const std::string& abs) {
  // Held until the new index is in the map, so two questions at once cannot open the same folder's
  // store twice. A store that fails to open leaves no entry, and the next question tries again.
  std::lock_guard lock(search_mu_);
  if (auto it = searches_.find(abs); it != searches_.end()) return it->second;
  auto store = recallstore::ForRepo(ctx, abs);
  if (!store) return Fail(store.error());
  recall::Service::Config cfg;
  cfg.Sources = {recall::NewCode(abs)};
  cfg.Embedder = std::make_shared<recall::NoEmbedder>();
  (*store)->Expect(cfg.Embedder->Model(), cfg.Embedder->Dim());
  cfg.Store = *store;
  auto si = std::make_shared<SearchIndex>();
  si->svc = std::make_shared<recall::Service>(std::move(cfg));
  si->root = abs;
  // As with the symbol indexes: the search index of a folder that is gone,
  // and that no caller holds, is dropped before another comes (it holds its
  // saved chunks file open).
  base::DropGoneFolders(searches_, abs, [](const auto& held) { return held.use_count() > 1; });
  searches_[abs] = si;
  return si;
}

void Engine::LoadSearch(const Context& ctx, SearchIndex& index, const std::shared_ptr<recall::StatMemo>& memo,
                        bool prefetch) {
  // Later callers wait here until the first has finished loading, so none of them searches a
  // half-loaded index. Only this folder is held up, since the map's lock is already released.
  std::lock_guard lock(index.mu);
  if (index.loaded) return;
  // Set before the load, whose result is ignored: loading is tried once for each index.
  index.loaded = true;
  // The tree is looked at beside the load, for the refresh that follows.
  if (prefetch) {
    (void)index.svc->LoadAndPrefetch(ctx, memo);
  } else {
    (void)index.svc->Load();
  }
}

Result<SearchResult> Engine::Search(const Context& ctx, std::string_view root, std::string_view query,
                                    std::string_view size) {
  return SearchIndexed(ctx, root, query, size, true);
}

Result<SearchResult> Engine::SearchIndexed(const Context& ctx, std::string_view root, std::string_view query,
                                           std::string_view size, bool refresh) {
  const std::string norm = NormalizeSize(size);
  const int t = CapsOf(norm).Tokens;
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  SearchResult res;
  res.Root = std::string(root);
  res.Query = std::string(query);
  // A blank query is answered before any index is opened.
  if (base::TrimSpace(query).empty()) {
    res.Text = "search needs something to look for\n";
    res.budget.Size = norm;
    res.budget.Tokens = 9;
    return res;
  }
  auto si = SearchIndexFor(ctx, *abs);
  if (!si) return Fail(si.error());
  auto index = *si;
  // The stored index answers at once; the refresh that follows reads only
  // what changed since it was saved.
  LoadSearch(ctx, *index);
  // The task holds its own reference to the index, which keeps it alive if the call returns first
  // and marks it as in use for the dropping of gone folders. Without a refresh the answer counts
  // as finished and never as warming.
  bool finished = !refresh || Detached(ctx, "context/search-refresh", [index](const Context& c) {
    {
      std::lock_guard lock(index->mu);
      // One refresh runs at a time, and a successful one holds off the next for 30 seconds: a
      // question 10 seconds later skips it.
      if (index->busy || (index->last != std::chrono::steady_clock::time_point{} &&
                          std::chrono::steady_clock::now() - index->last < kRefreshEvery))
        return;
      index->busy = true;
    }
    // The lock is not held during the reindex, so other questions can still load and check the
    // flags.
    bool ok = static_cast<bool>(index->svc->Reindex(c));
    std::lock_guard lock(index->mu);
    index->busy = false;
    // A failed refresh leaves the time alone, so the next question may try at once.
    if (ok) index->last = std::chrono::steady_clock::now();
  });
  res.Warming = !finished;
  std::vector<std::string> notes{"no embedder on this machine: this tier is BM25 alone"};
  // One passage for each 300 tokens of the size, within 3 to 24: 3000 tokens allow 10, 600 still
  // allow 3, and 9000 stop at 24.
  const int limit = std::clamp(t / 300, 3, 24);
  auto got = index->svc->Recall(ctx, query, limit);
  std::vector<recall::Chunk> chunks;
  if (!got) {
    notes.push_back(got.error().Message());
  } else {
    chunks = std::move(got->Chunks);
    res.Vector = got->Vector;
  }
  if (auto err = base::TrimSpace(index->svc->Stat().LastError); !err.empty()) notes.push_back("corpus incomplete: " + err);
  // With no chunks there is no saved index to have answered from, so the note would be untrue.
  if (res.Warming && index->svc->Stat().Chunks > 0)
    notes.push_back("answered from the index as last saved while it catches up with the files");
  if (!refresh) notes.push_back("passages from the search index as last saved");
  res.Degraded = base::Join(notes, "; ");
  std::set<std::string> counted;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SearchHit h;
    h.Path = chunks[i].Ref.empty() ? chunks[i].DocID : chunks[i].Ref;
    h.Title = chunks[i].Title;
    h.Text = base::TrimSpace(chunks[i].Text);
    h.Why = fmt::format("hybrid search rank {} (tier: search)", i + 1);
    h.Line = PassageLine(*abs, h.Path, h.Text);
    // A file counts once with its whole size, however many of its passages are shown.
    if (counted.insert(h.Path).second)
      if (auto st = base::Stat(base::Join(*abs, h.Path)); st) res.budget.StandsIn += EstimateTokens(st->size);
    res.Hits.push_back(std::move(h));
  }
  std::string text = fmt::format("{} passage(s) for {} (tier: search", res.Hits.size(), base::Quote(query));
  if (res.Warming) text += ", still warming: ask again in a moment";
  if (!res.Vector) text += ", lexical only";
  text += ")\n";
  if (!res.Degraded.empty()) text += res.Degraded + "\n";
  for (const auto& h : res.Hits) text += HitText(h);
  if (res.Hits.empty())
    text += "\nNothing in this repository's corpus matched. This says nothing about code the corpus has not read yet.\n";
  res.Text = Finish(res.budget, norm, text, "call again with a smaller size");
  return res;
}

std::vector<std::string> Engine::FilesWith(const Context& ctx, const std::string& root,
                                           const std::vector<std::string>& words, bool* complete) {
  *complete = false;
  // The flag is already false here, so both early returns report an incomplete search.
  auto abs = base::Abs(root);
  if (!abs) return {};
  auto si = SearchIndexFor(ctx, *abs);
  if (!si) return {};
  auto index = *si;
  LoadSearch(ctx, *index);
  // Nothing is refreshed here, so completeness refers to the index as loaded. An index with no
  // chunks proves nothing about the words and counts as incomplete.
  const auto st = index->svc->Stat();
  *complete = st.Chunks > 0 && base::TrimSpace(st.LastError).empty();
  return index->svc->DocsWith(words);
}

FindResult Engine::FindBySearch(const Context& ctx, std::string_view root, std::string_view name,
                                std::string_view kind, FindResult so_far, bool indexed_as_other,
                                const TierAnswer& tier) {
  const NameScan* scan = tier.scan ? &*tier.scan : nullptr;
  // Where the name stands was read from the files themselves: the passages
  // around it come from the search index as saved, not brought up to date
  // first. A name no file holds asks the search tier in full.
  const bool direct = scan && !scan->hits.empty();
  auto s = SearchIndexed(ctx, root, name, "medium", !direct);
  // A failed search ends the fallback only when the scan has nothing to show; otherwise the answer
  // goes on with the scan's hits alone.
  if (!s && !direct) return so_far;
  FindResult res = std::move(so_far);
  res.Tier = "search";
  res.Warming = res.Warming || (s && s->Warming);
  // The budget of the earlier attempt is dropped, because this answer replaces its text.
  res.budget = Budget{};
  if (s) res.budget.StandsIn = s->budget.StandsIn;
  if (direct) {
    // The files the answer quotes from the scan stand in for source as much
    // as the passages do; a file the passages drew on already counts once.
    std::set<std::string> counted;
    if (s)
      for (const auto& h : s->Hits) counted.insert(h.Path);
    auto abs = base::Abs(root);
    size_t shown = 0;
    for (const auto& h : scan->hits) {
      // Counts hits, not files, and does so before the checks below, so only the first
      // kNameHitsShown hits are charged to the budget.
      if (shown++ >= kNameHitsShown) break;
      if (!abs || !counted.insert(h.Path).second) continue;
      if (auto st = base::Stat(base::Join(*abs, h.Path)); st) res.budget.StandsIn += EstimateTokens(st->size);
    }
  }
  // The order matters: a symbol indexed under another kind comes first, then a tier still warming,
  // then files that could not be read. The flat statement that no such symbol is indexed is left
  // for when none of these holds.
  std::string miss =
      indexed_as_other ? fmt::format("{} is indexed in this repository, but not as {}", base::Quote(name), kind)
      : res.Warming    ? fmt::format("no symbol called {} is indexed yet (the symbol tier is still warming)",
                                     base::Quote(name))
      : tier.partial ? fmt::format("no symbol called {} is indexed yet: not every file that mentions it could be read "
                                   "for symbols, so this is no proof that it is not there",
                                   base::Quote(name))
                     : fmt::format("no symbol called {} is indexed in this repository", base::Quote(name));
  std::vector<std::string> notes;
  if (scan) notes.push_back(ScanNote(*scan));
  if (s && !s->Degraded.empty()) notes.push_back(s->Degraded);
  res.Degraded = base::Join(notes, "; ");
  std::string text = miss + "; answering by search (tier: search)\n";
  if (!res.Degraded.empty()) text += res.Degraded + "\n";
  // Where the name itself stands comes first, the passages after it.
  if (direct) text += RenderNameHits(*scan, kNameHitsShown);
  if ((!s || s->Hits.empty()) && !direct) text += "\nThe search tier found nothing either.\n";
  if (s)
    for (const auto& h : s->Hits) text += HitText(h);
  res.Text = Finish(res.budget, "medium", text, "call again with a smaller limit");
  return res;
}

// The line goes out from 0 here, unlike in the rendered text.
constexpr auto kSearchHitFields = base::JsonFields(
    base::Key("path", &SearchHit::Path), base::OmitEmpty("title", &SearchHit::Title), base::Key("line", &SearchHit::Line),
    base::Key("text", &SearchHit::Text), base::Key("why", &SearchHit::Why));
base::Json ToJSON(const SearchHit& h) { return base::EncodeFields(h, kSearchHitFields); }

// Every search that is not blank carries at least the BM25 note, so degraded is left out only for
// a blank query.
constexpr auto kSearchFields = base::JsonFields(
    base::Key("root", &SearchResult::Root), base::Key("query", &SearchResult::Query),
    base::Key("tier", &SearchResult::Tier), base::Key("warming", &SearchResult::Warming),
    base::Key("vector", &SearchResult::Vector), base::OmitEmpty("degraded", &SearchResult::Degraded),
    base::Key("hits", &SearchResult::Hits), base::Key("text", &SearchResult::Text));
base::Json ToJSON(const SearchResult& r) { return AnswerJSON(r, kSearchFields); }

}  // namespace qvl::ctxpack
