#include "platform/base/cells.hpp"

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

TEST(UnicodeCells, WideMarksAndTheRest) {
  EXPECT_EQ(UnicodeCells(U'a'), 1);
  EXPECT_EQ(UnicodeCells(0x07), 1);
  EXPECT_EQ(UnicodeCells(0x754C), 2);    // 界
  EXPECT_EQ(UnicodeCells(0xFF21), 2);    // full-width A
  EXPECT_EQ(UnicodeCells(0x1F600), 2);   // an emoji
  EXPECT_EQ(UnicodeCells(0x0301), 0);    // combining acute
  EXPECT_EQ(UnicodeCells(0x05B4), 0);    // a Hebrew point
  EXPECT_EQ(UnicodeCells(0x110000), 1);  // past Unicode
}

}  // namespace
}  // namespace qvl::base
