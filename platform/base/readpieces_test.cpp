#include "platform/base/readpieces.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

TEST(ReadPieces, HandsOverTheRestOfTheFileInOrder) {
  testutil::TempDir dir("readpieces-");
  const std::string path = dir.sub("in");
  std::string data(200 << 10, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(path, data));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
  std::string got;
  size_t pieces = 0;
  ASSERT_TRUE(ReadPieces(fd.get(), path, [&](std::string_view piece) -> Result<> {
    EXPECT_LE(piece.size(), size_t{64} << 10);
    got.append(piece);
    ++pieces;
    return Ok();
  }));
  EXPECT_EQ(got, data.substr(10));
  EXPECT_GE(pieces, 4u);
}

TEST(ReadPieces, TheTakersErrorEndsTheReading) {
  testutil::TempDir dir("readpieces-");
  const std::string path = dir.sub("in");
  ASSERT_TRUE(WriteFileAtomic(path, std::string(300 << 10, 'x')));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int calls = 0;
  auto r = ReadPieces(fd.get(), path, [&](std::string_view) -> Result<> {
    ++calls;
    return Fail(Error("enough", ErrTooLarge));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "enough");
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(calls, 1);
}

TEST(ReadPieces, AFailedReadNamesWhatWasRead) {
  testutil::TempDir dir("readpieces-");
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto r = ReadPieces(folder.get(), "the folder", [](std::string_view) -> Result<> { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read the folder: is a directory");
}

}  // namespace
}  // namespace qvl::base
