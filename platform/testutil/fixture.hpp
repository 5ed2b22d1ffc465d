// A test's fixture files, written without syncing them to the disk. The
// system's own writes sync each file and its folder so that a crash loses
// nothing; a fixture need not outlive the test, and the two syncs cost
// milliseconds a file, which a tree of thousands turns into most of a
// test's time. The file still replaces the old one by a rename, so code
// under test that reads it meanwhile sees the old or the new content.
//
//   ASSERT_TRUE(qvl::testutil::WriteFixture(dir.sub("pkg/f1.ts"), "export const v = 1\n"));
//   ASSERT_TRUE(qvl::testutil::AgeTree(dir.sub("cache"), std::chrono::hours(24 * 30)));
//   const std::string git = qvl::testutil::WriteScript(dir.sub("bin/git"), "exit 1\n");
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/time.hpp"
#include "platform/base/tree.hpp"

namespace qvl::testutil {

// Writes `data` to `path` with `mode`, its folders made; whether it did.
[[nodiscard]] inline bool WriteFixture(const std::string& path, std::string_view data, mode_t mode = 0644) {
  if (!base::MkdirAll(base::Dir(path), 0755)) return false;
  return base::WriteFileAtomicParts(path, {data}, mode, "", /*sync=*/false).has_value();
}

// Writes the shell script `body` to `path` as a program that stands in for
// another: "#!/bin/sh" and a line feed before it, mode 0755, its folders
// made. Returns `path`; the test failed when it could not be written.
inline std::string WriteScript(const std::string& path, std::string_view body) {
  EXPECT_TRUE(WriteFixture(path, "#!/bin/sh\n" + std::string(body), 0755)) << "write the script " << path;
  return path;
}

// Sets the access and modification times of `path` itself (a link is not
// followed) to `when`; whether it did, the test failed when not.
[[nodiscard]] inline bool SetFileTime(const std::string& path, base::Time when) {
  const struct timespec t{.tv_sec = when.Unix(), .tv_nsec = when.Nanosecond()};
  const struct timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << ErrnoError("set times of", path, errno).Message();
    return false;
  }
  return true;
}

// Sets the access and modification times of `path` itself `age` before now.
[[nodiscard]] inline bool AgeFile(const std::string& path, base::Duration age) {
  return SetFileTime(path, base::Time::Now().Add(-age));
}

// Moves the access and modification times of `root` and of everything below it,
// links themselves included, `age` into the past. Children go before their
// folders, so a folder's times are not moved again by the changes inside it.
// A walk that fails (`root` missing, say) or an entry that keeps its times fails
// the calling test (a fixture left younger than meant would make the test
// pass or fail for the wrong reason); the result says whether all went well,
// for a caller that must stop there.
inline bool AgeTree(const std::string& root, base::Duration age) {
  const base::Time when = base::Time::Now().Add(-age);
  std::vector<std::string> all;
  auto walked = base::WalkNoFollow(root, [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
    all.push_back(e.path);
    return base::WalkNext::kContinue;
  });
  if (!walked) {
    ADD_FAILURE() << "age " << root << ": " << walked.error().Message();
    return false;
  }
  bool ok = true;
  for (auto it = all.rbegin(); it != all.rend(); ++it) ok = SetFileTime(*it, when) && ok;
  return ok;
}

}  // namespace qvl::testutil
