// The ledger's lines, ids and fold, and the file store over them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memory/memory.hpp"

// Pins the byte format of the ledger and what reading it back gives, first on strings in memory,
// then on real files in temporary folders. The string tests hold IDIn, EncodeLine and Fold against
// keys, JSON and ids spelled out by hand, so that a writer and a reader drifting together still
// fail. The file tests go through FileStore and then also look at permissions, line feeds and raw
// text, which the listed entries alone would not show. The fuzz entry point declared here is run
// over a saved corpus by one of the tests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::memory {
namespace {

// Ends every line, the last one too, with a line feed. Fold gets a view of the returned temporary,
// which is enough because the Folded it answers owns its strings.
std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& l : v) out += l + "\n";
  return out;
}

// Keeps the order of the entries, so one comparison checks both which entries survived a fold and
// where they stand.
std::vector<std::string> ids(const std::vector<Entry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID);
  return out;
}

// The id by the rule itself, from the digest of the whole key.
std::string idOf(std::string key) { return base::Sha256Hex(key).substr(0, 16); }

TEST(IDIn, KeyIsKindAndNormalisedTextWithTheScopeBetweenNulBytes) {
  struct Case {
    std::string kind, scope, text, key;
  };
  // The key column is hashed as it stands, so a wrong separator or normalisation shows up as a
  // different id. The third key has NUL bytes inside and needs its length given, 4 + 1 + 6 + 1 +
  // 10 = 22; from a plain literal the string would end after "fact". A scope of blanks counts as
  // no scope and gives the key with the bar.
  const std::vector<Case> cases = {
      {"fact", "", "Deploys  go\tthrough\n staging ", "fact|deploys go through staging"},
      {"fact", "  ", "x", "fact|x"},
      {"fact", " repo-a ", "Uses  Bazel", std::string("fact\0repo-a\0uses bazel", 22)},
      {"episode", "", "ÄRGER über X", "episode|ärger über x"},
  };
  for (const auto& c : cases) {
    const std::string id = IDIn(c.kind, c.scope, c.text);
    EXPECT_EQ(id, idOf(c.key)) << c.text;
    EXPECT_EQ(id.size(), 16u);
  }
  // Remember and Put find a known entry by its id alone, so texts that differ only in case and
  // spacing must meet in one id, while another scope or kind must keep them apart.
  EXPECT_EQ(IDIn("fact", "", "Same   TEXT"), IDIn("fact", "", "same text"));
  EXPECT_NE(IDIn("fact", "a", "same text"), IDIn("fact", "b", "same text"));
  EXPECT_NE(IDIn("fact", "", "same text"), IDIn("summary", "", "same text"));
}

TEST(EncodeLine, WritesTheKeysInOrderWithTheAlwaysKeysEvenWhenEmpty) {
  // With only a kind set, id, fact and learnedAt stay as empty strings and idv as 2, while text,
  // at and the other optional keys are left out.
  EXPECT_EQ(EncodeLine(Entry{.ID = "", .Kind = "fact"}), R"({"id":"","kind":"fact","fact":"","learnedAt":"","idv":2})");
  // Sets every field, so a key that is dropped or moved breaks the comparison. Aliases is filled
  // although the expected line has no such key: aliases come from the fold, not from the ledger.
  Entry e{.ID = "0123456789abcdef",
          .Kind = "fact",
          .Text = "a <b>",
          .Source = "ask",
          .Refs = {"r1"},
          .Tags = {"t"},
          .At = 1767225600,
          .Salience = 0.7,
          .Covers = {"c"},
          .Origin = "o",
          .Scope = "s",
          .Topic = "tp",
          .Pinned = true,
          .ExpiresAt = 5,
          .Retracted = true,
          .Aliases = {"never-written"},
          .Why = "w",
          .Where = "h",
          .Who = "p",
          .Shadows = "sh",
          .Muted = true};
  // Raw literals keep the backslashes as the ledger holds them, with the angle brackets as
  // escapes. The time appears twice, as a date in learnedAt and as seconds in at.
  EXPECT_EQ(EncodeLine(e),
            R"({"id":"0123456789abcdef","kind":"fact","fact":"a \u003cb\u003e","source":"ask",)"
            R"("learnedAt":"2026-01-01T00:00:00Z","text":"a \u003cb\u003e","refs":["r1"],"tags":["t"],)"
            R"("salience":0.7,"covers":["c"],"at":1767225600,"origin":"o","scope":"s","topic":"tp","pinned":true,)"
            R"("expiresAt":5,"retracted":true,"idv":2,"why":"w","where":"h","who":"p","shadows":"sh","muted":true})");
  // A negative time has no learnedAt but keeps its at.
  EXPECT_EQ(EncodeLine(Entry{.ID = "i", .Kind = "fact", .Text = "t", .At = -3}),
            R"({"id":"i","kind":"fact","fact":"t","learnedAt":"","text":"t","at":-3,"idv":2})");
}

