#include "runner/internal/memory/recall/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/context/langs/langs.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall {
namespace {

constexpr size_t kChunkSize = 600;

std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (n == 0) break;
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string Utf8(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) base::AppendRune(out, c);
  return out;
}

}  // namespace

std::vector<Chunk> Split(const Doc& d, ChunkOpts opts) {
  if (opts.Size <= 0) opts.Size = static_cast<int>(kChunkSize);
  if (opts.Overlap < 0 || opts.Overlap >= opts.Size) opts.Overlap = opts.Size / 8;
  const size_t size = static_cast<size_t>(opts.Size);
  const size_t overlap = static_cast<size_t>(opts.Overlap);
  std::vector<Chunk> out;
  const std::u32string t = Runes(d.Text);
  const size_t n = t.size();
  if (n == 0) return out;
  struct Heading {
    size_t start, end;
  };
  std::vector<Heading> heads;
  for (size_t ls = 0; ls < n;) {
    size_t le = ls;
    while (le < n && t[le] != '\n') ++le;
    size_t i = ls;
    while (i < le && base::IsSpace(t[i])) ++i;
    if (i < le && t[i] == '#') heads.push_back({i, std::min(i + 240, le)});
    ls = le + 1;
  }
  size_t i = 0;
  int num = 0;
  while (i < n) {
    size_t end = i + size;
    if (end < n) {
      for (size_t k = end - 1; k + size / 4 >= end; --k) {
        if (t[k] == '\n') {
          end = k + 1;
          break;
        }
      }
    } else {
      end = n;
    }
    const Heading* cur = nullptr;
    for (const auto& h : heads)
      if (h.start < i) cur = &h;
    std::string text = base::TrimSpace(Utf8(std::u32string_view(t).substr(i, end - i)));
    if (!text.empty()) {
      if (cur && text.front() != '#')
        text = base::TrimSpace(Utf8(std::u32string_view(t).substr(cur->start, std::min(cur->end, i) - cur->start))) +
               "\n" + text;
      Chunk c;
      c.Key = fmt::format("{}:{}#{}", d.Source, d.ID, num++);
      c.Source = d.Source;
      c.DocID = d.ID;
      c.Title = d.Title;
      c.Ref = d.Ref;
      c.At = d.At;
      c.Hash = Hash(text);
      c.Text = std::move(text);
      out.push_back(std::move(c));
    }
    if (end >= n) break;
    const size_t next = end - overlap;
    i = next > i ? next : i + 1;
  }
  return out;
}

Lexical::Lexical(const std::vector<Chunk>& chunks) {
  // Each distinct word is folded once, and a chunk's counts are gathered
  // in a small list before they go to the postings: building the index is
  // what a new process pays before its first answer.
  std::unordered_map<std::string, std::pair<size_t, size_t>> words;  // word -> (term, fold term or npos)
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<std::vector<Posting>*> lists;
  auto term = [&](std::string key) -> size_t {
    auto [it, fresh] = postings_.try_emplace(std::move(key));
    (void)fresh;
    lists.push_back(&it->second);
    return lists.size() - 1;
  };
  std::unordered_map<std::string, size_t> term_ids;
  auto term_id = [&](const std::string& key) -> size_t {
    auto [it, fresh] = term_ids.try_emplace(key, 0);
    if (fresh) it->second = term(key);
    return it->second;
  };
  double total = 0;
  std::vector<std::pair<size_t, double>> tf;
  struct Flat {
    size_t term, doc;
    double tf;
  };
  std::vector<Flat> flat;
  std::vector<size_t> counts;
  keys_.reserve(chunks.size());
  lengths_.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    keys_.push_back(chunks[i].Key);
    tf.clear();
    auto toks = Tokens(chunks[i].Title + " " + chunks[i].Text);
    for (const auto& tok : toks) {
      auto w = words.find(tok);
      if (w == words.end()) {
        const size_t t = term_id("t:" + tok);
        const std::string f = Fold(tok);
        w = words.emplace(tok, std::pair{t, f.empty() ? kNone : term_id("f:" + f)}).first;
      }
      tf.emplace_back(w->second.first, 1.0);
      if (w->second.second != kNone) tf.emplace_back(w->second.second, 1.0);
    }
    std::sort(tf.begin(), tf.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < tf.size();) {
      size_t e = k;
      double c = 0;
      while (e < tf.size() && tf[e].first == tf[k].first) c += tf[e++].second;
      flat.push_back({tf[k].first, i, c});
      if (counts.size() <= tf[k].first) counts.resize(tf[k].first + 1, 0);
      ++counts[tf[k].first];
      k = e;
    }
    lengths_.push_back(static_cast<double>(toks.size()));
    total += static_cast<double>(toks.size());
  }
  // Each list is sized once, then filled in chunk order.
  for (size_t t = 0; t < counts.size(); ++t) lists[t]->reserve(counts[t]);
  for (const auto& f : flat) lists[f.term]->push_back({f.doc, f.tf});
  if (!chunks.empty()) avg_len_ = total / static_cast<double>(chunks.size());
}

