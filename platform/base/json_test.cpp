/*
 * Pins down the JSON codec to the byte: the text the encoder writes, the values and error messages
 * the decoder gives, and how a Json value behaves when read, indexed, compared and assigned. Most
 * tests run a table of inputs through Unmarshal, DecodeFirst or Marshal and compare with literal
 * results. Others sweep lengths and positions, or draw numbers from generators with fixed seeds,
 * so a failure repeats on the next run. Some depend on the order of calls, because the decoder
 * keeps per-thread scratch space from one call to the next.
 */
#include "platform/base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>
#include <string>

#include "platform/testutil/corpus.hpp"
#include "platform/testutil/small_stack.hpp"

// The fuzz target's entry point (fuzz/), compiled into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

// U+2028 and U+2029 are escaped whatever the option says; only the angle brackets and the
// ampersand depend on escape_html.
TEST(JsonMarshal, EscapeHtmlOffKeepsMarkupButNotLineSeparators) {
  MarshalOptions o{.escape_html = false, .indent = 0};
  EXPECT_EQ(Marshal(Json("<b>&\xe2\x80\xa8\xe2\x80\xa9"), o), R"("<b>&\u2028\u2029")");
}

// Members come out in the order they were inserted, not sorted, so "z<" stays ahead of "a". Keys
// go through the same escaping as values.
TEST(JsonMarshal, KeysAreEscapedAndOrderKept) {
  Json v = Json::object();
  v["z<"] = 1;
  v["a"] = Json::array({true, false, nullptr});
  v["m"] = "x";
  EXPECT_EQ(Marshal(v), R"({"z\u003c":1,"a":[true,false,null],"m":"x"})");
}

