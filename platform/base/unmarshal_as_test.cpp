/*
 * Checks that the one-call reader behaves as decoding followed by the record's own mapping. The
 * error tests run those two steps by hand and compare messages, so they hold no wording of their
 * own.
 */
#include "platform/base/unmarshal_as.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::base {
namespace {

struct UnmarshalAsRecord {
  std::string label = "unset";
  int64_t count = 0;
};

// Found through the argument's namespace when the template is instantiated, so it has to live
// beside the record.
Result<> FromJSON(const Json& v, UnmarshalAsRecord& r) {
  ObjectMapper m(v, "UnmarshalAsRecord", MapRules{});
  m.Map("label", r.label).Map("count", r.count);
  return m.Done();
}

TEST(UnmarshalAs, ReadsTheRecordWithItsOwnReader) {
  auto r = UnmarshalAs<UnmarshalAsRecord>(R"({"label":"a","count":3})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->label, "a");
  EXPECT_EQ(r->count, 3);

  // A field the text leaves out keeps the record's own default.
  auto partial = UnmarshalAs<UnmarshalAsRecord>(R"({"count":1})");
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->label, "unset");

  auto list = UnmarshalAs<std::vector<UnmarshalAsRecord>>(R"([{"label":"x"},{"label":"y"}])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].label, "y");
}

TEST(UnmarshalAs, GivesTheDecodersOrTheReadersErrorAsItIs) {
  // An object cut off midway, bare words and empty text all fail in the decoder, before the
  // mapping starts.
  for (std::string_view text : {std::string_view("{\"label\":"), std::string_view("not json"), std::string_view("")}) {
    auto decoded = Unmarshal(text);
    ASSERT_FALSE(decoded) << text;
    auto r = UnmarshalAs<UnmarshalAsRecord>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), decoded.error().Message()) << text;
  }
  // Both texts are valid JSON of the wrong shape, so the decoded value can be dereferenced
  // unchecked below and the error comes from the mapping.
  for (std::string_view text : {std::string_view(R"({"count":"three"})"), std::string_view("[1]")}) {
    UnmarshalAsRecord direct;
    auto read = FromJSON(*Unmarshal(text), direct);
    ASSERT_FALSE(read) << text;
    auto r = UnmarshalAs<UnmarshalAsRecord>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), read.error().Message()) << text;
  }
}

}  // namespace
}  // namespace qvl::base
