#include "runner/internal/memory/recall/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "runner/internal/memory/recall/bytes.hpp"
#include "runner/internal/memory/recall/leftout.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::recall {
namespace {

constexpr size_t kChunkSize = 600;

}  // namespace

namespace {

// Whether no byte of `s` is past ASCII, read eight bytes at a time.
bool AllASCII(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) return false;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((w & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

// The six spaces among ASCII characters.
bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts `t`, the document's characters: its bytes when they are all ASCII
// (most source files), else its decoded characters. `text_of(a, b)` is the
// UTF-8 of characters [a, b), and `trim` takes the spaces off both ends of
// such a text.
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
  constexpr bool kBytes = std::is_same_v<Chars, std::string_view>;
  for (size_t ls = 0; ls < n;) {
    size_t le = ls;
    if constexpr (kBytes) {
      const void* nl = std::memchr(t.data() + ls, '\n', n - ls);
      le = nl ? static_cast<size_t>(static_cast<const char*>(nl) - t.data()) : n;
    } else {
      while (le < n && t[le] != '\n') ++le;
    }
    size_t i = ls;
    if constexpr (kBytes) {
      while (i < le && AsciiSpace(t[i])) ++i;
    } else {
      while (i < le && base::IsSpace(static_cast<char32_t>(t[i]))) ++i;
    }
    if (i < le && t[i] == '#') heads.push_back({i, std::min(i + 240, le)});
    ls = le + 1;
  }
  // Every chunk's key is the document's and its number.
  std::string key = d.Source;
  key += ':';
  key += d.ID;
  key += '#';
  const size_t key_len = key.size();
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
    const auto body = trim(text_of(i, end));
    if (!body.empty()) {
      std::string text;
      if (cur && body.front() != '#') {
        const auto head = trim(text_of(cur->start, std::min(cur->end, i)));
        text.reserve(head.size() + 1 + body.size());
        text += head;
        text += '\n';
        text += body;
      } else {
        text = body;
      }
      Chunk c;
      char digits[24];
      key.resize(key_len);
      key.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, num++).ptr - digits));
      c.Key = key;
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

// The characters per chunk and the overlap `opts` asks for, with the
// defaults in place of what it leaves out.
std::pair<size_t, size_t> cutOf(ChunkOpts opts) {
  if (opts.Size <= 0) opts.Size = static_cast<int>(kChunkSize);
  if (opts.Overlap < 0 || opts.Overlap >= opts.Size) opts.Overlap = opts.Size / 8;
  return {static_cast<size_t>(opts.Size), static_cast<size_t>(opts.Overlap)};
}

}  // namespace

std::vector<Chunk> Split(const Doc& d, ChunkOpts opts) {
  const auto [size, overlap] = cutOf(opts);
  if (AllASCII(d.Text)) {
    const std::string_view t = d.Text;
    // The pieces of an ASCII text are views of it until a chunk's text is made.
    auto trim = [](std::string_view v) {
      while (!v.empty() && AsciiSpace(v.front())) v.remove_prefix(1);
      while (!v.empty() && AsciiSpace(v.back())) v.remove_suffix(1);
      return v;
    };
    return SplitChars(d, t, size, overlap, [&](size_t a, size_t b) { return t.substr(a, b - a); }, trim);
  }
  return SplitRunes(d, opts);
}

