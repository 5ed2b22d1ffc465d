// What the tests of the stream readers and of the roads above them share:
// the recorded answers of real providers kept in each test's testdata folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"

namespace qvl::stream::testing {

// The file `name` of the running test's testdata folder; the test fails,
// and the text is empty, when it cannot be read.
inline std::string Fixture(const std::string& name) {
  auto data = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/" + name);
  EXPECT_TRUE(data) << name;
  return data ? *data : std::string();
}

}  // namespace qvl::stream::testing