// Numbers from 1e-6 up to but not including 1e21 are written without an exponent and the rest with
// one. The digits are the shortest that read back as the same double, padded with zeros where
// needed: 1.2345678901234567e20 has 17 digits and becomes 123456789012345670000. The sign of
// negative zero is kept.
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
  // Integers are not routed through a double. The largest uint64_t would otherwise round up to
  // 2^64 and print as 18446744073709552000.
  EXPECT_EQ(Marshal(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Marshal(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

// Marshal returns plain text and has no way to report a failure, so it writes null for NaN and the
// infinities. MarshalChecked returns an error instead.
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
    // The offending number sits inside an array, behind a valid element, so the check has to reach
    // into containers.
    auto r = MarshalChecked(Json::array({1, c.in}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  auto ok = MarshalChecked(Json::array({1, 2.5}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "[1,2.5]");
}

// Empty containers stay closed up on one line at any depth, as the array inside "a" shows, and the
// text ends without a newline. A scalar or an empty container at the top looks the same as without
// indentation.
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

// Input that stops too soon gets one message wherever it stops, while a wrong byte is named
// together with what the decoder was reading. So "tru" is an unexpected end, but "trux" names the
// x and the expected letter. In "01" the zero is already a whole number, which makes the 1 text
// after the top-level value.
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

// The spelling of a number decides its kind. A fraction or an exponent makes a double even when
// the value is whole, as in 1e3. So does an integer that fits no 64-bit type: 18446744073709551616
// is 2^64, one more than uint64_t can hold. Negative zero is a double because an integer could not
// keep its sign.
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
  // Underflow and overflow are treated differently: 1e-400 is too small for a double and quietly
  // becomes zero, whereas 1e400 makes the decode fail.
  auto tiny = Unmarshal("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->as_double(), 0.0);
  auto huge = Unmarshal("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "json: number 1e400 is out of range");
}

TEST(JsonUnmarshal, BadTextBecomesReplacementCharacter) {
  auto r = Unmarshal("[\"\\ud800x\", \"\\udc00\", \"a\xff\"]");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0], "\xef\xbf\xbdx");
  EXPECT_EQ((*r)[1], "\xef\xbf\xbd");
  EXPECT_EQ((*r)[2], "a\xef\xbf\xbd");
}

// A repeated key overwrites the value in the slot its first appearance took, so "a" stays ahead of
// "b" although its final value was read last.
TEST(JsonUnmarshal, DuplicateKeysKeepFirstPositionLastValue) {
  auto r = Unmarshal(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal(*r), R"({"a":3,"b":2})");
  // Large objects take the indexed path.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeats are one early key and the newest one, k39, so the index has to know keys from both
  // ends of the object. The size must stay 40.
  big += "\"k3\":\"last\",\"k39\":\"end\"}";
  auto b = Unmarshal(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 40u);
  EXPECT_EQ((*b)["k3"], "last");
  EXPECT_EQ(b->items()[0].first, "k0");
  EXPECT_EQ(b->items()[3].first, "k3");
  EXPECT_EQ((*b)["k39"], "end");
}

// The limit is inclusive: 10000 open brackets decode, and one more is refused.
TEST(JsonUnmarshal, NestingLimit) {
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(Unmarshal(ok));
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = Unmarshal(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: nested too deep: '[' past 10000 levels");
}

// `depth` containers around a 1, opened with `open` and closed with `close`.
std::string Nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  // This is the only 1 in the document, since none of the opening or closing texts used below
  // holds one. Tests can therefore find the innermost level by searching for it.
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// 256 KiB shared among 10000 levels is about 26 bytes each, too little for a call frame per level.
// So decoding, encoding, copying, comparing, sorting and destroying must all handle deep trees
// without recursing once per level.
TEST(JsonUnmarshal, DeepNestingWithinTheLimitWorksOnASmallStack) {
  struct Case {
    std::string_view open, close;
  };
  const Case cases[] = {{"[", "]"}, {"{\"k\":", "}"}, {"[{\"a\":[],\"b\":", "}]"}};
  testutil::OnSmallStack(256 * 1024, [&] {
    for (const auto& c : cases) {
      // Every level counts, objects and arrays alike: the third shape opens
      // two per step and one more for the empty array.
      const int depth = c.open.size() > 5 ? 4999 : 10000;
      // For the third shape, 4999 steps open 9998 containers, and the empty array in the last step
      // reaches level 9999, within the limit.
      const std::string doc = Nested(depth, c.open, c.close);
      auto r = Unmarshal(doc);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Marshal(*r), doc);
      Json copy = *r;
      EXPECT_TRUE(copy == *r);
      copy = SortKeys(std::move(copy));
      EXPECT_EQ(Marshal(copy), doc);  // the keys are in order already
      // The limit covers the document and the nine bytes of " trailing", so the decoder sees the
      // extra text and has to stop before it.
      auto first = DecodeFirst(doc + " trailing", doc.size() + 9);
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_TRUE(*first == *r);
      // Values differ at the innermost level only.
      std::string other = doc;
      // A comparison has to go down to the last level to find this difference.
      other[other.find('1')] = '2';
      auto r2 = Unmarshal(other);
      ASSERT_TRUE(r2);
      EXPECT_FALSE(*r2 == *r);
      // Failing at the innermost level drops everything built above it.
      auto cut = Unmarshal(std::string_view(doc).substr(0, doc.find('1') + 1));
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input");
      // The innermost digit in this copy is now 2, so that is the one to look for.
      other[other.find('2')] = 'x';
      auto bad = Unmarshal(other);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message(), "invalid character 'x' looking for beginning of value");
    }
  });
}

// The message names the bracket that went one level too far, whichever kind the outer containers
// are. In the third case "{}" is inserted right after the 10000th opening bracket, so the brace
// would open level 10001. The 1 after it would be a syntax error too, but the depth error comes
// first.
TEST(JsonUnmarshal, TooDeepIsRefusedWithTheOpeningCharacter) {
  struct Case {
    std::string doc;
    std::string msg;
  };
  const Case cases[] = {
      {Nested(10001, "[", "]"), "json: nested too deep: '[' past 10000 levels"},
      {Nested(10001, "{\"k\":", "}"), "json: nested too deep: '{' past 10000 levels"},
      {Nested(10000, "[", "]").insert(10000, "{}"), "json: nested too deep: '{' past 10000 levels"},
      // The limit is checked before anything after the bracket.
      {std::string(10001, '['), "json: nested too deep: '[' past 10000 levels"},
  };
  testutil::OnSmallStack(256 * 1024, [&] {
    for (const auto& c : cases) {
      auto r = Unmarshal(c.doc);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.msg);
    }
  });
  // Closing a container gives its level back. Here an empty object opens and closes at level 5001
  // before the other 5000 arrays open. Were its level still counted, the innermost array would be
  // number 10001 and be refused.
  EXPECT_TRUE(Unmarshal(Nested(10000, "[", "]").insert(5000, "{},")));
}

TEST(JsonUnmarshal, StringsOfEveryLengthWithASpecialByteAnywhere) {
  // Text is scanned in blocks, so every length and every position of the
  // byte that ends a plain run is tried.
  struct Special {
    std::string in;    // as written inside the quotes
    std::string want;  // decoded
  };
  // These cover escapes, whole multi-byte characters, bytes that are not UTF-8, and 0x7f, which
  // passes through unchanged.
  const Special specials[] = {
      {"\\n", "\n"},           {"\\\"", "\""},           {"\\\\", "\\"},
      {"\\u00e9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xff", "\xef\xbf\xbd"}, {"\xc3", "\xef\xbf\xbd"}, {"\x7f", "\x7f"},
  };
  for (size_t len = 0; len < 40; ++len) {
    const std::string plain(len, 'a');
    auto r = Unmarshal("\"" + plain + "\"");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_string(), plain);
    // The position runs up to and including len, which puts the special bytes right before the
    // closing quote.
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string in = plain.substr(0, at) + sp.in + plain.substr(at);
        // The same string is written twice, so the second copy starts at another offset in the
        // input, and both must decode alike.
        auto v = Unmarshal("[\"" + in + "\",\"" + in + "\"]");
        ASSERT_TRUE(v) << in;
        EXPECT_EQ((*v)[0].as_string(), plain.substr(0, at) + sp.want + plain.substr(at)) << in;
        EXPECT_EQ((*v)[1], (*v)[0]);
      }
      // A raw tab is refused inside a string, although the escape \t is accepted and a tab between
      // tokens is white space.
      const std::string ctl = plain.substr(0, at) + "\t" + plain.substr(at);
      auto bad = Unmarshal("\"" + ctl + "\"");
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message(), "invalid character '\\t' in string literal");
      // With at = 0 the input is a lone opening quote.
      auto cut = Unmarshal("\"" + plain.substr(0, at));
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input");
    }
  }
}

