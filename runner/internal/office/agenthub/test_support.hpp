// What the package's tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/time.hpp"

namespace qvl::agenthub::testing_support {

// The time a stamp names.
inline base::Time At(std::string_view stamp) { return *base::ParseRFC3339(stamp); }

// The whole file at `path`, failing the test when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Message());
  return r ? *r : "";
}

}  // namespace qvl::agenthub::testing_support
