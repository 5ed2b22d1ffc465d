/*
 * Checks how the profile file is read and written, and when a write into a repository is allowed,
 * using real files and the real git. The fixture points HOME at an empty temporary folder, so each
 * test starts without a profile and adds what it needs through writeProfile, Save or makeRepo.
 * Since Load reads the file afresh, a test can change the profile or HOME halfway and see the
 * effect at the next call. The path hook belongs to the whole process, so the test that replaces
 * it also puts the default back.
 */
#include "runner/internal/foundation/profile/profile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::profile {
namespace {

// Each test runs with HOME (and, when it changes it, PATH) pointing at its
// own temporary folders.
class ProfileTest : public ::testing::Test {
 protected:
  // The home folder exists but the product folder inside it does not, which lets tests see whether
  // Save created it.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    env_.Set("HOME", home_);
  }

  std::string profilePath() const { return home_ + "/.quorvel/profile.json"; }
  // Writes the text as it is, without going through Save, so that damaged content can be put in
  // place.
  void writeProfile(std::string_view content) {
    ASSERT_TRUE(base::MkdirAll(home_ + "/.quorvel", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(profilePath(), content, 0600));
  }

  // A git repository ignoring "ignored/" and "*.log".
  std::string makeRepo() {
    // The path is fixed within the test's own folder, and git has to be on PATH at this point:
    // tests that hide git call this first.
    std::string repo = tmp_ + "/repo";
    EXPECT_TRUE(base::MkdirAll(repo, 0755));
    proc::Command init;
    init.argv = {"git", "init", "-q", repo};
    auto r = proc::Run(Context::Background(), init);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    EXPECT_TRUE(base::WriteFileAtomic(repo + "/.gitignore", "ignored/\n*.log\n", 0644));
    return repo;
  }

  // The next two members are built from this one, so the order of declaration matters: temp_, then
  // tmp_, then home_.
  testutil::TempDir temp_{"profile-test-"};
  std::string tmp_ = temp_.path();
  std::string home_ = tmp_ + "/home";
  // The PATH from before the test, needed to find git again after it was hidden and to place a
  // wrapper in front of it.
  std::string saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  testutil::ScopedEnv env_;
};

TEST_F(ProfileTest, MissingFileIsPersonal) {
  EXPECT_EQ(Load(), "personal");
  EXPECT_EQ(Current(), "personal");
  EXPECT_FALSE(IsWork());
}

TEST_F(ProfileTest, DamagedOrOddFilesMeanWork) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"privacy":"personal"})"
       "\n",
       "personal"},
      {R"({"privacy":"work"})"
       "\n",
       "work"},
      {R"({"PRIVACY":"personal"})", "personal"},  // keys match regardless of case
      {R"({"privacy":"Work"})", "work"},
      {R"({"privacy":"Personal"})", "work"},
      {R"({"privacy":" personal"})", "work"},
      {R"({"privacy":""})", "work"},
      {R"({"privacy":null})", "work"},
      {R"({"privacy":5})", "work"},
      {R"({})", "work"},
      {"null", "work"},
      {"[]", "work"},
      {"not json", "work"},
      {R"({"privacy":"personal"} trailing)", "work"},
      {"", "work"},
  };
  // Each case overwrites the file of the one before; nothing has to be reset in between, as Load
  // keeps no copy.
  for (const Case& c : cases) {
    writeProfile(c.content);
    EXPECT_EQ(Load(), c.want) << c.content;
    EXPECT_EQ(IsWork(), c.want == "work") << c.content;
  }
}

TEST_F(ProfileTest, UnreadableFileMeansWork) {
  // A folder where the file should be cannot be read as one.
  ASSERT_TRUE(base::MkdirAll(profilePath(), 0700));
  // The error here is not "does not exist", so it must not be taken for the missing file that
  // means personal.
  EXPECT_EQ(Load(), "work");
}

TEST_F(ProfileTest, SaveWritesOneCompactLinePrivately) {
  ASSERT_TRUE(Save(Profile{"work"}));
  auto data = base::ReadFile(profilePath());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "{\"privacy\":\"work\"}\n");
  EXPECT_EQ(base::Stat(profilePath())->mode, 0600u);
  EXPECT_EQ(base::Stat(home_ + "/.quorvel")->mode, 0700u);
  EXPECT_EQ(Load(), "work");

  // The second save goes over an existing file, the case where a leftover temporary file would
  // show up beside it.
  ASSERT_TRUE(Save(Profile{"personal"}));
  EXPECT_EQ(*base::ReadFile(profilePath()), "{\"privacy\":\"personal\"}\n");
  // No temporary file is left behind.
  auto entries = base::ReadDir(home_ + "/.quorvel");
  ASSERT_TRUE(entries);
  // Stops the test on a wrong count, so that the first entry can be read below.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "profile.json");
}