TEST(JsonUnmarshal, RunsOfStringsOfMixedLengths) {
  // The ends of strings are found 64 input bytes at a time, and the bytes
  // classified once serve the strings after them: keys and values that
  // start anywhere in such a window, end in it, at its edge or past it,
  // and the last ones, with less than a window of input left, all read
  // alike, and so does a bad byte in any of them.
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::string doc = "{";
  for (size_t i = 0; i < 300; ++i) {
    // Keys get 0 to 22 extra letters and values have 0 to 70, so neighbouring strings start at
    // shifting offsets. Member 10 has a value of 70 letters, longer than a whole 64-byte window.
    std::string k = "k" + std::to_string(i) + std::string(i * 5 % 23, 'x');
    std::string v(i * 7 % 71, char('a' + i % 26));
    std::string raw = v;
    if (i % 3 == 1) {  // an escape in the middle
      // raw is the spelling that goes into the document and v the text expected back. raw must be
      // changed first: both insertions take their place from v.size(), which grows once v is
      // changed. For i = 1, seven letters are split into three and four.
      raw.insert(v.size() / 2, "\\n");
      v.insert(v.size() / 2, "\n");
    } else if (i % 11 == 2) {  // a two-byte character
      raw.insert(v.size() / 2, "\xc3\xa9");
      v.insert(v.size() / 2, "\xc3\xa9");
    }
    doc += (i == 0 ? "\"" : ",\"") + k + "\":\"" + raw + "\"";
    keys.push_back(k);
    values.push_back(v);
  }
  doc += "}";
  auto r = Unmarshal(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Comparing by position also proves that the members kept the order of the document.
    EXPECT_EQ(r->as_object()[i].first, keys[i]);
    EXPECT_EQ(r->as_object()[i].second.as_string(), values[i]) << keys[i];
  }
  // A control byte in the value of any member, the last ones included.
  for (size_t i : {0, 1, 2, 3, 50, 151, 297, 298, 299}) {
    // The quotes on both sides belong to the search text, so a short key cannot match as the
    // beginning of a longer one.
    const std::string at = "\"" + keys[i] + "\":\"";
    std::string bad = doc;
    const size_t pos = bad.find(at);
    ASSERT_NE(pos, std::string::npos);
    // The byte goes right after the opening quote, ahead of whatever the value holds.
    bad.insert(pos + at.size(), "\x01");
    auto b = Unmarshal(bad);
    ASSERT_FALSE(b) << i;
    EXPECT_EQ(b.error().Message(), "invalid character '\\x01' in string literal") << i;
    // And the same document cut inside that string.
    auto cut = Unmarshal(std::string_view(doc).substr(0, pos + at.size() + 1));
    ASSERT_FALSE(cut) << i;
    EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input") << i;
  }
}

TEST(JsonUnmarshal, EscapesAndBadText) {
  struct Case {
    std::string in;
    std::string want;  // decoded, or the error message after "ERR "
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00E9\u20aC\uFFFF")", "A\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},  // the first high one has no partner
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate: three bad bytes
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe0\x9f\xbf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x8f\xbf\xbf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf5\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // cut short by the quote
      {"\"\xf4\x8f\xbf\xbf\xef\xbf\xbd\"", "\xf4\x8f\xbf\xbf\xef\xbf\xbd"},
      {R"("\ud800\u12")", "ERR invalid character '\"' in \\u hexadecimal character escape"},
      {R"("\u12)", "ERR unexpected end of JSON input"},
      {R"("\)", "ERR unexpected end of JSON input"},
      {R"("\U0041")", "ERR invalid character 'U' in string escape code"},
      {R"("\u00zz")", "ERR invalid character 'z' in \\u hexadecimal character escape"},
      {"\"a\x1f\"", "ERR invalid character '\\x1f' in string literal"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    // The prefix marks a row as an expected failure, and substr(4) removes it before the messages
    // are compared.
    if (c.want.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want.substr(4)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->as_string(), c.want) << c.in;
    }
  }
}

