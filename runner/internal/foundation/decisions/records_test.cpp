/*
 * Checks how decision records are stored and found: titles become file names, records become
 * Markdown with a YAML front matter, and a folder of such files is summed up in an index that
 * answers listings and path lookups. The free tests cover the text rules one at a time, with exact
 * bytes where the form on disk matters. The RepoTest cases write records through WriteFile into a
 * temporary git repository, then damage, outdate or outgrow the index to see when List rebuilds
 * it, uses it as stored or gives an error. Because ForPath fails wherever List does, several cases
 * check both.
 */
#include "runner/internal/foundation/decisions/records.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/foundation/decisions/test_support.hpp"

// The fuzz target's entry point, declared here so that the last test can replay stored inputs
// through it. C linkage keeps the name unmangled, as the definition has it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::decisions {
namespace {

using testing::Names;
using testing::TempDir;
using testing::WriteText;

// Cyrillic is spelled out in Latin letters and hard signs vanish, while other non-ASCII letters
// act as separators: "Café déjà vu" loses its accented letters and gives "caf-d-j-vu". A title
// with nothing usable falls back to "decision", so a file name never lacks its slug.
TEST(Slug, Cases) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Почему индекс в JSONL, а не JSON", "pochemu-indeks-v-jsonl-a-ne-json"},
      {"Use SQLite for the cache!", "use-sqlite-for-the-cache"},
      {"Объём — съезд", "obem-sezd"},
      {"Café déjà vu", "caf-d-j-vu"},
      {"  * ** *  ", "decision"},
      {"", "decision"},
      {"ЩУКА и Ёж", "schuka-i-ezh"},
      {"Keep one writer per ledger file so that appends never interleave across processes",
       "keep-one-writer-per-ledger-file-so-that-appends-never"},
      {std::string(70, 'q'), std::string(56, 'q')},
      {"Ελληνικά 2 words", "2-words"},
  };
  // The limit is 56 characters. The long ledger title stops at 53, after "never", because
  // "-interleave" would bring it to 64, and a word is not cut while there is a hyphen to cut at.
  // Seventy q's have no hyphen, so they are cut hard at 56.
  for (const auto& c : cases) EXPECT_EQ(Slug(c.title), c.want) << c.title;
}

TEST(FileName, PadsToFourDigits) {
  EXPECT_EQ(FileName(7, "Use SQLite"), "0007-use-sqlite.md");
  // Four digits is a minimum width, not a limit: a longer number keeps all its digits.
  EXPECT_EQ(FileName(12345, "x"), "12345-x.md");
}

// A record with every field set. Why, Alternatives and Risks carry stray blanks and newlines on
// purpose, so that the tests can see them trimmed on the way to the file.
Decision Full() {
  Decision d;
  d.Num = 7;
  d.ID = "0007";
  d.JournalID = "dec-7";
  d.At = "2026-03-01T10:20:30+01:00";
  d.Title = "Почему индекс в JSONL, а не JSON";
  d.Paths = {"runner/internal/decisions", "docs/a b.md"};
  d.Commit = "abc123";
  d.Task = "T-1";
  d.Role = "builder";
  d.Provisional = true;
  d.Why = "  why text \n";
  d.Alternatives = "\nrejected\n";
  d.Risks = " costs ";
  return d;
}

TEST(WriteFile, ByteExactWithEveryKey) {
  TempDir tmp;
  const std::string path = tmp.sub("0007.tmp");
  ASSERT_TRUE(WriteFile(path, Full()).has_value());
  // The id and the time are quoted because a YAML reader could take them for a number and a
  // timestamp; the title needs no quotes although it holds a comma and Cyrillic. Num does not
  // appear in the front matter at all.
  EXPECT_EQ(*base::ReadFile(path),
            "---\n"
            "id: \"0007\"\n"
            "journalId: dec-7\n"
            "at: \"2026-03-01T10:20:30+01:00\"\n"
            "title: Почему индекс в JSONL, а не JSON\n"
            "paths:\n"
            "  - runner/internal/decisions\n"
            "  - docs/a b.md\n"
            "commit: abc123\n"
            "task: T-1\n"
            "role: builder\n"
            "provisional: true\n"
            "---\n"
            "\n"
            "## Почему так\n\nwhy text\n\n"
            "## Что отвергли\n\nrejected\n"
            "\n## Чем платим\n\ncosts\n");
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0644u);
}

