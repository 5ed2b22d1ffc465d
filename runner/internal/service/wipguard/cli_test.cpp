/*
 * Checks the unpushed-work command at three levels: the text made from ages and reports, the
 * report file written and read back, and whole runs of the command on real git repositories. The
 * report tests fill Copy and Report by hand and compare the printed text, so no git runs there.
 * The command tests set up a temporary home and an unrelated working folder before they call
 * RunCLI, then read its status, out and err. Status 1 means that work is at risk or a copy could
 * not be read, 0 that there is nothing to tell, and 2 answers the help request.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/wipguard/fixture_test.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {
namespace {

// Less than a minute is never shown as zero, and whole hours drop their minutes: 120 gives "2h",
// 125 gives "2h 5m".
TEST(UnpushedAge, HoursAndMinutes) {
  using std::chrono::minutes;
  EXPECT_EQ(wipguard::Age(minutes(0)), "<1m");
  EXPECT_EQ(wipguard::Age(std::chrono::seconds(59)), "<1m");
  EXPECT_EQ(wipguard::Age(minutes(5)), "5m");
  EXPECT_EQ(wipguard::Age(minutes(59)), "59m");
  EXPECT_EQ(wipguard::Age(minutes(60)), "1h");
  EXPECT_EQ(wipguard::Age(minutes(120)), "2h");
  EXPECT_EQ(wipguard::Age(minutes(125)), "2h 5m");
}

// The common start for the report tests, which then change single fields. 185 minutes prints as
// "3h 5m", and the head has 20 characters so that its cut to 12 shows.
Copy AtRiskCopy(std::string path) {
  Copy c;
  c.Path = std::move(path);
  c.Branch = "main";
  c.Head = "0123456789abcdef0123";
  c.Remote = "origin";
  c.Ahead = 2;
  c.Dirty = 1;
  c.AgeMinutes = 185;
  c.Level = "red";
  return c;
}

TEST(UnpushedReport, WhatIsAtRiskAndHowItIsSaved) {
  Report r;
  // Only behind its remote: it counts among the 4 copies read but gets no line of its own.
  Copy behind;
  behind.Path = "/w/behind";
  behind.Branch = "main";
  behind.Behind = 3;
  Copy saved = AtRiskCopy("/w/saved");
  saved.Upstream = "origin/main";
  saved.SameAsUpstream = 4;
  saved.Behind = 1;
  saved.Protected = true;
  // Not covered, with 2 changes left over, is what prints "; 2 changes are newer than that copy"
  // after the time of the snapshot.
  saved.Covered = false;
  saved.Uncovered = 2;
  saved.WipRef = "wip/snap/lab/main";
  saved.WipAt = base::Time::Now();
  Copy loose = AtRiskCopy("/w/loose");
  // An empty branch stands for a detached head, named by the first 12 characters of the commit:
  // "(detached 0123456789ab)".
  loose.Branch = "";
  loose.Level = "yellow";
  loose.AgeMinutes = 5;
  loose.Protected = false;
  loose.Reason = "the push to origin was refused";
  loose.Excluded = {ExcludedFile{.Path = ".env", .Reason = "looks like a secret"}};
  Copy held = AtRiskCopy("/w/held");
  held.Protected = false;
  // Held changes the wording: the reason follows "HELD, not pushed" instead of "NOT PROTECTED",
  // although the copy is unprotected too.
  held.Held = true;
  held.Reason = "its remote keeps work on this machine";
  r.Copies = {behind, saved, loose, held};
  r.AtRisk = 3;
  std::ostringstream out;
  // False brings the opening sentence about the missing unpushed.json; the runs below with true
  // print none.
  printReport(out, r, false);
  const std::string text = out.str();
  // The snapshot's time is the moment of the test and cannot be spelled out here, so the text is
  // checked in two parts, up to "at " and from "; 2 changes" on.
  EXPECT_TRUE(text.starts_with(
      "the runner has not written ~/.qvl/unpushed.json here: only the named folders and the current repository were "
      "read\n3 of 4 working copies hold work that is not on the remote:\n\n"
      "RED       3h 5m  /w/saved  [main]  2 commits not pushed, 1 files not committed\n"
      "         4 more changed files already match origin/main and are not counted\n"
      "         1 commits behind origin/main (not a risk: pull when convenient)\n"
      "         saved in origin/wip/snap/lab/main at "))
      << text;
  EXPECT_NE(text.find("; 2 changes are newer than that copy\n"
                      "YELLOW       5m  /w/loose  [(detached 0123456789ab)]  2 commits not pushed, 1 files not committed\n"
                      "         NOT PROTECTED: the push to origin was refused\n"
                      "         left out of the snapshot: .env (looks like a secret)\n"
                      "RED       3h 5m  /w/held  [main]  2 commits not pushed, 1 files not committed\n"
                      "         HELD, not pushed: its remote keeps work on this machine\n"
                      "\nbefore reinstalling or wiping this machine: push these branches, or at least run `qvl unpushed "
                      "--push`\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/w/behind"), std::string::npos) << "only behind is no risk";

  std::ostringstream none;
  printReport(none, Report{}, true);
  EXPECT_EQ(none.str(), "all 0 working copies are pushed: nothing here lives only on this machine\n");
}

// File and folder names come from the working copies: an escape sequence in
// one is printed as visible text, never sent to the terminal.
TEST(UnpushedReport, NamesFromTheCopiesAreMadeVisible) {
  Report r;
  Copy c = AtRiskCopy("/w/\x1b[2Jwiped");
  c.Protected = false;
  c.Reason = "push refused: \x1b[31mred\r";
  c.Excluded = {ExcludedFile{.Path = "\x1b]0;owned\x07.env", .Reason = "looks like a secret"}};
  r.Copies = {c};
  r.AtRisk = 1;
  std::ostringstream out;
  printReport(out, r, true);
  const std::string text = out.str();
  // No raw control byte may be left anywhere in the output, whichever field it came in by: path,
  // reason or excluded file.
  for (char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
  // Escape becomes \e, carriage return \r and the bell \x07; the doubled backslashes here are
  // single ones in the output.
  EXPECT_NE(text.find("  /w/\\e[2Jwiped  [main]"), std::string::npos) << text;
  EXPECT_NE(text.find("NOT PROTECTED: push refused: \\e[31mred\\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("left out of the snapshot: \\e]0;owned\\x07.env (looks like a secret)\n"), std::string::npos)
      << text;
}

TEST(UnpushedReport, LoadsWhatTheGuardSaves) {
  testutil::TempDir dir("qvl-unpushed-");
  Report r;
  r.At = base::Time::FromUnix(1'800'000'000);
  Copy c = AtRiskCopy("/w/a");
  c.WipAt = base::Time::FromUnix(1'799'999'000);
  c.Held = true;
  c.Excluded = {ExcludedFile{.Path = "k.pem", .Reason = "key"}};
  r.Copies = {c};
  r.AtRisk = 1;
  ASSERT_TRUE(SaveReport(dir.sub("unpushed.json"), r));
  auto back = LoadReport(dir.sub("unpushed.json"));
  ASSERT_TRUE(back) << back.error().Message();
  // Compared as JSON text, which checks all that the file holds in one step; a field the encoder
  // leaves out would not be noticed.
  EXPECT_EQ(base::Marshal(ToJSON(*back)), base::Marshal(ToJSON(r)));
  // Well-formed JSON with a number where the list belongs: the error must begin with the file's
  // path, so a reader knows which file to look at.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("bad.json"), "{\"copies\": 3}"));
  auto bad = LoadReport(dir.sub("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(dir.sub("bad.json") + ": ")) << bad.error().Message();
  // A missing file is an error, not an empty report that would read as nothing at risk.
  EXPECT_FALSE(LoadReport(dir.sub("missing.json")));
}

// Works from `dir` for the life of the object: the command also reads the
// repository of its working folder, which must not be the one the test
// program was started in.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    // Read before the change of folder, or the destructor would return to the wrong place.
    if (::getcwd(buf, sizeof buf) != nullptr) was_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // The working folder belongs to the whole process. Declared after the temporary folder it
  // enters, the object leaves that folder before the folder's own destructor runs.
  ~InFolder() { (void)::chdir(was_.c_str()); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string was_;
};

TEST(UnpushedCommand, NamedFoldersAreReadAndPushSavesThem) {
  testutil::TempHome home("qvl-unpushed-home-");
  testutil::TempDir elsewhere("qvl-unpushed-cwd-");
  InFolder here(elsewhere.path());
  testing::Clone clone;
  testing::Write(clone.work + "/b.txt", "work in progress\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({"-h"}, out, err), 2);
  // Emptied between runs so that each check sees the output of one run only.
  out.str("");
  EXPECT_EQ(RunCLI({clone.work}, out, err), 1) << err.str();
  EXPECT_NE(out.str().find("1 of 1 working copies hold work that is not on the remote:"), std::string::npos)
      << out.str();
  // The new file is untracked and the first commit is already pushed, hence 0 commits and 1 file.
  EXPECT_NE(out.str().find("  [main]  0 commits not pushed, 1 files not committed\n"), std::string::npos) << out.str();
  out.str("");
  // Still 1 after a successful save: the snapshot is on the remote, but the work itself is not
  // committed or pushed to its branch.
  EXPECT_EQ(RunCLI({"--push", "--json", clone.work}, out, err), 1) << err.str();
  EXPECT_TRUE(out.str().starts_with("saved  " + clone.work + " -> origin/wip/snap/")) << out.str();
  // The "saved" line comes first and the JSON object starts on a line of its own after it.
  EXPECT_NE(out.str().find("\n{\n  \"at\": "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\"protected\": true"), std::string::npos) << out.str();
  EXPECT_EQ(testing::Git(clone.work, {"status", "--porcelain"}), "?? b.txt") << "the copy itself is untouched";
}

// A copy that git refuses to read (owned by another user) cannot be
// judged: named, or the folder the command runs in, it is never counted
// among the copies whose work is pushed, and the command does not end as
// if nothing were at risk.
TEST(UnpushedCommand, ACopyGitRefusesIsNamedAndNeverCountedAsPushed) {
  testutil::TempHome home("qvl-unpushed-home-");
  testutil::TempDir elsewhere("qvl-unpushed-cwd-");
  testing::Clone clone;
  testing::Write(clone.work + "/b.txt", "work in progress\n");
  proc::Command chown{.argv = {"chown", "-R", "65534:65534", clone.work}};
  auto given = proc::Run(Context::Background(), chown);
  // Giving files away needs rights that an ordinary user lacks, so the test is skipped there
  // rather than failed.
  if (!given || given->exit_code != 0) GTEST_SKIP() << "cannot give files to another user here";
  // The message names the resolved path, which differs from clone.work when the temporary folder
  // lies behind a symbolic link.
  const std::string named = "not read: " + *base::EvalSymlinks(clone.work) + ": fatal: detected dubious ownership";
  {
    InFolder here(elsewhere.path());
    std::ostringstream out, err;
    EXPECT_EQ(RunCLI({clone.work}, out, err), 1) << out.str();
    EXPECT_NE(err.str().find(named), std::string::npos) << err.str();
  }
  {
    // No folder is named here, so the refused copy is found only through the working folder.
    InFolder here(clone.work);
    std::ostringstream out, err;
    EXPECT_EQ(RunCLI({"--json"}, out, err), 1) << out.str();
    EXPECT_NE(err.str().find(named), std::string::npos) << err.str();
  }
  // A folder that is no repository is nothing to read.
  InFolder here(elsewhere.path());
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({elsewhere.path()}, out, err), 0) << out.str() << err.str();
  EXPECT_EQ(err.str(), "");
}

// git warns about a config file it cannot read before it says a folder is
// no repository: that folder is still nothing to read, not a copy refused.
TEST(UnpushedCommand, AFolderThatIsNoRepositoryIsNothingToReadWhateverGitWarnsFirst) {
  testutil::TempHome home("qvl-unpushed-home-");
  // A folder in place of the config file cannot be read as one, which makes git print its warning
  // first.
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.gitconfig", 0700));
  // The person's own global config, which these tests otherwise keep out.
  testutil::ScopedEnv global;
  // Without this variable git looks for the global config in the home folder, where the unreadable
  // one was just made.
  global.Unset("GIT_CONFIG_GLOBAL");
  testutil::TempDir elsewhere("qvl-unpushed-cwd-");
  InFolder here(elsewhere.path());
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({elsewhere.path()}, out, err), 0) << out.str() << err.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace qvl::wipguard