// Integers without a minus sign are kUint and negative ones kInt, up to the limits of 64 bits; the
// next integer beyond either limit is a double. So 9007199254740993, which is 2^53 + 1, stays
// exact as an integer but loses its last unit when written with ".0". Near zero,
// 2.4703282292062328e-324 lies just above half the smallest double and rounds up to it, while the
// value ending in 7 lies just below and becomes zero. A zero with a huge exponent is still zero.
TEST(JsonUnmarshal, NumberKindsAndLimits) {
  enum Kind { kUint, kInt, kDouble };
  struct Case {
    std::string in;
    Kind kind;
    std::string encoded;  // Marshal of the decoded value
  };
  const Case cases[] = {
      {"0", kUint, "0"},
      {"-0", kDouble, "-0"},
      {"-0.0", kDouble, "-0"},
      {"7", kUint, "7"},
      {"-7", kInt, "-7"},
      {"1234567890123456789", kUint, "1234567890123456789"},
      {"9999999999999999999", kUint, "9999999999999999999"},
      {"18446744073709551615", kUint, "18446744073709551615"},
      {"18446744073709551616", kDouble, "18446744073709552000"},
      {"9223372036854775808", kUint, "9223372036854775808"},
      {"-9223372036854775807", kInt, "-9223372036854775807"},
      {"-9223372036854775808", kInt, "-9223372036854775808"},
      {"-9223372036854775809", kDouble, "-9223372036854776000"},
      {"-9999999999999999999", kDouble, "-10000000000000000000"},
      {"-12345678901234567890", kDouble, "-12345678901234567000"},
      {"100000000000000000000000", kDouble, "1e+23"},
      {"1.0", kDouble, "1"},
      {"1e2", kDouble, "100"},
      {"1E+2", kDouble, "100"},
      {"25e-1", kDouble, "2.5"},
      {"0.1", kDouble, "0.1"},
      {"13.375", kDouble, "13.375"},
      {"0.30000000000000004", kDouble, "0.30000000000000004"},
      {"9007199254740993", kUint, "9007199254740993"},
      {"9007199254740993.0", kDouble, "9007199254740992"},
      {"1.7976931348623157e308", kDouble, "1.7976931348623157e+308"},
      {"4.9e-324", kDouble, "5e-324"},
      {"2.4703282292062328e-324", kDouble, "5e-324"},
      {"2.4703282292062327e-324", kDouble, "0"},
      {"-1e-400", kDouble, "-0"},
      {"1e-99999999999999999999", kDouble, "0"},
      {"0.0000000000000000000000000000001e-300", kDouble, "0"},
      {"123456789012345678901234567890e-330", kDouble, "1.2345678901234567e-301"},
      {"123456789012345678901234567890e-360", kDouble, "0"},
      {"0e999999", kDouble, "0"},
      {"1234567890123456789012345678901234567890e-20", kDouble, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->type(), c.kind == kUint ? Json::Type::kUint : c.kind == kInt ? Json::Type::kInt : Json::Type::kDouble)
        << c.in;
    EXPECT_EQ(Marshal(*r), c.encoded) << c.in;
  }
  // Underflow keeps the sign, so -1e-400 becomes negative zero and not plain zero.
  EXPECT_TRUE(std::signbit(Unmarshal("-1e-400")->as_double()));
  EXPECT_FALSE(std::signbit(Unmarshal("1e-400")->as_double()));
  // 1.8e308 is only slightly above the largest double, about 1.798e308. The last entry has no
  // exponent and is too large through its 400 digits alone.
  const std::vector<std::string> too_large = {"1e400", "-1e400", "1.8e308", "1e99999999999999999999",
                                              std::string(400, '9')};
  for (const auto& big : too_large) {
    auto r = Unmarshal("[" + big + "]");
    ASSERT_FALSE(r) << big;
    // Said in the document's terms, and a long number only in part.
    const std::string shown = big.size() > 40 ? big.substr(0, 40) + "…" : big;
    EXPECT_EQ(r.error().Message(), "json: number " + shown + " is out of range");
  }
  // A syntax error anywhere outranks a number that is too large.
  auto syntax = Unmarshal("[1e400, x]");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Message(), "invalid character 'x' looking for beginning of value");
  auto trailing = Unmarshal("[1e400] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "invalid character 'x' after top-level value");
  // DecodeFirst does not read past the value, so the x causes no error here. Of the two numbers
  // that are too large, the first is the one reported.
  auto first = DecodeFirst("[1e400,1e500] x", 100);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "json: number 1e400 is out of range");
}

TEST(JsonUnmarshal, DecimalsReadAsTheNearestDouble) {
  // The decoder's result must be the correctly rounded double that
  // from_chars gives, whatever path it takes.
  std::mt19937_64 rng(7);
  // Each number has 1 to 12 integer digits without a leading zero, in most cases up to 12
  // decimals, and sometimes an exponent from -30 to 29. Together they give short and long digit
  // strings at many scales.
  for (int i = 0; i < 20000; ++i) {
    std::string s = (rng() & 1) ? "-" : "";
    const int int_digits = 1 + int(rng() % 12);
    s += char('1' + rng() % 9);
    for (int k = 1; k < int_digits; ++k) s += char('0' + rng() % 10);
    if (rng() % 4 != 0) {
      s += '.';
      const int frac = 1 + int(rng() % 12);
      for (int k = 0; k < frac; ++k) s += char('0' + rng() % 10);
    }
    if (rng() % 3 == 0) s += "e" + std::to_string(int(rng() % 60) - 30);
    // A bare integer would decode to an integer kind, so it gets a fraction to keep every sample a
    // double.
    if (s.find_first_of(".e") == std::string::npos) s += ".5";
    double want = 0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    auto r = Unmarshal(s);
    ASSERT_TRUE(r) << s;
    ASSERT_TRUE(r->is_double()) << s;
    const double got = r->as_double();
    // Comparing the bytes allows no tolerance: a result one step away from the nearest double
    // fails.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << s;
  }
}