// Optional keys vanish when empty, and so does the Risks section. "at" is still written as an
// empty string, and the heading for Why stays with nothing under it, so those parts of the layout
// do not depend on the data.
TEST(WriteFile, LeavesOutEmptyKeysAndRisks) {
  TempDir tmp;
  Decision d;
  d.ID = "0001";
  d.Title = "x";
  d.Paths = {"a"};
  d.Alternatives = "r";
  const std::string path = tmp.sub("f.md");
  ASSERT_TRUE(WriteFile(path, d).has_value());
  EXPECT_EQ(*base::ReadFile(path),
            "---\nid: \"0001\"\nat: \"\"\ntitle: x\npaths:\n  - a\n---\n\n"
            "## Почему так\n\n\n\n## Что отвергли\n\nr\n");
}

TEST(WriteFile, ReadsBackTheSameRecord) {
  TempDir tmp;
  // Texts a YAML reader would otherwise take for something else.
  const std::vector<std::string> tricky = {
      "yes", "123", "0x1F", "a: b", "#hash", "- dash", "quote \" and \\ back", "tab\there", "null", "~",
      " lead", "trail:", "2026-01-01", "[list]", "{map}", "it's", "ok # not a comment", "@at", "%pct", ".5", "",
      "Объём", "\x7f\x01" "bell"};
  // Each text goes through the title, the journal id and a list item, since quoting has to hold in
  // all three places. The same file is written again on each turn, so WriteFile must also replace
  // what is there.
  for (const auto& t : tricky) {
    Decision d = Full();
    d.Title = t;
    d.JournalID = t.empty() ? "j" : t;
    d.Paths = {t.empty() ? "p" : t, "src"};
    d.Commit = "c";
    const std::string path = tmp.sub("rt.md");
    ASSERT_TRUE(WriteFile(path, d).has_value());
    auto back = ReadFile(path);
    ASSERT_TRUE(back.has_value()) << t << ": " << back.error().Message();
    Decision want = d;
    // The number is not stored in the text, so it reads back as 0. The three sections come back
    // trimmed, which is why the expected record differs from the one written.
    want.Num = 0;
    want.Why = "why text";
    want.Alternatives = "rejected";
    want.Risks = "costs";
    EXPECT_EQ(*back, want) << "title " << t;
  }
}

