/*
 * Checks the ledger from two sides: through a store that appends and lists, and through the two
 * readers beneath it. The store tests run on a fresh temporary folder and look at the file's bytes
 * and modes as well as the entries returned. The reader tests take ParseLedger over the whole
 * bytes as the model and require ListFile to give the same text, entries or error, for many piece
 * sizes and queries. The longest test carries one LedgerScan through a chain of file changes, so
 * its steps depend on their order.
 */
#include "runner/internal/memory/memledger/memledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::memledger {
namespace {

struct LedgerTest : ::testing::Test {
  testutil::TempDir dir{"memledger-"};
  std::string path = dir.sub("deep/er/memory.jsonl");
  std::shared_ptr<FileMemory> store;
  void SetUp() override {
    auto s = OpenFileMemory(path);
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null store.
    ASSERT_TRUE(s);
    store = *s;
  }
};

TEST_F(LedgerTest, ListingBeforeAnyAppendIsEmptyAndMakesNoFile) {
  auto l = store->List({});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  // A listing opens the file without O_CREAT and turns "not found" into an empty answer; only the
  // folder exists, made by OpenFileMemory.
  EXPECT_FALSE(base::Exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LedgerTest, AnAppendGetsItsOwnIdAndTimeAndOneLine) {
  const base::Time before = base::Time::Now();
  // The id and the time given here must not survive: Append overwrites both before it writes the
  // line.
  auto e = store->Append({.ID = "mine", .OrgTag = "org", .Kind = "pref", .Fact = "tabs <not> spaces", .Source = "chat",
                          .LearnedAt = base::Time::FromUnix(5)});
  ASSERT_TRUE(e);
  // 28 is the 4 characters of "mem-" plus 24 digits, two for each of 12 random bytes.
  ASSERT_EQ(e->ID.size(), 28u);
  EXPECT_TRUE(e->ID.starts_with("mem-")) << e->ID;
  // The search starts at 4 to pass over the prefix, whose "m" and "-" are no hexadecimal digits.
  EXPECT_EQ(e->ID.find_first_not_of("0123456789abcdef", 4), std::string::npos) << e->ID;
  EXPECT_FALSE(e->LearnedAt.Before(before));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  // Pins the key order and the escaping of angle brackets in the stored bytes. It stops where the
  // time begins, as that value differs on each run.
  const std::string want_head = "{\"id\":\"" + e->ID +
                                "\",\"orgTag\":\"org\",\"kind\":\"pref\",\"fact\":\"tabs \\u003cnot\\u003e spaces\","
                                "\"source\":\"chat\",\"learnedAt\":\"";
  EXPECT_TRUE(bytes->starts_with(want_head)) << *bytes;
  EXPECT_TRUE(bytes->ends_with("Z\"}\n")) << *bytes;
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LedgerTest, ListsNewestFirstWithinTheLimitKindAndTime) {
  // Odd numbers get "Pref" and even ones "pref", so the query by kind below also shows that case
  // counts.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store->Append({.ID = "", .OrgTag = "", .Kind = i % 2 ? "Pref" : "pref", .Fact = std::to_string(i),
                               .Source = "", .LearnedAt = {}}));
  }
  auto l = store->List({});
  ASSERT_TRUE(l);
  // With no limit given, 100 of the 150 are answered: 149 down to 50.
  ASSERT_EQ(l->size(), 100u);
  EXPECT_EQ(l->front().Fact, "149");
  EXPECT_EQ(l->back().Fact, "50");
  auto kind = store->List({.Kind = "pref", .From = {}, .Limit = 3});
  ASSERT_TRUE(kind);
  ASSERT_EQ(kind->size(), 3u);
  EXPECT_EQ((*kind)[0].Fact, "148");
  // The bound lies an hour ahead, so each stored time is before it and nothing is kept; that is an
  // empty answer, not an error.
  auto later = store->List({.Kind = "", .From = base::Time::Now().Add(std::chrono::hours(1)), .Limit = 0});
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST(ParseLedger, SkipsWhatIsNotAnEntryAndReadsTheServiceLines) {
  const std::string bytes =
      R"({"id":"mem-a","orgTag":"o","kind":"fact","fact":"first","source":"s","learnedAt":"2026-01-02T03:04:05Z"})"
      "\nnot json at all\n"
      R"({"id":"0123456789abcdef","kind":"fact","text":"t","fact":"t","source":"ask","learnedAt":"2026-02-01T00:00:00.5Z","at":5})"
      "\n"
      R"({"id":"bad-time","kind":"fact","fact":"x","learnedAt":""})"
      "\n"
      R"({"id":"no-time","kind":"fact","fact":"y"})";
  // Of the five lines, the plain text and the one with an empty time are skipped. The last line
  // counts although no line feed ends it, and the service's line counts in spite of its extra keys
  // and missing orgTag.
  auto l = ParseLedger(bytes, {});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].ID, "no-time");
  EXPECT_TRUE((*l)[0].LearnedAt.IsZero());
  EXPECT_EQ((*l)[1].ID, "0123456789abcdef");
  EXPECT_EQ((*l)[1].OrgTag, "");
  EXPECT_EQ((*l)[1].Source, "ask");
  EXPECT_EQ((*l)[2].Fact, "first");
  // A bound drops entries without a time.
  auto bounded = ParseLedger(bytes, {.Kind = "", .From = base::Time::FromUnix(1), .Limit = 0});
  ASSERT_TRUE(bounded);
  // Three entries less "no-time", whose zero time is before any later bound.
  EXPECT_EQ(bounded->size(), 2u);
}

