// A file of the user's own for a test: its missing folders made 0700 and
// the file written 0600, as the runner keeps tokens, journals and
// transcripts.
//
//   testutil::WritePrivateFile(home.sub(".qvl/runner-token"), "tok\n");
//   ASSERT_NO_FATAL_FAILURE(testutil::WritePrivateFile(path, text));   // to end the test on a failure
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"

namespace qvl::testutil {

inline void WritePrivateFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
}

}  // namespace qvl::testutil
