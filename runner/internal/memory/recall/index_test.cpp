#include "runner/internal/memory/recall/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/bytes.hpp"
#include "runner/internal/memory/recall/test_support.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::recall {
namespace {

TEST(Split, ChunksFollowLineBreaksAndCarryTheirHeading) {
  std::string text = "# Title\n";
  for (int i = 0; i < 40; ++i) text += "line number " + std::to_string(i) + " of the body text\n";
  auto chunks = Split({"code", "a.md", "a.md", "a.md", text, 1});
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Key, "code:a.md#0");
  EXPECT_TRUE(base::HasPrefix(chunks[0].Text, "# Title\n"));
  EXPECT_TRUE(base::HasPrefix(chunks[1].Text, "# Title\nline number")) << chunks[1].Text;
  EXPECT_EQ(chunks[1].Hash, Hash(chunks[1].Text));
  EXPECT_TRUE(Split({"code", "e", "e", "e", "  \n", 0}).empty());
}

// Split cuts an ASCII text byte by byte; the character by character
// reading it takes past ASCII must cut every ASCII text to the same chunks.
TEST(Split, AnASCIITextIsCutAsItsCharactersAre) {
  std::string long_head = "# " + std::string(300, 'h') + "\nbody\n";
  std::string no_breaks(1500, 'w');
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += (i % 7 == 0 ? "  # part " : "\tcode ") + std::to_string(i) + " \r\n";
  struct Case {
    std::string text;
    ChunkOpts opts;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"# Title\n" + lines, {}},
      {lines, {40, 5}},
      {lines, {40, -1}},
      {lines, {40, 40}},
      {lines, {1, 0}},
      {long_head + lines, {100, 10}},
      {no_breaks, {}},
      {no_breaks + "\n" + lines, {64, 8}},
      {"#\n#\n \n#x\n", {2, 1}},
      {"\v# indented by a vertical tab\n\fform feed\n" + lines, {50, 0}},
  };
  // And texts drawn from a few bytes that matter: breaks, spaces, '#'.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  uint32_t seed = 7;
  const char kBytes[] = "ab #\n\t\r\v \n";
  for (int k = 0; k < 200; ++k) {
    std::string t;
    const size_t len = (seed = seed * 1103515245 + 12345) % 2000;
    for (size_t i = 0; i < len; ++i) t += kBytes[((seed = seed * 1103515245 + 12345) >> 16) % (sizeof kBytes - 1)];
    const int size = static_cast<int>((seed >> 8) % 120);
    all.push_back({t, {size, static_cast<int>((seed >> 4) % 30) - 5}});
  }
  for (const auto& c : all) {
    const Doc d{"files", "/t/a.txt", "a.txt", "a.txt", c.text, 42};
    const auto got = Split(d, c.opts), want = SplitRunes(d, c.opts);
    ASSERT_EQ(got.size(), want.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Key, want[i].Key);
      EXPECT_EQ(got[i].Text, want[i].Text) << c.text;
      EXPECT_EQ(got[i].Hash, want[i].Hash);
      EXPECT_EQ(got[i].Hash, Hash(got[i].Text));
      EXPECT_EQ(std::tie(got[i].Source, got[i].DocID, got[i].Title, got[i].Ref, got[i].At),
                std::tie(want[i].Source, want[i].DocID, want[i].Title, want[i].Ref, want[i].At));
    }
  }
}

TEST(Lexical, RanksByBM25AndFindsFoldedWords) {
  std::vector<Chunk> chunks = {
      {"c:a#0", "c", "a", "a", "a", "the recall of a cache", 0, ""},
      {"c:b#0", "c", "b", "b", "b", "nothing to see here", 0, ""},
      {"c:c#0", "c", "c", "c", "c", "recall recall recall", 0, ""},
  };
  Lexical lex(chunks);
  auto hits = lex.Search("recall", 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, 2u);
  EXPECT_EQ(hits[0].Rank, 1);
  auto folded = lex.Search("\u0440\u0435\u043a\u043e\u043b\u043b", 5);  // the Russian spelling
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_TRUE(Lexical().Search("x", 3).empty());
}