// The fence is strict: the first line must be exactly three dashes and a newline, so CRLF text
// counts as having no front matter, and a closing fence without its newline counts as not closed.
// A section of rejected options is required, and one holding only blanks is treated like a missing
// one.
TEST(ReadFile, Refusals) {
  TempDir tmp;
  struct Case {
    std::string name, text, want_suffix;
  } cases[] = {
      {"empty.md", "", ": no front matter"},
      {"three.md", "---", ": no front matter"},
      {"crlf.md", "---\r\nid: \"1\"\r\n---\r\n\r\n## Что отвергли\r\n\r\nx\r\n", ": no front matter"},
      {"open.md", "---\nid: \"1\"\n\n## Что отвергли\n\nx\n", ": front matter is not closed"},
      {"lastline.md", "---\nid: \"1\"\n---", ": front matter is not closed"},
      {"norej.md", "---\nid: \"1\"\n---\n\n## Почему так\n\nbecause\n",
       ": no \"## Что отвергли\" section — that is a diff retold, not a decision"},
      {"emptyrej.md", "---\nid: \"1\"\n---\n\n## Rejected\n\n   \n## Чем платим\n\nx\n",
       ": no \"## Что отвергли\" section — that is a diff retold, not a decision"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.sub(c.name);
    WriteText(path, c.text);
    auto d = ReadFile(path);
    ASSERT_FALSE(d.has_value()) << c.name;
    // The whole message is compared, so the path must come first and nothing may follow the
    // reason.
    EXPECT_EQ(d.error().Message(), path + c.want_suffix) << c.name;
  }
  // A YAML fault is reported after the path.
  const std::string bad = tmp.sub("bad.md");
  WriteText(bad, "---\nid: [unclosed\n---\n\n## Что отвергли\n\nx\n");
  auto d = ReadFile(bad);
  ASSERT_FALSE(d.has_value());
  // Only the start is pinned, because the rest of the text comes from the YAML reader.
  EXPECT_TRUE(d.error().Message().starts_with(bad + ": ")) << d.error().Message();
  // The wrong shape of a known key is refused too.
  WriteText(bad, "---\npaths: src\n---\n\n## Что отвергли\n\nx\n");
  // "paths" must be a list; a single plain string is not taken as a list of one.
  EXPECT_FALSE(ReadFile(bad).has_value());
  // A missing file's read error comes back unchanged.
  auto missing = ReadFile(tmp.sub("missing.md"));
  ASSERT_FALSE(missing.has_value());
  // The error must keep its identity, not just its text, so that callers can tell a missing file
  // from a malformed one.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(ReadFile, AcceptsEnglishHeadingsAndAnyYaml) {
  TempDir tmp;
  const std::string path = tmp.sub("en.md");
  WriteText(path,
            "---\n"
            "id: 0012\n"
            "title: 'Single quoted'\n"
            "paths: [src, docs]\n"
            "provisional: false\n"
            "extra: ignored\n"
            "---\n"
            "Intro text. ## What was decided inline\n"
            "\n## Rejected\n\n  the other way  \n"
            "\n## Cost and honesty\n\nslower\n");
  auto d = ReadFile(path);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The unquoted 0012 keeps its zeros: the id is taken as the text in the file, not as a number.
  // Unknown keys such as "extra" do not make the record fail.
  EXPECT_EQ(d->ID, "0012");
  EXPECT_EQ(d->Title, "Single quoted");
  EXPECT_EQ(d->Paths, (std::vector<std::string>{"src", "docs"}));
  EXPECT_FALSE(d->Provisional);
  EXPECT_EQ(d->Why, "inline");  // a heading in the middle of a line still counts
  EXPECT_EQ(d->Alternatives, "the other way");
  EXPECT_EQ(d->Risks, "slower");
  EXPECT_EQ(d->Num, 0);
}

// The heading is matched as plain text, so "## Rejected" also matches the start of "##
// Rejectedness" and the body begins with "ness". A section ends at the next second-level heading,
// a "###" line stays inside it, and a missing section gives an empty string.
TEST(NamedSection, FirstOccurrenceUpToNextHeading) {
  EXPECT_EQ(internal::NamedSection("## Rejectedness\nA\n## Next\nB", "## Rejected"), "ness\nA");
  EXPECT_EQ(internal::NamedSection("x\n## Rejected\n\n  a\n### sub stays\nb\n## Other\nc", "## Rejected"),
            "a\n### sub stays\nb");
  EXPECT_EQ(internal::NamedSection("nothing here", "## Rejected"), "");
}

// A repository root with decisions written through WriteFile.
class RepoTest : public ::testing::Test {
 protected:
  // RepoRoot needs a ".git" to find, but no decisions folder is made here, so a test that writes
  // nothing sees a repository without one.
  void SetUp() override { testing::GitInit(root()); }
  [[nodiscard]] std::string root() const { return tmp_.sub("repo"); }
  [[nodiscard]] std::string dir() const { return Dir(root()); }
  // Writes one valid record, making the folder on first use. The index is not touched, which lets
  // a test leave it missing or out of date. Name and id are separate arguments and nothing checks
  // that they agree.
  void Write(const std::string& name, const std::string& id, std::vector<std::string> paths,
             std::string journal_id = "") {
    ASSERT_TRUE(base::MkdirAll(dir(), 0755).has_value());
    Decision d;
    d.ID = id;
    d.JournalID = std::move(journal_id);
    d.At = "2026-01-02T03:04:05Z";
    d.Title = "title " + id;
    d.Paths = std::move(paths);
    d.Why = "w";
    d.Alternatives = "a";
    ASSERT_TRUE(WriteFile(base::Join(dir(), name), d).has_value());
  }
  // Gives a marker instead of failing when the index cannot be read, so a comparison shows the
  // missing file in its message.
  [[nodiscard]] std::string IndexText() const {
    auto t = base::ReadFile(base::Join(dir(), "index.jsonl"));
    return t ? *t : "<none>";
  }
  TempDir tmp_;
};

TEST_F(RepoTest, RepoRootFindsTheTopFromInsideAndRefusesOutside) {
  ASSERT_TRUE(base::MkdirAll(base::Join(root(), "a/b"), 0755).has_value());
  // The path is cleaned before the search, so ".." parts do not show up in the result.
  EXPECT_EQ(*RepoRoot(base::Join(root(), "a/b/../b")), root());
  // A linked worktree's ".git" is a file.
  WriteText(tmp_.sub("wt/.git"), "gitdir: /somewhere\n");
  EXPECT_EQ(*RepoRoot(tmp_.sub("wt")), tmp_.sub("wt"));
  // This folder holds both repositories but lies in neither: the search goes upwards and never
  // looks into subfolders. The case relies on the temporary folder not being inside a repository
  // itself.
  auto none = RepoRoot(tmp_.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "not inside a git repository — decisions live next to the code they explain");
}

// The order is by text, not by number: "10000" comes before "9999" because '1' sorts before '9'.
// The files are written in another order so that the sort is visible. An empty journal id drops
// its key, while an empty path list is written as null.
TEST_F(RepoTest, ReindexWritesSortedLinesAndEntryKeys) {
  Write("10000-big.md", "10000", {"z"});
  Write("9999-small.md", "9999", {});
  Write("0001-a.md", "0001", {"src/a.go"}, "dec-1");
  auto n = Reindex(root());
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(IndexText(),
            "{\"id\":\"0001\",\"journalId\":\"dec-1\",\"title\":\"title 0001\",\"paths\":[\"src/a.go\"],"
            "\"at\":\"2026-01-02T03:04:05Z\",\"file\":\"0001-a.md\"}\n"
            "{\"id\":\"10000\",\"title\":\"title 10000\",\"paths\":[\"z\"],\"at\":\"2026-01-02T03:04:05Z\","
            "\"file\":\"10000-big.md\"}\n"
            "{\"id\":\"9999\",\"title\":\"title 9999\",\"paths\":null,\"at\":\"2026-01-02T03:04:05Z\","
            "\"file\":\"9999-small.md\"}\n");
}

// A repository without decisions is a normal state, not an error. Neither reading nor reindexing
// may leave an empty folder behind for people to find in their working tree.
TEST_F(RepoTest, NoFolderListsNothingAndCreatesNothing) {
  auto l = List(root());
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
  EXPECT_FALSE(base::Exists(base::Join(root(), ".quorvel")));
  EXPECT_EQ(*Reindex(root()), 0);
  EXPECT_FALSE(base::Exists(base::Join(root(), ".quorvel")));
}

TEST_F(RepoTest, BrokenIndexLineIsSkippedAndHealed) {
  Write("0001-a.md", "0001", {"a"});
  Write("0002-b.md", "0002", {"b"});
  ASSERT_TRUE(Reindex(root()).has_value());
  const std::string good = IndexText();
  const auto lines = base::Split(good, "\n");
  // Keeps the first good line and replaces the second with text that is not JSON, as a broken
  // write or a bad merge might leave it.
  WriteText(base::Join(dir(), "index.jsonl"), lines[0] + "\nnot json {\n");
  auto parsed = internal::ParseIndexLines(*base::ReadFile(base::Join(dir(), "index.jsonl")));
  ASSERT_TRUE(parsed.has_value());
  // The parser drops the bad line and reports one entry. List then finds two files against one
  // entry, rebuilds, and the index is byte for byte what it was before.
  EXPECT_EQ(parsed->size(), 1u);
  auto l = List(root());
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ(IndexText(), good);
  // With no usable line at all the parser gives no value instead of an empty list, so an
  // unreadable index is not mistaken for one without decisions.
  EXPECT_FALSE(internal::ParseIndexLines("garbage\n\n  \n").has_value());
}

TEST_F(RepoTest, StaleIndexIsRebuiltWhenFilesChange) {
  Write("0001-a.md", "0001", {"a"});
  ASSERT_TRUE(Reindex(root()).has_value());
  Write("0002-b.md", "0002", {"b"});  // the index lacks it
  // No Reindex call stands between the write and the listing: List itself notices that the files
  // and the index differ, in either direction.
  EXPECT_EQ(List(root())->size(), 2u);
  ASSERT_TRUE(base::Remove(base::Join(dir(), "0001-a.md")).has_value());  // the index names a gone file
  auto l = List(root());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].File, "0002-b.md");
}

