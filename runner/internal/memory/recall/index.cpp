#include "runner/internal/memory/recall/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/context/langs/langs.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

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

namespace {

bool AllASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Cuts `t`, the document's characters: its bytes when they are all ASCII
// (most source files), else its decoded characters. `text(a, b)` is the
// UTF-8 of characters [a, b).
template <class Chars, class TextOf, class Trim>
std::vector<Chunk> SplitChars(const Doc& d, const Chars& t, size_t size, size_t overlap, const TextOf& text_of,
                              const Trim& trim) {
  std::vector<Chunk> out;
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
    while (i < le && base::IsSpace(static_cast<char32_t>(t[i]))) ++i;
    if (i < le && t[i] == '#') heads.push_back({i, std::min(i + 240, le)});
    ls = le + 1;
  }
  size_t i = 0;
  int num = 0;
  // The heading a chunk falls under is the last one that starts before it;
  // chunks only move forward, so the search does too.
  size_t under = 0;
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
    while (under < heads.size() && heads[under].start < i) ++under;
    const Heading* cur = under > 0 ? &heads[under - 1] : nullptr;
    std::string text = trim(text_of(i, end));
    if (!text.empty()) {
      if (cur && text.front() != '#') {
        std::string head = trim(text_of(cur->start, std::min(cur->end, i)));
        head.reserve(head.size() + 1 + text.size());
        head += '\n';
        head += text;
        text = std::move(head);
      }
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

}  // namespace

std::vector<Chunk> Split(const Doc& d, ChunkOpts opts) {
  if (opts.Size <= 0) opts.Size = static_cast<int>(kChunkSize);
  if (opts.Overlap < 0 || opts.Overlap >= opts.Size) opts.Overlap = opts.Size / 8;
  const size_t size = static_cast<size_t>(opts.Size);
  const size_t overlap = static_cast<size_t>(opts.Overlap);
  if (AllASCII(d.Text)) {
    const std::string_view t = d.Text;
    // The spaces among ASCII characters are these six.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto trim = [&](std::string_view v) {
      while (!v.empty() && space(v.front())) v.remove_prefix(1);
      while (!v.empty() && space(v.back())) v.remove_suffix(1);
      return std::string(v);
    };
    return SplitChars(d, t, size, overlap, [&](size_t a, size_t b) { return t.substr(a, b - a); }, trim);
  }
  const std::u32string t = Runes(d.Text);
  return SplitChars(
      d, t, size, overlap, [&](size_t a, size_t b) { return Utf8(std::u32string_view(t).substr(a, b - a)); },
      [](std::string_view v) { return base::TrimSpace(v); });
}

namespace {

// What one thread of a build keeps: its own numbering of the terms it met
// ("t:<word>" and "f:<fold>"), each word's terms, and for each term the
// last chunk that counted it and where.
struct LexWorker {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>, Hash, std::equal_to<>> words;  // -> (term, fold)
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> folds;
  std::vector<std::string> names;  // local term -> key
  std::vector<uint32_t> seen;      // local term -> 1 + the chunk that last counted it
  std::vector<uint32_t> slot;      // local term -> its pair in that chunk's list
  std::string key;

  uint32_t Name(std::string_view prefix, std::string_view s) {
    key.assign(prefix);
    key.append(s);
    names.push_back(key);
    seen.push_back(0);
    slot.push_back(0);
    return static_cast<uint32_t>(names.size() - 1);
  }
  std::pair<uint32_t, uint32_t> Word(std::string_view w) {
    if (auto it = words.find(w); it != words.end()) return it->second;
    const uint32_t t = Name("t:", w);
    uint32_t f = kNone;
    if (const std::string fold = Fold(w); !fold.empty()) {
      auto [it, fresh] = folds.try_emplace(fold, 0);
      if (fresh) it->second = Name("f:", fold);
      f = it->second;
    }
    words.emplace(std::string(w), std::pair{t, f});
    return {t, f};
  }
};

// The counts of a run of consecutive chunks, in the local terms of the
// worker that read them.
struct LexBlock {
  size_t begin = 0, end = 0;
  size_t worker = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (local term, count), chunk after chunk
  std::vector<size_t> ends;                           // chunk k's pairs end at ends[k - begin]
  std::vector<uint32_t> lengths;                      // tokens per chunk
};

constexpr size_t kLexBlock = 128;

}  // namespace

