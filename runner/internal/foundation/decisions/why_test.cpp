/*
 * Runs `qvl why` in-process and compares its exit code, output and error text, mostly to the byte.
 * The fixture gives each test a fresh git repository as the working folder and a temporary HOME
 * whose journal holds one decision, dec-1, that is not promoted yet. A test that needs a record in
 * the repository therefore promotes one first, and the others see an empty repository. Folder,
 * HOME and the replaced work check are process-wide, so they are put back after each test.
 */
#include "runner/internal/foundation/decisions/why.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/decisions/promote.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/foundation/decisions/test_support.hpp"

namespace qvl::decisions {
namespace {

using testing::Names;
using testing::TempDir;
using testing::WriteText;

// Written out in full, not taken from WhyUsage, so that a change in the wording or in the folder
// and index names inserted there shows up as a failure.
const char kUsage[] =
    "qvl why — why this code is the way it is\n"
    "\n"
    "  qvl why for <path>      decisions that explain this file or directory\n"
    "  qvl why list            every recorded decision in this repository\n"
    "  qvl why promote <id>    move a logged decision into .quorvel/decisions\n"
    "  qvl why reindex         rebuild index.jsonl from the files (one line per\n"
    "                          decision; retires an old index.json)\n"
    "  --commit <sha>          the commit a promoted decision produced\n"
    "  --dir <path>            start looking for the repository here\n"
    "\n"
    "Decisions are written by an agent through the local MCP door (log_decision):\n"
    "writing one through flags would mean a paragraph on a command line. Promoted,\n"
    "they live in .quorvel/decisions and travel with the code.\n";

using testutil::Ran;

// Runs the command with an empty input stream and collects both output streams and the exit code.
Ran Why(std::vector<std::string> args) {
  std::istringstream in;
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return RunWhy(args, in, out, err); });
}

// A real repository as the working folder and a temporary HOME whose journal
// holds a decision.
class WhyTest : public ::testing::Test {
 protected:
  // HOME points into tmp_, so tmp_ has to be declared before home_: members are built in that
  // order and destroyed in reverse.
  WhyTest() : home_("HOME", tmp_.sub("home")) {}
  void SetUp() override {
    // Replaces the process-wide check with one that says no, so results do not depend on the
    // machine running the tests. The former function is kept for TearDown.
    old_work_ = SetIsWorkFunc([] { return false; });
    testing::GitInit(root());
    ASSERT_TRUE(base::MkdirAll(base::Join(root(), "src/sub"), 0755).has_value());
    // The working folder can only change once the repository exists, which is why cwd_ is an
    // optional filled here and not in the constructor.
    cwd_.emplace(root());
    testing::Log(base::Join(tmp_.sub("home"), ".quorvel/journal.jsonl"),
                 testing::DecisionEvent("dec-1", "Keep one ledger writer", {"src/ledger.cpp", "docs"}));
  }
  void TearDown() override {
    // Leaves the repository before tmp_ is destroyed, so the process does not stay in a removed
    // folder. The reset does nothing if SetUp stopped before changing folders.
    cwd_.reset();
    SetIsWorkFunc(old_work_);
  }
  [[nodiscard]] std::string root() const { return tmp_.sub("repo"); }
  [[nodiscard]] std::string dir() const { return Dir(root()); }

  TempDir tmp_;
  testing::ScopedEnv home_;
  std::optional<testing::ScopedCwd> cwd_;
  IsWorkFunc old_work_;
};