TEST(Lexical, RepeatsCountAndTiesGoByKey) {
  std::vector<Chunk> chunks = {
      {"c:b#0", "c", "b", "", "", "alpha beta", 0, ""},
      {"c:a#0", "c", "a", "", "", "alpha beta", 0, ""},
      {"c:z#0", "c", "z", "", "", "gamma delta", 0, ""},
  };
  Lexical lex(chunks);
  auto tie = lex.Search("alpha", 5);
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].index, 1u) << "equal scores: the smaller key first";
  EXPECT_EQ(tie[1].Rank, 2);
  const double once = lex.Search("gamma", 1)[0].Score;
  EXPECT_DOUBLE_EQ(lex.Search("gamma gamma", 1)[0].Score, 2 * once);
  // The folded term alone counts half: "gama" folds like "gamma" (gm).
  EXPECT_DOUBLE_EQ(lex.Search("gama", 1)[0].Score, once / 3);
  EXPECT_TRUE(lex.Search("omega", 3).empty());
}

TEST(Lexical, AnyNumberOfThreadsBuildsTheSameIndex) {
  // Enough chunks for several blocks per thread; words that recur across
  // blocks, repeats that count, a Russian word found through its fold, and
  // long words of one length that differ only past their eighth letter.
  std::vector<Chunk> chunks;
  const char* const longer[] = {" allocatorsx", " allocatorsy", " allocatorsyz"};
  for (size_t i = 0; i < 1500; ++i) {
    std::string text = "word" + std::to_string(i % 37) + " common" + longer[i % 3];
    for (size_t r = 0; r < i % 5; ++r) text += " again";
    if (i % 101 == 0) text += " \u0440\u0435\u043a\u043e\u043b\u043b";
    const std::string id = std::to_string(10000 + i);
    chunks.push_back({"c:" + id + "#0", "c", id, i % 2 ? "Title" : "", id, text, 0, ""});
  }
  Lexical one(chunks, 1), four(chunks, 4);
  for (size_t m : {0u, 5u, 36u}) {
    std::vector<size_t> want;
    for (size_t i = 0; i < chunks.size(); ++i)
      if (i % 37 == m) want.push_back(i);
    EXPECT_EQ(four.ChunksWith("word" + std::to_string(m)), want) << m;
  }
  for (size_t m = 0; m < 3; ++m) {
    std::vector<size_t> want;
    for (size_t i = m; i < chunks.size(); i += 3) want.push_back(i);
    EXPECT_EQ(four.ChunksWith(std::string(longer[m] + 1)), want) << longer[m];
  }
  std::vector<size_t> russian;
  for (const auto& h : four.Search("recall", 100)) russian.push_back(h.index);
  std::sort(russian.begin(), russian.end());
  EXPECT_EQ(russian, (std::vector<size_t>{0, 101, 202, 303, 404, 505, 606, 707, 808, 909, 1010, 1111, 1212, 1313, 1414}));
  EXPECT_EQ(four.ChunksWith("title").size(), chunks.size() / 2);
  for (const char* q : {"common again", "recall", "word3 again", "word7 title", "nothing"}) {
    auto a = one.Search(q, 50), b = four.Search(q, 50);
    ASSERT_EQ(a.size(), b.size()) << q;
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].index, b[k].index) << q;
      EXPECT_EQ(a[k].Score, b[k].Score) << q;
    }
  }
  // Four repeats of a word outweigh fewer.
  auto again = four.Search("again", 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].index % 5, 4u);
  // The threads lay out the same bytes, and those of a one-by-one
  // tokenising of every chunk (a refresh that keeps none).
  EXPECT_EQ(one.Encode(), four.Encode());
  EXPECT_EQ(Lexical::Refresh(Lexical(), std::vector<int64_t>(chunks.size(), -1), chunks).Encode(), four.Encode());
}