std::vector<LexHit> Lexical::Search(std::string_view query, int k) const {
  std::vector<LexHit> out;
  if (keys_.empty() || k < 1) return out;
  std::unordered_map<size_t, double> score;
  const double N = static_cast<double>(keys_.size());
  const double A = std::max(avg_len_, 1.0);
  auto add = [&](const std::string& term, double w) {
    auto it = postings_.find(term);
    if (it == postings_.end()) return;
    const double nq = static_cast<double>(it->second.size());
    const double idf = std::log(1 + (N - nq + 0.5) / (nq + 0.5));
    for (const auto& p : it->second)
      score[p.doc] += idf * w * (2.2 * p.tf) / (p.tf + 1.2 * (0.25 + 0.75 * lengths_[p.doc] / A));
  };
  for (const auto& tok : Tokens(query)) {
    add("t:" + tok, 1.0);
    if (auto f = Fold(tok); !f.empty()) add("f:" + f, 0.5);
  }
  for (const auto& [d, s] : score) out.push_back({d, 0, s});
  std::sort(out.begin(), out.end(), [&](const LexHit& a, const LexHit& b) {
    return a.Score != b.Score ? a.Score > b.Score : keys_[a.index] < keys_[b.index];
  });
  if (static_cast<int>(out.size()) > k) out.resize(static_cast<size_t>(k));
  for (size_t i = 0; i < out.size(); ++i) out[i].Rank = static_cast<int>(i) + 1;
  return out;
}

std::vector<size_t> Lexical::ChunksWith(std::string_view word) const {
  std::vector<size_t> out;
  for (const auto& tok : Tokens(word)) {
    auto it = postings_.find("t:" + tok);
    if (it == postings_.end()) continue;
    for (const auto& p : it->second) out.push_back(p.doc);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- the service ----

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The notes of a rebuild that stopped at the chunk limit, with what was left out.
std::string LimitNote(size_t kept, size_t left_out) {
  return fmt::format(
      "{}: {} document(s) are indexed and {} left out: the index keeps at most {} passages, 10000 documents and 32 "
      "MiB, prose and the newest files first",
      ErrIndexLimit.message, kept, left_out, kMaxChunks);
}

// Embeds the chunks whose row is missing or of another length, in batches
// of 32. No vectors and no error when the embedder cannot embed now.
Result<std::optional<Vectors>> EmbedMissing(const Context& ctx, Embedder& emb, const std::vector<Chunk>& chunks,
                                            std::vector<std::vector<float>>& rows) {
  if (!emb.Ready() || chunks.empty()) return std::optional<Vectors>();
  const int dim = emb.Dim();
  if (dim <= 0) return std::optional<Vectors>();
  std::vector<size_t> missing;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size() != static_cast<size_t>(dim)) missing.push_back(i);
  for (size_t at = 0; at < missing.size(); at += 32) {
    const size_t end = std::min(missing.size(), at + 32);
    std::vector<std::string> texts;
    for (size_t k = at; k < end; ++k) texts.push_back(chunks[missing[k]].Text);
    auto got = emb.Embed(ctx, "passage", texts);
    if (!got) return Fail(Wrap(got.error(), "embedder"));
    if (got->size() != texts.size())
      return Fail(Error(fmt::format("embedder returned {} vectors for {} texts", got->size(), texts.size())));
    for (size_t k = at; k < end; ++k) rows[missing[k]] = std::move((*got)[k - at]);
  }
  for (const auto& r : rows)
    if (r.size() != static_cast<size_t>(dim)) return std::optional<Vectors>();
  return std::optional<Vectors>(NewVectors(dim, rows));
}

}  // namespace

Service::Service(Config cfg) : cfg_(std::move(cfg)), lexical_(std::make_shared<Lexical>()) {
  if (!cfg_.Embedder) cfg_.Embedder = std::make_shared<NoEmbedder>();
}

