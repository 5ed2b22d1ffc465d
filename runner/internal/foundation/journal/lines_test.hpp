// Line files for this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::journal::testing {

// Writes `lines`, each ended by a newline, as the private file `name` in
// `dir`, and gives its path.
inline std::string WriteLines(const testutil::TempDir& dir, std::string_view name,
                              const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const std::string path = dir.sub(name);
  EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
  return path;
}

}  // namespace qvl::journal::testing