std::vector<Chunk> SplitRunes(const Doc& d, ChunkOpts opts) {
  const auto [size, overlap] = cutOf(opts);
  const std::u32string t = base::DecodeRunes(d.Text);
  return SplitChars(
      d, t, size, overlap,
      [&](size_t a, size_t b) { return base::EncodeRunes(std::u32string_view(t).substr(a, b - a)); },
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
  // Each word met -> (term, fold): looked up once per token, so kept in
  // an open table over one buffer of the words' bytes rather than in nodes.
  // A word's first eight bytes are kept in its slot: most words are no
  // longer, and are matched without reading the buffer.
  struct Slot {
    uint64_t hash = 0, head = 0;
    uint32_t at = 0, len = 0;  // len 0: empty (no word is)
    std::pair<uint32_t, uint32_t> terms;
  };
  std::vector<Slot> slots = std::vector<Slot>(4096);
  std::string bytes;
  size_t used = 0;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> folds;
  std::vector<std::string> names;  // local term -> key
  // Local term -> 1 + the chunk that last counted it, and its pair in that
  // chunk's list: side by side, as every count reads both.
  struct Seen {
    uint32_t mark = 0, pair = 0;
  };
  std::vector<Seen> seen;
  std::vector<uint32_t> fold_of;  // local term of a word -> that of its fold, or kNone
  std::string key;

  uint32_t Name(std::string_view prefix, std::string_view s) {
    key.assign(prefix);
    key.append(s);
    names.push_back(key);
    seen.emplace_back();
    fold_of.push_back(kNone);
    return static_cast<uint32_t>(names.size() - 1);
  }
  // A word's first eight bytes (all of a shorter one, each byte read at
  // least once by loads that may overlap): with its length, that tells it
  // from every other word of up to eight bytes. No load reaches past it.
  static uint64_t HeadOf(std::string_view w) {
    const char* p = w.data();
    const size_t n = w.size();
    if (n >= 8) return Load64(p);
    if (n >= 4) return Load32(p) | (static_cast<uint64_t>(Load32(p + n - 4)) << 32);
    if (n == 0) return 0;
    return static_cast<unsigned char>(p[0]) | (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
           (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  static uint64_t Load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint32_t Load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The hash of a word whose head is `head`: the rest is read eight bytes
  // at a time, the last eight ending at the word's end.
  static uint64_t HashOf(std::string_view w, uint64_t head) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    uint64_t h = (w.size() * kMul) ^ head;
    if (w.size() > 8) {
      h = h * kMul;
      h ^= h >> 29;
      for (size_t i = 8; i + 8 < w.size(); i += 8) {
        h = (h ^ Load64(w.data() + i)) * kMul;
        h ^= h >> 29;
      }
      h ^= Load64(w.data() + w.size() - 8);
    }
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
  }
  std::pair<uint32_t, uint32_t> Word(std::string_view w) {
    const uint64_t head = HeadOf(w), h = HashOf(w, head);
    size_t mask = slots.size() - 1, at = static_cast<size_t>(h) & mask;
    // Every token probes: the table is read through its pointer, with no
    // call or bounds check per slot in a build that inlines nothing.
    const Slot* const table = slots.data();
    for (; table[at].len != 0; at = (at + 1) & mask) {
      const Slot& sl = table[at];
      if (sl.hash == h && sl.len == w.size() && sl.head == head &&
          (w.size() <= 8 || std::memcmp(bytes.data() + sl.at + 8, w.data() + 8, w.size() - 8) == 0))
        return sl.terms;
    }
    const uint32_t t = Name("t:", w);
    uint32_t f = kNone;
    if (const std::string fold = Fold(w); !fold.empty()) {
      auto [it, fresh] = folds.try_emplace(fold, 0);
      if (fresh) it->second = Name("f:", fold);
      f = it->second;
    }
    fold_of[t] = f;
    slots[at] = {h, head, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(w.size()), {t, f}};
    bytes.append(w);
    if (++used * 2 > slots.size()) {
      // Kept at most half full: the table doubles and every word moves.
      std::vector<Slot> old(slots.size() * 2);
      old.swap(slots);
      mask = slots.size() - 1;
      Slot* const moved = slots.data();
      for (const Slot& sl : old) {
        if (sl.len == 0) continue;
        size_t k = static_cast<size_t>(sl.hash) & mask;
        while (moved[k].len != 0) k = (k + 1) & mask;
        moved[k] = sl;
      }
    }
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

// The encoded index, all integers little-endian:
//   u32 chunks, u32 words, u64 postings, u64 word bytes, f64 mean length;
//   u32 length (tokens) of each chunk;
//   u32 start of each word in the word bytes, and the end of the last;
//   u32 first posting of each word, and the end of the last;
//   (u32 chunk, u32 count) per posting, each word's in chunk order;
//   the words, ascending bytewise, back to back.
// A word is "t:" and a token, or "f:" and its fold.
namespace {

constexpr size_t kLexHeader = 32;

struct TermPosting {
  size_t term;
  uint32_t doc, tf;
};

// The encoding of words (by id, in any order) and their postings; words
// without postings are left out. With `sort_runs` each word's postings are
// put in chunk order, as a build in chunk order makes them.
std::string Lay(const std::vector<std::string_view>& names, const std::vector<TermPosting>& flat,
                const std::vector<uint32_t>& counts, const std::vector<uint32_t>& lengths, double total,
                bool sort_runs) {
  const double avg = lengths.empty() ? 0 : total / static_cast<double>(lengths.size());
  std::vector<uint32_t> order;
  order.reserve(names.size());
  for (size_t t = 0; t < names.size(); ++t)
    if (t < counts.size() && counts[t] > 0) order.push_back(static_cast<uint32_t>(t));
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<uint64_t> first(order.size() + 1, 0);
  uint64_t strings = 0;
  for (size_t r = 0; r < order.size(); ++r) {
    first[r + 1] = first[r] + counts[order[r]];
    strings += names[order[r]].size();
  }
  std::vector<uint32_t> rank(names.size(), 0);
  for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<uint32_t>(r);
  const uint64_t posts = flat.size();
  std::vector<std::pair<uint32_t, uint32_t>> table(posts);
  std::vector<uint64_t> next(first.begin(), first.end() - 1);
  for (const auto& f : flat) table[next[rank[f.term]]++] = {f.doc, f.tf};
  if (sort_runs)
    for (size_t r = 0; r < order.size(); ++r)
      std::sort(table.begin() + static_cast<std::ptrdiff_t>(first[r]), table.begin() + static_cast<std::ptrdiff_t>(first[r + 1]));
  std::string out;
  out.reserve(kLexHeader + 4 * lengths.size() + 8 * (order.size() + 1) + 8 * posts + strings);
  PutU32(out, static_cast<uint32_t>(lengths.size()));
  PutU32(out, static_cast<uint32_t>(order.size()));
  PutU64(out, posts);
  PutU64(out, strings);
  uint64_t avg_bits = 0;
  std::memcpy(&avg_bits, &avg, sizeof avg_bits);
  PutU64(out, avg_bits);
  for (uint32_t l : lengths) PutU32(out, l);
  uint64_t at = 0;
  for (uint32_t t : order) {
    PutU32(out, static_cast<uint32_t>(at));
    at += names[t].size();
  }
  PutU32(out, static_cast<uint32_t>(at));
  for (size_t r = 0; r <= order.size(); ++r) PutU32(out, static_cast<uint32_t>(first[r]));
  for (const auto& [doc, tf] : table) {
    PutU32(out, doc);
    PutU32(out, tf);
  }
  for (uint32_t t : order) out.append(names[t]);
  return out;
}

}  // namespace

namespace {

// `c` without its text: what an index keeps of a chunk whose text lies
// elsewhere.
Chunk withoutText(const Chunk& c) {
  return {.Key = c.Key, .Source = c.Source, .DocID = c.DocID, .Title = c.Title, .Ref = c.Ref, .Text = {},
          .At = c.At, .Hash = c.Hash};
}

// A published list of chunks as the records a word index names them by:
// their keys are read from the list, which the index holds on to.
class ChunkList : public ChunkRecords {
 public:
  explicit ChunkList(std::shared_ptr<const std::vector<Chunk>> chunks) : chunks_(std::move(chunks)) {}
  size_t Size() const override { return chunks_->size(); }
  Chunk At(size_t i) const override { return withoutText((*chunks_)[i]); }
  std::string_view Key(size_t i) const override { return (*chunks_)[i].Key; }
  std::string_view SourceOf(size_t i) const override { return (*chunks_)[i].Source; }
  std::string_view DocOf(size_t i) const override { return (*chunks_)[i].DocID; }

 private:
  std::shared_ptr<const std::vector<Chunk>> chunks_;
};

}  // namespace

Lexical::Lexical(const std::vector<Chunk>& chunks, size_t workers) : Lexical(chunks, workers, nullptr) {}

Lexical::Lexical(std::shared_ptr<const std::vector<Chunk>> chunks, size_t workers)
    : Lexical(*chunks, workers, std::make_shared<ChunkList>(chunks)) {}

Lexical::Lexical(const std::vector<Chunk>& chunks, size_t workers, std::shared_ptr<const ChunkRecords> over,
                 const Context* stop) {
  // Building the index is what a new process pays before its first answer:
  // the chunks are read in blocks by a few threads, each word is folded
  // once per thread, and the threads' words are merged, sorted and laid
  // out straight into the encoded form, which is sized once. The chunks'
  // keys are copied by the threads too, each those of its blocks, unless
  // the list they are in is held.
  records_ = std::move(over);
  const bool copy_keys = records_ == nullptr;
  if (copy_keys) keys_.resize(chunks.size());
  std::vector<LexBlock> blocks((chunks.size() + kLexBlock - 1) / kLexBlock);
  for (size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].begin = b * kLexBlock;
    blocks[b].end = std::min(chunks.size(), blocks[b].begin + kLexBlock);
  }
  const size_t nw = Workers(workers, chunks.size(), kLexBlock);
  std::vector<LexWorker> ws(nw);
  std::atomic<size_t> next_block{0};
  OnWorkers(nw, [&](size_t w) {
    LexWorker& lw = ws[w];
    // Each thread takes the next block not yet taken, so that one held
    // back by a busy machine takes fewer. What a thread numbers its words
    // in does not reach the encoded form: the words are sorted and each
    // word's postings are laid out in chunk order.
    for (size_t b; (b = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks.size();) {
      if (stop && stop->Done()) return;
      LexBlock& blk = blocks[b];
      blk.worker = w;
      for (size_t i = blk.begin; i < blk.end; ++i) {
        if (copy_keys) keys_[i] = chunks[i].Key;
        const uint32_t mark = static_cast<uint32_t>(i + 1);
        auto bump = [&](uint32_t t, uint32_t times) {
          LexWorker::Seen& s = lw.seen[t];
          if (s.mark != mark) {
            s = {mark, static_cast<uint32_t>(blk.pairs.size())};
            blk.pairs.emplace_back(t, times);
          } else {
            blk.pairs[s.pair].second += times;
          }
        };
        uint32_t len = 0;
        const size_t words_at = blk.pairs.size();
        // The title's words, then the text's: as if joined by a space.
        for (std::string_view part : {std::string_view(chunks[i].Title), std::string_view(chunks[i].Text)}) {
          TokenCursor cur(part);
          for (std::string_view tok; cur.Next(tok);) {
            bump(lw.Word(tok).first, 1);
            ++len;
          }
        }
        // Each fold counts as often as the chunk's words that fold to it,
        // once per word rather than once per token.
        for (size_t q = words_at, words_end = blk.pairs.size(); q < words_end; ++q) {
          const auto [t, times] = blk.pairs[q];
          if (const uint32_t f = lw.fold_of[t]; f != LexWorker::kNone) bump(f, times);
        }
        blk.ends.push_back(blk.pairs.size());
        blk.lengths.push_back(len);
      }
    }
  });
  if (stop && stop->Done()) return;
  // One numbering for all threads' words, then their order: the encoded
  // words ascend bytewise, and each thread's local word maps to its place.
  // The words are numbered through an open table of their hashes.
  std::vector<std::string_view> names;
  std::vector<std::vector<uint32_t>> rank(nw);
  {
    size_t met = 0;
    for (const auto& lw : ws) met += lw.names.size();
    struct Id {
      uint64_t hash = 0;
      uint32_t id = LexWorker::kNone;
    };
    std::vector<Id> ids(std::bit_ceil(2 * met + 2));
    const size_t mask = ids.size() - 1;
    names.reserve(met);
    for (size_t w = 0; w < nw; ++w) {
      rank[w].reserve(ws[w].names.size());
      for (const std::string_view name : ws[w].names) {
        const uint64_t h = LexWorker::HashOf(name, LexWorker::HeadOf(name));
        size_t at = static_cast<size_t>(h) & mask;
        while (ids[at].id != LexWorker::kNone && !(ids[at].hash == h && names[ids[at].id] == name)) at = (at + 1) & mask;
        if (ids[at].id == LexWorker::kNone) {
          ids[at] = {h, static_cast<uint32_t>(names.size())};
          names.push_back(name);
        }
        rank[w].push_back(ids[at].id);
      }
    }
  }
  const size_t nterms = names.size();
  std::vector<uint32_t> order(nterms);
  for (size_t t = 0; t < nterms; ++t) order[t] = static_cast<uint32_t>(t);
  // Most words are told apart by their first eight bytes, compared as one
  // number: a shorter word is padded with zeros, which never sorts it after
  // a longer one it begins, and words of equal numbers are compared whole.
  std::vector<uint64_t> lead(nterms);
  for (size_t t = 0; t < nterms; ++t) {
    unsigned char b[8] = {};
    std::memcpy(b, names[t].data(), std::min<size_t>(8, names[t].size()));
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    lead[t] = v;
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return lead[a] != lead[b] ? lead[a] < lead[b] : names[a] < names[b]; });
  std::vector<uint32_t> place(nterms);
  for (size_t r = 0; r < nterms; ++r) place[order[r]] = static_cast<uint32_t>(r);
  for (auto& ranks : rank)
    for (auto& t : ranks) t = place[t];
  // Every pair is given its word's place once, by a few threads that also
  // count each word's postings, each over its own run of consecutive
  // blocks: the same threads then place their pairs straight into the
  // table, a word's postings of one run after those of the runs before
  // it. A word has at most one posting per chunk.
  std::vector<size_t> runs(nw + 1);
  for (size_t w = 0; w <= nw; ++w) runs[w] = blocks.size() * w / nw;
  std::vector<std::vector<uint32_t>> per(nw);
  OnWorkers(nw, [&](size_t w) {
    auto& count = per[w];
    count.assign(nterms, 0);
    for (size_t b = runs[w]; b < runs[w + 1]; ++b) {
      const auto& g = rank[blocks[b].worker];
      for (auto& pr : blocks[b].pairs) {
        pr.first = g[pr.first];
        ++count[pr.first];
      }
    }
  });
  // first[r]: the first posting of the r-th word; every word met has one.
  std::vector<uint64_t> first(nterms + 1, 0);
  uint64_t strings = 0;
  for (size_t r = 0; r < nterms; ++r) {
    uint64_t c = 0;
    for (const auto& count : per) c += count[r];
    first[r + 1] = first[r] + c;
    strings += names[order[r]].size();
  }
  const uint64_t posts = first.back();
  const size_t n = chunks.size();
  double total = 0;
  for (const auto& blk : blocks)
    for (uint32_t len : blk.lengths) total += static_cast<double>(len);
  const double avg = n == 0 ? 0 : total / static_cast<double>(n);

  const size_t lengths_at = kLexHeader, term_off_at = lengths_at + 4 * n, post_off_at = term_off_at + 4 * (nterms + 1),
               postings_at = post_off_at + 4 * (nterms + 1), strings_at = postings_at + 8 * static_cast<size_t>(posts);
  uint64_t avg_bits = 0;
  std::memcpy(&avg_bits, &avg, sizeof avg_bits);
  // Every byte is written once, none cleared first: the postings, most of
  // the index, by the threads that fill them.
  std::string out;
  out.resize_and_overwrite(strings_at + static_cast<size_t>(strings), [&](char* buf, size_t size) {
    char* p = buf;
    auto put32 = [&p](uint32_t v) {
      SetU32(p, v);
      p += 4;
    };
    auto put64 = [&](uint64_t v) {
      put32(static_cast<uint32_t>(v));
      put32(static_cast<uint32_t>(v >> 32));
    };
    put32(static_cast<uint32_t>(n));
    put32(static_cast<uint32_t>(nterms));
    put64(posts);
    put64(strings);
    put64(avg_bits);
    for (const auto& blk : blocks)
      for (uint32_t len : blk.lengths) put32(len);
    uint64_t at = 0;
    for (uint32_t t : order) {
      put32(static_cast<uint32_t>(at));
      at += names[t].size();
    }
    put32(static_cast<uint32_t>(at));
    for (uint64_t f : first) put32(static_cast<uint32_t>(f));
    char* str = buf + strings_at;
    for (uint32_t t : order) {
      std::memcpy(str, names[t].data(), names[t].size());
      str += names[t].size();
    }
    // Each thread's count of a word becomes where its first posting of
    // that word goes.
    std::vector<uint64_t> at_r(first.begin(), first.end() - 1);
    std::vector<std::vector<uint64_t>> fill(nw);
    for (size_t w = 0; w < nw; ++w) {
      fill[w].resize(nterms);
      for (size_t r = 0; r < nterms; ++r) {
        fill[w][r] = at_r[r];
        at_r[r] += per[w][r];
      }
    }
    char* table = buf + postings_at;
    OnWorkers(nw, [&](size_t w) {
      auto& next = fill[w];
      for (size_t b = runs[w]; b < runs[w + 1]; ++b) {
        const LexBlock& blk = blocks[b];
        size_t q = 0;
        for (size_t i = blk.begin; i < blk.end; ++i) {
          for (const size_t end = blk.ends[i - blk.begin]; q < end; ++q) {
            char* slot = table + 8 * static_cast<size_t>(next[blk.pairs[q].first]++);
            SetU32(slot, static_cast<uint32_t>(i));
            SetU32(slot + 4, blk.pairs[q].second);
          }
        }
      }
    });
    return size;
  });
  blob_ = std::make_shared<const std::string>(std::move(out));
  (void)Index();
}

Lexical Lexical::Refresh(const Lexical& old, const std::vector<int64_t>& origin, const std::vector<Chunk>& chunks) {
  return RefreshOver(old, origin, chunks, nullptr);
}

Lexical Lexical::Refresh(const Lexical& old, const std::vector<int64_t>& origin,
                         std::shared_ptr<const std::vector<Chunk>> chunks) {
  const std::vector<Chunk>& list = *chunks;
  return RefreshOver(old, origin, list, std::make_shared<ChunkList>(std::move(chunks)));
}

Result<Lexical> Lexical::Build(const Context& ctx, std::shared_ptr<const std::vector<Chunk>> chunks) {
  const std::vector<Chunk>& list = *chunks;
  Lexical lex(list, 0, std::make_shared<ChunkList>(std::move(chunks)), &ctx);
  // An index given up part way is never handed out.
  if (!lex.blob_) return Fail(*ctx.Err());
  return lex;
}

Result<Lexical> Lexical::Refresh(const Context& ctx, const Lexical& old, const std::vector<int64_t>& origin,
                                 std::shared_ptr<const std::vector<Chunk>> chunks) {
  const std::vector<Chunk>& list = *chunks;
  Lexical lex = RefreshOver(old, origin, list, std::make_shared<ChunkList>(std::move(chunks)), &ctx);
  if (!lex.blob_) return Fail(*ctx.Err());
  return lex;
}

Lexical Lexical::RefreshOver(const Lexical& old, const std::vector<int64_t>& origin,
                             const std::vector<Chunk>& chunks, std::shared_ptr<const ChunkRecords> over,
                             const Context* stop) {
  auto stopped = [stop] { return stop && stop->Done(); };
  if (stopped()) return Lexical();
  // The words of the old chunks are taken from an index held whole.
  if (old.Lazy()) {
    if (auto whole = old.Whole()) return RefreshOver(*whole, origin, chunks, std::move(over), stop);
    return Lexical(chunks, 0, std::move(over), stop);
  }
  // Where each old chunk went, if it stays.
  const size_t old_n = old.Count();
  std::vector<int64_t> moved(old_n, -1);
  for (size_t i = 0; i < origin.size() && i < chunks.size(); ++i)
    if (origin[i] >= 0 && static_cast<size_t>(origin[i]) < old_n) moved[static_cast<size_t>(origin[i])] = static_cast<int64_t>(i);
  std::vector<std::string_view> names(old.terms_);
  for (uint32_t t = 0; t < old.terms_; ++t) names[t] = old.Term(t);
  std::vector<uint32_t> counts(old.terms_, 0), lengths(chunks.size(), 0);
  std::vector<TermPosting> postings;
  postings.reserve(old.postings_);
  std::vector<bool> taken(chunks.size(), false);
  for (size_t d = 0; d < old_n; ++d)
    if (moved[d] >= 0) {
      taken[static_cast<size_t>(moved[d])] = true;
      lengths[static_cast<size_t>(moved[d])] = old.U32(old.lengths_at_ + 4 * d);
    }
  for (uint32_t t = 0; t < old.terms_; ++t) {
    if (t % 4096 == 0 && stopped()) return Lexical();
    const uint64_t from = old.U32(old.post_off_at_ + 4 * static_cast<size_t>(t));
    const uint64_t to = old.U32(old.post_off_at_ + 4 * (static_cast<size_t>(t) + 1));
    for (uint64_t p = from; p < to; ++p) {
      const size_t at = old.postings_at_ + 8 * static_cast<size_t>(p);
      const int64_t doc = moved[old.U32(at)];
      if (doc < 0) continue;
      postings.push_back({t, static_cast<uint32_t>(doc), old.U32(at + 4)});
      ++counts[t];
    }
  }
  // The chunks that are new are tokenised; their words join the old ones.
  std::unordered_map<std::string, size_t> fresh_ids;
  std::vector<std::unique_ptr<std::string>> fresh_names;
  auto term_id = [&](std::string key) -> size_t {
    if (const uint32_t t = old.TermIndex(key); t < old.terms_ && old.Term(t) == key) return t;
    auto [it, added] = fresh_ids.try_emplace(key, names.size());
    if (added) {
      fresh_names.push_back(std::make_unique<std::string>(std::move(key)));
      names.push_back(*fresh_names.back());
      counts.push_back(0);
    }
    return it->second;
  };
  std::vector<std::pair<size_t, uint32_t>> tf;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (taken[i]) continue;
    if (stopped()) return Lexical();
    tf.clear();
    auto toks = Tokens(chunks[i].Title + " " + chunks[i].Text);
    for (const auto& tok : toks) {
      tf.emplace_back(term_id("t:" + tok), 1);
      if (auto f = Fold(tok); !f.empty()) tf.emplace_back(term_id("f:" + f), 1);
    }
    std::sort(tf.begin(), tf.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < tf.size();) {
      size_t e = k;
      uint32_t c = 0;
      while (e < tf.size() && tf[e].first == tf[k].first) c += tf[e++].second;
      postings.push_back({tf[k].first, static_cast<uint32_t>(i), c});
      ++counts[tf[k].first];
      k = e;
    }
    lengths[i] = static_cast<uint32_t>(toks.size());
  }
  double total = 0;
  for (uint32_t l : lengths) total += static_cast<double>(l);
  Lexical lex;
  if (over) {
    lex.records_ = std::move(over);
  } else {
    lex.keys_.reserve(chunks.size());
    for (const auto& c : chunks) lex.keys_.push_back(c.Key);
  }
  lex.blob_ = std::make_shared<const std::string>(Lay(names, postings, counts, lengths, total, true));
  (void)lex.Index();
  return lex;
}

Lexical Lexical::Over(std::shared_ptr<const std::vector<Chunk>> chunks) const {
  Lexical lex = *this;
  if (file_ || !chunks || chunks->size() != Count()) return lex;
  lex.keys_.clear();
  lex.records_ = std::make_shared<ChunkList>(std::move(chunks));
  return lex;
}

uint32_t Lexical::TermIndex(std::string_view term) const {
  uint32_t lo = 0, hi = terms_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (Term(mid) < term) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::string_view Lexical::Term(uint32_t t) const {
  const uint32_t a = U32(term_off_at_ + 4 * static_cast<size_t>(t));
  const uint32_t b = U32(term_off_at_ + 4 * (static_cast<size_t>(t) + 1));
  // Checked here as well: the offsets of an index left in its file are
  // not all checked when it is opened.
  if (a > b || b > blob_->size() - strings_at_) return {};
  return std::string_view(blob_->data() + strings_at_ + a, b - a);
}

std::string_view Lexical::Postings(uint64_t from, uint64_t to, std::string& spare) const {
  if (from > to || to > postings_) return {};
  const size_t n = 8 * static_cast<size_t>(to - from);
  if (!file_) return std::string_view(*blob_).substr(postings_at_ + 8 * static_cast<size_t>(from), n);
  spare.resize(n);
  if (n > 0 && !file_->ReadAt(file_postings_at_ + 8 * from, n, spare.data())) return {};
  return spare;
}

std::pair<std::shared_ptr<const std::string>, size_t> Lexical::Encoded() const {
  if (!file_) return {blob_, base_};
  auto whole = Whole();
  if (!whole) return {nullptr, 0};
  return whole->Encoded();
}

std::string Lexical::Encode() const {
  auto [blob, at] = Encoded();
  return blob ? blob->substr(at) : std::string();
}

std::optional<Lexical> Lexical::Open(std::shared_ptr<const FileBytes> file, uint64_t at, uint64_t size,
                                     std::shared_ptr<const ChunkRecords> records) {
  if (!file || !records || size < kLexHeader) return std::nullopt;
  char h[kLexHeader];
  if (!file->ReadAt(at, kLexHeader, h)) return std::nullopt;
  const uint64_t n = GetU32(h), terms = GetU32(h + 4), posts = GetU64(h + 8), strings = GetU64(h + 16);
  double avg = 0;
  const uint64_t avg_bits = GetU64(h + 24);
  std::memcpy(&avg, &avg_bits, sizeof avg);
  if (n != records->Size() || !std::isfinite(avg) || avg < 0) return std::nullopt;
  // The parts in the order they lie, each checked against what is left.
  uint64_t left = size - kLexHeader;
  auto take = [&](uint64_t count, uint64_t width) {
    if (width != 0 && count > left / width) return false;
    left -= count * width;
    return true;
  };
  if (!take(n, 4) || !take(terms + 1, 4) || !take(terms + 1, 4) || !take(posts, 8) || !take(strings, 1) ||
      left != 0)
    return std::nullopt;
  // In memory: the header, the lengths and both offset tables, then the
  // words; the postings between them stay in the file.
  const uint64_t head = kLexHeader + 4 * n + 8 * (terms + 1);
  Lexical lex;
  std::string blob;
  blob.resize_and_overwrite(static_cast<size_t>(head + strings), [&](char* p, size_t) {
    std::memcpy(p, h, kLexHeader);
    const bool got = file->ReadAt(at + kLexHeader, static_cast<size_t>(head - kLexHeader), p + kLexHeader) &&
                     file->ReadAt(at + head + 8 * posts, static_cast<size_t>(strings), p + head);
    return got ? static_cast<size_t>(head + strings) : 0;
  });
  if (blob.size() != head + strings) return std::nullopt;
  lex.blob_ = std::make_shared<const std::string>(std::move(blob));
  lex.lengths_at_ = kLexHeader;
  lex.term_off_at_ = kLexHeader + 4 * static_cast<size_t>(n);
  lex.post_off_at_ = lex.term_off_at_ + 4 * static_cast<size_t>(terms + 1);
  lex.strings_at_ = static_cast<size_t>(head);
  lex.postings_at_ = 0;
  lex.terms_ = static_cast<uint32_t>(terms);
  lex.postings_ = posts;
  lex.avg_len_ = avg;
  lex.records_ = std::move(records);
  lex.file_ = std::move(file);
  lex.file_at_ = at;
  lex.file_size_ = size;
  lex.file_postings_at_ = at + head;
  return lex;
}

std::optional<Lexical> Lexical::Whole() const {
  if (!file_) return *this;
  std::string bytes;
  bytes.resize_and_overwrite(static_cast<size_t>(file_size_), [&](char* p, size_t n) {
    return file_->ReadAt(file_at_, n, p) ? n : 0;
  });
  if (bytes.size() != file_size_) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(records_->Size());
  for (size_t i = 0; i < records_->Size(); ++i) keys.emplace_back(records_->Key(i));
  return Decode(std::make_shared<const std::string>(std::move(bytes)), 0, std::move(keys));
}

bool Lexical::Index() {
  if (!blob_ || base_ > blob_->size()) return false;
  const std::string_view b = std::string_view(*blob_);
  if (b.size() - base_ < kLexHeader) return false;
  const char* h = b.data() + base_;
  const uint64_t n = GetU32(h);
  const uint64_t terms = GetU32(h + 4);
  const uint64_t posts = GetU64(h + 8);
  const uint64_t strings = GetU64(h + 16);
  double avg = 0;
  const uint64_t avg_bits = GetU64(h + 24);
  std::memcpy(&avg, &avg_bits, sizeof avg);
  if (n != Count() || !std::isfinite(avg) || avg < 0) return false;
  // Each part's size is checked against what is left before it is added,
  // so no sum can wrap.
  uint64_t left = b.size() - base_ - kLexHeader;
  auto take = [&](uint64_t count, uint64_t width, size_t& at) {
    if (width != 0 && count > left / width) return false;
    at = b.size() - static_cast<size_t>(left);
    left -= count * width;
    return true;
  };
  if (!take(n, 4, lengths_at_) || !take(terms + 1, 4, term_off_at_) || !take(terms + 1, 4, post_off_at_) ||
      !take(posts, 8, postings_at_) || !take(strings, 1, strings_at_) || left != 0)
    return false;
  terms_ = static_cast<uint32_t>(terms);
  postings_ = posts;
  avg_len_ = avg;
  return true;
}

std::optional<Lexical> Lexical::Decode(std::shared_ptr<const std::string> bytes, size_t at,
                                       std::vector<std::string> keys) {
  Lexical lex;
  lex.keys_ = std::move(keys);
  lex.blob_ = std::move(bytes);
  lex.base_ = at;
  if (!lex.Index()) return std::nullopt;
  if (lex.keys_.empty()) return lex.terms_ == 0 && lex.postings_ == 0 ? std::optional<Lexical>(std::move(lex)) : std::nullopt;
  // Offsets rise to their ends, words are strictly ascending (lookups
  // halve the table), and every posting names a chunk and counts at least once.
  if (lex.U32(lex.term_off_at_) != 0 || lex.U32(lex.post_off_at_) != 0) return std::nullopt;
  const uint64_t strings = lex.blob_->size() - lex.strings_at_;
  if (lex.U32(lex.term_off_at_ + 4 * static_cast<size_t>(lex.terms_)) != strings ||
      lex.U32(lex.post_off_at_ + 4 * static_cast<size_t>(lex.terms_)) != lex.postings_)
    return std::nullopt;
  // The checks are shared by a few threads, each over its share of the
  // words and of the postings (a new process does this before its first
  // answer). A share is read in one pass straight from the bytes, which
  // Index() found long enough for every table: each word's offsets are
  // read once, and each word is compared with the one before it, which
  // is carried over instead of being looked up again.
  const size_t n = lex.keys_.size();
  const char* const blob = lex.blob_->data();
  const char* const term_off = blob + lex.term_off_at_;
  const char* const post_off = blob + lex.post_off_at_;
  const char* const words = blob + lex.strings_at_;
  const char* const postings = blob + lex.postings_at_;
  std::atomic<bool> good{true};
  const size_t nw = Workers(0, lex.terms_ + lex.postings_, 1u << 18);
  OnWorkers(nw, [&](size_t w) {
    const uint64_t terms = lex.terms_, posts = lex.postings_;
    const uint64_t first = terms * w / nw, end = terms * (w + 1) / nw;
    // The word before this share's first one is another share's: it is
    // looked up with the bounds checked, as its offsets are that share's
    // to check.
    std::string_view prev = first > 0 ? lex.Term(static_cast<uint32_t>(first - 1)) : std::string_view();
    uint32_t from = GetU32(term_off + 4 * first);
    uint32_t post_from = GetU32(post_off + 4 * first);
    for (uint64_t t = first; t < end; ++t) {
      const uint32_t to = GetU32(term_off + 4 * (t + 1)), post_to = GetU32(post_off + 4 * (t + 1));
      // Offsets that rise from 0 to the ends checked above stay inside.
      if (to < from || to > strings || post_to < post_from) {
        good = false;
        break;
      }
      const std::string_view word(words + from, to - from);
      if (t > 0 && !(prev < word)) {
        good = false;
        break;
      }
      prev = word;
      from = to;
      post_from = post_to;
      if ((t & 4095) == 0 && !good) break;
    }
    for (uint64_t p = posts * w / nw, to = posts * (w + 1) / nw; p < to; ++p) {
      const char* at = postings + 8 * static_cast<size_t>(p);
      if (GetU32(at) >= n || GetU32(at + 4) == 0) {
        good = false;
        break;
      }
      if ((p & 4095) == 0 && !good) break;
    }
  });
  if (!good) return std::nullopt;
  return lex;
}

std::pair<uint64_t, uint64_t> Lexical::Find(std::string_view term) const {
  const uint32_t t = TermIndex(term);
  if (t >= terms_ || Term(t) != term) return {0, 0};
  const uint64_t from = U32(post_off_at_ + 4 * static_cast<size_t>(t));
  const uint64_t to = U32(post_off_at_ + 4 * (static_cast<size_t>(t) + 1));
  if (from > to || to > postings_) return {0, 0};
  return {from, to};
}

std::vector<LexHit> Lexical::Search(std::string_view query, int k) const {
  std::vector<LexHit> out;
  const size_t count = Count();
  if (count == 0 || k < 1 || !blob_) return out;
  std::unordered_map<size_t, double> score;
  const double N = static_cast<double>(count);
  const double A = std::max(avg_len_, 1.0);
  std::string spare;
  auto add = [&](const std::string& term, double w) {
    auto [from, to] = Find(term);
    if (from == to) return;
    const double nq = static_cast<double>(to - from);
    const double idf = std::log(1 + (N - nq + 0.5) / (nq + 0.5));
    const std::string_view posts = Postings(from, to, spare);
    for (size_t at = 0; at + 8 <= posts.size(); at += 8) {
      const size_t doc = GetU32(posts.data() + at);
      if (doc >= count) continue;
      const double tf = GetU32(posts.data() + at + 4);
      const double len = U32(lengths_at_ + 4 * doc);
      score[doc] += idf * w * (2.2 * tf) / (tf + 1.2 * (0.25 + 0.75 * len / A));
    }
  };
  for (const auto& tok : Tokens(query)) {
    add("t:" + tok, 1.0);
    if (auto f = Fold(tok); !f.empty()) add("f:" + f, 0.5);
  }
  for (const auto& [d, s] : score) out.push_back({d, 0, s});
  std::sort(out.begin(), out.end(), [&](const LexHit& a, const LexHit& b) {
    return a.Score != b.Score ? a.Score > b.Score : KeyOf(a.index) < KeyOf(b.index);
  });
  if (static_cast<int>(out.size()) > k) out.resize(static_cast<size_t>(k));
  for (size_t i = 0; i < out.size(); ++i) out[i].Rank = static_cast<int>(i) + 1;
  return out;
}

std::vector<size_t> Lexical::ChunksWith(std::string_view word) const {
  std::vector<size_t> out;
  if (!blob_) return out;
  const size_t count = Count();
  std::string spare;
  for (const auto& tok : Tokens(word)) {
    auto [from, to] = Find("t:" + tok);
    const std::string_view posts = Postings(from, to, spare);
    for (size_t at = 0; at + 8 <= posts.size(); at += 8)
      if (const size_t doc = GetU32(posts.data() + at); doc < count) out.push_back(doc);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- the service ----

namespace {

// A (source, document id) pair of string views, hashed for a set.
struct DocKeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const size_t a = std::hash<std::string_view>{}(k.first);
    return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// The distinct (source, document) pairs among the chunks.
size_t CountDocs(const std::vector<Chunk>& chunks) {
  std::unordered_set<std::pair<std::string_view, std::string_view>, DocKeyHash> docs;
  docs.reserve(chunks.size());
  for (const auto& c : chunks) docs.emplace(c.Source, c.DocID);
  return docs.size();
}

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

// The list of what a rebuild leaves out, as it is made: listed up to its
// limits, counted past them.
class LeftOutBuilder {
 public:
  void Add(LeftOut l) {
    if (list_->listed.size() < kMaxLeftOutListed) {
      list_->listed.push_back(std::move(l));
    } else {
      ++list_->unlisted;
    }
  }
  // A document that did not fit: its file when it has one, else the
  // document itself while the kept texts stay within their budget.
  void AddDoc(const Doc& d) {
    if (!d.Path.empty()) {
      const bool below = d.Path.size() >= d.Ref.size() && d.Path.ends_with(d.Ref);
      Add({.Source = d.Source,
           .Path = d.Path,
           .RelAt = static_cast<uint32_t>(below ? d.Path.size() - d.Ref.size() : 0),
           .At = d.At,
           .Kept = nullptr});
      return;
    }
    const size_t size = d.Text.size() + d.Title.size();
    if (kept_ + size > kMaxLeftOutKept) {
      ++list_->unlisted;
      return;
    }
    kept_ += size;
    Add({.Source = d.Source, .Path = {}, .RelAt = 0, .At = d.At, .Kept = std::make_shared<const Doc>(d)});
  }
  // What a source answered past its budget.
  void AddSource(const SourceDocs& docs) {
    for (const auto& l : docs.left) Add(l);
    if (docs.left_out > docs.left.size()) list_->unlisted += docs.left_out - docs.left.size();
  }
  // The entries of `id` that the index in service left out, for a source
  // that could not be read this time.
  void Keep(const LeftOutList& old, std::string_view id) {
    for (const auto& l : old.listed)
      if (l.Source == id) Add(l);
  }
  [[nodiscard]] std::shared_ptr<const LeftOutList> Done() { return std::move(list_); }

 private:
  std::shared_ptr<LeftOutList> list_ = std::make_shared<LeftOutList>();
  size_t kept_ = 0;
};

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
  if (sv.records && sv.lexical && sv.texts && sv.chunks.empty()) {
    // Left on disk by the store: nothing is built. The documents are
    // counted from the records, and only those whose chunks all came back
    // keep their hashes.
    const ChunkRecords& recs = *sv.records;
    if (recs.Size() > kMaxChunks || sv.lexical->Count() != recs.Size()) {
      std::lock_guard lock(mu_);
      last_error_ = ErrIndexLimit.message;
      return Fail(Error(ErrIndexLimit));
    }
    std::unordered_set<std::pair<std::string_view, std::string_view>, DocKeyHash> docs;
    docs.reserve(recs.Size());
    std::pair<std::string_view, std::string_view> prev;
    for (size_t i = 0; i < recs.Size(); ++i) {
      std::pair<std::string_view, std::string_view> d{recs.SourceOf(i), recs.DocOf(i)};
      if (i == 0 || d != prev) docs.insert(d);
      prev = d;
    }
    auto held = [&](std::string_view key) {
      const size_t colon = key.find(':');
      return colon != std::string_view::npos && docs.count({key.substr(0, colon), key.substr(colon + 1)}) > 0;
    };
    std::erase_if(sv.doc_hashes, [&](const auto& kv) { return !held(kv.first); });
    std::erase_if(sv.doc_stamps, [&](const auto& kv) { return sv.doc_hashes.count(kv.first) == 0; });
    std::lock_guard lock(mu_);
    chunks_ = std::make_shared<const std::vector<Chunk>>();
    docs_of_ = chunks_;
    docs_ = docs.size();
    records_ = std::move(sv.records);
    lexical_ = std::move(sv.lexical);
    texts_ = std::move(sv.texts);
    words_stale_ = false;
    vectors_.reset();
    model_.clear();
    dim_ = 0;
    doc_hashes_ = std::make_shared<const DocMap>(std::move(sv.doc_hashes));
    doc_stamps_ = std::make_shared<const DocMap>(std::move(sv.doc_stamps));
    updated_at_ = sv.updated_at;
    return Ok();
  }
  if (sv.chunks.size() > kMaxChunks) {
    std::lock_guard lock(mu_);
    last_error_ = ErrIndexLimit.message;
    return Fail(Error(ErrIndexLimit));
  }
  // The documents' hashes and stamps are kept only for documents whose
  // chunks all came back; a document whose chunks did not is read again.
  std::map<std::string, std::string> hashes = std::move(sv.doc_hashes), stamps = std::move(sv.doc_stamps);
  std::unordered_set<std::pair<std::string_view, std::string_view>, DocKeyHash> whole;
  auto keep = [&](const std::vector<Chunk>& chunks, const std::set<std::string>& broken) {
    whole.clear();
    whole.reserve(chunks.size());
    // A document's chunks lie one after another: each run is added once.
    const Chunk* prev = nullptr;
    for (const auto& c : chunks) {
      if (!prev || prev->DocID != c.DocID || prev->Source != c.Source) whole.emplace(c.Source, c.DocID);
      prev = &c;
    }
    auto held = [&](std::string_view key) {
      const size_t colon = key.find(':');
      return colon != std::string_view::npos && whole.count({key.substr(0, colon), key.substr(colon + 1)}) > 0;
    };
    std::erase_if(hashes, [&](const auto& kv) { return !held(kv.first) || broken.count(kv.first) > 0; });
    std::erase_if(stamps, [&](const auto& kv) { return hashes.count(kv.first) == 0; });
  };
  // The saved word index answers when it is the one of these chunks;
  // otherwise it is built again from their texts and saved by the next
  // refresh. It is checked while the documents are counted: when it
  // holds, the chunks stay as they came.
  std::shared_ptr<const Lexical> lex;
  bool kept = false;
  if (sv.words) {
    OnWorkers(2, [&](size_t w) {
      if (w == 1) {
        keep(sv.chunks, {});
        return;
      }
      std::vector<std::string> keys;
      keys.reserve(sv.chunks.size());
      for (const auto& c : sv.chunks) keys.push_back(c.Key);
      if (auto d = Lexical::Decode(std::move(sv.words), sv.words_at, std::move(keys)))
        lex = std::make_shared<const Lexical>(std::move(*d));
    });
    kept = lex != nullptr;
  }
  std::set<std::string> broken;
  std::shared_ptr<const ChunkTexts> texts = lex ? sv.texts : nullptr;
  if (!lex && sv.texts) {
    std::vector<Chunk> full;
    full.reserve(sv.chunks.size());
    for (size_t i = 0; i < sv.chunks.size(); ++i) {
      auto t = sv.texts->Text(i);
      if (!t) {
        broken.insert(sv.chunks[i].Source + ":" + sv.chunks[i].DocID);
        continue;
      }
      full.push_back(std::move(sv.chunks[i]));
      full.back().Text = std::move(*t);
    }
    if (!broken.empty()) sv.vectors.reset();
    sv.chunks = std::move(full);
  }
  // Moving the list keeps its elements where they are, and `whole` with them.
  auto loaded = std::make_shared<const std::vector<Chunk>>(std::move(sv.chunks));
  if (!kept) keep(*loaded, broken);
  const bool stale = !lex && !loaded->empty();
  if (!lex) lex = std::make_shared<const Lexical>(loaded);
  std::shared_ptr<const Vectors> vecs;
  if (sv.vectors && sv.vectors->Len() > 0) vecs = std::make_shared<const Vectors>(std::move(*sv.vectors));
  std::lock_guard lock(mu_);
  chunks_ = std::move(loaded);
  records_.reset();
  // The documents were counted above: a status after the load need not count them again.
  docs_of_ = chunks_;
  docs_ = whole.size();
  lexical_ = std::move(lex);
  texts_ = std::move(texts);
  words_stale_ = stale;
  vectors_ = std::move(vecs);
  model_ = vectors_ ? sv.model : "";
  dim_ = vectors_ ? sv.dim : 0;
  doc_hashes_ = std::make_shared<const DocMap>(std::move(hashes));
  doc_stamps_ = std::make_shared<const DocMap>(std::move(stamps));
  updated_at_ = sv.updated_at;
  return Ok();
}

Result<> Service::LoadAndPrefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo) {
  Result<> loaded = Ok();
  OnWorkers(2, [&](size_t w) {
    if (w == 0) {
      loaded = Load();
    } else {
      Prefetch(ctx, memo);
    }
  });
  return loaded;
}

void Service::Prefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo) {
  for (const auto& src : cfg_.Sources) src->Prefetch(ctx, memo);
}

StatMemo::Part& StatMemo::PartOf(const std::string& path) const {
  return parts_[std::hash<std::string>{}(path) % kParts];
}

std::optional<StatMemo::Stat> StatMemo::Find(const std::string& path) const {
  Part& p = PartOf(path);
  std::lock_guard lock(p.mu);
  auto it = p.seen.find(path);
  if (it == p.seen.end()) return std::nullopt;
  return it->second;
}

void StatMemo::Put(std::string path, Stat st) {
  Part& p = PartOf(path);
  std::lock_guard lock(p.mu);
  p.seen.insert_or_assign(std::move(path), st);
}

namespace {

// Hashes and compares chunks of one list, named by their places in it, by
// source, document and the hash of their text.
struct SameChunk {
  const std::vector<Chunk>* in;
  static std::string_view HashOf(const Chunk& c, std::string& spare) {
    if (!c.Hash.empty()) return c.Hash;
    spare = Hash(c.Text);
    return spare;
  }
  // The hash of a chunk, which the threads that cut it can find ahead.
  static uint64_t Of(const Chunk& c) {
    std::string spare;
    const std::hash<std::string_view> h;
    size_t x = h(c.Source);
    x = (x * 0x9e3779b97f4a7c15ull) ^ h(c.DocID);
    return (x * 0x9e3779b97f4a7c15ull) ^ h(HashOf(c, spare));
  }
  bool operator()(size_t a, size_t b) const {
    const Chunk &x = (*in)[a], &y = (*in)[b];
    std::string sx, sy;
    return x.Source == y.Source && x.DocID == y.DocID && HashOf(x, sx) == HashOf(y, sy);
  }
};

// The places of the chunks taken from one list, in an open table of their
// hashes kept at most half full: finding a chunk like one taken needs no
// node per chunk.
class TakenChunks {
 public:
  explicit TakenChunks(const std::vector<Chunk>* in) : same_{in} {}
  void Reserve(size_t n) {
    if (2 * n > slots_.size()) Grow(std::bit_ceil(2 * n));
  }
  // Takes chunk i, whose hash (SameChunk::Of) is h, unless one like it
  // was taken; whether it was taken.
  bool Insert(size_t i, uint64_t h) {
    if (2 * (used_ + 1) > slots_.size()) Grow(std::max<size_t>(16, 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.place == 0) {
        s = {h, i + 1};
        ++used_;
        return true;
      }
      if (s.hash == h && same_(s.place - 1, i)) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t place = 0;  // 1 + the chunk's place; 0: empty
  };
  void Grow(size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    const size_t mask = n - 1;
    for (const Slot& s : old) {
      if (s.place == 0) continue;
      size_t at = static_cast<size_t>(s.hash) & mask;
      while (slots_[at].place != 0) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }
  SameChunk same_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

Service::Snapshot Service::snapshotLocked() const {
  return {.chunks = chunks_, .records = records_, .texts = texts_, .lexical = lexical_, .vectors = vectors_,
          .left = left_, .surveyed = surveyed_};
}

Service::Snapshot Service::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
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
  // The saved hashes and stamps are compared where they lie; a refresh
  // that must leave some out copies them first.
  std::shared_ptr<const DocMap> old_hashes_at, known_at = std::make_shared<const DocMap>(),
                                               known_stamps_at = known_at;
  Snapshot was;
  std::string old_model;
  {
    std::lock_guard lock(mu_);
    was = snapshotLocked();
    old_hashes_at = doc_hashes_;
    old_model = model_;
    // Another model makes every document count as changed.
    if (model == model_) {
      known_at = doc_hashes_;
      known_stamps_at = doc_stamps_;
    }
  }
  auto& [held, held_records, held_texts, old_lex, old_vecs, old_left, old_surveyed] = was;
  // An index loaded without its word index saves the one it built, once.
  auto save_words = [&]() -> Result<> {
    std::shared_ptr<const Lexical> lex;
    Saved s;
    {
      std::lock_guard lock(mu_);
      if (!words_stale_ || !cfg_.Store || texts_) return Ok();
      words_stale_ = false;
      lex = lexical_;
      s.chunks = *chunks_;
      s.model = model_;
      s.dim = dim_;
      s.updated_at = updated_at_;
      s.doc_hashes = *doc_hashes_;
      s.doc_stamps = *doc_stamps_;
      if (vectors_) s.vectors = *vectors_;
    }
    std::tie(s.words, s.words_at) = lex->Encoded();
    if (auto r = cfg_.Store->Save(s); !r) return Fail(Wrap(r.error(), "save index"));
    return Ok();
  };
  // Vectors to make: the embedder can embed and the index lacks rows of its model.
  const bool want_vectors = emb.Ready() && emb.Dim() > 0 &&
                            (!old_vecs || old_vecs->Len() != (held_records ? held_records->Size() : held->size()) || old_model != model ||
                             old_vecs->Dim() != emb.Dim());
  std::vector<Result<SourceDocs>> answers;
  auto ask = [&]() -> Result<> {
    answers.clear();
    for (const auto& src : cfg_.Sources) {
      if (ctx.Done()) return Fail(*ctx.Err());
      answers.push_back(src->Docs(ctx, *known_at, *known_stamps_at));
    }
    if (ctx.Done()) return Fail(*ctx.Err());
    return Ok();
  };
  if (auto r = ask(); !r) return r;
  // Stamps a source answered with as given are copied in only where they
  // are not compared with the saved ones as they are.
  auto own_stamps = [&] {
    for (auto& docs : answers)
      if (docs && docs->stamps_as_given) {
        docs->stamps = *known_stamps_at;
        docs->stamps_as_given = false;
      }
  };
  if (answers.size() > 1) own_stamps();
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
      // One source's stamps are compared as they came; several are merged first.
      if (answers.size() > 1)
        for (const auto& [key, v] : docs->stamps) now_stamps[key] = v;
      if (docs->left_out > 0) notes.push_back(LimitNote(docs->unchanged.size(), docs->left_out));
    }
    if (same && unchanged == known_at->size()) {
      std::unique_lock lock(mu_);
      const bool same_stamps =
          answers.size() == 1 && answers[0]->stamps_as_given
              ? known_stamps_at == doc_stamps_ || *known_stamps_at == *doc_stamps_
              : (answers.size() == 1 ? answers[0]->stamps : now_stamps) == *doc_stamps_;
      if (same_stamps) {
        LeftOutBuilder left;
        for (const auto& docs : answers) left.AddSource(*docs);
        left_ = left.Done();
        surveyed_ = true;
        last_error_ = base::Join(notes, "; ");
        lock.unlock();
        return save_words();
      }
    }
  }
  // Something changed: chunks left with the store are built now, and
  // their texts read.
  own_stamps();
  if (held_records) {
    auto all = std::make_shared<std::vector<Chunk>>();
    all->reserve(held_records->Size());
    for (size_t i = 0; i < held_records->Size(); ++i) all->push_back(held_records->At(i));
    held = std::move(all);
  }
  std::vector<Chunk> full;
  std::set<std::string> broken;
  if (held_texts) {
    full.reserve(held->size());
    for (size_t i = 0; i < held->size(); ++i) {
      full.push_back((*held)[i]);
      if (auto t = held_texts->Text(i)) {
        full.back().Text = std::move(*t);
      } else {
        broken.insert(full.back().Source + ":" + full.back().DocID);
      }
    }
  }
  // A document whose saved text cannot be read back is read again from its
  // source now.
  if (!broken.empty()) {
    auto known = std::make_shared<DocMap>(*known_at), known_stamps = std::make_shared<DocMap>(*known_stamps_at),
         old_hashes = std::make_shared<DocMap>(*old_hashes_at);
    for (const auto& key : broken) {
      known->erase(key);
      known_stamps->erase(key);
      old_hashes->erase(key);
    }
    known_at = std::move(known);
    known_stamps_at = std::move(known_stamps);
    old_hashes_at = std::move(old_hashes);
    if (auto r = ask(); !r) return r;
  }
  const std::vector<Chunk>& old = held_texts ? full : *held;
  // Where each old document's chunks are.
  std::unordered_map<std::string, std::vector<size_t>> table;
  for (size_t i = 0; i < old.size(); ++i) table[old[i].Source + ":" + old[i].DocID].push_back(i);
  std::vector<Chunk> next;
  std::vector<std::vector<float>> rows;
  // The chunks taken, as places in `next`: one of the same source,
  // document and text as one taken is left out. No key is built for it.
  TakenChunks seen(&next);
  std::map<std::string, std::string> hashes, stamps;
  std::vector<std::string> notes;
  bool changed = false;
  size_t kept_docs = 0, left_out = 0;
  // Where each chunk of the new list was in the old one (-1: it is new),
  // so the word index keeps the words of the chunks it already has.
  std::vector<int64_t> origin;
  auto add = [&](Chunk c, const std::vector<float>* row, int64_t from, uint64_t id) {
    next.push_back(std::move(c));
    if (!seen.Insert(next.size() - 1, id)) {
      next.pop_back();
      return;
    }
    rows.push_back(row ? *row : std::vector<float>());
    origin.push_back(from);
  };
  auto take_old = [&](const std::string& key) {
    auto it = table.find(key);
    // A document whose saved text cannot be read back is left out: without
    // its hash it is read again by the next refresh.
    if (it == table.end() || broken.count(key)) return;
    for (size_t pos : it->second) {
      std::vector<float> row;
      if (old_vecs && pos < old_vecs->Len()) row = old_vecs->Row(pos);
      add(old[pos], old_vecs && pos < old_vecs->Len() ? &row : nullptr, static_cast<int64_t>(pos), SameChunk::Of(old[pos]));
    }
    if (auto h = old_hashes_at->find(key); h != old_hashes_at->end()) hashes[key] = h->second;
  };
  // The new documents are cut by a few threads, then taken in order below.
  struct Cut {
    std::vector<Chunk> pieces;
    std::vector<uint64_t> ids;  // SameChunk::Of of each piece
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
        Cut& cut = cuts[j];
        cut.pieces = Split(*fresh[j], cfg_.Chunk);
        cut.ids.reserve(cut.pieces.size());
        for (const Chunk& c : cut.pieces) cut.ids.push_back(SameChunk::Of(c));
        cut.hash = Hash(fresh[j]->Text);
      }
    });
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  {
    size_t most = old.size();
    for (const auto& cut : cuts) most += cut.pieces.size();
    most = std::min(most, kMaxChunks);
    next.reserve(most);
    rows.reserve(most);
    origin.reserve(most);
    seen.Reserve(most);
  }
  size_t cut_at = 0;
  LeftOutBuilder left;
  for (size_t si = 0; si < cfg_.Sources.size(); ++si) {
    const std::string id = cfg_.Sources[si]->ID();
    auto& docs = answers[si];
    if (!docs) {
      notes.push_back(id + ": " + docs.error().Message());
      // The source's previous chunks, rows and hashes stay.
      for (const auto& [key, pos] : table)
        if (base::HasPrefix(key, id + ":")) take_old(key);
      for (const auto& [k, v] : *known_stamps_at)
        if (base::HasPrefix(k, id + ":") && hashes.count(k)) stamps[k] = v;
      left.Keep(*old_left, id);
      continue;
    }
    left_out += docs->left_out;
    left.AddSource(*docs);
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
        left.AddDoc(d);
        continue;
      }
      for (size_t k = 0; k < pieces.size(); ++k) add(std::move(pieces[k]), nullptr, -1, cut.ids[k]);
      // Copied, as the stamps are below: the thread that cut the document
      // made the hash beside its chunks, and once a lexical index lets
      // those go (their texts stay with the store) the hash alone would
      // keep their pages resident.
      hashes[id + ":" + d.ID] = cut.hash;
      changed = true;
      ++kept_docs;
    }
    // Copied, not moved: a moved stamp would stay where the source's
    // answer was made, scattered among its blocks, and keep their pages
    // resident after the rest of the answer is freed.
    for (const auto& [k, v] : docs->stamps)
      if (hashes.count(k)) stamps[k] = v;
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  if (hashes != *old_hashes_at || next.size() != old.size()) changed = true;
  if (left_out > 0) notes.push_back(LimitNote(kept_docs, left_out));
  const std::shared_ptr<const LeftOutList> left_now = left.Done();
  const int64_t now = NowUnix();
  if (!changed && !want_vectors && broken.empty()) {
    bool same_stamps = false;
    {
      std::lock_guard lock(mu_);
      last_error_ = base::Join(notes, "; ");
      same_stamps = stamps == *doc_stamps_;
      if (same_stamps) {
        left_ = left_now;
        surveyed_ = true;
      }
    }
    // Nothing changed: the published index already answers for this tree.
    if (same_stamps) return save_words();
  }
  // What is saved holds the chunks the index publishes: they are not copied
  // to be saved.
  auto saved = std::make_shared<Saved>();
  saved->chunks = std::move(next);
  std::shared_ptr<const std::vector<Chunk>> chunks(saved, &saved->chunks);
  std::shared_ptr<const Lexical> lex;
  // A stop that comes while the word index is built ends the build (its
  // only failure), and nothing is published or saved: the saved index
  // stays as it was, and the next refresh does the work again.
  auto take = [&](Result<Lexical> made) {
    if (made) lex = std::make_shared<const Lexical>(std::move(*made));
  };
  // The store writes what it can of the chunks while their word index is
  // built.
  auto build = [&](const std::function<void()>& make) {
    OnWorkers(cfg_.Store ? 2 : 1, [&](size_t w) {
      if (w == 0) {
        make();
      } else {
        saved->staged = cfg_.Store->Stage(*chunks);
      }
    });
  };
  // A first build is searchable lexically while its embedding runs.
  if (old.empty() && !chunks->empty()) {
    build([&] { take(Lexical::Build(ctx, chunks)); });
    if (ctx.Done()) return Fail(*ctx.Err());
    std::lock_guard lock(mu_);
    chunks_ = chunks;
    records_.reset();
    lexical_ = lex;
    texts_.reset();
    vectors_.reset();
    model_.clear();
    dim_ = 0;
    doc_hashes_ = std::make_shared<const DocMap>(hashes);
    updated_at_ = now;
    last_error_ = base::Join(notes, "; ");
    left_ = left_now;
    surveyed_ = true;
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
  if (!lex) build([&] {
    if (old_lex && !old.empty()) {
      take(Lexical::Refresh(ctx, *old_lex, origin, chunks));
    } else {
      take(Lexical::Build(ctx, chunks));
    }
  });
  if (ctx.Done()) return Fail(*ctx.Err());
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
  std::tie(s.words, s.words_at) = lex->Encoded();
  {
    std::lock_guard lock(mu_);
    chunks_ = chunks;
    records_.reset();
    texts_.reset();
    words_stale_ = false;
    lexical_ = std::move(lex);
    vectors_ = published;
    model_ = s.model;
    dim_ = s.dim;
    doc_hashes_ = std::make_shared<const DocMap>(std::move(hashes));
    doc_stamps_ = std::make_shared<const DocMap>(std::move(stamps));
    updated_at_ = now;
    last_error_ = base::Join(notes, "; ");
    left_ = left_now;
    surveyed_ = true;
  }
  auto r = cfg_.Store ? cfg_.Store->Save(s) : Ok();
  // Only the chunks and vectors stay with the published index.
  s.doc_hashes.clear();
  s.doc_stamps.clear();
  s.words.reset();
  if (!r) {
    std::lock_guard lock(mu_);
    last_error_ = "save index: " + r.error().Message();
    return Fail(Wrap(r.error(), "save index"));
  }
  // A lexical index leaves its chunks' texts where the store just wrote
  // them, as one loaded from it does, instead of holding them a second time.
  if (!published && cfg_.Store) {
    if (auto texts = cfg_.Store->SavedTexts()) {
      auto bare = std::make_shared<std::vector<Chunk>>();
      bare->reserve(chunks->size());
      for (const Chunk& c : *chunks) bare->push_back(withoutText(c));
      std::shared_ptr<const std::vector<Chunk>> list = std::move(bare);
      std::lock_guard lock(mu_);
      // Unless a load replaced the index meanwhile.
      if (chunks_ == chunks && !texts_) {
        lexical_ = std::make_shared<const Lexical>(lexical_->Over(list));
        chunks_ = std::move(list);
        texts_ = std::move(texts);
      }
    }
  }
  return Ok();
}

bool WrittenDown(std::string_view path) {
  if (!base::HasSuffix(base::ToLower(path), ".md")) return false;
  return base::Contains(path, "/.quorvel/decisions/") || base::Contains(path, "/.quorvel/tasks/") ||
         base::Contains(path, "/docs/");
}

Result<RecallResult> Service::Recall(const Context& ctx, std::string_view query, int limit) {
  return Query(ctx, query, limit, {});
}

Result<RecallResult> Service::RecallSources(const Context& ctx, std::string_view query, int limit,
                                            const std::vector<std::string>& sources, bool written_only) {
  Within within{.sources = {}, .folders = {}, .written_only = written_only};
  for (const auto& s : sources)
    if (auto t = base::TrimSpace(s); !t.empty()) within.sources.insert(std::string(t));
  return Query(ctx, query, limit, within);
}

Result<RecallResult> Service::RecallWithin(const Context& ctx, std::string_view query, int limit,
                                           const std::vector<std::string>& folders, bool written_only) {
  return Query(ctx, query, limit, {.sources = {}, .folders = folders, .written_only = written_only});
}

Result<RecallResult> Service::Query(const Context& ctx, std::string_view query, int limit, const Within& within) {
  const std::set<std::string>& sources = within.sources;
  const std::vector<std::string>& folders = within.folders;
  const auto [held, records, texts, lex, vecs, left, surveyed] = snapshot();
  const size_t count = records ? records->Size() : held->size();
  // A chunk without its text, as it is held.
  auto meta = [&](size_t i) -> Chunk { return records ? records->At(i) : (*held)[i]; };
  // A hit's chunk with its text; a text that cannot be read back drops the hit.
  auto whole = [&](size_t i) -> std::optional<Chunk> {
    Chunk c = meta(i);
    if (texts) {
      auto t = texts->Text(i);
      if (!t) return std::nullopt;
      c.Text = std::move(*t);
    }
    return c;
  };
  const bool beyond = !left->listed.empty() || left->unlisted > 0;
  if (base::TrimSpace(query).empty()) return RecallResult{};
  if (count == 0 && !beyond) {
    RecallResult none;
    none.Unsurveyed = !surveyed;
    return none;
  }
  if (limit < 1) limit = cfg_.Fuse.Limit;
  if (limit < 1) limit = 6;
  // A filtered query ranks every chunk: a pool cut before the filter could
  // hold only chunks the filter drops while matches rank further down.
  size_t n = 4 * static_cast<size_t>(limit);
  if (within.any()) n = std::max(n, count);
  const int pool = static_cast<int>(std::min<size_t>(n, 1u << 30));
  auto passes = [&](const Chunk& c) {
    if (!sources.empty() && !sources.count(c.Source)) return false;
    if (within.written_only && c.Source == "files" && !WrittenDown(c.DocID)) return false;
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
  // A chunk is passed over by the filters before its text is read.
  auto take = [&](size_t i) -> std::optional<Chunk> {
    if (i >= count) return std::nullopt;
    if (!within.any()) return whole(i);
    if (!passes(meta(i))) return std::nullopt;
    return whole(i);
  };
  for (const auto& h : lex->Search(query, pool))
    if (auto c = take(h.index)) lexical.push_back({std::move(*c), h.Rank, h.Score});
  // Past its limits the index does not hold every document: the ones it
  // left out are searched for the query's exact words within the query's
  // time, and what they hold is ranked together with the index's own hits.
  std::optional<Beyond> degraded;
  if (beyond) {
    auto until = std::chrono::steady_clock::now() +
                 (cfg_.LeftOutSearch.count() > 0 ? cfg_.LeftOutSearch
                                                 : std::chrono::milliseconds(kLeftOutSearchLimit));
    if (auto d = ctx.Deadline()) {
      const auto left_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d->Sub(base::Time::Now()));
      until = std::min(until, std::chrono::steady_clock::now() + left_time);
    }
    degraded = Beyond{.LeftOut = left->listed.size() + left->unlisted, .Searched = 0};
    const size_t per_doc = cfg_.Fuse.PerDoc > 0 ? static_cast<size_t>(cfg_.Fuse.PerDoc) : 2;
    std::vector<Chunk> found =
        SearchLeftOut(ctx, left->listed, query, passes, cfg_.Chunk, per_doc, until, degraded->Searched);
    if (!found.empty()) {
      std::vector<Chunk> both;
      both.reserve(lexical.size() + found.size());
      for (auto& h : lexical) both.push_back(std::move(h.chunk));
      for (auto& c : found) both.push_back(std::move(c));
      const Lexical ranked(both);
      lexical.clear();
      for (const auto& h : ranked.Search(query, pool)) lexical.push_back({std::move(both[h.index]), h.Rank, h.Score});
    }
  }
  Embedder& emb = *cfg_.Embedder;
  if (vecs && vecs->Len() == count && emb.Ready()) {
    auto q = emb.Embed(ctx, "query", {std::string(query)});
    if (!q) {
      std::lock_guard lock(mu_);
      last_error_ = "embed query: " + q.error().Message();
    } else if (q->size() == 1) {
      int rank = 0;
      for (const auto& h : vecs->Search((*q)[0], pool))
        if (auto c = take(h.Index)) vector.push_back({std::move(*c), ++rank, h.Score});
    }
  }
  RecallResult out = Fuse(lexical, vector, {limit, cfg_.Fuse.MaxTokens, cfg_.Fuse.PerDoc});
  out.Degraded = degraded;
  out.Unsurveyed = !surveyed;
  return out;
}

std::vector<std::string> Service::DocsWith(const std::vector<std::string>& words) const {
  const auto [held, records, texts, lex, vecs, left, surveyed] = snapshot();
  std::vector<size_t> at;
  for (const auto& w : words)
    for (size_t i : lex->ChunksWith(w)) at.push_back(i);
  std::sort(at.begin(), at.end());
  const size_t count = records ? records->Size() : held->size();
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (size_t i : at) {
    if (i >= count) continue;
    const std::string_view doc = records ? records->DocOf(i) : std::string_view((*held)[i].DocID);
    if (seen.insert(std::string(doc)).second) out.emplace_back(doc);
  }
  return out;
}

Status Service::Stat() const {
  std::lock_guard lock(mu_);
  Status s;
  // Counted once for each published list of chunks: a search asks for the
  // status more than once, and the list is never changed once published.
  if (docs_of_.lock() != chunks_) {
    docs_of_ = chunks_;
    docs_ = CountDocs(*chunks_);
  }
  s.Docs = docs_;
  s.Chunks = records_ ? records_->Size() : chunks_->size();
  s.Embedded = vectors_ ? vectors_->Len() : 0;
  s.Model = model_;
  s.UpdatedAt = updated_at_;
  s.VectorReady = vectors_ && cfg_.Embedder->Ready();
  s.Indexing = indexing_;
  s.LastError = last_error_;
  return s;
}

}  // namespace qvl::recall
