/*
 * Checks the greeting against real temporary home and repository folders, and the hints against
 * string writers. The greeting tests depend on call order, since each successful first call leaves
 * a marker that changes the next answer. Expected texts are spelled out in full, so a change of
 * wording in the greeting or in the hints compared here has to be made in both places.
 */
#include "runner/internal/agent/screen/greeting.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/history/history.hpp"

namespace qvl::screen {
namespace {

const term::Palette G = term::ColorPalette();

TEST(Greeting, FirstRunOnly) {
  testutil::TempDir home;
  testutil::TempDir repo;
  ASSERT_TRUE(base::MkdirAll(repo.sub(".git")));
  // A HEAD of "ref: refs/heads/main" is what makes the greeting end in "main".
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".git/HEAD"), "ref: refs/heads/main\n"));
  term::StringWriter out;
  EXPECT_TRUE(GreetFirstRun(&out, home.path(), repo.path(), "x/y", G));
  EXPECT_EQ(out.str(), G.Prompt + "first time here." + G.Reset + " " + base::Base(repo.path()) + " \u00b7 main\n" +
                           G.Dim + "it reads this repository, proposes edits, and runs nothing without your y/n" +
                           G.Reset + "\n" + G.Dim +
                           "ask in your own words, or `/` for commands \u00b7 `qvl learn` walks it once" + G.Reset +
                           "\n");
  // The path is rebuilt with RepoKey, the function FirstHere uses, so the test does not depend on
  // the form of the key.
  const std::string marker = home.sub(".quorvel/seen/" + history::RepoKey(repo.path()));
  auto st = base::Stat(marker);
  ASSERT_TRUE(st);
  // The mask leaves only the permission bits to compare.
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(home.sub(".quorvel/seen"))->mode & 0777, 0700u);
  term::StringWriter again;
  EXPECT_FALSE(GreetFirstRun(&again, home.path(), repo.path(), "x/y", G));
  EXPECT_EQ(again.str(), "");
  // Removing the marker brings the greeting back.
  ASSERT_TRUE(base::Remove(marker));
  EXPECT_TRUE(FirstHere(home.path(), repo.path()));
}

TEST(Greeting, NoBranchAndNoHome) {
  testutil::TempDir home;
  testutil::TempDir plain;
  term::StringWriter out;
  // A default palette adds no colour codes, so the first line can be compared as plain text.
  EXPECT_TRUE(GreetFirstRun(&out, home.path(), plain.path(), "", term::Palette{}));
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "first time here. " + base::Base(plain.path()) + " \u00b7 no branch");
  EXPECT_FALSE(FirstHere("", plain.path()));
  EXPECT_FALSE(FirstHere(home.path(), ""));
  // A home where the folder cannot be made still greets, and records nothing.
  testutil::TempDir odd;
  // A regular file named .quorvel stands where the folder should go, so MkdirAll fails. Both calls
  // below return true because no marker could be written between them.
  ASSERT_TRUE(base::WriteFileAtomic(odd.sub(".quorvel"), "x"));
  EXPECT_TRUE(FirstHere(odd.path(), plain.path()));
  EXPECT_TRUE(FirstHere(odd.path(), plain.path()));
}

TEST(Greeting, ShowsTheRepositoryNamesControls) {
  // A repository unpacked from an archive brings its folder's name and its
  // HEAD file with it.
  testutil::TempDir home;
  testutil::TempDir top;
  // No split literal is needed here: "[" is not a hex digit, so the escape ends after 1b.
  const std::string repo = top.sub("a\x1b[2Jb");
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/x\x1b]0;owned\x07\n"));
  term::StringWriter out;
  EXPECT_TRUE(GreetFirstRun(&out, home.path(), repo, "", term::Palette{}));
  // With the plain palette, an ESC anywhere in the output could come only from the folder's name
  // or the branch.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "first time here. a\\e[2Jb \u00b7 x\\e]0;owned\\x07");
}

TEST(Hints, Switch) {
  testutil::ScopedEnv env;
  // " OFF " covers both the trimming and the lowering of case.
  for (const char* off : {" OFF ", "False", "0", "no"}) {
    env.Set("QUORVEL_HINTS", off);
    EXPECT_FALSE(HintsEnabled()) << off;
  }
  env.Set("QUORVEL_HINTS", "yes");
  EXPECT_TRUE(HintsEnabled());
  env.Unset("QUORVEL_HINTS");
  EXPECT_TRUE(HintsEnabled());
}

TEST(Hints, EachOncePerRun) {
  term::StringWriter out;
  Hints h(true);
  h.Say(&out, Hint::kEmptyMessage, "/src/app");
  // The repeat must add nothing: the expected text below holds the hint once.
  h.Say(&out, Hint::kEmptyMessage, "/src/app");
  EXPECT_EQ(out.str(),
            "  ask in your own words what you want done here, in /src/app\n"
            "  `/` shows the commands \u00b7 Ctrl+C twice leaves\n");
  term::StringWriter no;
  // The same object still gives a hint of another kind, because what was said is remembered per
  // kind.
  h.Say(&no, Hint::kSaidNo);
  h.Say(&no, Hint::kSaidNo);
  EXPECT_EQ(no.str(),
            "  nothing was done. For a run with nobody watching, permission is given up front:\n"
            "  qvl -p \"<what to do>\" --allow edit\n");
  term::StringWriter off;
  Hints quiet(false);
  quiet.Say(&off, Hint::kModelFailed);
  EXPECT_EQ(off.str(), "");
}

TEST(Hints, ThirdPlainMessage) {
  Hints plain(true);
  // Messages one and two return false and the third returns true.
  EXPECT_FALSE(plain.Turn(false).second);
  EXPECT_FALSE(plain.Turn(false).second);
  auto third = plain.Turn(false);
  EXPECT_TRUE(third.second);
  EXPECT_EQ(third.first, Hint::kSlashCommands);
  Hints slashed(true);
  EXPECT_FALSE(slashed.Turn(true).second);
  // Four plain messages run past the third, showing that the earlier slash command silenced the
  // hint for good and did not just delay it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(slashed.Turn(false).second);
  Hints off(false);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(off.Turn(false).second);
}

}  // namespace
}  // namespace qvl::screen