TEST(Lexical, WordsThatShareTheirBytesAreToldApartByLength) {
  // Words that read alike in the few bytes the word table looks at first:
  // runs of one letter of every length, and words that differ only in
  // their first, middle, last or ninth letter.
  std::vector<Chunk> chunks;
  std::vector<std::string> words;
  for (size_t n = 2; n <= 20; ++n) {
    words.push_back(std::string(n, 'a'));
    std::string w(n, 'a');
    w[n / 2] = 'b';
    words.push_back(w);
    w = std::string(n, 'a');
    w.back() = 'c';
    words.push_back(w);
    w = std::string(n, 'a');
    w.front() = 'd';
    words.push_back(w);
    if (n > 8) {
      w = std::string(n, 'a');
      w[8] = 'e';
      words.push_back(w);
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string id = std::to_string(1000 + i);
    chunks.push_back({"c:" + id + "#0", "c", id, "", id, words[i] + " " + words[i] + " common", 0, ""});
  }
  const Lexical lex(chunks, 1);
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(lex.ChunksWith(words[i]), std::vector<size_t>{i}) << words[i];
  EXPECT_EQ(lex.Encode(), Lexical::Refresh(Lexical(), std::vector<int64_t>(chunks.size(), -1), chunks).Encode());
}

// An index over a list it holds names its chunks by the list's keys: it
// must rank, break ties by key, encode and refresh as one that copied them,
// and outlive every other holder of the list.
TEST(Lexical, AnIndexOverAHeldListAnswersAsOneOverItsOwnKeys) {
  std::vector<Chunk> chunks;
  // Equal scores, keys in the opposite order to the chunks: ties are
  // broken by key, so a wrong key would reorder them.
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(999 - i);
    chunks.push_back({"c:" + id + "#0", "c", id, "", id, "tied word" + std::to_string(i % 7) + " shared", 0, ""});
  }
  const Lexical copied(chunks, 2);
  auto list = std::make_shared<const std::vector<Chunk>>(chunks);
  std::weak_ptr<const std::vector<Chunk>> watch = list;
  std::optional<const Lexical> keep(std::in_place, std::move(list), 2);
  const Lexical& held = *keep;
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(held.Count(), chunks.size());
  EXPECT_FALSE(held.Lazy());
  EXPECT_EQ(held.Encode(), copied.Encode());
  for (const char* q : {"tied", "word3 shared", "word6", "nothing"}) {
    auto a = copied.Search(q, 40), b = held.Search(q, 40);
    ASSERT_EQ(a.size(), b.size()) << q;
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].index, b[k].index) << q << " " << k;
      EXPECT_EQ(a[k].Score, b[k].Score) << q;
    }
  }
  ASSERT_GE(held.Search("tied", 3).size(), 3u);
  EXPECT_EQ(held.Search("tied", 1)[0].index, 299u);  // the smallest key, "c:700#0"
  EXPECT_EQ(held.ChunksWith("word3"), copied.ChunksWith("word3"));
  // A refresh from it and onto a held list lays out what one from the
  // copied index does: the first half stays, the rest is new.
  std::vector<Chunk> next(chunks.begin(), chunks.begin() + 150);
  std::vector<int64_t> origin;
  for (int64_t i = 0; i < 150; ++i) origin.push_back(i);
  for (int i = 0; i < 20; ++i) {
    next.push_back({"d:" + std::to_string(i) + "#0", "d", std::to_string(i), "", "", "fresh tied", 0, ""});
    origin.push_back(-1);
  }
  const std::string want = Lexical::Refresh(copied, origin, next).Encode();
  EXPECT_EQ(want, Lexical(next).Encode());
  EXPECT_EQ(Lexical::Refresh(held, origin, next).Encode(), want);
  const Lexical onto = Lexical::Refresh(held, origin, std::make_shared<const std::vector<Chunk>>(next));
  EXPECT_EQ(onto.Encode(), want);
  EXPECT_EQ(onto.ChunksWith("fresh").size(), 20u);
  // Copies share the list; it goes with the last of them.
  const Lexical copy = held;
  keep.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy.Search("tied", 1)[0].index, 299u);
}