TEST(JsonUnmarshal, RepeatedKeysOfEveryShape) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":[1],"a":{"b":2}})", R"({"a":{"b":2}})"},
      {R"({"a":1,"\u0061":2})", R"({"a":2})"},  // the same key once decoded
      {R"({"axb":1,"ayb":2,"axb":3})", R"({"axb":3,"ayb":2})"},
      {R"({"axb":1,"ayb":"long enough to need its own storage","azb":[3]})",
       R"({"axb":1,"ayb":"long enough to need its own storage","azb":[3]})"},  // alike, yet no repeat
      {R"({"":1,"x":2,"":3})", R"({"":3,"x":2})"},
      {R"({"a\n":1,"b":{"c\t":"d\r","c\t":"e"},"a\n":["f\\"]})", R"({"a\n":["f\\"],"b":{"c\t":"e"}})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      // Objects after one of the same size whose keys were all different.
      {R"([{"a":1,"b":2},{"a":3,"a":4},{"b":5,"a":6},{"a":7,"b":8},{"":9,"":10}])",
       R"([{"a":1,"b":2},{"a":4},{"b":5,"a":6},{"a":7,"b":8},{"":10}])"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(Marshal(*r), c.want) << c.in;
  }
  // Past the small-object size, with escaped keys and container values.
  std::string big = "{";
  for (int i = 0; i < 30; ++i) big += "\"k\\u00e9" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  // The 7 is in a separate literal because a hexadecimal escape in C++ takes every hex digit that
  // follows it. This key is spelled with raw bytes but equals the escaped key number 7, so the
  // object ends with 31 members: 30 from the loop and "new".
  big += "\"k\xc3\xa9" "7\":{\"x\":1},\"new\":null}";
  auto b = Unmarshal(big);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 31u);
  EXPECT_EQ(b->items()[7].first, "k\xc3\xa9" "7");
  EXPECT_EQ(Marshal(b->items()[7].second), R"({"x":1})");
  EXPECT_EQ(b->items()[30].first, "new");
}