Result<> Service::Load() {
  if (!cfg_.Store) return Ok();
  auto saved = cfg_.Store->Load();
  if (!saved) {
    std::lock_guard lock(mu_);
    last_error_ = saved.error().Message();
    return Fail(Wrap(saved.error(), "load index"));
  }
  if (!*saved) return Ok();
  Saved& sv = **saved;
  if (sv.chunks.size() > kMaxChunks) {
    std::lock_guard lock(mu_);
    last_error_ = ErrIndexLimit.message;
    return Fail(Error(ErrIndexLimit));
  }
  auto loaded = std::make_shared<const std::vector<Chunk>>(std::move(sv.chunks));
  auto lex = std::make_shared<const Lexical>(*loaded);
  std::shared_ptr<const Vectors> vecs;
  if (sv.vectors && sv.vectors->Len() > 0) vecs = std::make_shared<const Vectors>(std::move(*sv.vectors));
  // A document whose chunks did not all come back is read again.
  std::set<std::string> whole;
  for (const auto& c : *loaded) whole.insert(c.Source + ":" + c.DocID);
  std::map<std::string, std::string> hashes, stamps;
  for (auto& [k, v] : sv.doc_hashes)
    if (whole.count(k)) hashes[k] = std::move(v);
  for (auto& [k, v] : sv.doc_stamps)
    if (hashes.count(k)) stamps[k] = std::move(v);
  std::lock_guard lock(mu_);
  chunks_ = std::move(loaded);
  lexical_ = std::move(lex);
  vectors_ = std::move(vecs);
  model_ = vectors_ ? sv.model : "";
  dim_ = vectors_ ? sv.dim : 0;
  doc_hashes_ = std::move(hashes);
  doc_stamps_ = std::move(stamps);
  updated_at_ = sv.updated_at;
  return Ok();
}

