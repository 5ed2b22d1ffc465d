#include "platform/base/json_file.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

TEST(ReadObjectFile, NoFileIsNoValue) {
  testutil::TempDir dir;
  auto doc = ReadObjectFile(dir.sub("missing.json"), 1024);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_FALSE(doc->has_value());
}

TEST(ReadObjectFile, AnObjectIsReadWhole) {
  testutil::TempDir dir;
  const std::string path = dir.sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, R"({"a":1,"b":{"c":"d"}})"));
  auto doc = ReadObjectFile(path, 1024);
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(Marshal(**doc), R"({"a":1,"b":{"c":"d"}})");
}

// What is there but is no object is a fault, never the empty state: the
// caller keeps such a file rather than writing over it.
TEST(ReadObjectFile, WhatIsThereButNoObjectIsAFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an array", "[1,2]", "not a JSON object"},
      {"a string", R"("x")", "not a JSON object"},
      {"null", "null", "not a JSON object"},
      {"empty", "", "not a JSON object"},
      {"cut short", R"({"a":)", "not a JSON object"},
  };
  testutil::TempDir dir;
  const std::string path = dir.sub("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    auto doc = ReadObjectFile(path, 1024);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().Message().find(c.message), std::string::npos) << doc.error().Message();
  }
}

// A file grown past the bound is refused with the read's own error, not
// read in part.
TEST(ReadObjectFile, AFilePastTheBoundIsTheReadsError) {
  testutil::TempDir dir;
  const std::string path = dir.sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, R"({"a":")" + std::string(2000, 'x') + R"("})"));
  auto doc = ReadObjectFile(path, 1024);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(Is(doc.error(), ErrTooLarge)) << doc.error().Message();
}

}  // namespace
}  // namespace qvl::base