// Containers are reserved ahead from the size of earlier ones: a guess too
// large must not stay in the tree as unused storage.
TEST(JsonUnmarshal, StorageFitsWhatWasRead) {
  std::string wide_array = "[";
  std::string wide_object = "{";
  for (int i = 0; i < 300; ++i) {
    wide_array += std::to_string(i) + ",";
    wide_object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // The loop leaves a comma at the end of each text, and the closing bracket takes its place.
  wide_array.back() = ']';
  wide_object.back() = '}';
  // Each small container follows a wide one of its kind at its depth, here
  // and in the decoding before.
  const std::string doc = "[" + wide_array + ",[1],[2,3]," + wide_object + R"(,{"a":1},{"b":[[4]],"c":2}])";
  size_t containers = 0;
  // The lambda visits nested values by calling itself, which needs a named std::function captured
  // by reference.
  const std::function<void(const Json&)> check = [&](const Json& v) {
    if (v.is_array()) {
      const auto& a = v.as_array();
      // Spare room may be at most a quarter of the size plus one: an array of one element may have
      // capacity 2, and one of 300 may have 376. Storage for 300 kept by a one-element array would
      // fail this.
      EXPECT_LE(a.capacity(), a.size() + a.size() / 4 + 1) << Marshal(v).substr(0, 20);
      ++containers;
      for (const auto& e : a) check(e);
    } else if (v.is_object()) {
      const auto& o = v.as_object();
      EXPECT_LE(o.capacity(), o.size() + o.size() / 4 + 1) << Marshal(v).substr(0, 20);
      ++containers;
      for (const auto& m : o) check(m.second);
    }
  };
  // The order matters: the wide array is decoded first, so the documents after it start with a
  // large earlier size to guess from.
  for (const std::string& in : {wide_array, doc, std::string(R"([[5],{"d":6}])")}) {
    auto r = Unmarshal(in);
    ASSERT_TRUE(r) << r.error().Message();
    check(*r);
  }
  // This proves that the walk reached every container. The wide array alone is 1. The second
  // document has 9: the outer array, three arrays and three objects in it, and the two nested
  // arrays around the 4. The last document has 3.
  EXPECT_EQ(containers, 1u + 9u + 3u);
  auto r = Unmarshal(doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal((*r)[1]), "[1]");
  EXPECT_EQ(Marshal((*r)[5]), R"({"b":[[4]],"c":2})");
  EXPECT_EQ((*r)[3].size(), 300u);
  EXPECT_EQ((*r)[3]["k299"], 299);
}

TEST(JsonUnmarshal, WhiteSpaceAnywhereBetweenTokens) {
  const std::string ws = " \t\r\n";
  const std::string doc = R"({"a":[1,"x",true,null,{"b":-2.5}],"c":{}})";
  std::string spaced = ws;
  for (char c : doc) {
    spaced += c;
    // White space is added after punctuation only. After an opening quote it would become part of
    // the string, and after a letter, digit, point or minus it could split a token.
    if (c != '"' && !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') spaced += ws;
  }
  auto r = Unmarshal(spaced);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Marshal(*r), doc);
  // Only these four: a form feed is not white space.
  auto ff = Unmarshal("[1,\f2]");
  ASSERT_FALSE(ff);
  EXPECT_EQ(ff.error().Message(), "invalid character '\\f' looking for beginning of value");
}

// The failing inputs stop at different points: inside open containers, after decoded escapes, and
// after a number out of range. The same valid document is decoded after each one, so leftover text
// or open levels would show up in its result.
TEST(JsonUnmarshal, AFailedDecodeLeavesNothingBehind) {
  // The decoder keeps per-thread scratch space between calls.
  const std::string bad[] = {"[\"a\\u00e9\", {\"k\\n\":", "{\"a\":[1,2,{\"b\":\"\\ud83d\\ude00", "[[[[1]]]", "{\"a\":1e400,"};
  for (const auto& b : bad) {
    EXPECT_FALSE(Unmarshal(b)) << b;
    auto r = Unmarshal(R"({"k\n":["v\u00e9",{"w":"x\ty"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(Marshal(*r), "{\"k\\n\":[\"v\xc3\xa9\",{\"w\":\"x\\ty\"}]}");
  }
}

// The second argument limits how many bytes are looked at, and the error tells whether the limit
// or the input ran out. "1." with a limit of 2 is seen whole and is an unexpected EOF, but with a
// limit of 1 more input exists, so it is too large. A closing bracket or quote, or the last letter
// of a literal, ends a value at the limit itself. A number needs a byte after it or the end of the
// input, so "1.5 " fails with a limit of 3 and passes with 4.
TEST(JsonDecodeFirst, WindowCases) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;  // Marshal of the value, or "ERR " and the message
  };
  const Case cases[] = {
      {"true", 3, "ERR json: input too large"},
      {"true", 4, "true"},
      {"\"abc\"", 4, "ERR json: input too large"},
      {"\"abc\"", 5, "\"abc\""},
      {"\"abc", 100, "ERR unexpected EOF"},
      {"[1,2] [3]", 5, "[1,2]"},
      {"-", 100, "ERR unexpected EOF"},
      {"-", 0, "ERR json: input too large"},
      {"1.", 2, "ERR unexpected EOF"},  // all of it is in the window
      {"1.", 1, "ERR json: input too large"},
      {"1.5", 3, "1.5"},
      {"1.5 ", 3, "ERR json: input too large"},
      {"1.5 ", 4, "1.5"},
      {"  ", 1, "ERR json: input too large"},
      {"", 0, "ERR EOF"},
      {"nul", 100, "ERR unexpected EOF"},
      {"nulx", 100, "ERR invalid character 'x' in literal null (expecting 'l')"},
      {"{\"a\":\"\\u00", 100, "ERR unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFirst(c.in, c.max);
    if (c.want.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(r) << c.in << " / " << c.max;
      EXPECT_EQ(r.error().Message(), c.want.substr(4)) << c.in << " / " << c.max;
    } else {
      ASSERT_TRUE(r) << c.in << " / " << c.max << ": " << r.error().Message();
      EXPECT_EQ(Marshal(*r), c.want) << c.in;
    }
  }
}

TEST(JsonMarshal, StringsOfEveryLengthWithASpecialByteAnywhere) {
  // The encoder scans in blocks too.
  struct Special {
    std::string in;
    std::string html;     // written with escape_html
    std::string no_html;  // and without
  };
  // The first two bytes of U+2028 appear without their third, to check that the separator is
  // recognized only when complete; the fragment gives two replacements. Multi-byte text directly
  // before a control byte checks that copying goes on right up to the byte that needs an escape.
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},         {"\\", "\\\\", "\\\\"},
      {"<", "\\u003c", "<"},          {"&", "\\u0026", "&"},
      {"\x01", "\\u0001", "\\u0001"}, {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"}, {"\xe2\x80", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"<b\n", "\\u003cb\\n", "<b\\n"},  // two stops close together
      {"\xce\xb4\xce\xad\x01", "\xce\xb4\xce\xad\\u0001", "\xce\xb4\xce\xad\\u0001"},
  };
  for (size_t len = 0; len < 40; ++len) {
    const std::string plain(len, 'b');
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string in = plain.substr(0, at) + sp.in + plain.substr(at);
        EXPECT_EQ(Marshal(Json(in)), "\"" + plain.substr(0, at) + sp.html + plain.substr(at) + "\"");
        // The string starts out non-empty to show that AppendJSONString adds to the text and does
        // not replace it.
        std::string out = "x";
        AppendJSONString(out, in, false);
        EXPECT_EQ(out, "x\"" + plain.substr(0, at) + sp.no_html + plain.substr(at) + "\"");
      }
    }
  }
}

TEST(JsonMarshal, ShortDecimalsPrintAsWritten) {
  // A decimal of at most 15 significant digits is the shortest form of the
  // double nearest to it, so it must come back exactly as written.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    const int sig = 1 + int(rng() % 15);
    std::string digits;
    for (int k = 0; k < sig; ++k) digits += char('0' + rng() % 10);
    // The first and last digits are made nonzero, because the shortest form has no zeros to spare
    // at either end and would not match the text. With a single digit, both lines write to the
    // same place.
    digits.front() = char('1' + rng() % 9);
    digits.back() = char('1' + rng() % 9);
    // Where the decimal point goes: after `point` digits (0 or less: inside
    // leading zeros; sig or more: an integer padded with zeros).
    const int point = int(rng() % 28) - 6;
    std::string text;
    // With the digits 12, point = -2 gives 0.0012, point = 1 gives 1.2, and point = 4 gives 1200.
    if (point <= 0) {
      text = "0." + std::string(size_t(-point), '0') + digits;
    } else if (point >= sig) {
      text = digits + std::string(size_t(point - sig), '0');
    } else {
      text = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
    }
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    // With point = -6 there are six zeros after the decimal point, so the value is below 1e-6 and
    // its text would not have this plain form.
    if (d < 1e-6 || d >= 1e21) continue;  // written with an exponent
    EXPECT_EQ(FormatJSONFloat(d), text);
    EXPECT_EQ(FormatJSONFloat(-d), "-" + text);
  }
}