Lexical::Lexical(const std::vector<Chunk>& chunks, size_t workers) {
  // Building the index is what a new process pays before its first answer:
  // the chunks are read in blocks by a few threads, each word is folded
  // once per thread, and the postings end in flat arrays sized once.
  keys_.reserve(chunks.size());
  for (const auto& c : chunks) keys_.push_back(c.Key);
  std::vector<LexBlock> blocks((chunks.size() + kLexBlock - 1) / kLexBlock);
  for (size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].begin = b * kLexBlock;
    blocks[b].end = std::min(chunks.size(), blocks[b].begin + kLexBlock);
  }
  const size_t nw = Workers(workers, chunks.size(), kLexBlock);
  std::vector<LexWorker> ws(nw);
  OnWorkers(nw, [&](size_t w) {
    LexWorker& lw = ws[w];
    // Chunks are of about one size: thread w takes every nw-th block.
    for (size_t b = w; b < blocks.size(); b += nw) {
      LexBlock& blk = blocks[b];
      blk.worker = w;
      for (size_t i = blk.begin; i < blk.end; ++i) {
        const uint32_t mark = static_cast<uint32_t>(i + 1);
        auto bump = [&](uint32_t t) {
          if (lw.seen[t] != mark) {
            lw.seen[t] = mark;
            lw.slot[t] = static_cast<uint32_t>(blk.pairs.size());
            blk.pairs.emplace_back(t, 1);
          } else {
            ++blk.pairs[lw.slot[t]].second;
          }
        };
        uint32_t len = 0;
        // The title's words, then the text's: as if joined by a space.
        for (std::string_view part : {std::string_view(chunks[i].Title), std::string_view(chunks[i].Text)}) {
          TokenCursor cur(part);
          for (std::string_view tok; cur.Next(tok);) {
            auto [t, f] = lw.Word(tok);
            bump(t);
            if (f != LexWorker::kNone) bump(f);
            ++len;
          }
        }
        blk.ends.push_back(blk.pairs.size());
        blk.lengths.push_back(len);
      }
    }
  });
  // One numbering for all threads' terms.
  std::vector<std::vector<uint32_t>> global(nw);
  for (size_t w = 0; w < nw; ++w) {
    global[w].reserve(ws[w].names.size());
    for (auto& name : ws[w].names) {
      auto [it, fresh] = terms_.try_emplace(std::move(name), static_cast<uint32_t>(terms_.size()));
      (void)fresh;
      global[w].push_back(it->second);
    }
  }
  std::vector<size_t> counts(terms_.size() + 1, 0);
  for (const auto& blk : blocks)
    for (const auto& [t, c] : blk.pairs) ++counts[global[blk.worker][t]];
  starts_.assign(terms_.size() + 1, 0);
  for (size_t t = 0; t < terms_.size(); ++t) starts_[t + 1] = starts_[t] + counts[t];
  postings_.resize(starts_.back());
  // Each thread fills the postings of one run of terms, about as many
  // postings as the others, reading the blocks in chunk order.
  const size_t nterms = terms_.size();
  std::vector<size_t> bounds(nw + 1, nterms);
  bounds[0] = 0;
  for (size_t w = 1; w < nw; ++w) {
    const size_t want = starts_.back() / nw * w;
    bounds[w] = std::max(bounds[w - 1],
                         static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end() - 1, want) - starts_.begin()));
  }
  OnWorkers(nw, [&](size_t w) {
    const size_t lo = bounds[w], hi = bounds[w + 1];
    if (lo >= hi) return;
    std::vector<size_t> fill(starts_.begin() + static_cast<ptrdiff_t>(lo), starts_.begin() + static_cast<ptrdiff_t>(hi));
    for (const auto& blk : blocks) {
      const auto& g = global[blk.worker];
      size_t at = 0;
      for (size_t i = blk.begin; i < blk.end; ++i) {
        for (const size_t end = blk.ends[i - blk.begin]; at < end; ++at) {
          const size_t t = g[blk.pairs[at].first];
          if (t < lo || t >= hi) continue;
          postings_[fill[t - lo]++] = {static_cast<uint32_t>(i), blk.pairs[at].second};
        }
      }
    }
  });
  double total = 0;
  lengths_.reserve(chunks.size());
  for (const auto& blk : blocks)
    for (uint32_t len : blk.lengths) {
      lengths_.push_back(static_cast<double>(len));
      total += static_cast<double>(len);
    }
  if (!chunks.empty()) avg_len_ = total / static_cast<double>(chunks.size());
}

