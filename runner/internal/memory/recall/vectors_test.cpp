/*
 * Checks how texts are cut into chunks, how vector rows are scaled, searched, written and read
 * back, and how two rankings merge under limits. The splitting cases give each expected chunk as a
 * character range of the source and strip line feeds from its ends before comparing. The merging
 * cases build their hits with one helper that varies document, number, rank and text. The last
 * test replays a stored corpus through the fuzz entry point.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testutil/corpus.hpp"

#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::recall {
namespace {

// The characters [from, to) of a text, as the chunk that covers them would hold it.
std::string Span(const std::string& t, size_t from, size_t to) { return t.substr(from, to - from); }

TEST(SplitOpts, CutsAtSizeOrNearestLineFeedWithOverlap) {
  const std::string flat(1000, 'a');
  struct Case {
    const char* name;
    std::string text;
    ChunkOpts opts;
    std::vector<std::pair<size_t, size_t>> spans;  // expected [from, to) before trimming
  };
  // Only the line feed at 550 moves the cut: one 50 characters before the 600 limit is used, one
  // 200 before it is not.
  std::string lf550 = flat, lf400 = flat;
  lf550[550] = '\n';
  lf400[400] = '\n';
  std::vector<Case> cases = {
      {"no line feeds", flat, {}, {{0, 600}, {600, 1000}}},
      {"overlap 75", flat, {0, 75}, {{0, 600}, {525, 1000}}},
      {"line feed in the window", lf550, {}, {{0, 550}, {551, 1000}}},
      {"line feed before the window", lf400, {}, {{0, 600}, {600, 1000}}},
      {"overlap not below size becomes size/8", flat, {600, 600}, {{0, 600}, {525, 1000}}},
      {"negative overlap becomes size/8", flat, {600, -1}, {{0, 600}, {525, 1000}}},
  };
  for (const auto& c : cases) {
    auto chunks = Split({"s", "d", "", "", c.text, 0}, c.opts);
    ASSERT_EQ(chunks.size(), c.spans.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::string want = Span(c.text, c.spans[i].first, c.spans[i].second);
      while (!want.empty() && want.back() == '\n') want.pop_back();
      while (!want.empty() && want.front() == '\n') want.erase(0, 1);
      // An overlap of 75 makes the second chunk start at 600 - 75 = 525; the two cases with an
      // overlap out of range land there too, as 600 / 8 is 75.
      EXPECT_EQ(chunks[i].Text, want) << c.name << " chunk " << i;
      EXPECT_EQ(chunks[i].Key, "s:d#" + std::to_string(i)) << c.name;
    }
  }
}

TEST(SplitOpts, CountsCharactersNotBytes) {
  // 700 two-byte letters: 600 characters, then 100.
  std::string text;
  // This letter takes two bytes in UTF-8, so a full chunk of 600 characters holds 1200 bytes; a
  // cut by bytes would give three chunks.
  for (int i = 0; i < 700; ++i) text += "\u0436";
  auto chunks = Split({"s", "d", "", "", text, 0});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text.size(), 1200u);
  EXPECT_EQ(chunks[1].Text.size(), 200u);
}

TEST(SplitOpts, HeadingGoesInFrontOfLaterChunksOnly) {
  const std::string text = "# Intro\n" + std::string(700, 'p');
  auto chunks = Split({"s", "d", "", "", text, 0});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text.substr(0, 8), "# Intro\n");
  // The heading and its line feed take 8 of the first 600 characters, leaving room for 592
  // letters, so 108 of the 700 remain. The repeated heading comes on top of them.
  EXPECT_EQ(chunks[1].Text, "# Intro\n" + std::string(108, 'p'));
  // The hash covers the text with the heading in front, not just the part cut from the source.
  EXPECT_EQ(chunks[1].Hash, Hash(chunks[1].Text));
}

TEST(Vectors, RowsAreNormalisedAndSearchRanksByCosine) {
  // One row for each case: length 5, all zero, one value too many, one too few.
  auto v = NewVectors(2, {{3, 4}, {0, 0}, {1, 0, 9}, {0}});
  ASSERT_EQ(v.Len(), 4u);
  EXPECT_EQ(v.Dim(), 2);
  EXPECT_FLOAT_EQ(v.Row(0)[0], 0.6f);
  EXPECT_FLOAT_EQ(v.Row(0)[1], 0.8f);
  EXPECT_EQ(v.Row(1), (std::vector<float>{0, 0}));
  EXPECT_EQ(v.Row(2), (std::vector<float>{1, 0}));  // the extra value is ignored
  // A longer query is cut; scores: row 2 = 1, row 0 = 0.6, rows 1 and 3 = 0.
  auto hits = v.Search({5, 0, 7}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Index, 2u);
  EXPECT_EQ(hits[1].Index, 0u);
  EXPECT_FLOAT_EQ(hits[1].Score, 0.6f);
  // Rows 1 and 3 tie at 0 for the last of three places, and the lower index takes it.
  EXPECT_EQ(hits[2].Index, 1u);
  // An all-zero query scores every row 0: index order.
  auto zero = v.Search({}, 10);
  ASSERT_EQ(zero.size(), 4u);
  for (size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i].Index, i);
  EXPECT_TRUE(v.Search({1, 0}, 0).empty());
  EXPECT_TRUE(Vectors().Search({1}, 3).empty());
}

TEST(Vectors, EncodeAndReadBack) {
  // The first row has length 3, so its first stored value is 1/3. Two rows of three floats make 24
  // bytes.
  auto v = NewVectors(3, {{1, 2, 2}, {0, -1, 0}});
  std::string bytes;
  ASSERT_TRUE(v.Encode([&](std::string_view b) -> Result<> {
    bytes += b;
    return Ok();
  }));
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes, v.Bytes());
  // 1/3 as little-endian IEEE single: 0x3eaaaaab.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xab\xaa\xaa\x3e", 4));
  auto back = ReadVectors(bytes, 3);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Len(), 2u);
  // Exact equality can be asked for because the bits are copied both ways and reading does not
  // scale again.
  EXPECT_EQ(back->Row(1), v.Row(1));

  // With dim 2 a row takes 8 bytes and 4 are left over, which is refused; with dim 3 the same
  // bytes are exactly one row.
  auto twelve = std::string(12, '\0');
  auto bad = ReadVectors(twelve, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vectors file is 12 bytes, not a multiple of dim 2");
  auto one = ReadVectors(twelve, 3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Len(), 1u);
  EXPECT_EQ(ReadVectors("", 0).error().Message(), "vectors: dim is 0");
  // No bytes with a valid dim is a table without rows, not an error.
  ASSERT_TRUE(ReadVectors("", 4));
  EXPECT_EQ(ReadVectors("", 4)->Len(), 0u);

  int calls = 0;
  auto failed = v.Encode([&](std::string_view) -> Result<> {
    ++calls;
    return Fail(Error("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "write vectors: disk full");
  // The table holds six values, yet the writer is called once: encoding stops at the first
  // failure.
  EXPECT_EQ(calls, 1);
}

// The key joins source, document and number, so hits with the same document and number in both
// lists merge into one entry.
Hit H(const std::string& doc, int n, int rank, std::string text = "word") {
  Chunk c;
  c.Key = "s:" + doc + "#" + std::to_string(n);
  c.Source = "s";
  c.DocID = doc;
  c.Text = std::move(text);
  return {c, rank, 0};
}

TEST(Fuse, BothRankingsAddAndLimitsHold) {
  // b is first in both rankings: 2/61 beats a's 1/61 + nothing.
  auto r = Fuse({H("a", 0, 1), H("b", 0, 2)}, {H("b", 0, 1)}, {});
  ASSERT_EQ(r.Chunks.size(), 2u);
  // Here b scores 1/62 + 1/61, about 0.033, against 1/61, about 0.016, for a.
  EXPECT_EQ(r.Chunks[0].Key, "s:b#0");
  EXPECT_TRUE(r.Vector);
  EXPECT_EQ(r.Tokens, 2);  // one word costs 1.3, cut to 1

  // At most two chunks of one document, six in all.
  std::vector<Hit> lex;
  for (int i = 0; i < 5; ++i) lex.push_back(H("same", i, i + 1));
  for (int i = 0; i < 10; ++i) lex.push_back(H("d" + std::to_string(i), 0, i + 6));
  auto lim = Fuse(lex, {}, {});
  // Ranks 1 to 5 belong to one document and 6 to 15 to ten others, so two chunks of the first are
  // followed by d0 to d3.
  ASSERT_EQ(lim.Chunks.size(), 6u);
  EXPECT_EQ(lim.Chunks[0].Key, "s:same#0");
  EXPECT_EQ(lim.Chunks[1].Key, "s:same#1");
  EXPECT_EQ(lim.Chunks[2].Key, "s:d0#0");
  EXPECT_FALSE(lim.Vector);

  // The first chunk always fits; a later big one is passed over for a small one.
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "word ";
  auto bud = Fuse({H("x", 0, 1, big), H("y", 0, 2, big), H("z", 0, 3, "tiny")}, {}, {});
  ASSERT_EQ(bud.Chunks.size(), 2u);
  EXPECT_EQ(bud.Chunks[0].Key, "s:x#0");
  EXPECT_EQ(bud.Chunks[1].Key, "s:z#0");  // y would pass the 2000-token budget
  // A thousand words cost 1300, so x and y together would reach 2600; z adds 1 to the 1300 of x.
  EXPECT_EQ(bud.Tokens, 1301);
  auto alone = Fuse({H("x", 0, 1, big + big)}, {}, {});
  ASSERT_EQ(alone.Chunks.size(), 1u);  // the first always fits, even past the budget
  EXPECT_EQ(alone.Tokens, 2600);
  EXPECT_TRUE(Fuse({}, {}, {}).Chunks.empty());
}

TEST(VectorsFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/vectors", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::recall