TEST(JsonMarshal, FloatsReadBackExactly) {
  // The values surround the places where the format changes: 1e20 and 1e21, 1e-6 and 1e-7, and the
  // end of the exact integers at 2^53. The literal 9007199254740993.0 already rounds to the even
  // neighbour when compiled, which is why two entries expect the same text.
  const double fixed[] = {1.0, -1.0, 0.5, 9007199254740991.0, 9007199254740992.0, 9007199254740993.0,
                          -9007199254740991.0, 1e15, 123456.0, 1e20, 1e21, 1e-6, 1e-7, 0.1, 2.5e-5};
  const std::string want[] = {"1",    "-1",     "0.5",   "9007199254740991", "9007199254740992",
                              "9007199254740992", "-9007199254740991", "1000000000000000", "123456",
                              "100000000000000000000", "1e+21", "0.000001", "1e-7", "0.1", "0.000025"};
  for (size_t i = 0; i < std::size(fixed); ++i) EXPECT_EQ(FormatJSONFloat(fixed[i]), want[i]);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Even rounds take random bits as a double, which spreads the samples over the whole exponent
    // range. NaN and the infinities are skipped, as JSON has no numbers for them.
    if (i % 2 == 0) {
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {
      // Odd rounds give the magnitudes seen in everyday data: an integer of random width divided
      // by a power of ten from 1 to 10^7.
      d = double(int64_t(rng() >> (rng() % 64))) / std::pow(10.0, double(rng() % 8));
    }
    const std::string text = FormatJSONFloat(d);
    auto r = Unmarshal(text);
    ASSERT_TRUE(r) << text;
    // A whole number may come back as an integer kind; as_double converts it, and the bits must
    // still match.
    const double back = r->as_double();
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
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
  size_t end = 0;
  // The bracket inside the string must not end the array. Two spaces and eight bytes of value put
  // the end at 10.
  ASSERT_TRUE(DecodeFirst("  [1, \"]\"] x", 1024, &end));
  EXPECT_EQ(end, 10u);  // just past the value, white space before it counted
  // The number ends at the first byte that cannot continue it, and the letters after it are not
  // examined. Unmarshal would refuse them.
  auto n = DecodeFirst("123abc", 1024);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 123);

  auto empty = DecodeFirst("  \n", 1024);
  ASSERT_FALSE(empty);
  // A caller can tell that no value is left, which is ErrEOF, from a value that was begun and cut
  // off, which has the message "unexpected EOF".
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
  // Four bytes are also the whole input here, so nothing can follow and the number counts as
  // complete.
  EXPECT_TRUE(DecodeFirst("1234", 4));
}

// All three spellings of the name match, and the one written last wins, whatever its case. On a
// value that is not an object the lookup finds nothing and gives null.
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

// Capitals sort before small letters, since B is 0x42 and b is 0x62. Sorting goes into objects
// held by arrays, but the elements of an array keep their order.
TEST(JsonSortKeys, RecursiveByteOrder) {
  auto r = Unmarshal(R"({"b":1,"a":{"z":1,"B":2,"b":3},"list":[{"y":1,"x":2}],"A":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(Marshal(SortKeys(*r)), R"({"A":0,"a":{"B":2,"b":3,"z":1},"b":1,"list":[{"x":2,"y":1}]})");
}

// A pair means exactly two elements with a string first, so {2, 3} and {"a", 1, 2} both turn the
// outer list into an array. Json::array forces an array where the braces alone would make an
// object. Json{5} is a list of one, but Json(5) is the number. A uint8_t is written as a number,
// not as a character.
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
  // The value is const, so looking up a missing key cannot add it and has to give null. That null
  // can be indexed further, which lets a chain of lookups run without a check at each step.
  const Json v = {{"s", "text"}, {"n", 7}, {"d", 2.75}, {"neg", -1}, {"b", true}};
  EXPECT_EQ(v["n"].as_string(), "");
  EXPECT_EQ(v["s"].as_int(), 0);
  // Conversion to an integer drops the fraction, so 2.75 gives 2.
  EXPECT_EQ(v["d"].as_int(), 2);
  EXPECT_EQ(v["n"].as_double(), 7.0);
  EXPECT_FALSE(v["s"].as_bool());
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_TRUE(v["s"]["deeper"][3].is_null());
  EXPECT_TRUE(v.as_array().empty());
  EXPECT_EQ(v.value("s", "fallback"), "text");
  // value() returns the fallback when the member exists but has another kind, not only when it is
  // missing.
  EXPECT_EQ(v.value("n", "fallback"), "fallback");
  EXPECT_EQ(v.value("n", 0), 7);
  EXPECT_EQ(v.value("d", 0.0), 2.75);
  EXPECT_EQ(v.value("s", 9), 9);
  EXPECT_EQ(v.value("b", false), true);
  EXPECT_EQ(v.value("missing", int64_t{4}), 4);
  // A double beyond the integer range gives the nearest limit, and NaN gives 0.
  EXPECT_EQ(Json(1e300).as_int(), INT64_MAX);
  EXPECT_EQ(Json(std::nan("")).as_int(), 0);
  // A negative number read as unsigned wraps modulo 2^64, so -2.0 gives 18446744073709551614.
  EXPECT_EQ(Json(-2.0).as_uint(), static_cast<uint64_t>(-2));
}