// A build or a refresh whose context has ended gives up with the
// context's error, never with an index; under a live context it makes the
// index a plain build does.
TEST(Lexical, ABuildOrRefreshGivesUpWithItsContext) {
  std::vector<Chunk> old_chunks;
  for (int i = 0; i < 600; ++i) {
    const std::string id = std::to_string(i);
    old_chunks.push_back({"c:" + id + "#0", "c", id, "", id, "old word" + std::to_string(i % 13), 0, ""});
  }
  const Lexical old(old_chunks);
  std::vector<Chunk> next(old_chunks.begin(), old_chunks.begin() + 300);
  std::vector<int64_t> origin;
  for (int64_t i = 0; i < 300; ++i) origin.push_back(i);
  for (int i = 0; i < 600; ++i) {
    const std::string id = std::to_string(i);
    next.push_back({"d:" + id + "#0", "d", id, "", id, "fresh word" + std::to_string(i % 7), 0, ""});
    origin.push_back(-1);
  }
  auto list = std::make_shared<const std::vector<Chunk>>(next);
  const std::string whole = Lexical(next).Encode();
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  auto [late, release] = WithDeadline(Context(), base::Time::Now());
  struct Case {
    const char* name;
    Context ctx;
    const Sentinel* want;  // null: the whole index
  };
  const Case cases[] = {{"live", Context(), nullptr},
                        {"cancelled", cancelled, &ErrCanceled},
                        {"past its deadline", late, &ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Lexical::Build(c.ctx, list);
    auto refreshed = Lexical::Refresh(c.ctx, old, origin, list);
    if (c.want == nullptr) {
      ASSERT_TRUE(built);
      ASSERT_TRUE(refreshed);
      EXPECT_EQ(built->Encode(), whole);
      EXPECT_EQ(refreshed->Encode(), whole);
      EXPECT_EQ(refreshed->ChunksWith("fresh").size(), 600u);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_TRUE(Is(built.error(), *c.want)) << built.error().Message();
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(Is(refreshed.error(), *c.want)) << refreshed.error().Message();
  }
  release();
}

TEST(Lexical, AHeldListGoesWithItsLastIndex) {
  auto list = std::make_shared<const std::vector<Chunk>>(
      std::vector<Chunk>{{"c:a#0", "c", "a", "", "a", "some text", 0, ""}});
  std::weak_ptr<const std::vector<Chunk>> watch = list;
  { const Lexical lex(std::move(list)); EXPECT_EQ(lex.ChunksWith("text"), std::vector<size_t>{0}); }
  EXPECT_TRUE(watch.expired());
}

TEST(OnWorkers, RunsEveryPartOnceAndThrowsAFailedPartsErrorAfterAllEnd) {
  for (size_t n : {1u, 4u}) {
    std::vector<std::atomic<int>> ran(n);
    OnWorkers(n, [&](size_t w) { ++ran[w]; });
    for (size_t w = 0; w < n; ++w) EXPECT_EQ(ran[w].load(), 1) << n << " " << w;
  }
  std::vector<std::atomic<int>> ran(3);
  EXPECT_THROW(OnWorkers(3,
                         [&](size_t w) {
                           ++ran[w];
                           if (w == 1) throw std::runtime_error("part 1");
                         }),
               std::runtime_error);
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(Workers(0, 0, 128), 1u);
  EXPECT_EQ(Workers(8, 300, 128), 3u) << "one thread per 128 parts at most";
  EXPECT_EQ(Workers(2, 100000, 128), 2u);
}

std::vector<Chunk> WordChunks() {
  return {
      {"c:a#0", "c", "a", "Retry", "a", "the retry loop waits with a backoff between tries", 0, ""},
      {"c:b#0", "c", "b", "", "b", "nothing to see here, only the cache and its recall", 0, ""},
      {"c:c#0", "c", "c", "", "c", "backoff backoff \u0440\u0435\u043a\u043e\u043b\u043b and retry 42", 0, ""},
      {"c:d#0", "c", "d", "", "d", "", 0, ""},
  };
}

std::vector<std::string> KeysOf(const std::vector<Chunk>& chunks) {
  std::vector<std::string> keys;
  for (const auto& c : chunks) keys.push_back(c.Key);
  return keys;
}

// The 32-bit number stored at `at` of an encoding, in the machine's order.
uint32_t U32At(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// `got` answers every query over WordChunks as `want` does: the same hits
// with the same scores, and the same chunks holding the words.
void ExpectAnswersAs(const Lexical& got, const Lexical& want) {
  for (const char* q : {"retry", "backoff", "recall", "\u0440\u0435\u043a\u043e\u043b\u043b", "42", "absent", "retry backoff"}) {
    auto want_hits = want.Search(q, 10);
    auto got_hits = got.Search(q, 10);
    ASSERT_EQ(got_hits.size(), want_hits.size()) << q;
    for (size_t i = 0; i < want_hits.size(); ++i) {
      EXPECT_EQ(got_hits[i].index, want_hits[i].index) << q;
      EXPECT_DOUBLE_EQ(got_hits[i].Score, want_hits[i].Score) << q;
    }
    EXPECT_EQ(got.ChunksWith(q), want.ChunksWith(q)) << q;
  }
}

TEST(Lexical, AnEncodedIndexAnswersAsTheIndexItCameFrom) {
  const auto chunks = WordChunks();
  Lexical built(chunks);
  auto bytes = std::make_shared<const std::string>("prefix" + built.Encode());
  auto back = Lexical::Decode(bytes, 6, KeysOf(chunks));
  ASSERT_TRUE(back);
  ASSERT_NO_FATAL_FAILURE(ExpectAnswersAs(*back, built));
  EXPECT_EQ(back->ChunksWith("backoff"), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(back->Encode(), built.Encode());
  // No chunks: an empty index, and it reads back as one.
  auto empty = Lexical::Decode(std::make_shared<const std::string>(Lexical(std::vector<Chunk>{}).Encode()), 0, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Search("retry", 3).empty());
}

// Bytes held in memory, read as a file is; every read is counted.
struct MemFile : FileBytes {
  std::string b;
  mutable std::atomic<size_t> reads{0};
  bool ReadAt(uint64_t at, size_t n, char* out) const override {
    ++reads;
    if (at > b.size() || n > b.size() - at) return false;
    std::memcpy(out, b.data() + at, n);
    return true;
  }
};

// The chunks of a list, as a store hands them back without building them.
struct ListRecords : ChunkRecords {
  std::vector<Chunk> list;
  size_t Size() const override { return list.size(); }
  Chunk At(size_t i) const override { return list[i]; }
  std::string_view Key(size_t i) const override { return list[i].Key; }
  std::string_view SourceOf(size_t i) const override { return list[i].Source; }
  std::string_view DocOf(size_t i) const override { return list[i].DocID; }
};

TEST(Lexical, AnIndexLeftInItsFileAnswersAsTheIndexItCameFromAndIsCheckedAsItIsRead) {
  const auto chunks = WordChunks();
  Lexical built(chunks);
  auto file = std::make_shared<MemFile>();
  file->b = "prefix" + built.Encode() + "suffix";
  auto records = std::make_shared<ListRecords>();
  records->list = chunks;
  const uint64_t size = file->b.size() - 12;
  auto left = Lexical::Open(file, 6, size, records);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Lazy());
  EXPECT_EQ(left->Count(), chunks.size());
  ASSERT_NO_FATAL_FAILURE(ExpectAnswersAs(*left, built));
  // Read whole, it is the index it came from, and encodes as it did.
  EXPECT_EQ(left->Encode(), built.Encode());
  auto whole = left->Whole();
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Lazy());
  EXPECT_EQ(whole->Encode(), built.Encode());
  // A refresh builds on it as on the index it came from.
  std::vector<Chunk> next = {chunks[2], {"c:e#0", "c", "e", "", "e", "a new jitter beside the old backoff", 0, ""}};
  EXPECT_EQ(Lexical::Refresh(*left, {2, -1}, next).Encode(), Lexical(next).Encode());
  // Sizes that do not hold are refused when it is opened.
  EXPECT_FALSE(Lexical::Open(file, 6, size - 1, records)) << "one byte short";
  EXPECT_FALSE(Lexical::Open(file, 6, size + 1, records)) << "one byte more";
  EXPECT_FALSE(Lexical::Open(file, 6, 31, records)) << "shorter than its header";
  auto fewer = std::make_shared<ListRecords>();
  fewer->list.assign(chunks.begin(), chunks.end() - 1);
  EXPECT_FALSE(Lexical::Open(file, 6, size, fewer)) << "over other chunks";
  EXPECT_FALSE(Lexical::Open(file, file->b.size(), size, records)) << "past the end of the file";
  // Values that do not hold are met as they are read: a posting naming a
  // chunk there is not is passed over, postings said to run past the table
  // or words out of their bounds give nothing, and nothing is read astray.
  const std::string good = built.Encode();
  const uint64_t n = GetU32(good.data()), terms = GetU32(good.data() + 4);
  const size_t term_off = 32 + 4 * n, post_off = term_off + 4 * (terms + 1), posts = post_off + 4 * (terms + 1);
  auto spoilt = [&](size_t at, uint32_t v) {
    auto f = std::make_shared<MemFile>();
    f->b = good;
    SetU32(f->b.data() + at, v);
    auto lex = Lexical::Open(f, 0, f->b.size(), records);
    EXPECT_TRUE(lex) << "sizes hold: opened";
    return lex;
  };
  for (size_t p = 0; p < GetU64(good.data() + 8); ++p) {
    auto lex = spoilt(posts + 8 * p, 0xffffffffu);
    if (!lex) continue;
    for (const char* q : {"retry", "backoff", "recall", "42", "tries"}) {
      for (const auto& h : lex->Search(q, 10)) EXPECT_LT(h.index, chunks.size()) << q;
      for (size_t i : lex->ChunksWith(q)) EXPECT_LT(i, chunks.size()) << q;
    }
    EXPECT_FALSE(lex->Whole()) << "read whole, it is refused";
  }
  for (uint32_t t = 0; t <= terms; ++t) {
    for (uint32_t v : {0xffffffffu, 0u, 1u}) {
      for (size_t table : {term_off, post_off}) {
        auto lex = spoilt(table + 4 * t, v);
        if (!lex) continue;
        for (const char* q : {"retry", "backoff", "recall", "42", "zz"}) {
          for (const auto& h : lex->Search(q, 10)) EXPECT_LT(h.index, chunks.size()) << q;
          for (size_t i : lex->ChunksWith(q)) EXPECT_LT(i, chunks.size()) << q;
        }
      }
    }
  }
  // A file that cannot be read gives nothing, not a wrong answer.
  auto gone = std::make_shared<MemFile>();
  gone->b = good;
  auto lex = Lexical::Open(gone, 0, gone->b.size(), records);
  ASSERT_TRUE(lex);
  gone->b.resize(64);
  EXPECT_TRUE(lex->Search("backoff", 10).empty());
  EXPECT_FALSE(lex->Whole());
}

TEST(Lexical, ARefreshKeepsTheWordsOfTheChunksItHadAndEncodesAsAFreshBuild) {
  const auto before = WordChunks();
  Lexical old(before);
  std::vector<Chunk> added = {
      {"c:e#0", "c", "e", "", "e", "a new jitter beside the old backoff", 0, ""},
      {"c:f#0", "c", "f", "Zeta", "f", "retry retry zeta", 0, ""},
  };
  struct Case {
    const char* what;
    std::vector<int64_t> origin;  // an old position, or -1 for the next of `added`
  };
  const std::vector<Case> cases = {
      {"one dropped, two added, the rest moved", {2, -1, 0, -1, 3}},
      {"all kept in order", {0, 1, 2, 3}},
      {"all new", {-1, -1}},
      {"all dropped", {}},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> next;
    size_t fresh = 0;
    for (int64_t o : c.origin) next.push_back(o >= 0 ? before[static_cast<size_t>(o)] : added[fresh++]);
    const Lexical refreshed = Lexical::Refresh(old, c.origin, next);
    const Lexical built(next);
    EXPECT_EQ(refreshed.Encode(), built.Encode()) << c.what;
    for (const char* q : {"backoff", "jitter", "retry", "zeta"}) {
      auto a = refreshed.Search(q, 10), b = built.Search(q, 10);
      ASSERT_EQ(a.size(), b.size()) << c.what << " " << q;
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].index, b[i].index) << c.what << " " << q;
    }
  }
}