size_t Lexical::Term(std::string_view key) const {
  auto it = terms_.find(key);
  return it == terms_.end() ? std::string_view::npos : it->second;
}

std::vector<LexHit> Lexical::Search(std::string_view query, int k) const {
  std::vector<LexHit> out;
  if (keys_.empty() || k < 1) return out;
  std::unordered_map<size_t, double> score;
  const double N = static_cast<double>(keys_.size());
  const double A = std::max(avg_len_, 1.0);
  auto add = [&](const std::string& key, double w) {
    const size_t t = Term(key);
    if (t == std::string_view::npos) return;
    const double nq = static_cast<double>(starts_[t + 1] - starts_[t]);
    const double idf = std::log(1 + (N - nq + 0.5) / (nq + 0.5));
    for (size_t p = starts_[t]; p < starts_[t + 1]; ++p) {
      const double tf = static_cast<double>(postings_[p].tf);
      const uint32_t doc = postings_[p].doc;
      score[doc] += idf * w * (2.2 * tf) / (tf + 1.2 * (0.25 + 0.75 * lengths_[doc] / A));
    }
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
    const size_t t = Term("t:" + tok);
    if (t == std::string_view::npos) continue;
    for (size_t p = starts_[t]; p < starts_[t + 1]; ++p) out.push_back(postings_[p].doc);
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
  // The new documents are cut by a few threads, then taken in order below.
  struct Cut {
    std::vector<Chunk> pieces;
    std::string hash;
  };
  std::vector<const Doc*> fresh;
  for (const auto& docs : answers)
    if (docs)
      for (const auto& d : docs->docs) fresh.push_back(&d);
  std::vector<Cut> cuts(fresh.size());
  {
    std::atomic<size_t> at{0};
    OnWorkers(Workers(0, fresh.size(), 16), [&](size_t) {
      for (size_t j; (j = at.fetch_add(1)) < fresh.size();) {
        if (ctx.Done()) return;
        cuts[j].pieces = Split(*fresh[j], cfg_.Chunk);
        cuts[j].hash = Hash(fresh[j]->Text);
      }
    });
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  size_t cut_at = 0;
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
      Cut& cut = cuts[cut_at++];
      auto& pieces = cut.pieces;
      // A document is indexed whole or not at all: the ones after the limit
      // are left out and said so, and read again by a later rebuild.
      if (next.size() + pieces.size() > kMaxChunks) {
        ++left_out;
        continue;
      }
      for (auto& c : pieces) add(std::move(c), nullptr);
      hashes[id + ":" + d.ID] = std::move(cut.hash);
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
  // What is saved holds the chunks the index publishes: they are not copied
  // to be saved.
  auto saved = std::make_shared<Saved>();
  saved->chunks = std::move(next);
  std::shared_ptr<const std::vector<Chunk>> chunks(saved, &saved->chunks);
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
  Saved& s = *saved;
  std::shared_ptr<const Vectors> published;
  if (got) {
    s.vectors = std::move(*got);
    published = std::shared_ptr<const Vectors>(saved, &*s.vectors);
  }
  s.model = published ? model : "";
  s.dim = published ? emb.Dim() : 0;
  s.updated_at = now;
  s.doc_hashes = hashes;
  s.doc_stamps = stamps;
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
  auto r = cfg_.Store ? cfg_.Store->Save(s) : Ok();
  // Only the chunks and vectors stay with the published index.
  s.doc_hashes.clear();
  s.doc_stamps.clear();
  if (!r) {
    std::lock_guard lock(mu_);
    last_error_ = "save index: " + r.error().Message();
    return Fail(Wrap(r.error(), "save index"));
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
