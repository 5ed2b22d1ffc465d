/*
 * Decodes small JSON texts into the records below and compares the fields, or the exact error
 * message, with what is expected. Most object tests go through Read, which parses the text, stores
 * the rules in g_rules and calls the FromJSON overload for Outer; nested records come back to the
 * overloads here and build their own mapper from the same global. Because g_rules outlives a call,
 * a test that calls a record's FromJSON directly sets it first. The later tests also read bare
 * numbers, lists and times, where no record is involved and the messages have no place to name.
 */
#include "platform/base/json_map.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/time.hpp"
#include "platform/testutil/small_stack.hpp"

namespace qvl::base {
namespace {

// The nested record: the cases reach it alone, through an optional, as a plain field and as a list
// element. Its defaults are what a test compares with to show that nothing was written.
struct Inner {
  std::string name{};
  std::string kind{};
  int64_t n = 0;
  std::vector<std::string> tags{};

  // Compares all four fields, so a stray write to one that a case does not mention also fails the
  // comparison.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The outermost record, with one field for each kind of target the mapper is tested on. The id
// starts as "unset" rather than empty, so a case can tell a member that was never matched from one
// that was read.
struct Outer {
  std::string id = "unset";
  bool on = false;
  double ratio = 0;
  std::optional<Inner> opt{};
  Inner inner{};
  std::vector<Inner> list{};
  std::map<std::string, int64_t> counts{};
  Json extra{};

