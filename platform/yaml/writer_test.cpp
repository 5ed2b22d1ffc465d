#include "platform/yaml/writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/yaml/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::yaml {
namespace {

// A document with every shape the writer knows: nested objects and lists,
// lists of objects holding lists, empty collections, and scalars that must
// be quoted to read back as themselves.
base::Json sample() {
  base::Json feature = {{"id", "auth"},
                        {"name", "auth"},
                        {"source", "inferred"},
                        {"outward", base::Json::array({"fetch", "localStorage"})},
                        {"members", base::Json::array({"src/auth/login.ts", "src/auth/token.ts"})}};
  base::Json child = {{"id", "auth-login"}, {"name", "login"}, {"members", base::Json::array({"src/auth/login.ts"})}};
  feature["children"] = base::Json::array({child});
  base::Json empty = {{"id", "x"}, {"members", base::Json::array()}};
  base::Json odd = base::Json::array(
      {"", "true", "No", "1.5", "007", "-x", "- x", "a: b", "a #b", "#c", "ends:", " lead", "line\nbreak", "null",
       "2024-05-01", "ünï", "*star", "plain/path.go"});
  base::Json numbers = base::Json::array({base::Json(1), base::Json(0.1), base::Json(2.0), base::Json(-3.25e-7)});
  base::Json doc = {{"version", 1},
                    {"features", base::Json::array({feature, empty})},
                    {"map", base::Json{{"nested", base::Json{{"deep", true}}}, {"none", base::Json::object()}}},
                    {"odd", odd},
                    {"numbers", numbers},
                    {"nothing", nullptr}};
  return doc;
}

TEST(WriteBlock, LayoutMatchesGolden) {
  const std::string got = WriteBlock(sample());
  auto want = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/block.golden");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want) << got;
}

TEST(WriteBlock, ReadsBackAsTheSameValue) {
  const base::Json doc = sample();
  auto back = ToJSON(WriteBlock(doc));
  ASSERT_TRUE(back) << back.error().Message();
  // The reader sorts object keys and reads 2.0 as the integer 2.
  base::Json want = base::SortKeys(doc);
  want["numbers"][2] = base::Json(2);
  EXPECT_EQ(base::Marshal(*back), base::Marshal(want));
}

TEST(WriteBlock, EmptyCollectionsAndScalarsAtTheTop) {
  EXPECT_EQ(WriteBlock(base::Json::array()), "[]\n");
  EXPECT_EQ(WriteBlock(base::Json::object()), "{}\n");
  EXPECT_EQ(WriteBlock(base::Json("yes")), "\"yes\"\n");
  EXPECT_EQ(WriteBlock(base::Json(nullptr)), "null\n");
}

// Multi-line texts become literal blocks only where the block reads back as
// the very same text; the rest stay quoted.
TEST(WriteBlock, LiteralBlocksReadBackExactly) {
  const Style style{.indent = 2, .literal = true};
  const base::Json texts = base::Json::array({"one\ntwo", "one\ntwo\n", "one\n\ntwo\n\n\n", "\n\nafter blanks",
                                              "  lead\nspace", "tab\there\n  deeper\n", "cr\r\nline", "\n",
                                              "- a\n# b\n", "key: v\ntrue"});
  const base::Json doc = {{"list", texts}, {"in", base::Json{{"run", "echo a\necho b\n"}}}};
  const std::string text = WriteBlock(doc, style);
  EXPECT_NE(text.find("  run: |\n    echo a\n    echo b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- |-\n    one\n    two\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"  lead\\nspace\""), std::string::npos) << text;
  auto back = ToJSON(text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
  EXPECT_EQ(base::Marshal(*back), base::Marshal(base::SortKeys(doc))) << text;
  EXPECT_EQ(WriteBlock(base::Json("a\nb"), style), "|-\n  a\n  b\n");
}

// Every text is written so that the reader takes the file back: one that
// the reader would refuse as written (a C1 control, DEL, bytes that are no
// UTF-8) is escaped, and one that would read as a marker of the stream at
// the start of a line is quoted. As a value, a key and the whole document,
// plain and with literal blocks.
TEST(WriteBlock, EveryTextReadsBack) {
  const std::vector<std::string> texts = {
      "a\xc2\x90z",          "\xc2\x80" "lead",       "del\x7f", "line\nnext\xc2\x9f", "bad\xff", "cut\xe2\x82",
      "--- x",               "...",                "---",     "\xef\xbb\xbf" "bom",     "x\xc2\x85y", "caf\xc3\xa9",
      "-- not a marker",     "....more",           "plain",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(base::Quote(t));
    // What a reader can hold of the text: as in JSON, each byte that is no
    // UTF-8 becomes U+FFFD.
    auto json = base::Unmarshal(base::Marshal(base::Json(t)));
    ASSERT_TRUE(json);
    const std::string want = json->as_string();
    for (bool literal : {false, true}) {
      const Style style{.indent = 4, .literal = literal};
      const base::Json as_value = {{"k", t}};
      auto v = ToJSON(WriteBlock(as_value, style));
      ASSERT_TRUE(v) << v.error().Message() << "\n" << WriteBlock(as_value, style);
      EXPECT_EQ(v->value("k", std::string("<missing>")), want);
      base::Json as_key = base::Json::object();
      as_key[t] = 1;
      auto k = ToJSON(WriteBlock(as_key, style));
      ASSERT_TRUE(k) << k.error().Message() << "\n" << WriteBlock(as_key, style);
      ASSERT_EQ(k->size(), 1u) << base::Marshal(*k);
      EXPECT_EQ(k->as_object().front().first, want);
      auto top = ToJSON(WriteBlock(base::Json(t), style));
      ASSERT_TRUE(top) << top.error().Message() << "\n" << WriteBlock(base::Json(t), style);
      EXPECT_EQ(top->as_string(), want) << WriteBlock(base::Json(t), style);
    }
  }
  EXPECT_EQ(Scalar("plain"), "plain");
  EXPECT_EQ(Scalar("a\xc2\x90z"), "\"a\\u0090z\"");
}

TEST(WriterFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::yaml
