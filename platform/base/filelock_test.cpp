/*
 * Takes locks with `LockFile` and `LockFolder` and probes them with `freeNow`, which opens the
 * path anew and so competes as a stranger would, though in the same process. Moves, scope ends and
 * refused paths are covered.
 */
#include "platform/base/filelock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

// Whether another open of `path` could take the lock now: what a writer
// in another process would find.
bool freeNow(const std::string& path) {
  // A separate open is essential: flock belongs to the open file description, so a duplicate of
  // the holder's descriptor would get the lock without conflict.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  // LOCK_NB answers at once instead of waiting for a holder, which here would hang the test. A
  // lock won by the probe goes when `fd` closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(FileLock, HeldUntilTheObjectGoes) {
  testutil::TempDir dir{"filelock-test-"};
  const std::string path = dir.sub("state.json.lock");
  std::optional<FileLock> held;
  {
    auto taken = LockFile(path);
    ASSERT_TRUE(taken) << taken.error().Message();
    // Moves the lock out of the inner scope; the emptied `taken` is destroyed there and must not
    // release it.
    held.emplace(std::move(*taken));
  }
  auto st = Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_FALSE(freeNow(path));
  FileLock moved = std::move(*held);
  // Destroys the moved-from lock, whose descriptor is already -1, so `moved` still holds the file.
  held.reset();
  EXPECT_FALSE(freeNow(path));
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(freeNow(path));
  // The file stays and is taken again by the next writer.
  auto again = LockFile(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(freeNow(path));
}

TEST(FileLock, AFolderIsLockedItselfAndNothingIsAddedToIt) {
  testutil::TempDir dir{"filelock-test-"};
  const std::string folder = dir.sub("repo");
  ASSERT_TRUE(MkdirAll(folder, 0755));
  {
    auto held = LockFolder(folder);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_FALSE(freeNow(folder));
  }
  EXPECT_TRUE(freeNow(folder));
  auto names = ReadDir(folder);
  ASSERT_TRUE(names);
  // Empty even after locking, which shows that no lock file was put in the folder.
  EXPECT_TRUE(names->empty());
  auto missing = LockFolder(dir.sub("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
  // The length 7 keeps the NUL inside the string; without it the constructor would stop at "keep".
  EXPECT_FALSE(LockFolder(std::string("keep\0/x", 7)));
}

TEST(FileLock, RefusesWhatIsNotARegularFile) {
  testutil::TempDir dir{"filelock-test-"};
  const std::string fifo = dir.sub("pipe.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Returns an error although the FIFO has no reader; a blocking write-only open would wait here.
  auto r = LockFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + fifo + ": not a regular file");
  // The parent folders are missing, and `LockFile` creates the file only, never the folders above
  // it.
  auto missing = LockFile(dir.sub("no/such/folder.lock"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

}  // namespace
}  // namespace qvl::base