  friend bool operator==(const Outer&, const Outer&) = default;
};

// The rules every record of a test reads with; set per case.
MapRules g_rules;

// Map calls chain on the mapper and give no result of their own; a mismatch or an unknown member
// comes out of Done, so its result has to be returned.
Result<> FromJSON(const Json& v, Inner& in) {
  ObjectMapper m(v, "Inner", g_rules);
  m.Map("name", in.name).Map("kind", in.kind).Map("n", in.n).Map("tags", in.tags);
  return m.Done();
}

Result<> FromJSON(const Json& v, Outer& out) {
  ObjectMapper m(v, "Outer", g_rules);
  // The order of these calls can be seen from outside. When one member per field is picked, a
  // document with both "on" and "id" wrong reports id, since id is mapped first.
  m.Map("id", out.id).Map("on", out.on).Map("ratio", out.ratio).Map("opt", out.opt).Map("inner", out.inner);
  // The third argument names the field's type for a mismatch function, which sees "[]Inner"; the
  // default message still says "list".
  m.Map("list", out.list, "[]Inner").Map("counts", out.counts).Map("extra", out.extra);
  return m.Done();
}

// Parses and maps in one step, passing on the error of whichever fails. The rules stay in g_rules
// after the return, which is why omitting the argument resets them to the defaults instead of
// keeping the last case's.
Result<Outer> Read(std::string_view text, const MapRules& rules = {}) {
  g_rules = rules;
  auto v = Unmarshal(text);
  if (!v) return Fail(v.error());
  // A new record for each call, so a field without a matching member shows its default.
  Outer out;
  if (auto r = FromJSON(*v, out); !r) return Fail(r.error());
  return out;
}

TEST(ObjectMapper, KeysMatchExactlyElseFolded) {
  using Pick = MapRules::Pick;
  struct Case {
    const char* name;
    const char* doc;
    MapRules rules;
    std::string want_id;
  };
  // Each id value differs from "unset" and, where two members compete, from its rival, so the
  // result alone tells which member won.
  const Case cases[] = {
      {"exact", R"({"id":"a"})", {}, "a"},
      {"folded", R"({"ID":"a"})", {}, "a"},
      {"not a prefix", R"({"ids":"a"})", {}, "unset"},
      {"case kept when the rules say so", R"({"ID":"a"})", {.fold_case = false}, "unset"},
      {"every: the last member wins", R"({"id":"exact","Id":"folded"})", {}, "folded"},
      {"every: the last member wins, other order", R"({"Id":"folded","id":"exact"})", {}, "exact"},
      {"last: the last member wins", R"({"id":"exact","iD":"folded"})", {.pick = Pick::kLast}, "folded"},
      {"exact first: exact wins in any order", R"({"id":"exact","ID":"folded"})", {.pick = Pick::kExactFirst},
       "exact"},
      {"exact first: else the last folded", R"({"ID":"one","Id":"two"})", {.pick = Pick::kExactFirst}, "two"},
      {"exact first: an exact null still wins", R"({"ID":"folded","id":null})", {.pick = Pick::kExactFirst},
       "unset"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.doc, c.rules);
    // The message is streamed only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->id, c.want_id) << c.name;
  }

  // The Kelvin sign and the long s fold onto k and s only when the rules say so.
  const std::string doc = "{\"\xE2\x84\xAAIND\":\"k\",\"TAG\xC5\xBF\":[\"t\"]}";
  Inner in;
  g_rules = {};
  ASSERT_TRUE(FromJSON(*Unmarshal(doc), in));
  // Neither key matched, so the record is still in its default state and can be reused for the
  // second read, where both must match.
  EXPECT_EQ(in, Inner{});
  g_rules = {.fold_unicode = true};
  ASSERT_TRUE(FromJSON(*Unmarshal(doc), in));
  EXPECT_EQ(in.kind, "k");
  EXPECT_EQ(in.tags, std::vector<std::string>{"t"});
}

TEST(ObjectMapper, NullLeavesValuesAndEmptiesContainers) {
  g_rules = {};
  // Every field is first given a value other than its default; otherwise a null that is ignored
  // and one that resets the field would look the same.
  Outer out;
  out.id = "kept";
  out.on = true;
  out.opt = Inner{.name = "o"};
  out.inner = Inner{.name = "i"};
  out.list = {Inner{}};
  out.counts = {{"a", 1}};
  out.extra = 5;
  ASSERT_TRUE(FromJSON(*Unmarshal(R"({"id":null,"on":null,"opt":null,"inner":null,"list":null,"counts":null,)"
                                  R"("extra":null})"),
                       out));
  EXPECT_EQ(out.id, "kept");
  EXPECT_TRUE(out.on);
  EXPECT_FALSE(out.opt.has_value());
  // A plain record keeps its contents on null, unlike the optional one above, which is emptied.
  EXPECT_EQ(out.inner.name, "i");
  EXPECT_TRUE(out.list.empty());
  EXPECT_TRUE(out.counts.empty());
  EXPECT_TRUE(out.extra.is_null());

  // A null element is a zero element; a null record on its own is left as
  // it was unless the rules refuse it.
  auto listed = Read(R"({"list":[null,{"name":"b","tags":[null,"t"]}]})");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->list.size(), 2u);
  EXPECT_EQ(listed->list[0], Inner{});
  EXPECT_EQ(listed->list[1].tags, (std::vector<std::string>{"", "t"}));
  EXPECT_TRUE(Read("null"));
  auto refused = Read(R"({"list":[null]})", {.null_record = false});
  ASSERT_FALSE(refused);
  // The place is the list field itself: the message carries no index for the element that was
  // refused.
  EXPECT_EQ(refused.error().Message(), "json: cannot unmarshal null into Outer.list of type object");
}

TEST(ObjectMapper, NestedRecordsListsAndMaps) {
  auto got = Read(R"({"id":"x","on":true,"ratio":0.5,"opt":{"name":"o","n":-3},"inner":{"tags":["a","b"]},)"
                  R"("list":[{"name":"l1"},{"name":"l2","n":2}],"counts":{"b":2,"a":1},"extra":{"k":[1,"2"]}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->id, "x");
  EXPECT_TRUE(got->on);
  EXPECT_EQ(got->ratio, 0.5);
  ASSERT_TRUE(got->opt);
  EXPECT_EQ(*got->opt, (Inner{.name = "o", .n = -3}));
  EXPECT_EQ(got->inner.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(got->list.size(), 2u);
  EXPECT_EQ(got->list[1], (Inner{.name = "l2", .n = 2}));
  EXPECT_EQ(got->counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Marshal(got->extra), R"({"k":[1,"2"]})");

  // A second member naming a record replaces it rather than merging.
  auto twice = Read(R"({"inner":{"name":"first","n":1},"Inner":{"n":2}})");
  ASSERT_TRUE(twice);
  // "Inner" matches by folding and is the later member. The empty name shows that the second read
  // began from a fresh record; a merge would have left "first" with n = 2.
  EXPECT_EQ(twice->inner, (Inner{.name = "", .n = 2}));
}

TEST(ObjectMapper, WrongTypesNameTheirPlace) {
  using Pick = MapRules::Pick;
  struct Case {
    const char* doc;
    MapRules rules;
    const char* want;
  };
  // A place is the type of the innermost record followed by the path from the outermost one. A bad
  // n under "inner" is therefore Inner.inner.n, and a bad tag within a list element is
  // Inner.list.tags, without indexes.
  const Case cases[] = {
      // Types are named as a document holds them, never as C++ holds them.
      {R"({"id":1})", {}, "json: cannot unmarshal number into Outer.id of type string"},
      {R"({"on":"yes"})", {}, "json: cannot unmarshal string into Outer.on of type bool"},
      {R"({"ratio":true})", {}, "json: cannot unmarshal bool into Outer.ratio of type number"},
      {R"({"ratio":"0.5"})", {}, "json: cannot unmarshal string into Outer.ratio of type number"},
      {R"({"inner":{"n":"7"}})", {}, "json: cannot unmarshal string into Inner.inner.n of type integer"},
      {R"({"inner":{"n":7.5}})", {}, "json: cannot unmarshal number into Inner.inner.n of type integer"},
      {R"({"inner":[]})", {}, "json: cannot unmarshal array into Outer.inner of type object"},
      {R"({"opt":{"tags":"a"}})", {}, "json: cannot unmarshal string into Inner.opt.tags of type list of string"},
      {R"({"list":[{"tags":["a",2]}]})", {}, "json: cannot unmarshal number into Inner.list.tags of type string"},
      // A type name given to Map is C++'s; the message still names the kind.
      {R"({"list":{}})", {}, "json: cannot unmarshal object into Outer.list of type list"},
      {R"({"list":[7]})", {}, "json: cannot unmarshal number into Outer.list of type object"},
      {R"({"counts":{"a":"1"}})", {}, "json: cannot unmarshal string into Outer.counts of type integer"},
      {R"({"counts":[]})", {}, "json: cannot unmarshal array into Outer.counts of type map"},
      {"[1]", {}, "json: cannot unmarshal array into Outer of type object"},
      {"null", {.null_record = false}, "json: cannot unmarshal null into Outer of type object"},
      // Every member is read in document order, so the first bad one counts...
      {R"({"on":1,"id":2})", {}, "json: cannot unmarshal number into Outer.on of type bool"},
      // ...unless only one member per field is read: then the fields' order.
      {R"({"on":1,"id":2})", {.pick = Pick::kLast}, "json: cannot unmarshal number into Outer.id of type string"},
      // A member that loses to a later one is still read, and checked.
      {R"({"id":1,"ID":"x"})", {}, "json: cannot unmarshal number into Outer.id of type string"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.doc, c.rules);
    // Ends the test when the document is accepted, so the next line does not ask a successful
    // result for its error.
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
  EXPECT_TRUE(Read(R"({"ID":1,"id":"x"})", {.pick = Pick::kExactFirst}));  // the loser is never read
}

TEST(ObjectMapper, StrictRefusesUnknownMembersAtAnyDepth) {
  const MapRules strict{.strict = true};
  // Strict mode works after folding: "Inner" and "NAME" find their fields and so are not unknown.
  EXPECT_TRUE(Read(R"({"id":"a","Inner":{"NAME":"b"}})", strict));
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":"a","idd":1})", R"(json: unknown field "idd")"},
      {R"({"list":[{"name":"a"},{"nam":"b"}]})", R"(json: unknown field "nam")"},
      {R"({"x\"\\\u0001":1})", R"(json: unknown field "x\"\\\u0001")"},
      // In document order, an unknown member before a bad one is the answer.
      {R"({"zz":1,"id":2})", R"(json: unknown field "zz")"},
      {R"({"id":2,"zz":1})", "json: cannot unmarshal number into Outer.id of type string"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.doc, strict);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
  EXPECT_TRUE(Read(R"({"id":"a","idd":1})"));  // lenient: ignored
}

// A record that holds records of its own kind, as a port holds its fields.
struct Tree {
  // A vector may be declared while Tree is still incomplete, which lets the record contain itself
  // by value.
  std::vector<Tree> kids{};
};

// Mapping the kids leads back here for each element, so nesting in the document becomes nesting of
// calls.
Result<> FromJSON(const Json& v, Tree& t) {
  ObjectMapper m(v, "Tree", g_rules);
  m.Map("kids", t.kids);
  return m.Done();
}

// Builds depth wrappers around one empty record, so the text holds depth + 1 nested records:
// Trees(1) is {"kids":[{}]}, two records deep.
std::string Trees(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"kids":[)";
  s += "{}";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

TEST(ObjectMapper, NestingIsBoundedOnASmallStack) {
  g_rules = {};
  // Worker threads have small stacks: records nested as deep as the decoder
  // allows are refused there, not followed down.
  Result<> deep = Ok();
  // Both results live outside the lambda and are checked after the small stack is left. As deep
  // starts as success, its check also fails if the body never ran.
  Result<> fits = Ok();
  const auto body = [&] {
    Tree t;
    // Parsing, mapping and destroying the parsed value all happen inside the body, so each of them
    // must fit the small stack, not only the mapper.
    deep = FromJSON(*Unmarshal(Trees(4000)), t);
    // One less than the limit, because the innermost empty record counts too: this is exactly
    // kMaxRecordDepth records, the deepest text that must be accepted.
    fits = FromJSON(*Unmarshal(Trees(kMaxRecordDepth - 1)), t);
  };
  // Unoptimised code under AddressSanitizer takes several times the stack
  // of the developers' build for each frame.
#ifdef QVL_SANITIZED
  constexpr size_t kStack = 1024 * 1024;
#else
  constexpr size_t kStack = 256 * 1024;
#endif
  testutil::OnSmallStack(kStack, body);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth");
  EXPECT_TRUE(fits) << fits.error().Message();
}

TEST(FromJSON, IntegersWithinTheirType) {
  struct Case {
    const char* doc;
    bool whole_floats;
    bool ok;
    int64_t want;
  };
  // The pairs around a limit matter most: 9223372036854775807 is read and the next integer is
  // refused, while "2.0" is read or refused depending only on whole_floats.
  const Case cases[] = {
      {"9223372036854775807", false, true, INT64_MAX},
      {"-9223372036854775808", false, true, INT64_MIN},
      {"9223372036854775808", false, false, 0},  // one past: an unsigned integer
      {"18446744073709551615", false, false, 0},
      {"2", false, true, 2},
      {"2.0", false, false, 0},
      {"2.0", true, true, 2},
      {"1e3", true, true, 1000},
      {"2.5", true, false, 0},
      {"-9.2e18", true, true, -9200000000000000000},
      {"9.3e18", true, false, 0},  // whole and in range, but likely a rounded 19-digit integer
      {"-9223372036854775809", true, false, 0},  // past the range: a float that rounds to INT64_MIN
      {"\"7\"", false, false, 0},
  };
  for (const auto& c : cases) {
    Inner in;
    g_rules = {.whole_floats = c.whole_floats};
    // The number is wrapped in a member n because the rules reach the integer reader through a
    // record's mapper.
    auto r = FromJSON(*Unmarshal(std::string(R"({"n":)") + c.doc + "}"), in);
    ASSERT_EQ(r.has_value(), c.ok) << c.doc;
    if (r) {
      EXPECT_EQ(in.n, c.want) << c.doc;
    } else {
      // The first character settles the expected kind: only the case that opens with a quote is a
      // string, the others are numbers.
      const std::string word = c.doc[0] == '"' ? "string" : "number";
      EXPECT_EQ(r.error().Message(), "json: cannot unmarshal " + word + " into Inner.n of type integer")
          << c.doc;
    }
  }

  // From here values are read without a record, so the messages say "a value" where a record and
  // path would stand. The int target has a narrower range than n: 2147483647 fits and 2147483648
  // does not.
  int small = 0;
  EXPECT_TRUE(FromJSON(Json(2147483647), small));
  EXPECT_EQ(small, 2147483647);
  auto over = FromJSON(Json(2147483648LL), small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "json: cannot unmarshal number into a value of type integer");
  uint64_t u = 0;
  EXPECT_TRUE(FromJSON(*Unmarshal("18446744073709551615"), u));
  EXPECT_EQ(u, UINT64_MAX);
  auto negative = FromJSON(Json(-1), u);
  ASSERT_FALSE(negative);
  // The wanted type is worded differently for an unsigned target, since -1 is an integer and
  // "integer" would not explain the refusal.
  EXPECT_EQ(negative.error().Message(), "json: cannot unmarshal number into a value of type non-negative integer");
  std::vector<int> pids;
  // The first element is valid and the second is not; one bad element fails the whole list, and
  // the message names the element's type, not the list's.
  auto bad = FromJSON(*Unmarshal("[1,1.5]"), pids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into a value of type integer");
}

TEST(FromJSON, TimesParseAsRFC3339) {
  Time t;
  ASSERT_TRUE(FromJSON(Json("2026-12-16T23:00:00+01:00"), t));
  // 23:00 at an offset of +01:00 is 22:00 in UTC, so a reader that dropped the offset would fail
  // here.
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2026-12-16T22:00:00Z");
  EXPECT_TRUE(FromJSON(Json(nullptr), t));  // kept
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2026-12-16T22:00:00Z");
  auto wrong = FromJSON(Json(5), t);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "json: cannot unmarshal number into a value of type string");
  auto text = FromJSON(Json("yesterday"), t);
  ASSERT_FALSE(text);
  // Text of the right kind that does not parse gives the time parser's own message, with nothing
  // added around it.
  EXPECT_EQ(text.error().Message(), ParseRFC3339("yesterday").error().Message());
}

// A reader with messages of its own sees the whole place of the value.
Error Describe(const Mismatch& m) {
  // Seven parts joined by bars, so an empty one is still visible. For a document that is just true
  // there is no enclosing record, and record, field and path are empty:
  // "boolean||||false|Outer|Outer".
  return Errorf("{}|{}|{}|{}|{}|{}|{}", m.Got().type_name(), m.Record(), m.Field(), m.Path(), m.InElement(),
                m.FieldType(), m.WantName());
}

TEST(ObjectMapper, MessageFunctionSeesThePlace) {
  const MapRules rules{.mismatch = &Describe};
  struct Case {
    const char* doc;
    const char* want;
  };
  // The last two parts differ only inside an element: for {"list":[1]} the field's type is []Inner
  // while the type wanted at that point is Inner. The first part is the value's own type name,
  // "boolean", where the default message says "bool".
  const Case cases[] = {
      {R"({"id":[]})", "array|Outer|id|id|false|string|string"},
      {R"({"list":[{"tags":[1]}]})", "number|Inner|tags|list.tags|true|[]string|string"},
      {R"({"list":"x"})", "string|Outer|list|list|false|[]Inner|[]Inner"},
      {R"({"list":[1]})", "number|Outer|list|list|true|[]Inner|Inner"},
      {R"({"opt":1})", "number|Outer|opt|opt|false|Inner|Inner"},
      {"true", "boolean||||false|Outer|Outer"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.doc, rules);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace qvl::base
