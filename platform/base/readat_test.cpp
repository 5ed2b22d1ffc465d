/*
 * Reads a ten-byte file, whose digits equal their own offsets, at chosen places and from its end.
 * The fixture writes and opens a fresh file for each test; failures are provoked with a folder and
 * a bad descriptor.
 */
#include "platform/base/readat.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

class ReadAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileAtomic(path_, "0123456789"));
    fd_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  testutil::TempDir dir_{"readat-"};
  // Built from `dir_`, so it must be declared after it.
  std::string path_ = dir_.sub("f");
  Fd fd_;
};

TEST_F(ReadAtTest, ReadsAtTheOffsetAndStopsWhereTheFileEnds) {
  char buf[8] = {};
  // Starts at -1 so that the 0 below is seen to be set by the call.
  int err = -1;
  EXPECT_EQ(ReadAt(fd_.get(), buf, 4, 3, &err), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(err, 0);
  // Eight bytes are asked for at offset 7 of 10, so three come back; an offset past the end gives
  // none, and neither is an error.
  EXPECT_EQ(ReadAt(fd_.get(), buf, 8, 7, &err), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(ReadAt(fd_.get(), buf, 8, 40, &err), 0u);
  EXPECT_EQ(err, 0);
  // The descriptor's own offset is left where it was.
  char first = 0;
  ASSERT_EQ(::read(fd_.get(), &first, 1), 1);
  EXPECT_EQ(first, '0');
}

TEST_F(ReadAtTest, AFailedReadGivesItsErrno) {
  // A folder can be opened for reading, but reading its bytes fails.
  Fd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  char buf[4];
  int err = 0;
  EXPECT_EQ(ReadAt(folder.get(), buf, sizeof buf, 0, &err), 0u);
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(ReadAt(-1, buf, sizeof buf, 0, &err), 0u);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(ReadAt(-1, buf, sizeof buf, 0), 0u);
}

TEST_F(ReadAtTest, TheTailIsTheLastBytesOrTheWholeFile) {
  EXPECT_EQ(ReadTail(fd_.get(), 10, 3), "789");
  EXPECT_EQ(ReadTail(fd_.get(), 10, 10), "0123456789");
  EXPECT_EQ(ReadTail(fd_.get(), 10, 100), "0123456789");
  EXPECT_EQ(ReadTail(fd_.get(), 10, 0), "");
  // The size passed in decides, even though the file holds ten bytes.
  EXPECT_EQ(ReadTail(fd_.get(), 0, 5), "");
  // A file that shrank since its size was taken gives what is left.
  EXPECT_EQ(ReadTail(fd_.get(), 14, 6), "89");
  EXPECT_EQ(ReadTail(-1, 10, 3), "");
}

}  // namespace
}  // namespace qvl::base