TEST_F(LedgerTest, AnEntryTooLongForALineIsRefusedSoListingsKeepWorking) {
  ASSERT_TRUE(store->Append({.ID = "", .OrgTag = "", .Kind = "k", .Fact = "small", .Source = "", .LearnedAt = {}}));
  // The fact alone fills kMaxLine, so the JSON around it takes the line over. Append checks the
  // length before it touches the file, which is why the listing below still works and finds one
  // entry.
  auto big = store->Append({.ID = "", .OrgTag = "", .Kind = "k", .Fact = std::string(kMaxLine, 'x'), .Source = "",
                            .LearnedAt = {}});
  EXPECT_FALSE(big);
  auto l = store->List({});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);
  // A line that long written by another program fails the listing.
  ASSERT_TRUE(base::AppendLine(path, std::string(kMaxLine + 1, 'y'), 0600));
  EXPECT_FALSE(store->List({}));
}

// What a listing answered, as text: the entries or the error.
std::string Answer(const Result<std::vector<MemoryEntry>>& got) {
  // The message goes into the text, so two failing readers compare equal only when they report the
  // same line length.
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const auto& e : *got) out += base::Marshal(ToJSON(e)) + "\n";
  return out;
}

// The seconds are i % 60, which keeps the time valid for any i of 0 or more: entry 61 gets second
// 01. No line feed is added; callers join lines themselves.
std::string Entry(int i, std::string_view kind = "fact") {
  return fmt::format(R"({{"id":"mem-{}","orgTag":"","kind":"{}","fact":"fact {}","source":"s","learnedAt":"2026-01-02T03:04:{:02}Z"}})",
                     i, kind, i, i % 60);
}

// Covers from up to but not including to; multiples of 3 are "pref", the rest "fact".
std::string Entries(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += Entry(i, i % 3 == 0 ? "pref" : "fact") + "\n";
  return out;
}