Result<> Service::Reindex(const Context& ctx) {
  std::lock_guard one(reindex_mu_);
  {
    std::lock_guard lock(mu_);
    indexing_ = true;
  }
  struct Done {
    Service* s;
    ~Done() {
      std::lock_guard lock(s->mu_);
      s->indexing_ = false;
    }
  } done{this};
  Embedder& emb = *cfg_.Embedder;
  const std::string model = emb.Model();
  std::map<std::string, std::string> old_hashes, known, known_stamps;
  std::shared_ptr<const std::vector<Chunk>> held;
  std::shared_ptr<const Vectors> old_vecs;
  std::string old_model;
  {
    std::lock_guard lock(mu_);
    old_hashes = doc_hashes_;
    old_model = model_;
    old_vecs = vectors_;
    held = chunks_;
    // Another model makes every document count as changed.
    if (model == model_) {
      known = doc_hashes_;
      known_stamps = doc_stamps_;
    }
  }
  const std::vector<Chunk>& old = *held;
  // Vectors to make: the embedder can embed and the index lacks rows of its model.
  const bool want_vectors = emb.Ready() && emb.Dim() > 0 &&
                            (!old_vecs || old_vecs->Len() != old.size() || old_model != model ||
                             old_vecs->Dim() != emb.Dim());
  std::vector<Result<SourceDocs>> answers;
  for (const auto& src : cfg_.Sources) {
    if (ctx.Done()) return Fail(*ctx.Err());
    answers.push_back(src->Docs(ctx, known, known_stamps));
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  // The sources' answers first: when nothing changed, nothing is copied.
  if (!want_vectors && model == old_model) {
    bool same = true;
    size_t unchanged = 0;
    std::map<std::string, std::string> now_stamps;
    std::vector<std::string> notes;
    for (const auto& docs : answers) {
      if (!docs || !docs->docs.empty()) {
        same = false;
        break;
      }
      unchanged += docs->unchanged.size();
      for (const auto& [key, v] : docs->stamps) now_stamps[key] = v;
      if (docs->left_out > 0) notes.push_back(LimitNote(docs->unchanged.size(), docs->left_out));
    }
    if (same && unchanged == known.size()) {
      std::lock_guard lock(mu_);
      if (now_stamps == doc_stamps_) {
        last_error_ = base::Join(notes, "; ");
        return Ok();
      }
    }
  }
  // Where each old document's chunks are.
  std::unordered_map<std::string, std::vector<size_t>> table;
  for (size_t i = 0; i < old.size(); ++i) table[old[i].Source + ":" + old[i].DocID].push_back(i);
  std::vector<Chunk> next;
  std::vector<std::vector<float>> rows;
  std::set<std::string> seen;
  std::map<std::string, std::string> hashes, stamps;
  std::vector<std::string> notes;
  bool changed = false;
  size_t kept_docs = 0, left_out = 0;
  auto add = [&](Chunk c, const std::vector<float>* row) {
    std::string id = c.Source + '\0' + c.DocID + '\0' + (c.Hash.empty() ? Hash(c.Text) : c.Hash);
    if (!seen.insert(std::move(id)).second) return;
    next.push_back(std::move(c));
    rows.push_back(row ? *row : std::vector<float>());
  };
  auto take_old = [&](const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return;
    for (size_t pos : it->second) {
      std::vector<float> row;
      if (old_vecs && pos < old_vecs->Len()) row = old_vecs->Row(pos);
      add(old[pos], old_vecs && pos < old_vecs->Len() ? &row : nullptr);
    }
    if (auto h = old_hashes.find(key); h != old_hashes.end()) hashes[key] = h->second;
  };
  for (size_t si = 0; si < cfg_.Sources.size(); ++si) {
    const std::string id = cfg_.Sources[si]->ID();
    auto& docs = answers[si];
    if (!docs) {
      notes.push_back(id + ": " + docs.error().Message());
      // The source's previous chunks, rows and hashes stay.
      for (const auto& [key, pos] : table)
        if (base::HasPrefix(key, id + ":")) take_old(key);
      for (const auto& [k, v] : known_stamps)
        if (base::HasPrefix(k, id + ":") && hashes.count(k)) stamps[k] = v;
      continue;
    }
    left_out += docs->left_out;
    for (const auto& doc : docs->unchanged) {
      take_old(id + ":" + doc);
      ++kept_docs;
    }
    for (auto& d : docs->docs) {
      if (ctx.Done()) return Fail(*ctx.Err());
      auto pieces = Split(d, cfg_.Chunk);
      // A document is indexed whole or not at all: the ones after the limit
      // are left out and said so, and read again by a later rebuild.
      if (next.size() + pieces.size() > kMaxChunks) {
        ++left_out;
        continue;
      }
      for (auto& c : pieces) add(std::move(c), nullptr);
      hashes[id + ":" + d.ID] = Hash(d.Text);
      changed = true;
      ++kept_docs;
    }
    for (auto& [k, v] : docs->stamps)
      if (hashes.count(k)) stamps[k] = std::move(v);
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  if (hashes != old_hashes || next.size() != old.size()) changed = true;
  if (left_out > 0) notes.push_back(LimitNote(kept_docs, left_out));
  const int64_t now = NowUnix();
  if (!changed && !want_vectors) {
    std::lock_guard lock(mu_);
    last_error_ = base::Join(notes, "; ");
    // Nothing changed: the published index already answers for this tree.
    if (stamps == doc_stamps_) return Ok();
  }
  auto chunks = std::make_shared<const std::vector<Chunk>>(std::move(next));
  std::shared_ptr<const Lexical> lex;
  // A first build is searchable lexically while its embedding runs.
  if (old.empty() && !chunks->empty()) {
    lex = std::make_shared<const Lexical>(*chunks);
    std::lock_guard lock(mu_);
    chunks_ = chunks;
    lexical_ = lex;
    vectors_.reset();
    model_.clear();
    dim_ = 0;
    doc_hashes_ = hashes;
    updated_at_ = now;
    last_error_ = base::Join(notes, "; ");
  }
  auto vecs = EmbedMissing(ctx, emb, *chunks, rows);
  std::optional<Vectors> got;
  if (!vecs) {
    // An embedder that asks to wait leaves the index with its vectors in service.
    if (Is(vecs.error(), ErrEmbeddingDeferred) && old_vecs && model == old_model) {
      notes.push_back(vecs.error().Message());
      std::lock_guard lock(mu_);
      last_error_ = base::Join(notes, "; ");
      return Ok();
    }
    notes.push_back(vecs.error().Message());
  } else {
    got = std::move(*vecs);
  }
  if (!lex) lex = std::make_shared<const Lexical>(*chunks);
  std::shared_ptr<const Vectors> published = got ? std::make_shared<const Vectors>(std::move(*got)) : nullptr;
  Saved s{*chunks, published ? model : "", published ? emb.Dim() : 0, now, hashes, stamps, std::nullopt};
  if (published) s.vectors = *published;
  {
    std::lock_guard lock(mu_);
    chunks_ = chunks;
    lexical_ = std::move(lex);
    vectors_ = published;
    model_ = s.model;
    dim_ = s.dim;
    doc_hashes_ = std::move(hashes);
    doc_stamps_ = std::move(stamps);
    updated_at_ = now;
    last_error_ = base::Join(notes, "; ");
  }
  if (cfg_.Store) {
    if (auto r = cfg_.Store->Save(s); !r) {
      std::lock_guard lock(mu_);
      last_error_ = "save index: " + r.error().Message();
      return Fail(Wrap(r.error(), "save index"));
    }
  }
  return Ok();
}

Result<RecallResult> Service::Recall(const Context& ctx, std::string_view query, int limit) {
  return Query(ctx, query, limit, {}, {});
}

Result<RecallResult> Service::RecallSources(const Context& ctx, std::string_view query, int limit,
                                            const std::vector<std::string>& sources) {
  std::set<std::string> set;
  for (const auto& s : sources)
    if (auto t = base::TrimSpace(s); !t.empty()) set.insert(std::string(t));
  return Query(ctx, query, limit, set, {});
}

Result<RecallResult> Service::RecallWithin(const Context& ctx, std::string_view query, int limit,
                                           const std::vector<std::string>& folders) {
  return Query(ctx, query, limit, {}, folders);
}

Result<RecallResult> Service::Query(const Context& ctx, std::string_view query, int limit,
                                    const std::set<std::string>& sources, const std::vector<std::string>& folders) {
  std::shared_ptr<const Lexical> lex;
  std::shared_ptr<const std::vector<Chunk>> held;
  std::shared_ptr<const Vectors> vecs;
  {
    std::lock_guard lock(mu_);
    lex = lexical_;
    held = chunks_;
    vecs = vectors_;
  }
  if (base::TrimSpace(query).empty() || held->empty()) return RecallResult{};
  const std::vector<Chunk>& chunks = *held;
  if (limit < 1) limit = cfg_.Fuse.Limit;
  if (limit < 1) limit = 6;
  size_t n = 4 * static_cast<size_t>(limit);
  if (!sources.empty()) n = chunks.size();
  if (!folders.empty()) n *= 4;
  const int pool = static_cast<int>(std::min<size_t>(n, 1u << 30));
  auto passes = [&](const Chunk& c) {
    if (!sources.empty() && !sources.count(c.Source)) return false;
    if (folders.empty()) return true;
    if (c.Source != "files") return false;
    for (const auto& f : folders) {
      if (f.empty()) continue;
      if (c.DocID == f) return true;
      std::string dir = f;
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      if (base::HasPrefix(c.DocID, dir + "/")) return true;
    }
    return false;
  };
  std::vector<Hit> lexical, vector;
  for (const auto& h : lex->Search(query, pool))
    if (passes(chunks[h.index])) lexical.push_back({chunks[h.index], h.Rank, h.Score});
  Embedder& emb = *cfg_.Embedder;
  if (vecs && vecs->Len() == chunks.size() && emb.Ready()) {
    auto q = emb.Embed(ctx, "query", {std::string(query)});
    if (!q) {
      std::lock_guard lock(mu_);
      last_error_ = "embed query: " + q.error().Message();
    } else if (q->size() == 1) {
      int rank = 0;
      for (const auto& h : vecs->Search((*q)[0], pool))
        if (passes(chunks[h.Index])) vector.push_back({chunks[h.Index], ++rank, h.Score});
    }
  }
  return Fuse(lexical, vector, {limit, cfg_.Fuse.MaxTokens, cfg_.Fuse.PerDoc});
}

std::vector<std::string> Service::DocsWith(const std::vector<std::string>& words) const {
  std::shared_ptr<const Lexical> lex;
  std::shared_ptr<const std::vector<Chunk>> held;
  {
    std::lock_guard lock(mu_);
    lex = lexical_;
    held = chunks_;
  }
  std::vector<size_t> at;
  for (const auto& w : words)
    for (size_t i : lex->ChunksWith(w)) at.push_back(i);
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i : at)
    if (i < held->size() && seen.insert((*held)[i].DocID).second) out.push_back((*held)[i].DocID);
  return out;
}

Status Service::Stat() const {
  std::lock_guard lock(mu_);
  Status s;
  std::set<std::pair<std::string_view, std::string_view>> docs;
  for (const auto& c : *chunks_) docs.emplace(c.Source, c.DocID);
  s.Docs = docs.size();
  s.Chunks = chunks_->size();
  s.Embedded = vectors_ ? vectors_->Len() : 0;
  s.Model = model_;
  s.UpdatedAt = updated_at_;
  s.VectorReady = vectors_ && cfg_.Embedder->Ready();
  s.Indexing = indexing_;
  s.LastError = last_error_;
  return s;
}

}  // namespace qvl::recall