TEST_F(RepoTest, LegacyIndexIsUsedAsStoredUntilReindex) {
  Write("0001-a.md", "0001", {"a"});
  Write("0002-b.md", "0002", {"b"});
  // Stored out of order and with a title that differs from the file: used as is.
  const std::string legacy =
      "[{\"id\":\"0002\",\"title\":\"legacy b\",\"paths\":[\"b\"],\"at\":\"\",\"file\":\"0002-b.md\"},"
      "{\"id\":\"0001\",\"title\":\"legacy a\",\"paths\":[\"a\"],\"at\":\"\",\"file\":\"0001-a.md\"}]";
  WriteText(base::Join(dir(), "index.json"), legacy);
  // The file names agree with the folder, so the old array form is trusted for titles and order,
  // and listing neither converts nor removes it.
  auto l = List(root());
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Title, "legacy b");
  EXPECT_TRUE(base::Exists(base::Join(dir(), "index.json")));
  EXPECT_FALSE(base::Exists(base::Join(dir(), "index.jsonl")));
  // Reindex is the step that moves to the new form: it writes index.jsonl from the records and
  // removes index.json. After that the titles come from the files and 0001 stands first.
  EXPECT_EQ(*Reindex(root()), 2);
  EXPECT_FALSE(base::Exists(base::Join(dir(), "index.json")));
  EXPECT_EQ((*List(root()))[0].Title, "title 0001");
}

