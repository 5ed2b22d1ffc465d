// A test's fixture files, written without syncing them to the disk. The
// system's own writes sync each file and its folder so that a crash loses
// nothing; a fixture need not outlive the test, and the two syncs cost
// milliseconds a file, which a tree of thousands turns into most of a
// test's time. The file still replaces the old one by a rename, so code
// under test that reads it meanwhile sees the old or the new content.
//
//   ASSERT_TRUE(qvl::testutil::WriteFixture(dir.sub("pkg/f1.ts"), "export const v = 1\n"));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/files.hpp"

namespace qvl::testutil {

// Writes `data` to `path` with `mode`, its folders made; whether it did.
[[nodiscard]] inline bool WriteFixture(const std::string& path, std::string_view data, mode_t mode = 0644) {
  if (!base::MkdirAll(base::Dir(path), 0755)) return false;
  return base::WriteFileAtomicParts(path, {data}, mode, "", /*sync=*/false).has_value();
}

}  // namespace qvl::testutil
