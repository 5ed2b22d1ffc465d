/*
 * Looks for a query's words in documents the index does not hold, reading them at query time on
 * several threads. SearchLeftOut turns the query into a set of words, and its workers draw
 * document numbers from a shared counter. A document is named by DocOf, offered to `admit`, read,
 * put through a cheap byte test where the words allow it, then split and counted chunk by chunk.
 * Hits land in one slot per document, so the workers need no lock and the slots join in input
 * order afterwards. Note puts the counts of such a search into words.
 */
#include "runner/internal/memory/recall/leftout.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "runner/internal/memory/recall/sources.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::recall {

Doc DocOf(const LeftOut& l, std::string text) {
  // A kept document comes back as a copy and `text` is ignored, so callers may pass an empty
  // string for one.
  if (l.Kept) return *l.Kept;
  Doc d;
  d.Source = l.Source;
  d.Path = l.Path;
  d.At = l.At;
  d.Text = std::move(text);
  // The clamp keeps substr from throwing when RelAt lies past the end; the relative part is then
  // empty. With "/ws/shop/src/cart.hpp" and RelAt 9 it is "src/cart.hpp".
  std::string rel = l.Path.substr(std::min<size_t>(l.RelAt, l.Path.size()));
  if (l.Source == "files") {
    d.ID = l.Path;
    d.Title = base::Base(l.Path);
    d.Ref = std::move(rel);
  } else {
    d.ID = rel;
    d.Title = rel;
    d.Ref = std::move(rel);
  }
  return d;
}

std::string Note(const Beyond& b) {
  std::string s = fmt::format(
      "the index is past its limits and left {} document(s) out; ", b.LeftOut);
  if (b.Complete()) {
    s += "all of them were searched directly for the query's exact words";
  } else {
    s += fmt::format(
        "{} of them were searched directly for the query's exact words before the query's time ran out, the rest "
        "were not searched",
        b.Searched);
  }
  return s;
}

namespace {

bool Ascii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as below
  // 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `s` with its ASCII letters in lower case, other bytes as they are, into
// `out` (its room used again); eight bytes at a time.
void LowerASCII(std::string_view s, std::string& out) {
  out.assign(s);
  char* p = out.data();
  const size_t n = out.size();
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0;
    std::memcpy(&x, p + i, 8);
    // With the high bits cleared no sum carries into the next byte: the largest is 0x7F + 0x3F =
    // 0xBE. 'A' (0x41) + 0x3F reaches 0x80, while 'Z' (0x5A) + 0x25 stops at 0x7F and '[' reaches
    // 0x80.
    const uint64_t low = x & ~kHigh;
    // The high bit of each byte: at or past 'A', and past 'Z', among the
    // bytes below 0x80.
    const uint64_t from_a = low + kOnes * (0x80 - 'A');
    const uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);
    // `~x` drops bytes that had their high bit set: 0xC1 would otherwise look like 'A' once
    // masked. The shift below turns each 0x80 into 0x20, the bit between upper and lower case.
    const uint64_t upper = (from_a ^ past_z) & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
}

// A substring test, so it can pass too much ("alloc" inside "allocator") and serves as a filter;
// WordsIn decides on whole words.
bool HoldsAny(std::string_view lowered, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (::memmem(lowered.data(), lowered.size(), w.data(), w.size()) != nullptr) return true;
  return false;
}

// How many of a chunk's words (title, then text) are among `words`.
size_t WordsIn(const Chunk& c, const std::set<std::string, std::less<>>& words) {
  size_t n = 0;
  for (std::string_view part : {std::string_view(c.Title), std::string_view(c.Text)}) {
    TokenCursor cur(part);
    for (std::string_view tok; cur.Next(tok);)
      if (words.count(tok) != 0) ++n;
  }
  return n;
}

struct Found {
  Chunk chunk;
  size_t words = 0;
};

}  // namespace

