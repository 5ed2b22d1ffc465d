/*
 * Runs the process-end list by hand, in a forked child and through a real exit. The list belongs
 * to the whole process, so tests that register functions holding references to their locals also
 * run the list before those locals go.
 */
#include "platform/base/process_end.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

TEST(ProcessEnd, RunsEachOnceLastRegisteredFirst) {
  std::vector<int> ran;
  AtProcessEnd([&] { ran.push_back(1); });
  AtProcessEnd([&] {
    ran.push_back(2);
    // Registered while the list runs: kept for the next end, not lost.
    AtProcessEnd([&] { ran.push_back(3); });
  });
  RunProcessEnd();
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  // The function registered during the first run goes now, and the two that already ran do not run
  // again.
  RunProcessEnd();
  EXPECT_EQ(ran, (std::vector<int>{2, 1, 3}));
  RunProcessEnd();
  EXPECT_EQ(ran.size(), 3u);
}

// The parent's work is the parent's: a forked child runs only its own.
TEST(ProcessEnd, AForkedChildRunsNoneOfItsParents) {
  int parents = 0;
  AtProcessEnd([&] { ++parents; });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has its own copy of `parents`, which must stay 0 here; the exit status carries the
    // result back, as the parent cannot see the child's counters.
    RunProcessEnd();
    int own = 0;
    AtProcessEnd([&] { ++own; });
    RunProcessEnd();
    ::_exit(parents == 0 && own == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's runs left the parent's list alone, so its function is still there to run once.
  RunProcessEnd();
  EXPECT_EQ(parents, 1);
}

TEST(ProcessEnd, RunsAtANormalExit) {
  testutil::TempDir dir;
  const std::string mark = Join(dir.path(), "ended");
  EXPECT_EXIT(
      {
        AtProcessEnd([mark] { (void)WriteFileAtomic(mark, "ended", 0600); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The exit happened in a child process, so a file is what shows that the work ran.
  EXPECT_EQ(ReadFile(mark).value_or(""), "ended");
}

}  // namespace
}  // namespace qvl::base