// The file read in pieces answers what the whole bytes answer, for every
// piece size and query, whatever the file ends with.
TEST(ListFile, PiecesAnswerWhatTheWholeBytesAnswer) {
  testutil::TempDir dir("memledger-pieces-");
  const std::string path = dir.sub("memory.jsonl");
  // The text around the fact is 76 bytes, so this line is kMaxLine - 24 long: just short enough to
  // be read, and a real entry.
  const std::string at_limit = std::string(R"({"id":"mem-long","kind":"fact","fact":")") +
                               std::string(kMaxLine - 100, 'z') + R"(","learnedAt":"2026-01-02T03:04:05Z"})";
  struct Case {
    std::string name;
    std::string bytes;
    // Measuring does one read per piece, so pieces of 1 byte would cost over a million reads for
    // one such line.
    bool big = false;  // read with large pieces only
  };
  // Cases 7 and 10 are picked by position after the loop, so a case inserted before them shifts
  // those indexes. In the case of exactly the limit, the carriage return is the last of the
  // kMaxLine bytes that ListFile counts.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one line, no line feed", Entry(1)},
      {"whole lines", Entries(0, 40)},
      {"a torn last line", Entries(0, 12) + R"({"id":"mem-torn","kind":"fa)"},
      {"carriage returns, blank lines and lines that are no entries",
       Entry(1) + "\r\n\n\nnot json\n" + Entry(2, "pref") + "\r\n" + R"({"id":"t","learnedAt":""})" + "\n\n"},
      {"only line feeds", "\n\n\n"},
      {"a line of exactly the limit", Entries(0, 3) + std::string(kMaxLine - 1, 'q') + "\r\n" + Entries(3, 6), true},
      {"a line over the limit first", std::string(kMaxLine + 1, 'y') + "\n" + Entries(0, 5), true},
      {"a line over the limit in the middle", Entries(0, 5) + std::string(kMaxLine + 7, 'y') + "\n" + Entries(5, 9), true},
      {"a last line over the limit without a line feed", Entries(0, 5) + std::string(kMaxLine + 1, 'y'), true},
      {"a long entry kept", Entries(0, 2) + at_limit + "\n" + Entries(2, 4), true},
  };
  // The last query's bound is inclusive: entry 5, learnt at second 05, is kept, and entry 4 is
  // left out.
  const std::vector<MemoryQuery> queries = {
      {},
      {.Kind = "pref", .From = {}, .Limit = 0},
      {.Kind = "", .From = {}, .Limit = 1},
      {.Kind = "fact", .From = {}, .Limit = 3},
      {.Kind = "", .From = *base::ParseRFC3339("2026-01-02T03:04:05Z"), .Limit = 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.bytes, 0600));
    // Pieces of 1 byte put an edge at every line feed. With 4093 a line near the limit spans about
    // 257 pieces while measured, and on the way back the pieces grow with the part of the line
    // carried.
    const std::vector<size_t> pieces = c.big ? std::vector<size_t>{4093, kListChunk}
                                             : std::vector<size_t>{1, 2, 7, 64, 1000, kListChunk};
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const std::string want = Answer(ParseLedger(c.bytes, queries[qi]));
      for (size_t piece : pieces) {
        EXPECT_EQ(Answer(ListFile(path, queries[qi], piece)), want) << c.name << ", query " << qi << ", pieces of " << piece;
      }
    }
  }
  // The cases above cover each outcome.
  ASSERT_TRUE(base::WriteFileAtomic(path, cases[7].bytes, 0600));
  // 1048577 is kMaxLine + 1. Searching backwards from position 0 can only match at the start, so
  // this is a prefix test.
  EXPECT_EQ(Answer(ListFile(path, {})).rfind("error: memory ledger: a line of 1048577 bytes", 0), 0u);
  ASSERT_TRUE(base::WriteFileAtomic(path, cases[10].bytes, 0600));
  // Without this, both readers could drop the long entry and still agree.
  EXPECT_NE(Answer(ListFile(path, {})).find("mem-long"), std::string::npos);
}