std::vector<Chunk> SearchLeftOut(const Context& ctx, const std::vector<LeftOut>& left, std::string_view query,
                                 const std::function<bool(const Chunk&)>& admit, ChunkOpts opts, size_t per_doc,
                                 std::chrono::steady_clock::time_point until, size_t& searched) {
  searched = 0;
  std::set<std::string, std::less<>> wordset;
  for (auto& w : Tokens(query)) wordset.insert(std::move(w));
  if (wordset.empty()) {
    // No word to look for: nothing there can hold one.
    searched = left.size();
    return {};
  }
  const std::vector<std::string> words(wordset.begin(), wordset.end());
  // Words past ASCII may meet their text only after Unicode lowering: the
  // quick test on bytes is for ASCII words alone.
  const bool quick = std::all_of(words.begin(), words.end(), [](const std::string& w) { return Ascii(w); });
  // With zero, the cut to `per_doc` further down would throw away every hit.
  if (per_doc == 0) per_doc = 1;

  std::vector<std::vector<Found>> slots(left.size());
  std::atomic<size_t> next{0}, done{0};
  OnWorkers(Workers(0, left.size(), 32), [&](size_t) {
    // Each thread reads into the same room again and again.
    std::string text, lowered;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < left.size();) {
      // Checked before the tally exists, so a document taken but not begun is not counted as
      // searched.
      if (ctx.Done() || std::chrono::steady_clock::now() >= until) return;
      const LeftOut& l = left[i];
      Chunk meta;
      {
        Doc bare = DocOf(l, {});
        meta.Source = std::move(bare.Source);
        meta.DocID = std::move(bare.ID);
        meta.Title = std::move(bare.Title);
      }
      // Every way past this document counts it as searched.
      struct Tally {
        std::atomic<size_t>& done;
        ~Tally() { done.fetch_add(1, std::memory_order_relaxed); }
      };
      [[maybe_unused]] const Tally tally{done};
      if (admit && !admit(meta)) continue;
      const std::string* held = &text;
      if (l.Kept) {
        held = &l.Kept->Text;
      } else if (auto read = ReadBoundedFileInto(l.Path, text); !read || IsBinary(text)) {
        continue;
      }
      if (quick) {
        LowerASCII(*held, lowered);
        bool any = HoldsAny(lowered, words);
        if (!any) {
          LowerASCII(meta.Title, lowered);
          any = HoldsAny(lowered, words);
        }
        if (!any) continue;
      }
      // The file's text is copied, not moved, so that the thread's buffer keeps its room for the
      // next file.
      const Doc doc = DocOf(l, l.Kept ? std::string() : text);
      std::vector<Found> here;
      for (Chunk& c : Split(doc, opts)) {
        if (quick) {
          LowerASCII(c.Text, lowered);
          bool any = HoldsAny(lowered, words);
          if (!any) {
            LowerASCII(c.Title, lowered);
            any = HoldsAny(lowered, words);
          }
          if (!any) continue;
        }
        if (const size_t n = WordsIn(c, wordset); n > 0) here.push_back({std::move(c), n});
      }
      // Stable, so chunks with equal counts stay in document order.
      std::stable_sort(here.begin(), here.end(), [](const Found& a, const Found& b) { return a.words > b.words; });
      if (here.size() > per_doc) here.resize(per_doc);
      slots[i] = std::move(here);
    }
  });
  searched = done.load();
  std::vector<Found> all;
  for (auto& s : slots)
    for (auto& f : s) all.push_back(std::move(f));
  if (all.size() > kMaxLeftOutHits) {
    // Up to the limit the hits stay in the order of `left`; past it they are ordered by count,
    // ties still in that order.
    std::stable_sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.words > b.words; });
    all.resize(kMaxLeftOutHits);
  }
  std::vector<Chunk> out;
  out.reserve(all.size());
  for (auto& f : all) out.push_back(std::move(f.chunk));
  return out;
}

}  // namespace qvl::recall
