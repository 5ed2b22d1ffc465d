#include "platform/archive/handles.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace qvl::archives {
namespace {

// A handle with no failure yet gives the caller's fallback; one whose open
// failed gives libarchive's own sentence instead.
TEST(ErrorText, FallbackUntilLibarchiveSaysWhy) {
  ReadHandle a(archive_read_new());
  ASSERT_TRUE(a);
  EXPECT_STREQ(ErrorText(a.get(), "damaged archive"), "damaged archive");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string junk(4096, 'x');
  ASSERT_EQ(::write(fds[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fds[1]);
  archive_read_support_format_tar(a.get());
  EXPECT_NE(archive_read_open_fd(a.get(), fds[0], 1024), ARCHIVE_OK);
  const std::string said = ErrorText(a.get(), "damaged archive");
  EXPECT_FALSE(said.empty());
  EXPECT_NE(said, "damaged archive");
  a.reset();
  ::close(fds[0]);
}

// The write and entry owners free what they hold (a leak or a double free
// shows under the sanitizers).
TEST(Handles, FreeWhatTheyHold) {
  WriteHandle w(archive_write_new());
  ASSERT_TRUE(w);
  EntryHandle e(archive_entry_new());
  ASSERT_TRUE(e);
  EXPECT_STREQ(ErrorText(w.get(), "archive error"), "archive error");
}

}  // namespace
}  // namespace qvl::archives