TEST(Fold, ReadsLegacyLinesWithTheirTimeFromLearnedAt) {
  // Six lines go in and two entries come out. A line that does not decode or has no text is passed
  // over without setting err, so it does not cost the lines around it.
  auto f = Fold(lines({
      R"({"id":"c1","orgTag":"org","kind":"fact","fact":"prefers tabs","source":"companion","learnedAt":"2026-01-01T00:00:00.123456Z"})",
      R"({"id":"c2","kind":"habit","fact":"odd kind","learnedAt":"yesterday"})",
      R"({"id":"c3","kind":"episode","fact":"","learnedAt":""})",  // no text: skipped
      R"(not json)",
      R"({"id":"c4","fact":"wrong type","at":"12"})",  // does not decode: skipped
      R"([1,2,3])",
  }));
  ASSERT_FALSE(f.err);
  // Must stop the test on a wrong count, because the checks below index into the vector.
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].ID, "c1");
  EXPECT_EQ(f.entries[0].Text, "prefers tabs");
  // The fraction .123456 is dropped, leaving whole Unix seconds.
  EXPECT_EQ(f.entries[0].At, 1767225600);
  EXPECT_EQ(f.entries[0].Source, "companion");
  // The line carries no salience, so reading has to fill in the value for a fact.
  EXPECT_DOUBLE_EQ(f.entries[0].Salience, 0.7);
  EXPECT_EQ(f.entries[1].Kind, "fact");
  // A learnedAt that is no timestamp gives time 0; the entry itself is kept.
  EXPECT_EQ(f.entries[1].At, 0);
}

TEST(Fold, GivesALegacyScopedLineItsScopedIdAndKeepsTheOldOneAsAlias) {
  // The line below names the scope "repo" but carries the id computed without it, and it has no
  // idv key. The fold must answer with the scoped id, or a later Put of the same fact would not
  // find the entry.
  const std::string old = IDIn("fact", "", "Uses bazel");
  const std::string scoped = IDIn("fact", "repo", "Uses bazel");
  auto f = Fold(lines({
      R"({"id":")" + old + R"(","kind":"fact","fact":"Uses bazel","scope":"repo","learnedAt":""})",
  }));
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(f.entries[0].ID, scoped);
  EXPECT_EQ(f.entries[0].Aliases, std::vector<std::string>{old});
  // A retraction under the old id reaches the entry; the old id is listed
  // after the current one.
  auto g = Fold(lines({
      R"({"id":")" + old + R"(","kind":"fact","fact":"Uses bazel","scope":"repo","learnedAt":""})",
      R"({"id":")" + old + R"(","kind":"fact","fact":"","learnedAt":"","retracted":true})",
  }));
  // The tombstone has neither scope nor text, so only the alias ties it to the entry. Both ids are
  // then listed, so a reader holding either one learns that the entry is gone.
  EXPECT_TRUE(g.entries.empty());
  EXPECT_EQ(g.forgotten, (std::vector<std::string>{scoped, old}));
}