TEST_F(WhyTest, PromoteListReindexAndPromoteAgain) {
  const std::string file = base::Join(dir(), "0001-keep-one-ledger-writer.md");
  const std::string promoted = "promoted to " + file + "\nit is a new file — add it to your commit\n";
  Ran p = Why({"promote", "dec-1"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, promoted);
  EXPECT_EQ(p.err, "");
  ASSERT_TRUE(base::Exists(file));

  // The paths are those of the two file anchors; the link that DecisionEvent also adds does not
  // become a path.
  const std::string listed =
      "0001  Keep one ledger writer\n"
      "      2026-03-01T10:20:30+01:00 \u00b7 src/ledger.cpp docs\n"
      "      .quorvel/decisions/0001-keep-one-ledger-writer.md\n";
  Ran l = Why({});
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out, listed);
  EXPECT_EQ(Why({"list"}).out, listed);
  EXPECT_EQ(Why({"for", "src/ledger.cpp"}).out, listed);
  // The file does not exist and need not: the record names "docs", and a path below it matches by
  // text.
  EXPECT_EQ(Why({"for", "docs/guide.md"}).out, listed);
  EXPECT_EQ(Why({"for", ""}).out, listed);  // an empty path lists everything

  // Without its index the folder still holds the record, so the count and the entry checked below
  // can only come from the file.
  ASSERT_TRUE(base::Remove(base::Join(dir(), "index.jsonl")).has_value());
  Ran r = Why({"reindex"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reindexed 1 decision(s)\n");
  auto idx = base::ReadFile(base::Join(dir(), "index.jsonl"));
  ASSERT_TRUE(idx.has_value());
  EXPECT_NE(idx->find("\"file\":\"0001-keep-one-ledger-writer.md\""), std::string::npos);

  const auto before = Names(dir());
  // Promoting the same id twice gives the same path and message and adds no file, so the command
  // can be repeated without making a 0002 copy.
  Ran again = Why({"promote", "dec-1"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, promoted);
  EXPECT_EQ(Names(dir()), before);
}

TEST_F(WhyTest, PromoteFlagsAndFailures) {
  // --journal names another journal; --commit lands in the front matter.
  const std::string other = tmp_.sub("other.jsonl");
  testing::Log(other, testing::DecisionEvent("dec-9", "From elsewhere", {"src"}));
  // Mixes the forms on purpose: a flag with a separate value before the id, and one with "=" after
  // it. Were the journal path not kept with its flag, it would be taken for the id.
  Ran p = Why({"promote", "--journal", other, "dec-9", "--commit=abc"});
  ASSERT_EQ(p.code, 0) << p.err;
  auto d = ReadFile(base::Join(dir(), "0001-from-elsewhere.md"));
  ASSERT_TRUE(d.has_value());
  // The logged event carries a commit of its own, "ignored"; the one given on the command line is
  // what gets written.
  EXPECT_EQ(d->Commit, "abc");

  Ran missing = Why({"promote", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "why promote: no decision with id nope in the journal\n");
  Ran noid = Why({"promote"});
  EXPECT_EQ(noid.code, 2);
  EXPECT_EQ(noid.err, "why promote: name the decision id that log_decision gave you\n");
  // Unsets HOME on top of the fixture's setting until the test body ends. No --journal is given
  // below, so the default path is needed and cannot be worked out.
  testing::ScopedEnv nohome("HOME", std::nullopt);
  Ran homeless = Why({"promote", "dec-1"});
  EXPECT_EQ(homeless.code, 1);
  EXPECT_EQ(homeless.err, "why promote: $HOME is not defined\n");
}

// Listing, lookup and reindex all succeed with nothing to show, and none of them creates the
// decisions folder.
TEST_F(WhyTest, EmptyRepositoryListsNothingAndCreatesNothing) {
  Ran l = Why({});
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.out, "no recorded decision in this repository yet\n");
  Ran f = Why({"for", "src/x"});
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, "no recorded decision explains src/x\n");
  Ran r = Why({"reindex"});
  EXPECT_EQ(r.out, "reindexed 0 decision(s)\n");
  EXPECT_FALSE(base::Exists(base::Join(root(), ".quorvel")));
}

TEST_F(WhyTest, WordsFlagsAndExitCodes) {
  // A folder in no repository, used to show which step fails first. Help succeeds with it because
  // no root is needed, while "frob" gives 1 here but 2 inside the repository, since the root is
  // looked up before the action is checked.
  TempDir outside;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"help", "--dir", outside.path()}, 0, kUsage, ""},
      {{"list", "-h"}, 2, "", kUsage},
      {{"list", "--dir"}, 2, "", std::string("flag needs an argument: -dir\n") + kUsage},
      {{"list", "--bogus"}, 2, "", std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"frob"}, 2, "", std::string("why: unknown command \"frob\"\n\n") + kUsage},
      {{"frob", "--dir", outside.path()},
       1,
       "",
       "why: not inside a git repository — decisions live next to the code they explain\n"},
      {{"for"}, 2, "", "why for: name the path you are asking about\n"},
      {{"for", "--", "-odd-name"}, 0, "no recorded decision explains -odd-name\n", ""},
      {{"for", "src", "--dir", outside.path()},
       1,
       "",
       "why: not inside a git repository — decisions live next to the code they explain\n"},
      {{"for", "src", "extra", "--commit", "x"}, 0, "no recorded decision explains src\n", ""},
  };
  // Nothing is promoted in this test, so the lookups that succeed report that no decision was
  // found. "extra" changes nothing, as only the first word after "for" is used.
  for (const auto& c : cases) {
    Ran r = Why(c.args);
    std::string what = qvl::base::Join(c.args, std::string_view(" "));
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(WhyTest, DirFlagFromAnotherFolder) {
  ASSERT_EQ(Why({"promote", "dec-1"}).code, 0);
  TempDir elsewhere;
  // Stands in a folder outside the repository, so only --dir can lead to the records. It goes back
  // to the repository when the test body ends, before TearDown leaves that one too.
  testing::ScopedCwd cd(elsewhere.path());
  // The flag names a folder below the root, and the search goes up from there. The record is found
  // because "src/ledger.cpp" lies under "src".
  Ran r = Why({"for", "src", "--dir", base::Join(root(), "src/sub")});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the first line is compared; the full layout is pinned in the first test.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "0001  Keep one ledger writer");
  // A relative path is not resolved against the current folder.
  EXPECT_EQ(Why({"for", "./src", "-dir=" + root()}).out, "no recorded decision explains ./src\n");
}