TEST(Lexical, AnEncodingThatDoesNotHoldIsRefused) {
  const auto chunks = WordChunks();
  const std::string good = Lexical(chunks).Encode();
  auto u32 = [&](size_t at) { return U32At(good, at); };
  const size_t n = chunks.size(), terms = u32(4);
  const size_t term_off = 32 + 4 * n, post_off = term_off + 4 * (terms + 1), postings = post_off + 4 * (terms + 1);
  auto put = [](std::string s, size_t at, uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    size_t keys;
  };
  std::string swapped = good;
  // The first letters of the first word ("f:...") and the last ("t:...")
  // traded: the words are no longer ascending.
  const size_t strings = postings + 8 * static_cast<size_t>(u32(8));
  ASSERT_NE(swapped[strings + u32(term_off)], swapped[strings + u32(term_off + 4 * (terms - 1))]);
  std::swap(swapped[strings + u32(term_off)], swapped[strings + u32(term_off + 4 * (terms - 1))]);
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() - 1), n},
      {"a byte too many", good + "x", n},
      {"too short for its header", good.substr(0, 20), n},
      {"another number of chunks", good, n - 1},
      {"a posting past the last chunk", put(good, postings, static_cast<uint32_t>(n)), n},
      {"a posting that counts nothing", put(good, postings + 4, 0), n},
      {"word offsets that fall back", put(good, term_off + 4, u32(term_off + 8) + 1), n},
      {"posting offsets that fall back", put(good, post_off + 4, u32(post_off + 8) + 1), n},
      {"more words than it holds", put(good, 4, static_cast<uint32_t>(terms + 1)), n},
      {"words out of order", swapped, n},
  };
  ASSERT_TRUE(Lexical::Decode(std::make_shared<const std::string>(good), 0, KeysOf(chunks)));
  for (const auto& c : cases) {
    std::vector<std::string> keys = KeysOf(chunks);
    keys.resize(c.keys);
    EXPECT_FALSE(Lexical::Decode(std::make_shared<const std::string>(c.bytes), 0, keys)) << c.what;
  }
  EXPECT_FALSE(Lexical::Decode(std::make_shared<const std::string>(good), good.size() + 1, KeysOf(chunks)))
      << "a start past the end";
}