TEST(Fold, RetractionsAndReturns) {
  // The short ids are not digests of the text; the expected lists hold because the fold keeps the
  // id these lines carry.
  auto line = [](std::string id, std::string text, bool tomb = false) {
    Entry e{.ID = std::move(id), .Kind = "fact", .Text = std::move(text), .At = 10, .Retracted = tomb};
    return EncodeLine(e);
  };
  struct Case {
    std::string name;
    std::vector<std::string> ledger;
    std::vector<std::string> entries;
    std::vector<std::string> forgotten;
  };
  const std::vector<Case> cases = {
      {"a tombstone of an unknown id still forgets it", {line("zz", "", true)}, {}, {"zz"}},
      {"a tombstone without an id is skipped", {line("a", "x"), line("", "", true)}, {"a"}, {}},
      {"a returning entry goes to the end and off the list",
       {line("a", "x"), line("b", "y"), line("a", "", true), line("a", "x again")},
       {"b", "a"},
       {}},
      {"a later state keeps the place of the first",
       {line("a", "x"), line("b", "y"), line("a", "x2")},
       {"a", "b"},
       {}},
      {"forgotten in order of first retraction, once",
       {line("a", "x"), line("b", "y"), line("b", "", true), line("a", "", true), line("b", "", true)},
       {},
       {"b", "a"}},
  };
  // In the last case b is retracted, then a, then b once more: the list stays b, a, since the
  // repeat neither adds b again nor moves it.
  for (const auto& c : cases) {
    auto f = Fold(lines(c.ledger));
    EXPECT_FALSE(f.err) << c.name;
    EXPECT_EQ(ids(f.entries), c.entries) << c.name;
    EXPECT_EQ(f.forgotten, c.forgotten) << c.name;
  }
  // Ids cannot tell the returned state from the retracted one, so the text is checked as well.
  auto back = Fold(lines({line("a", "x"), line("a", "", true), line("a", "x again")}));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].Text, "x again");
}

TEST(Fold, AnOverlongLineStopsWithTheEntriesBeforeIt) {
  const std::string first = EncodeLine(Entry{.ID = "a", .Kind = "fact", .Text = "kept"});
  // The text alone fills kMaxLine, so the JSON around it takes the line past the limit.
  const std::string huge = R"({"id":"b","kind":"fact","fact":")" + std::string(kMaxLine, 'x') + "\"}";
  const std::string after = EncodeLine(Entry{.ID = "c", .Kind = "fact", .Text = "not read"});
  auto f = Fold(first + "\n" + huge + "\n" + after + "\n");
  ASSERT_TRUE(f.err);
  // The line after the huge one is whole and still not read: an overlong line ends the fold,
  // whereas an undecodable one is only skipped.
  EXPECT_EQ(ids(f.entries), std::vector<std::string>{"a"});

  testutil::TempDir dir;
  const std::string path = dir.sub("memory.jsonl");
  // Written straight to the file, because Append refuses lines above kMaxAppend, which is smaller
  // than kMaxLine.
  ASSERT_TRUE(base::WriteFileAtomic(path, first + "\n" + huge + "\n" + after + "\n"));
  FileStore store(path);
  auto g = store.FoldFile();
  ASSERT_TRUE(g.err);
  EXPECT_EQ(ids(g.entries), std::vector<std::string>{"a"});
  // List fails where FoldFile answers the entries read so far with err set, so a caller of List
  // cannot take a cut ledger for a complete one.
  EXPECT_FALSE(store.List(0));
}

TEST(FileStore, AppendsOneLineAtATimeAndListsTheLastEntries) {
  testutil::TempDir dir;
  // Neither folder level exists yet, so opening has to make both.
  auto store = OpenFile(dir.sub("deep/er/memory.jsonl"));
  ASSERT_TRUE(store);
  struct stat st{};
  ASSERT_EQ(::stat(dir.sub("deep/er").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::Exists((*store)->Path())) << "opening made the file";
  auto none = (*store)->List(0);
  ASSERT_TRUE(none) << "a missing ledger lists as empty";
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE((*store)->Append(Entry{.ID = "id" + std::to_string(i), .Kind = "fact", .Text = "t", .At = i}));
  }
  ASSERT_EQ(::stat((*store)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile((*store)->Path());
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 8);
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // Of eight entries, 5 gives the last five, still oldest first; 0 and -1 mean no limit, and 20 is
  // more than there are.
  for (const auto& c : std::vector<Case>{{5, {"id3", "id4", "id5", "id6", "id7"}},
                                         {0, {"id0", "id1", "id2", "id3", "id4", "id5", "id6", "id7"}},
                                         {-1, {"id0", "id1", "id2", "id3", "id4", "id5", "id6", "id7"}},
                                         {20, {"id0", "id1", "id2", "id3", "id4", "id5", "id6", "id7"}}}) {
    auto got = (*store)->List(c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), c.want) << c.limit;
  }
}

