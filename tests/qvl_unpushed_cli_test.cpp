// The built `qvl unpushed` on real repositories in a temporary folder: it
// names a copy whose work lives only here, and --push saves that work to a
// wip branch of the remote without touching the copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(UnpushedCli, NamesTheCopyAndPushSavesIt) {
  testutil::TempDir dir("qvl-unpushed-e2e-");
  testutil::TempDir home("qvl-unpushed-home-");
  // `elsewhere` is an empty folder outside the repository, so the copy can be found only through
  // the path given as an argument.
  const std::string remote = dir.sub("remote.git"), work = dir.sub("work"), elsewhere = dir.sub("elsewhere");
  ASSERT_TRUE(base::MkdirAll(remote, 0755));
  ASSERT_TRUE(base::MkdirAll(work, 0755));
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  e2e::Git(remote, {"init", "-q", "--bare", "-b", "main"});
  e2e::Git(work, {"init", "-q", "-b", "main"});
  e2e::Git(work, {"remote", "add", "origin", remote});
  ASSERT_TRUE(base::WriteFileAtomic(work + "/a.txt", "one\n"));
  e2e::Git(work, {"add", "-A"});
  e2e::Git(work, {"commit", "-q", "-m", "first"});
  // With the first commit on origin/main, the later report has to count 0 commits not pushed.
  e2e::Git(work, {"push", "-q", "-u", "origin", "main"});
  // Written after the commit and never added, so b.txt is the one file behind "1 files not
  // committed".
  ASSERT_TRUE(base::WriteFileAtomic(work + "/b.txt", "work in progress\n"));

  auto qvl = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "unpushed");
    return e2e::RunOrFail(e2e::QvlCommand(home.path(), elsewhere, std::move(words), e2e::GitIdentityEnv(), 120s));
  };
  auto r = qvl({work});
  // Exit code 1 here means that unsaved work was found; the report itself is complete.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("the runner has not written ~/.qvl/unpushed.json here")) << r.out;
  EXPECT_NE(r.out.find("1 of 1 working copies hold work that is not on the remote:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + work + "  [main]  0 commits not pushed, 1 files not committed\n"), std::string::npos)
      << r.out;
  r = qvl({"--push", work});
  // Saving the work does not turn the exit code to 0: a run that pushed still ends with 1.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("saved  " + work + " -> origin/wip/snap/")) << r.out;
  // The branch is looked up in the bare remote itself, so the "saved" line alone is not taken as
  // proof.
  EXPECT_NE(e2e::Git(remote, {"for-each-ref", "--format=%(refname)", "refs/heads/wip/"}), "");
  // b.txt is still untracked: the save neither staged nor committed it in the copy.
  EXPECT_EQ(e2e::Git(work, {"status", "--porcelain"}), "?? b.txt");
  r = qvl({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace qvl