TEST(Lexical, ALargeEncodingIsCheckedWholeWhereverItDoesNotHold) {
  // Words and postings enough for the checks to be shared by several
  // threads: damage at either end and at each quarter (where one thread's
  // share ends and the next one's begins) is found.
  std::vector<Chunk> chunks;
  for (int i = 0; i < 24000; ++i) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += "w" + std::to_string((i * 7 + k * 131) % 90000) + " ";
    chunks.push_back({"c:" + std::to_string(i), "c", std::to_string(i), "", "", text, 0, ""});
  }
  const std::string good = Lexical(chunks).Encode();
  auto u32 = [&](size_t at) { return U32At(good, at); };
  const size_t n = chunks.size(), terms = u32(4), posts = u32(8);
  ASSERT_GT(terms + posts, size_t{2} << 18) << "enough for three threads";
  const size_t term_off = 32 + 4 * n, post_off = term_off + 4 * (terms + 1), postings = post_off + 4 * (terms + 1);
  const size_t strings = postings + 8 * posts;
  const auto keys = KeysOf(chunks);
  ASSERT_TRUE(Lexical::Decode(std::make_shared<const std::string>(good), 0, keys));
  // Places are words (below `terms`) and postings (from there on): the
  // first and last of each, and either side of where a share of two,
  // three or four threads begins.
  std::vector<size_t> places = {0, terms - 1, terms, terms + posts - 1};
  for (size_t nw : {2, 3, 4})
    for (size_t w = 1; w < nw; ++w)
      for (size_t d : {0, 1, 2}) {
        places.push_back(std::min(terms - 1, terms * w / nw + d - 1));
        places.push_back(terms + std::min(posts - 1, posts * w / nw + d - 1));
      }
  for (size_t place : places) {
    std::string bad = good;
    if (place < terms) {
      // A word made to sort before the one ahead of it (or, the first one,
      // after the one behind it).
      const size_t t = std::max<size_t>(place, 1);
      bad[strings + u32(term_off + 4 * t)] = '\0';
    } else {
      const size_t p = place - terms;
      const uint32_t past = static_cast<uint32_t>(n);
      std::memcpy(bad.data() + postings + 8 * p, &past, 4);
    }
    EXPECT_FALSE(Lexical::Decode(std::make_shared<const std::string>(std::move(bad)), 0, keys)) << "damage at " << place;
    if (place >= terms) {
      std::string none = good;
      const uint32_t zero = 0;
      std::memcpy(none.data() + postings + 8 * (place - terms) + 4, &zero, 4);
      EXPECT_FALSE(Lexical::Decode(std::make_shared<const std::string>(std::move(none)), 0, keys))
          << "nothing counted at " << place;
    }
  }
}

