/*
 * Drives the HTTP helpers of the runner with requests built in memory and compares the status,
 * headers and exact bytes that a response recorder collects. Writers are checked by the text they
 * leave, so a change in key order, escaping or the final newline fails a test. Decoders are fed
 * bodies around the size limit, and their result is read together with the recorder, since a value
 * and an already written answer call for different steps from a handler. Small local types stand
 * in for real records, services and the cloud. Each test builds its own objects, so the tests
 * share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/answer.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/shelf.hpp"
#include "platform/runnerkit/stringfield.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::runnerkit {
namespace {

// A record with one member of each kind that can be absent, so one value shows how each kind is
// written when empty. The pointer to its own type lets a test build a cycle.
struct Item {
  std::string name{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::map<std::string, int>> counts{};
  std::shared_ptr<Item> next{};
  std::optional<Bytes> blob{};
};

// The JSON helpers reach a record through this function, and the order of these assignments is the
// order of the keys on the wire. Each member goes through Encode, which turns an absent list into
// [] and an absent map into {}, while an absent pointer or absent bytes become null.
Json ToJSON(const Item& i) {
  Json out = Json::object();
  out["name"] = Encode(i.name);
  out["tags"] = Encode(i.tags);
  out["counts"] = Encode(i.counts);
  out["next"] = Encode(i.next);
  out["blob"] = Encode(i.blob);
  return out;
}

TEST(WriteJSON, RecordWithAbsentListsAndMaps) {
  net::ResponseRecorder w;
  ASSERT_TRUE(WriteJSON(w, 201, Item{.name = "a<b>&c"}));
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Body(),
            "{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"tags\":[],\"counts\":{},\"next\":null,\"blob\":null}\n");
}

TEST(WriteJSON, ByteListsAreBase64AndMapsSorted) {
  net::ResponseRecorder w;
  // The keys sort by byte value, so "Mid" comes before "alpha": M is 0x4D and a is 0x61. The two
  // bytes of "hi" become the base64 text aGk=, with one padding sign.
  std::map<std::string, Json> body{{"zeta", 1}, {"alpha", Encode(Bytes{"hi"})}, {"Mid", true}};
  ASSERT_TRUE(WriteJSON(w, 200, body));
  EXPECT_EQ(w.Body(), "{\"Mid\":true,\"alpha\":\"aGk=\",\"zeta\":1}\n");

  // An unordered map has no iteration order to rely on, so the expected text holds only if the
  // encoder sorts the keys itself. The absent list under "b" also shows that the change to []
  // reaches values inside a container.
  std::unordered_map<std::string, std::optional<std::vector<int>>> lists{{"b", std::nullopt}, {"a", std::vector<int>{1}}};
  auto wire = MarshalJSON(lists);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "{\"a\":[1],\"b\":[]}");  // no final newline
}

TEST(WriteJSONAs, OwnContentTypeSameBody) {
  net::ResponseRecorder w;
  // Unlike a map, a Json object keeps the order in which its members were given: "b" stays ahead
  // of "a" here. The escaping and the final newline are the same as with the default content type.
  ASSERT_TRUE(WriteJSONAs(w, 429, "application/json", Json::object({{"b", "<"}, {"a", 1}})));
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"b\":\"\\u003c\",\"a\":1}\n");
}

TEST(NonNil, FillsAbsentContainersAndSharesPointers) {
  auto shared = std::make_shared<Item>(Item{.name = "s"});
  // The same pointer sits in both slots, so the copy has to remember which records it has already
  // copied. Without that the two slots would end up pointing at different records.
  std::vector<std::shared_ptr<Item>> two{shared, shared};
  auto copy = NonNil(two);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_NE(copy[0].get(), shared.get());  // a deep copy...
  EXPECT_EQ(copy[0].get(), copy[1].get());  // ...made once for both paths

  std::optional<std::vector<int>> absent;
  EXPECT_TRUE(NonNil(absent).has_value());
  std::optional<Bytes> no_bytes;
  EXPECT_FALSE(NonNil(no_bytes).has_value());  // absent bytes stay null
}

TEST(NonNil, CycleThroughPointerEnds) {
  // Records write their own JSON, so the walk copies the pointed-to record
  // once and does not enter it: a cycle through it cannot loop.
  auto a = std::make_shared<Item>(Item{.name = "a"});
  // The record now holds a reference to itself, so its count cannot reach zero until that link is
  // cut.
  a->next = a;
  std::vector<std::shared_ptr<Item>> both{a, a};
  auto c = NonNil(both);
  EXPECT_NE(c[0].get(), a.get());
  EXPECT_EQ(c[0].get(), c[1].get());
  EXPECT_EQ(c[0]->name, "a");
  // The links are cut by hand before the locals go away. Left in place, the record's own reference
  // would keep it alive after the last outside pointer is gone, and a leak checker would report
  // it.
  a->next.reset();
  c[0]->next.reset();
}

TEST(WriteErr, FlatBody) {
  net::ResponseRecorder w;
  ASSERT_TRUE(WriteErr(w, 404, "not_found", "workspace not found"));
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");
}

TEST(WriteFailed, AnswersAFailureAndLeavesASuccessUnwritten) {
  net::ResponseRecorder failed;
  // Wrap puts its text ahead of the inner error, joined by a colon and a space, and the whole
  // chain becomes the message: "saving" around "disk full" gives "saving: disk full". The true
  // result tells the caller that the response has been written.
  EXPECT_TRUE(WriteFailed(failed, Result<int>(Fail(Wrap(Error("disk full"), "saving"))), 507, "save_failed"));
  EXPECT_EQ(failed.Code(), 507);
  EXPECT_EQ(failed.Body(), "{\"error\":\"save_failed\",\"message\":\"saving: disk full\"}\n");

  net::ResponseRecorder none;
  // A result that carries no value on success is handled in the same way, and an error that was
  // not wrapped gives its bare text.
  EXPECT_TRUE(WriteFailed(none, Result<>(Fail(Error("gone"))), 404, "not_found"));
  EXPECT_EQ(none.Body(), "{\"error\":\"not_found\",\"message\":\"gone\"}\n");

  net::ResponseRecorder ok;
  EXPECT_FALSE(WriteFailed(ok, Result<int>(7), 500, "x"));
  EXPECT_FALSE(WriteFailed(ok, Ok(), 500, "x"));
  // The header must still be unwritten after a success, because the caller goes on to send its own
  // status and body through the same writer.
  EXPECT_FALSE(ok.HeaderWritten());
  EXPECT_EQ(ok.Body(), "");
}

TEST(WriteShelf, EachDefinitionInOrderAndTheBrokenApart) {
  net::ResponseRecorder w;
  std::vector<std::string> asked;
  // The callback is asked once for each name, in the order given. A name that fails does not stop
  // the walk or change the status of 200: it moves to the "broken" list with the error's full
  // message as its reason, and the names after it are still read.
  WriteShelf(w, "agents", {"a", "bad", "b"}, [&](const std::string& name) -> Result<Json> {
    asked.push_back(name);
    if (name == "bad") return Fail(Wrap(Error("no name line"), "bad.md"));
    return Json::object({{"name", name}});
  });
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(),
            "{\"agents\":[{\"name\":\"a\"},{\"name\":\"b\"}],"
            "\"broken\":[{\"name\":\"bad\",\"reason\":\"bad.md: no name line\"}]}\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "bad", "b"}));

  net::ResponseRecorder empty;
  // With no names both keys are still present as empty lists, so a client can read them without
  // checking for absence.
  WriteShelf(empty, "shells", {}, [](const std::string&) -> Result<Json> { return Json::object(); });
  EXPECT_EQ(empty.Body(), "{\"shells\":[],\"broken\":[]}\n");
}

TEST(RefuseError, FirstMatchingRowElseTheFallback) {
  static constexpr Sentinel kGone{"gone"};
  static constexpr Sentinel kBusy{"busy"};
  struct Case {
    Error err;
    int status;
    std::string reply;
  };
  // The three errors cover a direct match, a match through a wrapper and no match. The wrapped one
  // still finds its row, yet the reply keeps the wrapper's text: "starting: busy" and not just
  // "busy".
  const std::vector<Case> cases = {
      {Error(kGone), 404, "{\"error\":\"not_found\",\"message\":\"gone\"}\n"},
      {Wrap(Error(kBusy), "starting"), 409, "{\"error\":\"busy\",\"message\":\"starting: busy\"}\n"},
      {Error("disk \"full\""), 500, "{\"error\":\"start_failed\",\"message\":\"disk \\\"full\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    // kGone stands in two rows on purpose. The rows are tried from the top, so 404 wins and the
    // 410 row is never used; a last-match search would fail the first case. An error that fits no
    // row takes the 500 and "start_failed" given after the table.
    RefuseError(w, c.err, {{kGone, 404, "not_found"}, {kBusy, 409, "busy"}, {kGone, 410, "later_row"}}, 500,
                "start_failed");
    EXPECT_EQ(w.Code(), c.status) << c.err.Message();
    EXPECT_EQ(w.Body(), c.reply) << c.err.Message();
  }
}

TEST(TextEvent, DataIsOneJSONStringLine) {
  // In an event stream a raw newline ends the data line, so the text is sent as a JSON string,
  // where the newline becomes the two characters \n. One data line is then enough for text of
  // several lines, and the blank line after it closes the event. Empty text still gives a data
  // line holding "".
  EXPECT_EQ(TextEvent("line", "a\nb <c>"), "event: line\ndata: \"a\\nb \\u003cc\\u003e\"\n\n");
  EXPECT_EQ(TextEvent("done", ""), "event: done\ndata: \"\"\n\n");
}

TEST(WriteRefusal, BodyWhenGivenElseTheFlatError) {
  net::ResponseRecorder flat;
  WriteRefusal(flat, Refusal{.status = 409, .code = "needs_confirmation", .message = "say yes"});
  EXPECT_EQ(flat.Code(), 409);
  EXPECT_EQ(flat.Body(), "{\"error\":\"needs_confirmation\",\"message\":\"say yes\"}\n");
  net::ResponseRecorder whole;
  // When a refusal has a body, that body is the whole reply: the code "x" and the message "y" do
  // not appear in it. Only the status is still taken from the refusal.
  WriteRefusal(whole, Refusal{.status = 503, .code = "x", .message = "y", .body = Json::object({{"effect", "z"}})});
  EXPECT_EQ(whole.Code(), 503);
  EXPECT_EQ(whole.Body(), "{\"effect\":\"z\"}\n");
}

TEST(WriteAnswer, TheValueWithItsStatusOrTheRefusal) {
  net::ResponseRecorder value;
  WriteAnswer(value, std::expected<Json, DoorError>(Json::object({{"ok", true}})), 202);
  EXPECT_EQ(value.Code(), 202);
  EXPECT_EQ(value.Body(), "{\"ok\":true}\n");
  net::ResponseRecorder door;
  // The 202 passed here is meant for the value alone. On an error the status comes from the error,
  // so the reply is 404.
  WriteAnswer(door, std::expected<Json, DoorError>(std::unexpected(DoorError{404, "not_found", "no pull 7"})), 202);
  EXPECT_EQ(door.Code(), 404);
  EXPECT_EQ(door.Body(), "{\"error\":\"not_found\",\"message\":\"no pull 7\"}\n");
  net::ResponseRecorder plain;
  // Without a status argument a value is answered with 200. The empty array is written as [] and
  // does not count as a missing answer.
  WriteAnswer(plain, Answer(Json::array()));
  EXPECT_EQ(plain.Code(), 200);
  EXPECT_EQ(plain.Body(), "[]\n");
  net::ResponseRecorder whole;
  // A refusal with its own body keeps it on this path too, so the reply is the same as the one
  // WriteRefusal would give.
  const Refusal asked{.status = 409, .code = "x", .message = "y", .body = Json::object({{"ask", "a1"}})};
  WriteAnswer(whole, Answer(std::unexpected(asked)));
  EXPECT_EQ(whole.Code(), 409);
  EXPECT_EQ(whole.Body(), "{\"ask\":\"a1\"}\n");
}

TEST(WriteList, ListUnderOneKey) {
  net::ResponseRecorder w;
  // The records are encoded inside the list just as they are when sent alone, including the
  // escaped < in the second name. The status is left out here and becomes 200; the empty list
  // below passes 201 instead.
  ASSERT_TRUE(WriteList(w, "items", std::vector<Item>{{.name = "a"}, {.name = "b<"}}));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Body(),
            "{\"items\":[{\"name\":\"a\",\"tags\":[],\"counts\":{},\"next\":null,\"blob\":null},"
            "{\"name\":\"b\\u003c\",\"tags\":[],\"counts\":{},\"next\":null,\"blob\":null}]}\n");
  net::ResponseRecorder empty;
  ASSERT_TRUE(WriteList(empty, "names", std::vector<std::string>{}, 201));
  EXPECT_EQ(empty.Code(), 201);
  EXPECT_EQ(empty.Body(), "{\"names\":[]}\n");
}

// A recorder that remembers the longest single write: what the writer
// held at once beyond the text it was given.
class LongestWrite : public net::ResponseRecorder {
 public:
  // The size is noted before the call goes on to the base recorder, which still gathers the full
  // body. One object can therefore answer both questions: whether the bytes are right and how
  // large the largest piece was.
  [[nodiscard]] Result<> Write(std::string_view data) override {
    longest = std::max(longest, data.size());
    return net::ResponseRecorder::Write(data);
  }
  size_t longest = 0;
};

TEST(WriteJSONStringField, SameBytesAsTheEncoderInBoundedWrites) {
  // Texts around the slice size, with what the encoder escapes (quotes,
  // control bytes, <>&, U+2028) and characters of two, three and four
  // bytes laid across every slice boundary.
  const std::string slice_fill(kStringFieldSlice - 1, 'a');
  std::vector<std::string> texts = {"", "plain", "\"q\" \\ \n\t\x01 <a&b>", "\xe2\x80\xa8 sep \xe2\x80\xa9"};
  // The three characters take two, three and four bytes in UTF-8, so a cut between slices can fall
  // after their first, second or third byte.
  for (const std::string& wide : {std::string("\xc3\xa9"), std::string("\xe2\x80\xa8"), std::string("\xf0\x9f\x98\x80")}) {
    // Dropping 0 to 3 bytes from the filler moves the wide character back from the slice boundary.
    // With S as the slice size, it starts at S-1, S-2, S-3 or S-4, so a four-byte character has
    // one, two, three or all four of its bytes before the cut.
    for (size_t back = 0; back < 4; ++back) {
      std::string t = slice_fill.substr(back);
      // Each round adds the wide character and S-2 quotes, which is S, S+1 or S+2 bytes. The
      // character thus lands at or near the next boundary again, and the quotes between make the
      // output of a slice about twice its input.
      for (int i = 0; i < 3; ++i) t += wide + std::string(kStringFieldSlice - 2, '"');
      texts.push_back(std::move(t));
    }
  }
  // Several megabytes of source-like text.
  std::string big;
  while (big.size() < (size_t{6} << 20)) big += "if (a < b && c > d) { s = \"x\\ty\"; }\n";
  texts.push_back(big);
  for (const std::string& text : texts) {
    net::ResponseRecorder whole;
    Json value = Json::object();
    value["diff"] = text;
    // The ordinary encoder, which gets the whole text at once, supplies the reference. The sliced
    // writer has to match it byte for byte, including the braces, the key and the final newline.
    ASSERT_TRUE(WriteJSONValue(whole, 200, value));
    LongestWrite sliced;
    ASSERT_TRUE(WriteJSONStringField(sliced, 200, "diff", text));
    EXPECT_EQ(sliced.Code(), 200);
    EXPECT_EQ(sliced.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
    // The bodies are compared inside a plain true check because an equality check would print both
    // of them on failure, and the largest text runs to megabytes.
    ASSERT_TRUE(sliced.Body() == whole.Body()) << "text of " << text.size() << " bytes came out differently";
    // An escaped character takes at most six bytes (\u2028), so a slice
    // never writes more than six times its size.
    EXPECT_LE(sliced.longest, 6 * kStringFieldSlice + 64) << text.size();
  }
}

TEST(DecodeObject, AnswersWhatIsNotAnObject) {
  struct Case {
    std::string name;
    std::string body;
    int status;  // 0: read, nothing written
    std::string reply;
  };
  const std::string bad = "{\"error\":\"bad_request\",\"message\":\"give a name\"}\n";
  // Anything but an object gets the caller's message with 400, even valid JSON such as a list. The
  // last body is also only a string, but it is longer than the limit, and that is decided first:
  // it gets 413 and not 400.
  const std::vector<Case> cases = {
      {"object", "{\"name\":\"x\"}", 0, ""},
      {"empty body", "", 400, bad},
      {"invalid JSON", "{\"name\":", 400, bad},
      {"a list", "[1,2]", 400, bad},
      {"a string", "\"name\"", 400, bad},
      {"past the limit", "\"" + std::string(kMaxBodyBytes + 1, 'a') + "\"", 413,
       "{\"error\":\"too_large\",\"message\":\"the request body is larger than 1 MiB\"}\n"},
  };
  for (const auto& c : cases) {
    net::Request r("POST", "/x");
    r.SetBody(c.body);
    net::ResponseRecorder w;
    auto got = DecodeObject(w, r, "give a name");
    EXPECT_EQ(got.has_value(), c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(w.Body().empty()) << c.name;
      EXPECT_EQ(got->value("name", std::string()), "x") << c.name;
    } else {
      EXPECT_EQ(w.Code(), c.status) << c.name;
      EXPECT_EQ(w.Body(), c.reply) << c.name;
    }
  }
  // The request has no body and no message is passed, which brings out the default text.
  net::Request r("POST", "/x");
  net::ResponseRecorder w;
  EXPECT_FALSE(DecodeObject(w, r).has_value());
  EXPECT_EQ(w.Body(), "{\"error\":\"bad_request\",\"message\":\"invalid JSON body\"}\n");
  // The optional form writes nothing but the 413.
  for (const auto& c : cases) {
    net::Request q("POST", "/x");
    q.SetBody(c.body);
    net::ResponseRecorder qw;
    // The result has three states. An object means the body was read; answered means the 413 is
    // already sent and the handler must stop; neither means the body was empty or unfit, nothing
    // was written, and the handler decides what to do.
    MaybeObject got = DecodeMaybeObject(qw, q);
    EXPECT_EQ(got.answered, c.status == 413) << c.name;
    EXPECT_EQ(got.object.has_value(), c.status == 0) << c.name;
    EXPECT_EQ(qw.Body(), c.status == 413 ? c.reply : "") << c.name;
  }
}

TEST(ErrorBody, DetailsLeftOutWhenEmpty) {
  // This shape nests the code and message under "error", unlike the flat body of WriteErr. The
  // inner braces fill that nested part. The "details" key vanishes when there are none and is not
  // written as an empty object.
  auto a = MarshalJSON(ErrorBody{{.Code = "x", .Message = "m"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "{\"error\":{\"code\":\"x\",\"message\":\"m\"}}");
  ErrorBody b{{.Code = "x", .Message = "m", .Details = {{"n", 2}}}};
  EXPECT_EQ(*MarshalJSON(b), "{\"error\":{\"code\":\"x\",\"message\":\"m\",\"details\":{\"n\":2}}}");
}

struct Target {
  std::string name;
};
// The typed decoders use this function to fill a Target. A missing name and a name of another kind
// give the same error, and the target is left untouched in both cases. Other members are not
// looked at, which is why extra ones do no harm. The error text reaches the client through
// DecodeIntoWithReason.
Result<> FromJSON(const Json& j, Target& t) {
  const Json* n = base::Field(j, "name");
  if (n == nullptr || !n->is_string()) return Fail(Error("name must be a string"));
  t.name = n->as_string();
  return Ok();
}

// A member of the wrong kind marks the body unreadable; so does a whole
// number too large for an int64, which must not come back as a negative one.
TEST(Fields, MembersOfAnotherKindOrRangeMarkTheBodyUnreadable) {
  struct Case {
    std::string body;
    int64_t want;
    bool ok;
  };
  // A missing or null member reads as 0 and leaves the body readable, while a fraction, a string
  // or a number out of range reads as 0 and marks it. The bounds are tested on both sides:
  // 9223372036854775807 passes, and one more would wrap to the lowest int64 if it were simply
  // cast. Likewise 18446744073709551615 would turn into -1.
  const std::vector<Case> cases = {
      {R"({"n": 42})", 42, true},
      {R"({"n": -7})", -7, true},
      {R"({})", 0, true},
      {R"({"n": null})", 0, true},
      {R"({"n": 9223372036854775807})", INT64_MAX, true},
      {R"({"n": -9223372036854775808})", INT64_MIN, true},
      {R"({"n": 9223372036854775808})", 0, false},
      {R"({"n": 18446744073709551615})", 0, false},
      {R"({"n": 1.5})", 0, false},
      {R"({"n": "4"})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto j = base::Unmarshal(c.body);
    ASSERT_TRUE(j) << j.error().Message();
    // A new reader is made for each body since the ok mark belongs to the reader. The value has to
    // be read first, because the read is what clears the mark, and only the mark tells an absent
    // member from an unreadable one: both give 0.
    Fields f{*j};
    EXPECT_EQ(f.integer("n"), c.want);
    EXPECT_EQ(f.ok, c.ok);
  }
}

TEST(DecodeJSON, Cases) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
  };
  // Exactly as many spaces as the limit allows, so a value placed after them begins at the first
  // byte that is not read. Placed after a value, the same spaces do no harm, because reading stops
  // where the value ends.
  const std::string big(kMaxBodyBytes, ' ');
  std::vector<Case> cases = {
      {"{\"name\":\"x\",\"extra\":1}", true, "x"},           // unknown members ignored
      {"{\"name\":\"y\"} trailing text", true, "y"},         // only the first value is read
      {"", false, ""},                                       // empty body
      {"{\"name\":", false, ""},                             // incomplete
      {"{\"name\":3}", false, ""},                           // does not fit
      {big + "{\"name\":\"late\"}", false, ""},             // value ends past 1 MiB
      {"{\"name\":\"z\"}" + big + big, true, "z"},           // 2 MiB body, value early
  };
  for (const auto& c : cases) {
    net::Request r("POST", "/x");
    r.SetBody(c.body);
    Target t;
    auto got = DecodeJSON(r, t);
    EXPECT_EQ(got.has_value(), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(t.name, c.name);
    }
  }
}

// A body cut at the limit fails as too large and is answered 413; one that
// ends at the limit, or whose value ends early, is read as it stands.
TEST(DecodeJSON, ABodyPastTheLimitIsTooLargeNeverAShorterValue) {
  // The opening {"message":" is 12 bytes long, so with this filler behind it the text ends exactly
  // at the limit. The cases below add to it or cut it to land just past the limit, on it, or 100
  // bytes short.
  const std::string limit(kMaxBodyBytes - 12, 'a');
  struct Case {
    std::string name;
    std::string body;
    bool too_large;
  };
  // Digits are the delicate case: a number cut at the limit still looks like a complete, shorter
  // number, so the reader must notice that more bytes follow. The two incomplete messages fail as
  // well, but as bad JSON and not as too large, since nothing was cut from them.
  const std::vector<Case> cases = {
      {"message cut at the limit", "{\"message\":\"" + limit + std::string(100, 'b') + "\"}", true},
      {"digits past the limit", std::string(kMaxBodyBytes + 1, '7'), true},
      {"white space past the limit", std::string(kMaxBodyBytes + 1, ' '), true},
      {"incomplete within the limit", "{\"message\":\"" + limit.substr(0, limit.size() - 100), false},
      {"incomplete, exactly the limit", "{\"message\":\"" + limit.substr(0, kMaxBodyBytes - 12), false},
      {"digits up to the limit", std::string(kMaxBodyBytes, '7'), false},
  };
  for (const auto& c : cases) {
    net::Request r("POST", "/x");
    r.SetBody(c.body);
    auto got = DecodeJSONValue(r);
    net::ResponseRecorder w;
    // Writes the 413 only for the too-large error and says whether it did. After any other
    // outcome, good or bad, the recorder stays empty and the caller still owes an answer.
    const bool answered = WriteTooLarge(w, got);
    EXPECT_EQ(answered, c.too_large) << c.name;
    if (c.too_large) {
      EXPECT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(w.Code(), 413) << c.name;
      EXPECT_EQ(w.Body(), "{\"error\":\"too_large\",\"message\":\"the request body is larger than 1 MiB\"}\n");
    } else {
      EXPECT_TRUE(w.Body().empty()) << c.name;
    }
  }
  Target t;
  net::Request cut("POST", "/x");
  cut.SetBody("{\"name\":\"" + std::string(2 * kMaxBodyBytes, 'n') + "\"}");
  auto typed = DecodeJSON(cut, t);
  // This check must end the test on failure, because the next line takes the error out of the
  // result, which is only valid when there is one.
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(Is(typed.error(), ErrTooLarge));
}

// The fixed message of DecodeInto, or the reason itself with the code
// asked for; a body past the limit is 413 in both.
TEST(DecodeInto, AnswersWhatItCannotReadWithTheMessageOrTheReason) {
  // The same body goes through both forms. An empty reason on a failing case means that the text
  // comes from the JSON decoder and is not pinned word for word.
  struct Case {
    std::string name;
    std::string body;
    int status;  // 0: read, nothing written
    std::string fixed;
    std::string reason;
  };
  const std::string too_large = "{\"error\":\"too_large\",\"message\":\"the request body is larger than 1 MiB\"}\n";
  const std::string fixed = "{\"error\":\"bad_request\",\"message\":\"send a name\"}\n";
  const std::vector<Case> cases = {
      {"a name", "{\"name\":\"x\"}", 0, "", ""},
      {"not a name", "{\"name\":3}", 400, fixed, "{\"error\":\"bad_json\",\"message\":\"name must be a string\"}\n"},
      {"empty body", "", 400, fixed, ""},
      {"past the limit", "{\"name\":\"" + std::string(2 * kMaxBodyBytes, 'n') + "\"}", 413, too_large, too_large},
  };
  for (const auto& c : cases) {
    net::Request r("POST", "/x");
    r.SetBody(c.body);
    net::ResponseRecorder w;
    Target t;
    EXPECT_EQ(DecodeInto(w, r, t, "send a name"), c.status == 0) << c.name;
    EXPECT_EQ(w.Body(), c.fixed) << c.name;
    // The second form gets its own request, recorder and target, so it cannot depend on what the
    // first one read or wrote.
    net::Request again("POST", "/x");
    again.SetBody(c.body);
    net::ResponseRecorder why;
    Target u;
    EXPECT_EQ(DecodeIntoWithReason(why, again, u, "bad_json"), c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(u.name, "x");
      EXPECT_TRUE(why.Body().empty());
      continue;
    }
    EXPECT_EQ(why.Code(), c.status) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(why.Body(), c.reason) << c.name;
    } else {
      // The decoder's own words, whatever they are, under the code asked for.
      EXPECT_TRUE(why.Body().starts_with("{\"error\":\"bad_json\",\"message\":\"")) << why.Body();
      // The prefix check alone would also accept an empty message, so this line makes sure that
      // some reason is given.
      EXPECT_NE(why.Body(), "{\"error\":\"bad_json\",\"message\":\"\"}\n");
    }
  }
}

// Gives back whatever reply the test has stored, whatever the method and path, and keeps the bytes
// it was sent so the test can look at them after the call. Set the reply before each use: it stays
// until it is replaced.
class FakeCloud : public runnerkit::Cloud {
 public:
  Result<CloudReply> reply;
  std::string seen_body;
  Result<CloudReply> Do(const Context&, std::string_view, std::string_view, const CloudBody& body,
                        const net::Header*) override {
    seen_body = body.bytes;
    return reply;
  }
  Result<> Linked() override { return Ok(); }
};

// The smallest machine that can be built: it hands out the fake cloud and answers the rest with
// fixed values. Go drops its task without running it, so a test that waits for background work
// would wait forever on this type.
class FakeMachine : public Machine {
 public:
  FakeCloud cloud;
  // The return type is written with its namespace because inside this class the plain name Cloud
  // means this method and hides the type.
  runnerkit::Cloud& Cloud() override { return cloud; }
  std::string DataDir(std::string_view) override { return ""; }
  Result<std::string> Git(const Context&, std::string_view, std::vector<std::string>) override { return ""; }
  void Go(const Context&, std::string, Task) override {}
  base::Logger Log(std::string_view) override { return base::NewTextLogger(); }
  bool MayLeave(DataKind, std::string_view) override { return false; }
  std::string RealPath(std::string_view p) override { return std::string(p); }
  std::string Tool(std::string_view) override { return ""; }
};

TEST(QueryWithoutToken, EveryPartTheGuardReadsAsTheTokenGoesTheRestStaysAsSent) {
  struct Case {
    std::string raw, want;
  };
  // A part is dropped when its key decodes to exactly "token": %74 is t, so %74oken goes, as do a
  // bare token and token= with no value. The keys tokens, Token and a+token are different names
  // and stay. A broken escape such as %zz does not decode to the name, so that part stays too.
  // Kept parts are not encoded again, as %20x shows, and empty parts between ampersands disappear.
  const std::vector<Case> cases = {
      {"", ""},
      {"token=abc", ""},
      {"a=1&token=abc&b=%20x", "a=1&b=%20x"},
      {"%74oken=abc&a=1", "a=1"},
      {"token&token=&a=1", "a=1"},
      {"tokens=1&a+token=2&Token=3", "tokens=1&a+token=2&Token=3"},
      {"a=1&&token=x&", "a=1"},
      {"tok%zzen=1&a=1", "tok%zzen=1&a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryWithoutToken(c.raw), c.want) << c.raw;
}

TEST(CloudPass, NotLinkedOtherErrorsAndPassThrough) {
  FakeMachine m;
  net::Request r("POST", "/x");
  {
    // The error is wrapped, so the 409 depends on finding ErrNotLinked inside the chain and not on
    // comparing the outermost error.
    m.cloud.reply = Fail(Wrap(Error(ErrNotLinked), "send"));
    net::ResponseRecorder w;
    ASSERT_TRUE(CloudPass(w, r, m, "POST", "/api/x", std::string("{}")));
    EXPECT_EQ(w.Code(), 409);
    EXPECT_NE(w.Body().find("\"device_not_linked\""), std::string::npos);
    EXPECT_EQ(m.cloud.seen_body, "{}");
  }
  {
    // Any error without ErrNotLinked in it is reported as 502 with its own text as the message.
    m.cloud.reply = Fail(Error("dial tcp: refused"));
    net::ResponseRecorder w;
    (void)CloudPass(w, r, m, "GET", "/api/x", std::nullopt);
    EXPECT_EQ(w.Code(), 502);
    EXPECT_EQ(w.Body(), "{\"error\":\"cloud_failed\",\"message\":\"dial tcp: refused\"}\n");
  }
  {
    // A reply from the cloud is not an error here, even with status 404: the status is passed on
    // as it came. The 3 MiB body is cut at the limit, and it is not parsed on the way, as a run of
    // x is not JSON.
    m.cloud.reply = CloudReply{404, std::string(3 << 20, 'x')};
    net::ResponseRecorder w;
    ASSERT_TRUE(CloudPass(w, r, m, "GET", "/api/x", std::nullopt));
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body().size(), kMaxBodyBytes);
  }
}

// A service with a member per route, for the off table built from its
// live table.
struct Doors {
  void Get(net::ResponseWriter& w, net::Request&) { (void)WriteJSONValue(w, 200, Json::object({{"door", "get"}})); }
  void Any(net::ResponseWriter& w, net::Request&) { (void)WriteJSONValue(w, 200, Json::object({{"door", "any"}})); }
  // Counts the calls that reached this object, which shows both that the handler ran and which
  // object it ran on.
  int rung = 0;
};

TEST(OffTable, TheLiveRowsInOrderEachAnswering503) {
  // The last row's method list is longer than any inline string buffer, so
  // a view into a moved or freed list shows under the sanitizers.
  const std::vector<MemberRoute<Doors>> live = {
      {"/doors", {{"GET", &Doors::Get}}},
      {"/doors/{id}", {{"DELETE", &Doors::Any}, {"PUT", &Doors::Any}}},
      {"/doors/bell",
       {{"POST",
         [](Doors& d, net::ResponseWriter& w, net::Request&) {
           ++d.rung;
           (void)WriteJSONValue(w, 200, Json::object({{"rung", d.rung}}));
         }}}},
      {"/doors/{id}/all",
       {{"GET", &Doors::Any},
        {"HEAD", &Doors::Any},
        {"POST", &Doors::Any},
        {"PUT", &Doors::Any},
        {"PATCH", &Doors::Any},
        {"DELETE", &Doors::Any}}},
  };
  // The off table is built from the live rows, so the two cannot drift apart when a route is
  // added. Its rows are read as views, so keep the table alive for as long as they are in use.
  const OffTable off(live, "doors_off", "the doors are shut on this runner");
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows;
  for (const OffRoute& r : off.Routes()) {
    rows.emplace_back(std::string(r.pattern), std::string(r.methods), std::string(r.code), std::string(r.message));
  }
  const std::string msg = "the doors are shut on this runner";
  // The methods of a row are joined by single spaces in the order the live row lists them, without
  // sorting: DELETE stays ahead of PUT. All rows share one code and message.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                      {"/doors", "GET", "doors_off", msg},
                      {"/doors/{id}", "DELETE PUT", "doors_off", msg},
                      {"/doors/bell", "POST", "doors_off", msg},
                      {"/doors/{id}/all", "GET HEAD POST PUT PATCH DELETE", "doors_off", msg},
                  }));

  testing::Host host;
  net::Mux on, shut;
  auto doors = std::make_shared<Doors>();
  ASSERT_TRUE(Members(on, host, "doors", doors, std::span(live)));
  ASSERT_TRUE(RegisterOff(shut, host, "doors", off.Routes()));
  // Equal patterns mean that a path known to the live service is also known to the closed one, so
  // a client gets the 503 with its reason and not a 404.
  EXPECT_EQ(shut.Patterns(), on.Patterns());
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/doors"}, {"PUT", "/doors/7"}, {"DELETE", "/doors/7"}, {"PATCH", "/doors/7/all"}, {"POST", "/doors/bell"}}) {
    EXPECT_EQ(testing::ServeJSON(on, method, target).first, 200) << method << " " << target;
    // The closed side is asked for POST /doors/bell as well. It must not run the handler, which is
    // why the count checked after the loop is 1 and not 2.
    auto [status, body] = testing::ServeJSON(shut, method, target);
    EXPECT_EQ(status, 503) << method << " " << target;
    EXPECT_EQ(body, Json::object({{"error", "doors_off"}, {"message", msg}})) << method << " " << target;
  }
  // A function of the object is handed the object the routes were given.
  EXPECT_EQ(doors->rung, 1);
  EXPECT_EQ(testing::ServeJSON(on, "POST", "/doors/bell").second, Json::object({{"rung", 2}}));
  // A method the live table does not take is refused by the guard alike.
  EXPECT_EQ(testing::ServeJSON(shut, "POST", "/doors").first, 405);
  EXPECT_EQ(testing::ServeJSON(on, "POST", "/doors").first, 405);
}

// A listing made of two tables keeps each table's order, the first table's
// routes before the second's, and an empty side adds nothing.
TEST(JoinRoutes, TheFirstTableThenTheSecond) {
  const OffRoute first[] = {{"/a", "GET", "a_off", "a is off"}, {"/a/{id}", "PUT DELETE", "a_off", "a is off"}};
  const OffRoute second[] = {{"/b", "POST", "b_off", "b is off"}};
  // Turns each row into one line of text, so two listings can be compared as lists of strings and
  // a failure prints something readable.
  const auto patterns = [](const std::vector<OffRoute>& routes) {
    std::vector<std::string> out;
    for (const OffRoute& r : routes) {
      out.push_back(std::string(r.pattern) + " " + std::string(r.methods) + " " + std::string(r.code) + " " +
                    std::string(r.message));
    }
    return out;
  };
  EXPECT_EQ(patterns(JoinRoutes(first, second)),
            (std::vector<std::string>{"/a GET a_off a is off", "/a/{id} PUT DELETE a_off a is off",
                                      "/b POST b_off b is off"}));
  // The same tables in the other order give the other listing, which shows that the routes are
  // joined as given and not sorted by pattern.
  EXPECT_EQ(patterns(JoinRoutes(second, first)),
            (std::vector<std::string>{"/b POST b_off b is off", "/a GET a_off a is off",
                                      "/a/{id} PUT DELETE a_off a is off"}));
  EXPECT_EQ(patterns(JoinRoutes({}, second)), std::vector<std::string>{"/b POST b_off b is off"});
  EXPECT_EQ(patterns(JoinRoutes(second, {})), std::vector<std::string>{"/b POST b_off b is off"});
  EXPECT_TRUE(JoinRoutes({}, {}).empty());
}

}  // namespace
}  // namespace qvl::runnerkit

namespace qvl::runnerkit {
namespace {

TEST(BusyMeter, AnEndLowersOnceAndJobsEndWithTheirScope) {
  busyMeter meter;
  EXPECT_EQ(meter.value(), 0);
  // Each begin raises the count and returns a function that lowers it for that one start. Calling
  // a's function twice must not use up b's share, so the count goes from 2 to 1 and stays there.
  auto a = meter.begin();
  auto b = meter.begin();
  EXPECT_EQ(meter.value(), 2);
  a();
  a();  // a second call of the same end changes nothing
  EXPECT_EQ(meter.value(), 1);
  {
    // The job raises the count from 1 to 2 and End brings it back to 1. Leaving the block then
    // destroys the job, which must not lower the count a second time: it would reach 0 while b is
    // still open.
    BusyJob job(&meter);
    EXPECT_EQ(meter.value(), 2);
    job.End();
    EXPECT_EQ(meter.value(), 1);
  }
  EXPECT_EQ(meter.value(), 1) << "an ended job is not lowered again";
  b();
  EXPECT_EQ(meter.value(), 0);
  BusyJob none(nullptr);  // a job without a meter counts nowhere
  none.End();
}

}  // namespace
}  // namespace qvl::runnerkit