TEST(FileStore, AnEntryAppendedAfterATornLineIsKept) {
  // A writer that died mid-line left the ledger without its last line feed.
  testutil::TempDir dir;
  const std::string path = dir.sub("memory.jsonl");
  const std::string whole = EncodeLine(Entry{.ID = "a", .Kind = "fact", .Text = "kept"});
  // The second half-line is broken JSON without a line feed. An append that did not end it first
  // would be glued to it, and both would be lost to the fold.
  ASSERT_TRUE(base::WriteFileAtomic(path, whole + "\n" + whole.substr(0, whole.size() / 2), 0600));
  FileStore store(path);
  ASSERT_TRUE(store.Append(Entry{.ID = "b", .Kind = "fact", .Text = "after the crash"}));
  ASSERT_TRUE(store.Append(Entry{.ID = "c", .Kind = "fact", .Text = "later"}));
  auto got = store.List(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "b", "c"}));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4) << "one line feed ends the torn line, none is doubled";
}

TEST(FileStore, StoresOverOneFileAppendingAtOnceWriteOnlyWholeLines) {
  // The runner's store and another store over the same ledger, each with
  // its own lock, from several threads: no line may look torn to another.
  testutil::TempDir dir;
  const std::string path = dir.sub("memory.jsonl");
  // Two stores have two mutexes, so neither lock orders the writes of one against those of the
  // other.
  FileStore one(path), two(path);
  constexpr int kThreads = 6, kEach = 150;
  {
    // A jthread joins in its destructor, so leaving this block waits for all writers before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FileStore& store = t % 2 == 0 ? one : two;
        // Texts run from 2000 to 3500 characters, one letter per thread, so lines of different
        // lengths compete.
        const std::string text(2000 + t * 300, char('a' + t));
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(store.Append(Entry{.ID = fmt::format("t{}-{}", t, i), .Kind = "fact", .Text = text}));
        }
      });
    }
  }
  auto got = one.List(0);
  ASSERT_TRUE(got);
  // Ids hold the thread and the counter, so no two lines fold together: 6 * 150 = 900 entries, and
  // a lower count means a lost or damaged line.
  EXPECT_EQ(got->size(), size_t{kThreads * kEach});
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\n\n"), std::string::npos) << "an empty line: a line being written was taken for a torn one";
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), kThreads * kEach);
}

TEST(FileStore, RefusesALedgerThatIsNotARegularFile) {
  testutil::TempDir dir;
  // The target is a readable ledger, so the refusals below come from the link and not from the
  // content.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("real.jsonl"), EncodeLine(Entry{.ID = "a", .Kind = "fact", .Text = "x"})));
  ASSERT_EQ(::symlink(dir.sub("real.jsonl").c_str(), dir.sub("memory.jsonl").c_str()), 0);
  FileStore linked(dir.sub("memory.jsonl"));
  EXPECT_FALSE(linked.List(0)) << "the ledger was read through a link";
  EXPECT_FALSE(linked.Append(Entry{.ID = "b", .Kind = "fact", .Text = "y"}));
  // Nothing has the pipe open for writing; a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  FileStore fifo(dir.sub("fifo"));
  EXPECT_FALSE(fifo.List(0)) << "a pipe in the ledger's place was read";
}

TEST(DefaultMemoryPath, IsInTheProductHome) {
  auto p = DefaultMemoryPath("/home/pat");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/pat/.quorvel/memory.jsonl");
  EXPECT_FALSE(DefaultMemoryPath(""));
}

// Replays the saved fuzz inputs within the ordinary test run.
TEST(LedgerFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/ledger", LLVMFuzzerTestOneInput); }

TEST(FileStore, RefusesAnEntryTooLongForTheOtherReaderOfTheFile) {
  testutil::TempDir dir;
  auto store = OpenFile(dir.sub("memory.jsonl"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Append(Entry{.ID = "a", .Kind = "fact", .Text = "small", .At = 1}));
  // Half of kMaxAppend is 524288 characters; written twice they make exactly 1048576, and the keys
  // around them push the line over.
  auto big = (*store)->Append(Entry{.ID = "b", .Kind = "fact", .Text = std::string(kMaxAppend / 2, 'x'), .At = 2});
  ASSERT_FALSE(big) << "the text is written twice (text and fact), past the line limit";
  EXPECT_TRUE(big.error().Message().starts_with("memory: the entry is ")) << big.error().Message();
  auto all = (*store)->List(0);
  ASSERT_TRUE(all);
  // The refused entry must leave nothing behind: only the small one is listed.
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace qvl::memory