// A listing that trusts what the last one measured answers what reading the
// whole file answers, through appends, a line finished later, a line that
// grows past the limit over two appends, a replaced, a shortened and a file
// rewritten in place.
TEST(ListFile, MeasuringOnlyWhatWasAppendedAnswersAsTheWholeFile) {
  testutil::TempDir dir("memledger-scan-");
  const std::string path = dir.sub("memory.jsonl");
  // One scan lives through the whole test: each step starts from what the step before it measured.
  LedgerScan scan;
  // Finishes the last line as its own writer would: the ledger's appender
  // would begin a new line after a torn one.
  auto append = [&](std::string_view data) {
    base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(f.get(), 0);
    const std::string line = std::string(data) + "\n";
    ASSERT_EQ(::write(f.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Lists with a copy of the scan, compares with a full parse of the file as it is now, and checks
  // where measuring began. Only then does the copy become the scan for the next step.
  auto measured_from = [&](const std::string& step, int64_t want) {
    LedgerScan copy = scan;
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Answer(ListFile(path, {}, 1000, &copy)), Answer(ParseLedger(*bytes, {}))) << step;
    EXPECT_EQ(copy.from, want) << step;
    scan = copy;
  };

  ASSERT_TRUE(base::WriteFileAtomic(path, Entries(0, 30), 0600));
  measured_from("first", 0);
  // The end is passed by value before the listing runs. Everything measured is trusted, so
  // measuring starts at the end and finds no new bytes.
  measured_from("unchanged", scan.end);
  // What was measured concerns line lengths only, so a scan made under one query serves any other.
  for (const MemoryQuery& q : {MemoryQuery{.Kind = "pref", .From = {}, .Limit = 2}, MemoryQuery{.Kind = "", .From = {}, .Limit = 1}}) {
    LedgerScan copy = scan;
    EXPECT_EQ(Answer(ListFile(path, q, 1000, &copy)), Answer(ParseLedger(Entries(0, 30), q)));
  }
  // The new file begins with the same 30 entries, so its first bytes and those before the old end
  // match; only the file's identity shows that it was replaced.
  ASSERT_TRUE(base::WriteFileAtomic(path, Entries(0, 40), 0600));  // a new file: measured from the start
  measured_from("replaced by a longer file", 0);

  // Appends: only the new bytes are measured.
  std::string all = Entries(0, 40);
  ASSERT_TRUE(base::AppendLine(path, Entry(40, "pref"), 0600, false));
  all += Entry(40, "pref") + "\n";
  // The size before this append: the entry and its line feed are taken off again.
  measured_from("appended", static_cast<int64_t>(all.size() - Entry(40, "pref").size() - 1));

  // A torn last line, finished by the next append.
  const std::string torn = Entry(41, "pref");
  {
    base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(f.get(), 0);
    ASSERT_EQ(::write(f.get(), torn.data(), 20), 20);
  }
  measured_from("a torn last line", static_cast<int64_t>(all.size()));
  append(torn.substr(20));
  // Measuring resumes 20 bytes into the line, while lineStart still points at the line's
  // beginning, so its length is counted in full.
  measured_from("the torn line finished", static_cast<int64_t>(all.size() + 20));
  all += torn + "\n";

  // A line that passes the limit only with its second part: every listing
  // from then on fails, as it does reading the whole file.
  const std::string half(kMaxLine / 2 + 10, 'y');
  {
    base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(f.get(), 0);
    ASSERT_EQ(::write(f.get(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
  }
  measured_from("half a long line", static_cast<int64_t>(all.size()));
  append(half);
  // Each half is 524298 bytes and passes alone; together they make 1048596, 20 over the limit.
  // Measuring starts at the second half, and only the remembered lineStart lets it see the whole
  // length.
  measured_from("the long line", static_cast<int64_t>(all.size() + half.size()));
  // ListFile clears valid before measuring and sets it again only once all lines fit, so a failed
  // listing leaves nothing to trust and the next starts at 0.
  EXPECT_FALSE(scan.valid);
  measured_from("after the long line", 0);
  EXPECT_EQ(Answer(ListFile(path, {}, 1000, &scan)).rfind("error: memory ledger: a line of", 0), 0u);

  // Cut shorter in place: measured again from the start.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(all.size())), 0);
  measured_from("cut back", 0);
  // The listing before this one succeeded, so it recorded its measurements again.
  measured_from("cut back, unchanged", static_cast<int64_t>(all.size()));

  // Rewritten in place, longer, with a long line where the measured bytes
  // were: their last bytes differ, so it is measured again.
  {
    // O_TRUNC keeps the same file, and the new text is longer, so identity and size both still
    // match the scan; the comparison of bytes has to notice the change.
    base::Fd f(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_GE(f.get(), 0);
    const std::string text = Entries(0, 2) + std::string(kMaxLine + 5, 'w') + "\n" + Entries(2, 60);
    ASSERT_EQ(::write(f.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  measured_from("rewritten in place", 0);
  EXPECT_FALSE(scan.valid);
}

// Lists after every append, so each listing builds on the scan the store kept from the one before.
TEST_F(LedgerTest, TheStoreListsAppendsAfterItMeasured) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->Append({.ID = "", .OrgTag = "", .Kind = "k", .Fact = std::to_string(i), .Source = "", .LearnedAt = {}}));
    auto l = store->List({});
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(l->front().Fact, std::to_string(i));
  }
  // Another program appends a line past the limit: the next listing fails.
  ASSERT_TRUE(base::AppendLine(path, std::string(kMaxLine + 1, 'y'), 0600));
  // The long line lies wholly in the newly measured part, and that alone must fail the listing.
  EXPECT_FALSE(store->List({}));
}

TEST(ListFile, AMissingFileOrAPipeListsNothing) {
  testutil::TempDir dir("memledger-pipe-");
  auto none = ListFile(dir.sub("missing.jsonl"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::string fifo = dir.sub("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening with O_NONBLOCK does not wait for a writer, and the file type is checked before any
  // read.
  auto pipe = ListFile(fifo, {});  // returns at once: nobody writes to it
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(pipe->empty());
  // A folder opens for reading and is not among the types answered as empty, so the error comes
  // from the first read.
  EXPECT_FALSE(ListFile(dir.path(), {})) << "a folder is an error, as reading it is";
}

}  // namespace
}  // namespace qvl::memledger