TEST(JsonValue, WritingThroughIndexesGrowsAndReshapes) {
  Json v;
  // Indexing a null value for writing turns it into the container the index calls for: an object
  // for a key, an array for a number.
  v["a"]["b"] = 1;
  // Writing at index 2 of an empty array fills places 0 and 1 with null, and the index -1 on the
  // next line adds an element at the end.
  v["list"][2] = "c";
  v["list"][-1] = "appended";
  v["n"] = 1;
  v["n"].push_back(2);  // a number replaced by an array
  EXPECT_EQ(Marshal(v), R"({"a":{"b":1},"list":[null,null,"c","appended"],"n":[2]})");
  // erase returns how many members it removed, so a second call for the same key gives 0.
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
  // The source lives inside the value being overwritten. If the old content were released before
  // the new one was taken out, the assignment would read freed storage. The move below runs into
  // the same problem.
  v = v["inner"];
  EXPECT_EQ(Marshal(v), R"({"x":1})");
  Json w = Json::array({Json::array({1, 2})});
  w = std::move(w[0]);
  EXPECT_EQ(Marshal(w), "[1,2]");
}

TEST(JsonValue, EqualityComparesNumbersByValue) {
  EXPECT_EQ(Json(1), Json(uint64_t{1}));
  EXPECT_EQ(Json(1), Json(1.0));
  // Both hold the same 64 bits, but one is -1 and the other 2^64 - 1, so signs have to be
  // considered before the bits are compared.
  EXPECT_NE(Json(-1), Json(static_cast<uint64_t>(-1)));
  // NaN equals nothing, not even itself, so a value that contains one does not equal its own copy.
  EXPECT_NE(Json(std::nan("")), Json(std::nan("")));
  EXPECT_EQ(Json(0.0), Json(-0.0));
  EXPECT_NE(Json("1"), Json(1));
  EXPECT_EQ((Json{{"a", 1}, {"b", 2}}), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_NE((Json{{"a", 1}, {"b", 2}}), (Json{{"b", 2}, {"a", 1}}));  // order is part of an object
  EXPECT_EQ(Json(), Json(nullptr));
}

// The main thread runs its exit handlers after its thread-local storage is
// torn down; encoding and decoding there must still work, and must not
// write into the per-thread buffers that were freed. Blocks of every size
// the freed buffers could have, filled with a marker, take that memory
// back before the codecs run.
void CodecInExitHandler() {
  std::atexit([] {
    std::vector<std::string> fillers;
    // Block sizes grow by an eighth, from 256 bytes to 128 KiB, with four blocks of each, so a
    // freed buffer of a size in that range is likely to be handed out again.
    for (size_t n = 256; n <= (size_t(1) << 17); n += n / 8) {
      for (int k = 0; k < 4; ++k) fillers.emplace_back(n, 'z');
    }
    Json doc = Json::object();
    for (int i = 0; i < 200; ++i) doc["key-" + std::to_string(i)] = Json::array({"a <long> text value", i});
    const std::string wire = Marshal(doc);
    auto back = Unmarshal(wire);
    bool intact = true;
    // Any byte other than the marker means that something wrote into memory the fillers now own.
    // They must stay alive until after the codecs have run.
    for (const std::string& f : fillers) intact = intact && f.find_first_not_of('z') == std::string::npos;
    // The handler ends the process itself, so its code is what the test sees: 5 for a damaged
    // filler, 3 for a wrong round trip, 0 for success. std::_Exit runs no further handlers or
    // destructors.
    std::_Exit(!intact ? 5 : back && *back == doc && Marshal(*back) == wire ? 0 : 3);
  });
  // Both codecs keep per-thread storage from here on.
  Json warm = Json::array();
  // 300 objects with 40 letters each make the per-thread buffers grow well beyond the smallest
  // filler before they are released.
  for (int i = 0; i < 300; ++i) warm.push_back(Json::object({{"k", i}, {"text", std::string(40, 'x')}}));
  auto again = Unmarshal(Marshal(warm));
  std::exit(again ? 0 : 4);
}

TEST(JsonCodec, WorksInExitHandlers) {
  // In this style the test program is started anew for the child process, which runs only this
  // test. Its per-thread buffers are then not already shaped by the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts anything on the error output, so only the exit code counts.
  EXPECT_EXIT(CodecInExitHandler(), ::testing::ExitedWithCode(0), "");
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the JSON decoder by the fuzz target's own entry point.
TEST(JsonFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/json", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::base
