#include "platform/base/std_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

// What a child started without the given standard streams finds once they
// are held: 0 when all is as it should be, else the number of the first
// check that failed.
int childWithout(std::initializer_list<int> missing, const std::string& file) {
  struct stat kept_before{};
  const int kept = missing.size() == 3 ? -1 : (*missing.begin() == STDERR_FILENO ? STDOUT_FILENO : STDERR_FILENO);
  if (kept >= 0 && ::fstat(kept, &kept_before) != 0) return 1;
  for (int fd : missing) ::close(fd);
  HoldMissingStandardStreams();
  HoldMissingStandardStreams();  // a second call changes nothing
  // The next file the program opens never takes a standard number.
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (opened <= STDERR_FILENO) return 2;
  for (int fd : missing) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) return 3;
    char c = 'x';
    // A missing input gives nothing to read, a missing output takes
    // nothing: both fail as a closed descriptor does.
    const ssize_t n = fd == STDIN_FILENO ? ::read(fd, &c, 1) : ::write(fd, &c, 1);
    if (n != -1 || errno != EBADF) return 4;
  }
  struct stat kept_after{};
  if (kept >= 0 && (::fstat(kept, &kept_after) != 0 || kept_after.st_ino != kept_before.st_ino ||
                    kept_after.st_dev != kept_before.st_dev)) {
    return 5;
  }
  ::close(opened);
  struct stat written{};
  if (::stat(file.c_str(), &written) != 0 || written.st_size != 0) return 6;
  return 0;
}

TEST(StdStreams, AMissingStreamStaysMissingAndNoFileTakesItsNumber) {
  const struct {
    const char* name;
    std::initializer_list<int> missing;
  } cases[] = {
      {"input", {STDIN_FILENO}},
      {"output", {STDOUT_FILENO}},
      {"error", {STDERR_FILENO}},
      {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
  };
  testutil::TempDir dir("std-streams-");
  for (const auto& c : cases) {
    const std::string file = dir.sub(std::string("opened-") + c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(childWithout(c.missing, file));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

}  // namespace
}  // namespace qvl::base