// A Markdown file that is not a record makes the listing fail as a whole and name the file, so
// that a damaged decision is not silently left out.
TEST_F(RepoTest, StrayMarkdownStopsListing) {
  Write("0001-a.md", "0001", {"a"});
  WriteText(base::Join(dir(), "README.md"), "# about\n");
  auto l = List(root());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), base::Join(dir(), "README.md") + ": no front matter");
  EXPECT_FALSE(ForPath(root(), "a").has_value());
}

// The folder is part of the repository, so whoever commits to it decides
// how large its files are. Past the caps they are refused by their size
// before any of it is read (a sparse file costs the disk nothing, yet read
// whole it would not fit in memory): an index is rebuilt from the records,
// and a record stops the listing as any unreadable one does.
TEST_F(RepoTest, FilesPastTheCapsAreRefusedUnread) {
  const auto sparse = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Two tebibytes. The shift starts from off_t because it would overflow an int. The file is
    // closed before the size is checked, since a failed ASSERT returns from the lambda at once.
    const int sized = ::ftruncate(fd, off_t{1} << 41);
    ::close(fd);
    ASSERT_EQ(sized, 0);
  };
  Write("0001-a.md", "0001", {"a"});
  ASSERT_TRUE(Reindex(root()).has_value());
  const std::string good = IndexText();
  sparse(base::Join(dir(), "index.jsonl"));
  auto l = List(root());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(IndexText(), good);

  // The new index has to go first, or List would use it and never look at the old form.
  ASSERT_TRUE(base::Remove(base::Join(dir(), "index.jsonl")).has_value());
  sparse(base::Join(dir(), "index.json"));
  l = List(root());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->size(), 1u);
  EXPECT_EQ(IndexText(), good);

  const std::string huge = base::Join(dir(), "0002-huge.md");
  sparse(huge);
  // The index left by the last step does not name this file, so List has to rebuild and meets the
  // oversized record there.
  l = List(root());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), "read " + huge + ": file is larger than 1048576 bytes");
  EXPECT_FALSE(ForPath(root(), "a").has_value());
}