// Decision files travel with the code, so a cloned repository brings titles
// and paths written elsewhere: escape sequences in them, and in the name of
// a stray file, are printed as visible text, never sent to the terminal.
TEST_F(WhyTest, TextFromTheRecordsIsMadeVisible) {
  testing::Log(base::Join(tmp_.sub("home"), ".quorvel/journal.jsonl"),
               testing::DecisionEvent("dec-2", "Keep \x1b]0;owned\x07 it", {"src/\x1b[2Jx"}));
  ASSERT_EQ(Why({"promote", "dec-2"}).code, 0);
  // Both ways into the listing are tried; "src" finds the record because its path starts with
  // "src/", whatever follows.
  for (const Ran& r : {Why({"list"}), Why({"for", "src"})}) {
    EXPECT_EQ(r.code, 0) << r.err;
    for (char raw : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    // The escape byte is printed as the two characters \e and the bell as \x07, so the reader
    // still sees what the title holds.
    EXPECT_TRUE(base::Contains(r.out, "  Keep \\e]0;owned\\x07 it\n")) << r.out;
    EXPECT_TRUE(base::Contains(r.out, " \u00b7 src/\\e[2Jx\n")) << r.out;
  }
  WriteText(base::Join(dir(), "\x1b[31mstray.md"), "about this folder\n");
  // The stray file makes the listing fail, and its name reaches the error text through the path,
  // so `err` needs the same treatment as `out`.
  const Ran stray = Why({"list"});
  EXPECT_EQ(stray.code, 1);
  EXPECT_EQ(stray.err.find('\x1b'), std::string::npos) << stray.err;
  EXPECT_TRUE(base::Contains(stray.err, "\\e[31mstray.md: no front matter")) << stray.err;
}

// Promoting first leaves a valid index behind, which shows that a good index does not hide a stray
// file. Listing and lookup share the prefix "why: ", while reindex names itself in its own.
TEST_F(WhyTest, StrayMarkdownFailsListForAndReindex) {
  ASSERT_EQ(Why({"promote", "dec-1"}).code, 0);
  WriteText(base::Join(dir(), "README.md"), "about this folder\n");
  const std::string msg = base::Join(dir(), "README.md") + ": no front matter\n";
  EXPECT_EQ(Why({}).err, "why: " + msg);
  EXPECT_EQ(Why({"for", "src"}).err, "why: " + msg);
  Ran r = Why({"reindex"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "why reindex: " + msg);
  EXPECT_EQ(Why({"list"}).code, 1);
}

}  // namespace
}  // namespace qvl::decisions
