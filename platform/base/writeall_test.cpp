#include "platform/base/writeall.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

TEST(WriteAll, EveryByteReachesTheFile) {
  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("out");
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Several megabytes with a NUL inside: nothing is cut at a string's end.
  std::string data(3 << 20, 'x');
  data[12345] = '\0';
  data.back() = 'y';
  ASSERT_TRUE(WriteAll(fd.get(), data, path).has_value());
  ASSERT_TRUE(WriteAll(fd.get(), "", path).has_value());
  auto back = base::ReadFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

TEST(WriteAll, AFailureNamesTheDescriptor) {
  base::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto r = WriteAll(full.get(), "a line\n", "the ledger");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write the ledger: no space left on device");

  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("in");
  ASSERT_TRUE(base::WriteFileAtomic(path, "x").has_value());
  base::Fd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro);
  r = WriteAll(ro.get(), "y", path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write " + path + ": bad file descriptor");
}

TEST(WriteAllOrErrno, GivesTheErrnoOfTheFailedWrite) {
  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("out");
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string data(1 << 20, 'z');
  EXPECT_EQ(WriteAllOrErrno(fd.get(), data), 0);
  EXPECT_EQ(*base::ReadFile(path), data);
  base::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(WriteAllOrErrno(full.get(), "a line\n"), ENOSPC);
  EXPECT_EQ(WriteAllOrErrno(-1, "x"), EBADF);
}

// A non-blocking pipe (a standard output another program set so) that is
// read slowly: the writer waits while it is full and every byte arrives
// once, in order, instead of the first few KiB and an EAGAIN.
TEST(WriteAll, ANonBlockingPipeReadSlowlyGetsEveryByte) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd r(p[0]), w(p[1]);
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
  const int cap = ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  std::string data(256 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::atomic<bool> written{false};
  std::string got;
  std::jthread reader([&] {
    // The reader takes a piece only once the pipe is full, so the writer
    // finds it full again and again.
    for (;;) {
      int queued = 0;
      (void)testutil::Eventually([&] {
        return written.load() || (::ioctl(r.get(), FIONREAD, &queued) == 0 && queued >= cap);
      });
      char buf[4096];
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const int err = WriteAllOrErrno(w.get(), data);
  written = true;
  w.Reset();
  reader.join();
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteRegular, AppendsTruncatesAndCreatesWithTheMode) {
  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("note.md");
  const mode_t old = ::umask(0);
  ASSERT_TRUE(WriteRegular(path, "one\n", O_WRONLY | O_APPEND | O_CREAT, 0640, /*sync=*/false).has_value());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(WriteRegular(path, "two\n", O_WRONLY | O_APPEND | O_CREAT, 0600, /*sync=*/true).has_value());
  EXPECT_EQ(*base::ReadFile(path), "one\ntwo\n");
  ASSERT_TRUE(WriteRegular(path, "three", O_WRONLY | O_CREAT | O_TRUNC, 0600, /*sync=*/false).has_value());
  EXPECT_EQ(*base::ReadFile(path), "three");

  // Without O_CREAT a missing file stays missing.
  auto missing = WriteRegular(dir.sub("none"), "x", O_WRONLY | O_APPEND, 0600, /*sync=*/false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

// A replacement cut short (here by the file size limit, as by a full disk)
// fails and leaves the file as it was, not truncated or half new; one that
// fits is written whole, also where it is shorter than what it replaces.
TEST(WriteRegular, AReplacementCutShortLeavesTheOldContent) {
  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("key");
  const std::string was = "the key that works\n";
  ASSERT_TRUE(WriteRegular(path, was, O_WRONLY | O_CREAT | O_TRUNC, 0600, /*sync=*/false).has_value());
  // Until the end of the test, which only reads from here on.
  testutil::ScopedFileSizeLimit limit(was.size() + 2);
  auto longer = WriteRegular(path, "a new key, longer than the old one\n", O_WRONLY | O_CREAT | O_TRUNC, 0600, false);
  const std::string after_long = base::ReadFile(path).value_or("?");
  auto shorter = WriteRegular(path, "short\n", O_WRONLY | O_CREAT | O_TRUNC, 0600, false);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().Message(), "write " + path + ": file too large");
  EXPECT_EQ(after_long, was);
  ASSERT_TRUE(shorter.has_value()) << shorter.error().Message();
  EXPECT_EQ(*base::ReadFile(path), "short\n");
}

TEST(WriteRegular, AFifoInThePlaceIsRefusedAtOnce) {
  testutil::TempDir dir("writeall-");
  const std::string path = dir.sub("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Nobody reads the pipe: a blocking open would hang the test here.
  auto r = WriteRegular(path, "x", O_WRONLY | O_APPEND | O_CREAT, 0600, /*sync=*/false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write " + path + ": not a regular file");
}

}  // namespace
}  // namespace qvl::base