TEST_F(ProfileTest, SaveRefusesOtherValuesAndWritesNothing) {
  // Save does not trim or change case; " work" is refused here although the command line would
  // accept it after cleaning.
  for (std::string v : {"Work", " work", "", "team"}) {
    auto r = Save(Profile{v});
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().Message(), R"(privacy must be "personal" or "work")");
  }
  // The missing folder shows that the value is checked before anything is created.
  EXPECT_FALSE(base::Exists(home_ + "/.quorvel"));
}

TEST_F(ProfileTest, FailedRenameLeavesTargetAndNoTemporary) {
  // A non-empty folder where profile.json belongs cannot be renamed over.
  ASSERT_TRUE(base::MkdirAll(profilePath() + "/keep", 0700));
  // Creating the folder succeeds because it is already there, so the failure has to come from
  // putting the file in place.
  auto r = Save(Profile{"personal"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Exists(profilePath() + "/keep"));
  auto entries = base::ReadDir(home_ + "/.quorvel");
  ASSERT_TRUE(entries);
  // The one entry is the folder named profile.json itself.
  EXPECT_EQ(entries->size(), 1u) << "a temporary file was left behind";
}

TEST_F(ProfileTest, UnusableHomeFailsTheSave) {
  // A file where the product home folder should be.
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvel", "x", 0600));
  // Here the step that fails is creating the folder, as a plain file has its name.
  auto r = Save(Profile{"work"});
  ASSERT_FALSE(r);
  EXPECT_EQ(*base::ReadFile(home_ + "/.quorvel"), "x");
}

TEST_F(ProfileTest, PathFunctionIsReplaceable) {
  // With no path to be had, the two sides differ: Load settles for personal, Save hands the error
  // on unchanged.
  auto old = SetPathFunc([]() -> Result<std::string> { return Fail(Error("no home here")); });
  EXPECT_EQ(Load(), "personal");
  auto r = Save(Profile{"work"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no home here");

  // The folder "elsewhere" does not exist yet, so this also shows Save creating the parent of a
  // replaced path.
  std::string alt = tmp_ + "/elsewhere/p.json";
  SetPathFunc([alt]() -> Result<std::string> { return alt; });
  ASSERT_TRUE(Save(Profile{"work"}));
  EXPECT_EQ(*base::ReadFile(alt), "{\"privacy\":\"work\"}\n");
  EXPECT_EQ(Load(), "work");
  // Needed for the tests that follow, and it proves a point: "work" went to the other file, so the
  // default place is still empty and reads as personal.
  SetPathFunc(nullptr);
  EXPECT_EQ(Load(), "personal");
  (void)old;
}

TEST_F(ProfileTest, WithoutHomeLoadIsPersonalAndSaveFails) {
  env_.Unset("HOME");
  EXPECT_EQ(Load(), "personal");
  EXPECT_FALSE(Save(Profile{"work"}));
}

TEST_F(ProfileTest, WorkRepoErrorMessageAndKind) {
  Error e = WorkRepoError{"docs/x.md"}.AsError();
  EXPECT_EQ(e.Message(),
            "this is a work machine and docs/x.md is not git-ignored in this repository: Quorvel does not write "
            "into an employer's repository what would leave with the next commit (add it to .gitignore, or "
            "switch the machine profile to personal)");
  EXPECT_TRUE(Is(e, ErrWorkMachine));
  // Callers add context to errors on the way up, and the kind has to survive that.
  EXPECT_TRUE(Is(Wrap(e, "record decision"), ErrWorkMachine));
}

TEST_F(ProfileTest, GitIgnoresAllInARealRepository) {
  std::string repo = makeRepo();
  auto ctx = Context::Background();
  EXPECT_TRUE(GitIgnoresAll(ctx, repo, {}));
  // Covers the folder rule, the name rule and a path with a leading "./". None of these files
  // exist: git judges the path against the patterns.
  EXPECT_TRUE(GitIgnoresAll(ctx, repo, {"ignored/index.db", "build.log", "./ignored/y"}));

  // The first path passes and the second ends the loop, so the error names src/main.c and not
  // other.txt.
  auto r = GitIgnoresAll(ctx, repo, {"ignored/a", "./src/main.c", "other.txt"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWorkMachine));
  EXPECT_EQ(r.error().Message(), WorkRepoError{"src/main.c"}.Message());
}

TEST_F(ProfileTest, GitIgnoresAllGivesGitNoCredentials) {
  std::string repo = makeRepo();
  // A "git" first on PATH that writes the environment it was given, then
  // runs the real git, so the answer is still git's.
  auto real_git = proc::LookPath("git");
  ASSERT_TRUE(real_git) << real_git.error().Message();
  const std::string bin = tmp_ + "/wrapbin";
  const std::string seen = tmp_ + "/git-env";
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  // The wrapper calls git by the path looked up before PATH changed; by name alone it would find
  // itself again. Mode 0755 is what lets it be run.
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/git", "#!/bin/sh\nenv > \"" + seen + "\"\nexec \"" + *real_git + "\" \"$@\"\n", 0755));
  setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
  setenv("QUORVEL_M2M_TOKEN", "m2m-secret", 1);
  setenv("TERMINAL_TOKEN", "terminal-secret", 1);
  setenv("QVL_PROFILE_ORDINARY", "passes", 1);
  auto r = GitIgnoresAll(Context::Background(), repo, {"ignored/x"});
  // Cleared before the checks, so a failed one does not leave the variables set for later tests.
  unsetenv("QUORVEL_M2M_TOKEN");
  unsetenv("TERMINAL_TOKEN");
  unsetenv("QVL_PROFILE_ORDINARY");
  EXPECT_TRUE(r) << r.error().Message();

  auto text = base::ReadFile(seen);
  // Without this file the two absent tokens below would prove nothing.
  ASSERT_TRUE(text) << "git was not run through the wrapper";
  // Whole lines are kept, so a match needs both the name and the value.
  std::set<std::string> lines;
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  // An ordinary variable gets through, so the environment is filtered and not simply emptied.
  EXPECT_TRUE(lines.contains("QVL_PROFILE_ORDINARY=passes")) << *text;
  EXPECT_FALSE(lines.contains("QUORVEL_M2M_TOKEN=m2m-secret")) << *text;
  EXPECT_FALSE(lines.contains("TERMINAL_TOKEN=terminal-secret")) << *text;
}

TEST_F(ProfileTest, GitIgnoresAllRefusesOutsideARepository) {
  std::string plain = tmp_ + "/plain";
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  // "./a.log" would match the pattern used in makeRepo, but there are no rules here to match, and
  // git's failure counts as not ignored.
  auto r = GitIgnoresAll(Context::Background(), plain, {"./a.log", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), WorkRepoError{"a.log"}.Message());
}

TEST_F(ProfileTest, GitIgnoresAllRefusesWithoutGit) {
  std::string repo = makeRepo();
  std::string empty = tmp_ + "/emptybin";
  ASSERT_TRUE(base::MkdirAll(empty, 0755));
  // Set after makeRepo, which needs git itself. The path asked for is one git would ignore, so the
  // refusal comes from git being out of reach.
  env_.Set("PATH", empty);
  auto r = GitIgnoresAll(Context::Background(), repo, {"ignored/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWorkMachine));
  EXPECT_EQ(r.error().Message(), WorkRepoError{"ignored/x"}.Message());
}

TEST_F(ProfileTest, RepoWriteAllowedAsksGitOnlyOnAWorkMachine) {
  std::string repo = makeRepo();
  auto ctx = Context::Background();
  // Personal machine: allowed without git, even where git would refuse.
  std::string empty = tmp_ + "/emptybin";
  ASSERT_TRUE(base::MkdirAll(empty, 0755));
  env_.Set("PATH", empty);
  EXPECT_TRUE(RepoWriteAllowed(ctx, repo, {"src/a.c"}));
  // The repository does not exist, and on a personal machine that is never noticed.
  EXPECT_TRUE(RepoWriteAllowed(ctx, tmp_ + "/missing", {"x"}));

  writeProfile("{\"privacy\":\"work\"}\n");
  // Work machine, empty list: allowed without git.
  EXPECT_TRUE(RepoWriteAllowed(ctx, repo, {}));
  // Work machine, git unavailable: refused.
  EXPECT_FALSE(RepoWriteAllowed(ctx, repo, {"ignored/x"}));

  // The same path that was refused a moment ago is allowed once git can be found.
  env_.Set("PATH", saved_path_);
  EXPECT_TRUE(RepoWriteAllowed(ctx, repo, {"ignored/x"}));
  auto r = RepoWriteAllowed(ctx, repo, {"ignored/x", ".quorvel/index"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), WorkRepoError{".quorvel/index"}.Message());

  // A damaged profile counts as work too.
  writeProfile("{oops");
  // Git is available again here, and a personal machine would allow this path unasked, so the
  // refusal shows that the damaged file was read as work.
  EXPECT_FALSE(RepoWriteAllowed(ctx, repo, {"src/a.c"}));
}

}  // namespace
}  // namespace qvl::profile
