// The lazy line reader against the full decoder: every line it takes, the
// decoder takes too, and every member looked up reads the same.
#include "runner/internal/foundation/journal/linejson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/json.hpp"

namespace qvl::journal::linejson_test {
namespace {

namespace linejson = journal::linejson;

// Every member of every object in `want`, looked up in `got` by its name
// and by names it lacks, compared decoded.
void expectSame(const linejson::Value& got, const base::Json& want, const std::string& where) {
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << where;
    for (const auto& member : want.as_object()) {
      const std::string& k = member.first;
      const base::Json& v = *want.find(k);  // a repeated key reads as the decoder reads it
      EXPECT_EQ(base::Marshal(got[k].decode()), base::Marshal(v)) << where << " ." << k;
      expectSame(got[k], v, where + "." + k);
    }
    for (std::string_view absent : {"", "x", "type", "message", "zz", "k100", "k1_", "_k1"}) {
      if (want.find(absent) == nullptr) {
        EXPECT_TRUE(got[absent].is_null()) << where << " ." << absent;
      }
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << where;
    size_t i = 0;
    for (const auto& e : got.as_array()) {
      ASSERT_LT(i, want.as_array().size()) << where;
      expectSame(e, want.as_array()[i], fmt::format("{}[{}]", where, i));
      ++i;
    }
    EXPECT_EQ(i, want.as_array().size()) << where;
  } else {
    EXPECT_EQ(base::Marshal(got.decode()), base::Marshal(want)) << where;
  }
}

std::vector<std::string> lines() {
  std::vector<std::string> out = {
      R"({"type":"user","message":{"role":"user","content":"hi"}})",
      R"({"a":1,"a":2,"b":{"a":3,"a":4},"a":5})",
      R"({"type":"x","type":"y"})",
      R"({"":1,"":[],"e":{}})",
      R"({ "type" : "user" , "n" : [ 1 , -2.5e3 , true , false , null ] })",
      R"({"s":"caf\u00e9 \n","t":"\"q\"","u":"é"})",
      R"([{"a":1},{"a":2,"b":[{"a":3}]}])",
  };
  // Many keys: several share a bit of the table, some are repeated.
  std::string wide = "{";
  for (int i = 0; i < 80; ++i) wide += fmt::format(R"({}"k{}":{})", i == 0 ? "" : ",", i % 60, i);
  out.push_back(wide + "}");
  // More objects than have tables.
  std::string many = "[";
  for (int i = 0; i < 1500; ++i) many += fmt::format(R"({}{{"k{}":{},"type":"t{}","k{}":1}})", i == 0 ? "" : ",", i % 7, i, i, i % 7);
  out.push_back(many + "]");
  return out;
}

TEST(LineJSON, LookupsMatchTheWholeDecode) {
  linejson::Doc doc;
  for (const auto& line : lines()) {
    auto want = base::Unmarshal(line);
    ASSERT_TRUE(want) << line;
    ASSERT_TRUE(doc.Read(line)) << line;
    expectSame(doc.root(), *want, line.substr(0, 40));
  }
}

// Keys of one print (the same length, first, middle and last byte) that
// differ at one other byte are told apart, at every length and byte: the
// compare of a key goes by words, the last one overlapping.
TEST(LineJSON, KeysOfOnePrintAreToldApartAtEveryByte) {
  linejson::Doc doc;
  for (size_t n = 3; n <= 26; ++n) {
    for (size_t i = 1; i + 1 < n; ++i) {
      if (i == n / 2) continue;
      const std::string a(n, 'a');
      std::string b = a;
      b[i] = 'b';
      std::string c = a;
      c[i] = 'c';
      const std::string line = fmt::format(R"({{"{}":1,"{}":2}})", a, b);
      ASSERT_TRUE(doc.Read(line)) << line;
      EXPECT_EQ(doc.root().value(a, int64_t{0}), 1) << line;
      EXPECT_EQ(doc.root().value(b, int64_t{0}), 2) << line;
      EXPECT_TRUE(doc.root()[c].is_null()) << line << " " << c;
    }
  }
}

// A line of more values than the reader marks is left to the full
// decoder, wherever the last one it has room for falls: a key included.
TEST(LineJSON, LinesOfTooManyValuesAreLeftToTheFullDecoder) {
  linejson::Doc doc;
  for (int fill = 0; fill < 3; ++fill) {
    std::string line = "[";
    for (int i = 0; i < fill; ++i) line += "1,";
    for (int i = 0; i < 90000; ++i) line += R"({"a":1},)";
    line += "1]";
    EXPECT_FALSE(doc.Read(line)) << fill;
    EXPECT_TRUE(base::Unmarshal(line).has_value()) << fill;
    EXPECT_TRUE(doc.Read(R"({"a":[1,2]})"));  // and the next line reads as ever
    EXPECT_EQ(doc.root()["a"].decode().as_array().size(), 2u);
  }
}

// Lines read together into a batch read as each read alone: the lines of
// the table one after another (with lines the reader leaves to the full
// decoder among them), the last without its line feed, and a batch read
// again into the room of a longer one.
TEST(LineJSON, BatchReadsEachLineAsADocDoes) {
  std::vector<std::string> want = lines();
  want.insert(want.begin() + 2, "not json");
  want.insert(want.begin() + 4, "");
  want.push_back(R"({"k\u0041":1})");  // an escaped key: the full decoder's
  want.push_back(R"({"type":"last","n":[1,{"a":2}]})");
  std::string text;
  for (const auto& l : want) text += l + "\n";
  text.pop_back();
  linejson::Batch batch;
  for (int round = 0; round < 2; ++round) {
    const std::string_view part = round == 0 ? std::string_view(text) : std::string_view(text).substr(0, text.find('\n'));
    batch.Read(part);
    const size_t n = round == 0 ? want.size() : 1;
    ASSERT_EQ(batch.size(), n);
    linejson::Doc alone;
    linejson::Doc pointed;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(batch.Line(i), want[i]);
      const bool taken = batch.Point(i, pointed);
      ASSERT_EQ(taken, alone.Read(want[i])) << want[i].substr(0, 40);
      if (!taken) continue;
      auto whole = base::Unmarshal(want[i]);
      ASSERT_TRUE(whole);
      expectSame(pointed.root(), *whole, want[i].substr(0, 40));
    }
  }
}

}  // namespace
}  // namespace qvl::journal::linejson_test