TEST(Code, TakesSourceAndProseButNotSecretsIgnoredOrHiddenFiles) {
  testutil::TempDir repo("recall-code-");
  Context ctx;
  proc::Command git;
  git.argv = {"git", "init", "-q", repo.path()};
  ASSERT_TRUE(proc::Run(ctx, git));
  auto put = [&](const std::string& rel, const std::string& text) {
    ASSERT_TRUE(testutil::WriteFixture(base::Join(repo.path(), rel), text));
  };
  put("main.go", "package main\n");
  put("README.md", "# hi\n");
  put("gen/out.go", "package gen\n");
  put(".gitignore", "gen/\n");
  put(".env", "KEY=1\n");
  put("prod.pem", "x\n");
  put("bin.c", std::string("a\0b", 3));
  put("node_modules/x/index.js", "x\n");
  put("data.csv", "1,2\n");
  auto docs = NewCode(repo.path())->Docs(ctx, {{"code:README.md", Hash("# hi\n")}});
  ASSERT_TRUE(docs);
  std::vector<std::string> ids;
  for (const auto& d : docs->docs) ids.push_back(d.ID);
  EXPECT_EQ(ids, std::vector<std::string>{"main.go"});
  EXPECT_EQ(docs->unchanged, std::vector<std::string>{"README.md"});
}

Service::Config Cfg(std::vector<std::shared_ptr<Source>> sources, std::shared_ptr<Store> store) {
  Service::Config c;
  c.Sources = std::move(sources);
  c.Store = std::move(store);
  return c;
}

