// A test's fixture files, written without syncing them to the disk. The
// system's own writes sync each file and its folder so that a crash loses
// nothing; a fixture need not outlive the test, and the two syncs cost
// milliseconds a file, which a tree of thousands turns into most of a
// test's time. The file still replaces the old one by a rename, so code
// under test that reads it meanwhile sees the old or the new content.
//
//   ASSERT_TRUE(qvl::testutil::WriteFixture(dir.sub("pkg/f1.ts"), "export const v = 1\n"));
//   ASSERT_TRUE(qvl::testutil::AgeTree(dir.sub("cache"), std::chrono::hours(24 * 30)));
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/time.hpp"
#include "platform/base/tree.hpp"

namespace qvl::testutil {

// Writes `data` to `path` with `mode`, its folders made; whether it did.
[[nodiscard]] inline bool WriteFixture(const std::string& path, std::string_view data, mode_t mode = 0644) {
  if (!base::MkdirAll(base::Dir(path), 0755)) return false;
  return base::WriteFileAtomicParts(path, {data}, mode, "", /*sync=*/false).has_value();
}

// Moves the access and modification times of `root` and of everything below it,
// links themselves included, `age` into the past; whether every entry
// took the new times. Children go before their folders, so a folder's
// times are not moved again by the changes inside it.
[[nodiscard]] inline bool AgeTree(const std::string& root, std::chrono::seconds age) {
  const int64_t sec = base::Time::Now().Unix() - age.count();
  std::vector<std::string> all;
  (void)base::WalkNoFollow(root, [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
    all.push_back(e.path);
    return base::WalkNext::kContinue;
  });
  bool ok = !all.empty();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ok = ::utimensat(AT_FDCWD, it->c_str(), t, AT_SYMLINK_NOFOLLOW) == 0 && ok;
  }
  return ok;
}

}  // namespace qvl::testutil
