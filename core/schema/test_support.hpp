// What the tests of the flow readers' users share.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/schema/schema.hpp"

namespace qvl::schema::testing {

// The flow `doc` describes; an empty flow, with the test failed, when it
// does not parse.
inline Flow MustParse(std::string_view doc) {
  auto f = Parse(doc);
  EXPECT_TRUE(f.has_value()) << f.error().Message();
  return f.value_or(Flow{});
}

}  // namespace qvl::schema::testing