using testing::MemStore;

// A source of `n` documents of about `lines` lines each, the first `n / 2`
// newest; every document holds the word "needle" plus its own number.
class ManyDocs : public Source {
 public:
  ManyDocs(int n, int lines) : n_(n), lines_(lines) {}
  std::string ID() const override { return "many"; }
  Result<SourceDocs> Docs(const Context&, const std::map<std::string, std::string>& known) override {
    SourceDocs out;
    for (int i = 0; i < n_; ++i) {
      std::string text;
      for (int l = 0; l < lines_; ++l)
        text += "needle doc" + std::to_string(i) + " line " + std::to_string(l) + " with some words to make it long\n";
      const std::string id = "d" + std::to_string(i);
      if (auto k = known.find("many:" + id); k != known.end() && k->second == Hash(text)) {
        out.unchanged.push_back(id);
        continue;
      }
      out.docs.push_back({"many", id, id, id, text, 0});
    }
    return out;
  }

 private:
  int n_, lines_;
};

TEST(Service, PastTheChunkLimitItKeepsWhatFitsSavesItAndSaysWhatWasLeftOut) {
  Context ctx;
  auto store = std::make_shared<MemStore>();
  // About 80 chunks per document: 300 documents are far past the limit.
  Service svc(Cfg({std::make_shared<ManyDocs>(300, 700)}, store));
  ASSERT_TRUE(svc.Reindex(ctx));
  const Status st = svc.Stat();
  EXPECT_GT(st.Chunks, kMaxChunks / 2);
  EXPECT_LE(st.Chunks, kMaxChunks);
  ASSERT_EQ(store->saves, 1) << "what fits is saved";
  EXPECT_TRUE(base::Contains(st.LastError, "left out: the index keeps at most 20000 passages")) << st.LastError;
  auto r = svc.Recall(ctx, "needle doc0", 3);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Chunks.empty()) << "answers from what it kept";
  EXPECT_EQ(r->Chunks[0].DocID, "d0");
  // A second process loads what was saved and finds nothing to redo.
  Service again(Cfg({std::make_shared<ManyDocs>(300, 700)}, store));
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Stat().Chunks, st.Chunks);
  ASSERT_TRUE(again.Reindex(ctx));
  EXPECT_EQ(store->saves, 1) << "nothing changed: nothing rebuilt or written";
}

TEST(Code, AFileWhoseStampHoldsIsNotReadAgainAndAChangedOneIs) {
  testutil::TempDir repo("recall-stamps-");
  Context ctx;
  auto put = [&](const std::string& rel, const std::string& text, int ago) {
    const std::string path = base::Join(repo.path(), rel);
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
    if (ago > 0) ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(ago)));
  };
  put("a.go", "package a // alpha\n", 60);
  put("b.go", "package b // beta\n", 60);
  auto store = std::make_shared<MemStore>();
  {
    Service svc(Cfg({NewCode(repo.path())}, store));
    ASSERT_TRUE(svc.Reindex(ctx));
  }
  ASSERT_EQ(store->saved->doc_stamps.size(), 2u);
  // The stamp says a.go is as it was: its text is taken from the index. A
  // changed a.go under an unchanged stamp proves it was not read.
  // (a.go's own time is put back: b.go's could be a second off, when the
  // clock ticked between the two files' writes.)
  auto st = base::Stat(base::Join(repo.path(), "a.go"));
  ASSERT_TRUE(st);
  put("a.go", "package a // gamma\n", 0);
  ASSERT_TRUE(testutil::SetFileTime(base::Join(repo.path(), "a.go"), st->mtime));
  Service later(Cfg({NewCode(repo.path())}, store));
  ASSERT_TRUE(later.Load());
  ASSERT_TRUE(later.Reindex(ctx));
  auto old = later.Recall(ctx, "alpha", 3);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Chunks.size(), 1u);
  // Touched now, it is read again and the index follows it.
  put("a.go", "package a // delta\n", 0);
  ASSERT_TRUE(later.Reindex(ctx));
  auto fresh = later.Recall(ctx, "delta", 3);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->Chunks.size(), 1u);
  EXPECT_EQ(fresh->Chunks[0].DocID, "a.go");
  EXPECT_TRUE(later.Recall(ctx, "alpha", 3)->Chunks.empty());
}

}  // namespace
}  // namespace qvl::recall
