/*
 * Drives `FdOutBuf` through a std::ostream, first on a regular file, reading it back to see when
 * bytes arrive, then on /dev/full, where writes fail with ENOSPC.
 */
#include "platform/base/fd_out.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

TEST(FdOutBuf, HoldsPiecesUntilFullOrFlushedAndNamesAFailure) {
  testutil::TempDir dir("fdout-");
  const std::string path = dir.sub("out");
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  {
    FdOutBuf buf(fd.get());
    std::ostream out(&buf);
    // A file is no terminal, so the line feed does not cause a write and these 6 bytes stay held.
    out << "one " << 2 << '\n';
    // Held: nothing written before the piece is full or flushed.
    EXPECT_EQ(*ReadFile(path), "");
    // 6 held bytes plus 4096 pass `kPiece`, which forces a write without a flush.
    out << std::string(FdOutBuf::kPiece, 'x');
    EXPECT_GE(ReadFile(path)->size(), FdOutBuf::kPiece);
    out << "end" << std::flush;
    EXPECT_TRUE(out.good());
    EXPECT_EQ(*ReadFile(path), "one 2\n" + std::string(FdOutBuf::kPiece, 'x') + "end");
  }

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  // Unbuffered, so the error shows at the insertion itself and not at a later flush.
  FdOutBuf lost(full.get(), FdOutBuf::Buffering::kNone);
  std::ostream out(&lost);
  out << "a line\n";
  EXPECT_FALSE(out.good());
  EXPECT_EQ(lost.failed(), ENOSPC);
}

}  // namespace
}  // namespace qvl::base
