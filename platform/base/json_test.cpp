#include "platform/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>
#include <string>

namespace qvl::base {
namespace {

TEST(JsonMarshal, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"beyond\xf4\x90\x80\x80", R"("beyond\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.want) << c.in;
}

TEST(JsonMarshal, EscapeHtmlOffKeepsMarkupButNotLineSeparators) {
  MarshalOptions o{.escape_html = false, .indent = 0};
  EXPECT_EQ(Marshal(Json("<b>&\xe2\x80\xa8\xe2\x80\xa9"), o), R"("<b>&\u2028\u2029")");
}

TEST(JsonMarshal, KeysAreEscapedAndOrderKept) {
  Json v = Json::object();
  v["z<"] = 1;
  v["a"] = Json::array({true, false, nullptr});
  v["m"] = "x";
  EXPECT_EQ(Marshal(v), R"({"z\u003c":1,"a":[true,false,null],"m":"x"})");
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.2345678901234567e20, "123456789012345670000"},
      {-1.5e-9, "-1.5e-9"},
      {3.14, "3.14"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONFloat(c.in), c.want) << c.want;
    EXPECT_EQ(Marshal(Json(c.in)), c.want);
  }
  EXPECT_EQ(Marshal(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Marshal(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JsonMarshal, NonFiniteNumbers) {
  const Json v = {{"a", std::nan("")}, {"b", INFINITY}, {"c", -INFINITY}};
  EXPECT_EQ(Marshal(v), R"({"a":null,"b":null,"c":null})");
  struct Case {
    double in;
    std::string msg;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {INFINITY, "json: unsupported value: +Inf"},
                        {-INFINITY, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    auto r = MarshalChecked(Json::array({1, c.in}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  auto ok = MarshalChecked(Json::array({1, 2.5}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "[1,2.5]");
}

TEST(JsonMarshal, IndentLayout) {
  Json v = Json::object();
  v["name"] = "x";
  v["list"] = Json::array({1, Json::object({{"k", "v"}})});
  v["empty_list"] = Json::array();
  v["empty_map"] = Json::object();
  v["nested"] = Json::object({{"a", Json::array({Json::array()})}});
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(MarshalIndent(Json::array()), "[]");
  EXPECT_EQ(MarshalIndent(Json(5)), "5");
}

TEST(JsonUnmarshal, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string msg;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg) << c.in;
  }
}

TEST(JsonUnmarshal, ValuesAndNumberKinds) {
  auto r = Unmarshal(" {\"i\":-5,\"u\":7,\"big\":18446744073709551616,\"f\":1.5,\"e\":1e3,\"z\":-0,"
                     "\"t\":true,\"n\":null,\"s\":\"a\\/\\u00e9\\ud83d\\ude00\"}\n\t ");
  ASSERT_TRUE(r) << r.error().Message();
  const Json& v = *r;
  EXPECT_TRUE(v["i"].is_integer() && v["i"].as_int() == -5);
  EXPECT_TRUE(v["u"].is_integer());
  EXPECT_EQ(v["u"].as_int(), 7);
  EXPECT_TRUE(v["big"].is_double());
  EXPECT_TRUE(v["f"].is_double());
  EXPECT_TRUE(v["e"].is_double());
  EXPECT_TRUE(v["z"].is_double() && std::signbit(v["z"].as_double()));
  EXPECT_EQ(v["s"].as_string(), "a/\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Marshal(v), R"({"i":-5,"u":7,"big":18446744073709552000,"f":1.5,"e":1000,"z":-0,"t":true,"n":null,)"
                        R"("s":"a/é😀"})");
  auto m = Unmarshal("18446744073709551615");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as_uint(), std::numeric_limits<uint64_t>::max());
  auto tiny = Unmarshal("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->as_double(), 0.0);
  auto huge = Unmarshal("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(JsonUnmarshal, BadTextBecomesReplacementCharacter) {
  auto r = Unmarshal("[\"\\ud800x\", \"\\udc00\", \"a\xff\"]");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0], "\xef\xbf\xbdx");
  EXPECT_EQ((*r)[1], "\xef\xbf\xbd");
  EXPECT_EQ((*r)[2], "a\xef\xbf\xbd");
}

TEST(JsonUnmarshal, DuplicateKeysKeepFirstPositionLastValue) {
  auto r = Unmarshal(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal(*r), R"({"a":3,"b":2})");
  // Large objects take the indexed path.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\",\"k39\":\"end\"}";
  auto b = Unmarshal(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 40u);
  EXPECT_EQ((*b)["k3"], "last");
  EXPECT_EQ(b->items()[0].first, "k0");
  EXPECT_EQ(b->items()[3].first, "k3");
  EXPECT_EQ((*b)["k39"], "end");
}

TEST(JsonUnmarshal, NestingLimit) {
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(Unmarshal(ok));
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = Unmarshal(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
}

TEST(JsonUnmarshal, RoundTrip) {
  const std::string doc = R"({"id":"r-1","tags":["a","b<c>"],"n":{"x":0.25,"y":-3,"z":[]},"ok":false})";
  auto r = Unmarshal(doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal(*r, MarshalOptions{.escape_html = false, .indent = 0}), doc);
}

TEST(JsonDecodeFirst, FirstValueOnlyAndLimits) {
  auto a = DecodeFirst(R"({"a":1} trailing garbage {)", 1024);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)["a"], 1);
  auto n = DecodeFirst("123abc", 1024);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 123);

  auto empty = DecodeFirst("  \n", 1024);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEOF));
  EXPECT_EQ(empty.error().Message(), "EOF");
  auto cut = DecodeFirst("{\"a\":", 1024);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");
  auto bad = DecodeFirst("{x}", 1024);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character 'x' looking for beginning of object key string");

  // A value that ends after the limit is refused, however it goes on.
  std::string long_value = "{\"s\":\"" + std::string(100, 'x') + "\"}";
  auto big = DecodeFirst(long_value, 50);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  EXPECT_EQ(big.error().Message(), "json: input too large");
  // A value complete within the limit is taken even when more follows.
  auto within = DecodeFirst("{\"a\":true}" + std::string(200, ' ') + "tail", 50);
  ASSERT_TRUE(within);
  EXPECT_EQ((*within)["a"], true);
  // A number that reaches the cut could go on past it.
  auto num = DecodeFirst("12345678", 4);
  ASSERT_FALSE(num);
  EXPECT_TRUE(Is(num.error(), ErrTooLarge));
  EXPECT_TRUE(DecodeFirst("1234", 4));
}

TEST(JsonField, CaseInsensitiveLastDuplicateWins) {
  auto r = Unmarshal(R"({"Name":"first","other":1,"NAME":"second","name":"third","Ünï":2})");
  ASSERT_TRUE(r);
  const Json* f = Field(*r, "nAmE");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f, "third");
  EXPECT_EQ(Field(*r, "missing"), nullptr);
  EXPECT_NE(Field(*r, "Ünï"), nullptr);
  EXPECT_EQ(Field(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(Field(Json("x"), "a"), nullptr);
}

TEST(JsonSortKeys, RecursiveByteOrder) {
  auto r = Unmarshal(R"({"b":1,"a":{"z":1,"B":2,"b":3},"list":[{"y":1,"x":2}],"A":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal(SortKeys(*r)), R"({"A":0,"a":{"B":2,"b":3,"z":1},"b":1,"list":[{"x":2,"y":1}]})");
}

TEST(JsonValue, BracedListsBecomeObjectsOnlyWhenEveryElementIsAKeyValuePair) {
  struct Case {
    Json v;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"a", 1}, {"b", "x"}}, R"({"a":1,"b":"x"})"},
      {Json{{"a", 1}, {2, 3}}, R"([["a",1],[2,3]])"},
      {Json{{"a", 1, 2}}, R"([["a",1,2]])"},
      {Json{5}, "[5]"},
      {Json(5), "5"},
      {Json::array({{"a", 1}}), R"([["a",1]])"},
      {Json::object({{"k", Json::array()}, {"n", nullptr}}), R"({"k":[],"n":null})"},
      {Json{{"a", 1}, {"a", 2}}, R"({"a":2})"},
      {Json(std::vector<std::string>{"x", "y"}), R"(["x","y"])"},
      {Json(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})"},
      {Json("text"), R"("text")"},
      {Json(std::string_view("sv")), R"("sv")"},
      {Json(uint8_t{200}), "200"},
      {Json(-3), "-3"},
      {Json(true), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want);
}

TEST(JsonValue, ReadingTheWrongKindGivesZeroValues) {
  const Json v = {{"s", "text"}, {"n", 7}, {"d", 2.75}, {"neg", -1}, {"b", true}};
  EXPECT_EQ(v["n"].as_string(), "");
  EXPECT_EQ(v["s"].as_int(), 0);
  EXPECT_EQ(v["d"].as_int(), 2);
  EXPECT_EQ(v["n"].as_double(), 7.0);
  EXPECT_FALSE(v["s"].as_bool());
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_TRUE(v["s"]["deeper"][3].is_null());
  EXPECT_TRUE(v.as_array().empty());
  EXPECT_EQ(v.value("s", "fallback"), "text");
  EXPECT_EQ(v.value("n", "fallback"), "fallback");
  EXPECT_EQ(v.value("n", 0), 7);
  EXPECT_EQ(v.value("d", 0.0), 2.75);
  EXPECT_EQ(v.value("s", 9), 9);
  EXPECT_EQ(v.value("b", false), true);
  EXPECT_EQ(v.value("missing", int64_t{4}), 4);
  EXPECT_EQ(Json(1e300).as_int(), INT64_MAX);
  EXPECT_EQ(Json(std::nan("")).as_int(), 0);
  EXPECT_EQ(Json(-2.0).as_uint(), static_cast<uint64_t>(-2));
}

TEST(JsonValue, WritingThroughIndexesGrowsAndReshapes) {
  Json v;
  v["a"]["b"] = 1;
  v["list"][2] = "c";
  v["list"][-1] = "appended";
  v["n"] = 1;
  v["n"].push_back(2);  // a number replaced by an array
  EXPECT_EQ(Marshal(v), R"({"a":{"b":1},"list":[null,null,"c","appended"],"n":[2]})");
  EXPECT_EQ(v.erase("a"), 1u);
  EXPECT_EQ(v.erase("a"), 0u);
  EXPECT_FALSE(v.contains("a"));
  EXPECT_EQ(v.size(), 2u);
  Json copy = v;
  copy["list"].as_array().clear();
  EXPECT_EQ(v["list"].size(), 4u);  // copies are deep
}

TEST(JsonValue, SelfAssignmentFromAPartKeepsTheValue) {
  Json v = {{"inner", {{"x", 1}}}};
  v = v["inner"];
  EXPECT_EQ(Marshal(v), R"({"x":1})");
  Json w = Json::array({Json::array({1, 2})});
  w = std::move(w[0]);
  EXPECT_EQ(Marshal(w), "[1,2]");
}

TEST(JsonValue, EqualityComparesNumbersByValue) {
  EXPECT_EQ(Json(1), Json(uint64_t{1}));
  EXPECT_EQ(Json(1), Json(1.0));
  EXPECT_NE(Json(-1), Json(static_cast<uint64_t>(-1)));
  EXPECT_NE(Json(std::nan("")), Json(std::nan("")));
  EXPECT_EQ(Json(0.0), Json(-0.0));
  EXPECT_NE(Json("1"), Json(1));
  EXPECT_EQ((Json{{"a", 1}, {"b", 2}}), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_NE((Json{{"a", 1}, {"b", 2}}), (Json{{"b", 2}, {"a", 1}}));  // order is part of an object
  EXPECT_EQ(Json(), Json(nullptr));
}

}  // namespace
}  // namespace qvl::base