// Records each within the size a record may have, whose index together is
// past the size an index read takes: the decisions are still listed and
// found by path, not taken for none.
TEST_F(RepoTest, AnIndexPastTheReadSizeStillListsEveryDecision) {
  // Nineteen is the smallest count that works: 18 paths of 900000 letters make about 16.2 million
  // bytes, still below 16 MiB (16777216), while 19 make about 17.1 million. Each record alone
  // stays under the cap of 1048576 bytes.
  constexpr int kRecords = 19;
  const std::string stem(900000, 'p');
  for (int i = 1; i <= kRecords; ++i) {
    std::vector<std::string> paths = {"src/" + std::to_string(i) + "/" + stem};
    // Only the last record gets a short path, so finding it shows that the end of the large index
    // was reached.
    if (i == kRecords) paths.emplace_back("src/last.go");
    const std::string id = fmt::format("{:04}", i);
    Write(id + "-d.md", id, std::move(paths));
  }
  auto l = List(root());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ(l->size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(l->front().ID, "0001");
  EXPECT_EQ(l->back().ID, fmt::format("{:04}", kRecords));
  ASSERT_GT(IndexText().size(), size_t{16} << 20);
  // Now from the index that rebuild left behind.
  auto found = ForPath(root(), "src/last.go");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].File, fmt::format("{:04}-d.md", kRecords));
}

// A record matches when its path equals the asked one, lies under it, or is a parent of it.
// Slashes at the ends do not count, and the comparison stops at whole path parts, so "src" does
// not match "srcx". "./src" is not simplified and stays a different text.
TEST_F(RepoTest, ForPathMatchesOnTextBothWays) {
  Write("0001-a.md", "0001", {"src"});
  Write("0002-b.md", "0002", {"/src/a.go"});
  Write("0003-c.md", "0003", {"src/a.go"});
  Write("0004-d.md", "0004", {"srcx"});
  Write("0005-e.md", "0005", {""});
  Write("0006-f.md", "0006", {"./src", "srcx/a.go", "other"});
  auto ids = [&](std::string_view asked) {
    std::vector<std::string> out;
    auto l = ForPath(root(), asked);
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can only
    // leave a void function.
    EXPECT_TRUE(l.has_value());
    if (l) {
      for (const auto& e : *l) out.push_back(e.ID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("src/"), (V{"0001", "0002", "0003"}));
  EXPECT_EQ(ids("src/a.go/"), (V{"0001", "0002", "0003"}));
  // "/" becomes empty once its slashes are gone. It equals the empty path of 0005 and is not taken
  // as the parent of everything.
  EXPECT_EQ(ids("/"), (V{"0005"}));
  EXPECT_EQ(ids("srcx"), (V{"0004", "0006"}));
  EXPECT_EQ(ids("nothing"), V{});
  // One matching path is enough, and a record without paths explains nothing.
  EXPECT_TRUE(PathMatches({"docs", "src"}, "src/x/y"));
  EXPECT_FALSE(PathMatches({}, "src"));
}

// Keys are matched without regard to case and a null list is accepted, as the index writes it for
// a record without paths. A value of the wrong type is an error, not converted: 3 does not become
// "3".
TEST(EntryJSON, DecodesCaseInsensitivelyAndRefusesWrongTypes) {
  auto e = EntryFromJSON(*base::Unmarshal(R"({"ID":"0003","File":"0003-x.md","paths":null})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ID, "0003");
  EXPECT_EQ(e->File, "0003-x.md");
  EXPECT_FALSE(EntryFromJSON(*base::Unmarshal(R"({"id":3})")).has_value());
  EXPECT_FALSE(EntryFromJSON(*base::Unmarshal(R"({"paths":"a"})")).has_value());
  EXPECT_FALSE(EntryFromJSON(*base::Unmarshal("[]")).has_value());
}

// Runs the stored fuzz inputs as an ordinary test, so an input that once caused trouble is tried
// again without a fuzzer.
TEST(DecisionFiles, FuzzCorpusReplays) { qvl::testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::decisions
