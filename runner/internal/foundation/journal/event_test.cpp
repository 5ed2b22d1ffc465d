/*
 * Pins the journal event's writing rules, its JSON form and the exact text of its errors. Small
 * builders give valid events, `With` spoils one copy at a time, and tables pair each input with
 * the message it must produce, so a reworded rule or a reordered check shows up here. The JSON
 * tests go through the line functions or through parsed values, covering both the lenient and the
 * strict reader. The last test replays stored inputs through the fuzz target's entry point, which
 * is linked into this program.
 */
#include "runner/internal/foundation/journal/event.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"

// The fuzz target's entry point (fuzz/), compiled into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::journal {
namespace {

// The smallest event `Validate` accepts: the five required fields and nothing else. The other
// builders start from it, so a new required field has to be set here or nearly every row fails for
// the wrong reason.
Event Note() {
  Event ev;
  ev.ID = "n1";
  ev.At = "2026-03-01T10:00:00Z";
  ev.Source = "qvl";
  ev.Kind = "note";
  ev.Title = "look at the cart";
  return ev;
}

// Adds just what a decision needs beyond a note: a reason, a rejected option and one file anchor.
// The decision rows each take away one of these.
Event Decision() {
  Event ev = Note();
  ev.Kind = "decision";
  ev.Decision = DecisionBody{.Why = "fewer calls", .Alternatives = "a cache"};
  ev.Anchors = {Anchor{.Kind = "file", .Path = "cart.go"}};
  return ev;
}

// `Next` alone keeps `ParkBody::Empty` false, so a row that replaces the body must supply its own
// content to pass.
Event Park() {
  Event ev = Note();
  ev.Kind = "park";
  ev.Park = ParkBody{};
  ev.Park->Next = "finish the total";
  return ev;
}

// Mirrors how a rule is wrapped around `ErrInvalid`: the rule first, then the sentinel's text.
std::string Msg(const std::string& rule) { return rule + ": invalid journal event"; }

// `ev` as `edit` leaves it.
template <class Edit>
Event With(Event ev, Edit edit) {
  // `ev` came by value, so the edit touches only this row's copy.
  edit(ev);
  return ev;
}

TEST(Validate, RulesInOrder) {
  struct Case {
    std::string name;
    Event ev;
    std::string want;  // "" when accepted
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, Event ev, std::string want) {
    cases.push_back({std::move(name), std::move(ev), std::move(want)});
  };
  add("plain note", Note(), "");
  // Everything missing: the id comes first.
  add("empty", Event{}, Msg("id is required"));
  // This row and the next two break two neighbouring rules at once; the message shows which check
  // runs first.
  add("blank id before source", With(Note(), [](Event& e) { e.ID = " \t"; e.Source = ""; }), Msg("id is required"));
  add("blank source before kind", With(Note(), [](Event& e) { e.Source = "  "; e.Kind = ""; }),
      Msg("source is required"));
  add("blank kind before title", With(Note(), [](Event& e) { e.Kind = "\n"; e.Title = ""; }), Msg("kind is required"));
  // The title is checked before the time, so the bad `At` goes unreported.
  add("title of spaces", With(Note(), [](Event& e) { e.Title = "   "; e.At = "yesterday"; }), Msg("title is required"));
  add("at not rfc3339", With(Note(), [](Event& e) { e.At = "2026-03-01 10:00:00"; }), Msg("at must be RFC3339"));
  add("at with fraction and offset", With(Note(), [](Event& e) { e.At = "2026-03-01T10:00:00.123456+02:00"; }), "");
  // "open" is a valid status, so only the kind can be at fault; the kind is checked before the
  // status value.
  add("decision with status", With(Decision(), [](Event& e) { e.Status = "open"; }),
      Msg("status belongs to notes only"));
  // Statuses are compared exactly, unlike JSON keys, which may differ in letter case.
  add("status letter case", With(Note(), [](Event& e) { e.Status = "Done"; }), Msg("unknown status"));
  for (const char* s : {"open", "doing", "done", "dropped"}) {
    add(std::string("status ") + s, With(Note(), [s](Event& e) { e.Status = s; }), "");
  }
  add("unknown actor", With(Note(), [](Event& e) { e.Actor = "robot"; }), Msg("actor is person, agent or qor"));
  add("assistant actor", With(Note(), [](Event& e) { e.Actor = "qor"; }), "");
  add("decision", Decision(), "");
  add("decision without body", With(Decision(), [](Event& e) { e.Decision.reset(); }),
      Msg("decision body is required"));
  add("decision blank why", With(Decision(), [](Event& e) { e.Decision->Why = " "; }), Msg("decision.why is required"));
  add("decision blank alternatives", With(Decision(), [](Event& e) { e.Decision->Alternatives = ""; }),
      Msg("decision.alternatives is required — a decision without a rejected option is a diff retold"));
  // Each anchor fails for its own reason: the first has a blank path, the second a path but
  // another kind. `FilePaths` therefore returns nothing.
  add("decision blank file anchor", With(Decision(), [](Event& e) {
        e.Anchors = {Anchor{.Kind = "file", .Path = "  "}, Anchor{.Kind = "url", .Path = "x.go"}};
      }),
      Msg("decision needs at least one file anchor — it must explain something"));
  add("park with next", Park(), "");
  add("park without body", With(Park(), [](Event& e) { e.Park.reset(); }), Msg("park body is required"));
  add("park with head and claims only", With(Park(), [](Event& e) {
        // Everything set here is ignored by `Empty`, and a `Next` of spaces counts as blank.
        e.Park = ParkBody{.Head = "abc123", .Next = "  ", .Upstream = "origin/main", .Ahead = 2};
        e.Park->Claims = {"cart.go"};
      }),
      Msg("park needs something to come back to — a note, a commit, a changed file, an open file or a shell"));
  add("park with a shell", With(Park(), [](Event& e) {
        e.Park = ParkBody{};
        e.Park->Shells = {ParkShell{.Cmd = "make test"}};
      }),
      "");
  // `Next` stays set, so the check for an empty park passes and the time check is reached.
  add("park bad resumedAt", With(Park(), [](Event& e) { e.Park->ResumedAt = "soon"; }),
      Msg("park.resumedAt must be RFC3339"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.ev.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // Stops the test before `error()` is read from a result that holds no error.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(Is(got.error(), ErrInvalid));
    }
  }
}

TEST(FilePaths, FileAnchorsWithPathsUnchanged) {
  // " a.go " is kept with its spaces, since trimming only decides blankness; the tab path is
  // dropped, and "File" does not match "file".
  std::vector<Anchor> anchors = {
      {.Kind = "file", .Path = " a.go "}, {.Kind = "url", .Path = "b.go"},
      {.Kind = "file", .Path = "\t"},     {.Kind = "File", .Path = "c.go"},
      {.Kind = "file", .Path = "d.go"},
  };
  EXPECT_EQ(FilePaths(anchors), (std::vector<std::string>{" a.go ", "d.go"}));
}

TEST(EventJSON, KeysInOrderAlwaysKeysKept) {
  // Encoding does not validate, so an event with nothing set still gives a line holding its five
  // constant keys.
  Event minimal;
  EXPECT_EQ(EncodeLine(minimal), R"({"id":"","at":"","source":"","kind":"","title":""})"
                                 "\n");

  Event ev = Decision();
  ev.Project = "shop";
  ev.ProjectPath = "/src/shop";
  ev.Branch = "main";
  // An empty `Kind` is still written, while the empty path beside it is left out.
  ev.Anchors.push_back(Anchor{.Kind = "", .Line = 7, .NodeID = "n", .Ref = "r"});
  ev.Body = "a <b> & c";
  ev.Ref = journal::Ref{.Offset = 12};
  ev.Surface = "cart";
  ev.Actor = "agent";
  ev.Decision->Commit = "abc";
  ev.Park = ParkBody{.Head = "h", .Shells = {ParkShell{.Label = "dev"}}, .Untracked = 3};
  // A present but empty body is written as {"session":""}: presence of the optional decides, not
  // its content.
  ev.Work = WorkBody{};
  EXPECT_EQ(base::Marshal(ToJSON(ev)),
            R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"qvl","kind":"decision","project":"shop",)"
            R"("projectPath":"/src/shop","branch":"main","anchors":[{"kind":"file","path":"cart.go"},)"
            R"({"kind":"","line":7,"nodeId":"n","ref":"r"}],"title":"look at the cart",)"
            R"("body":"a \u003cb\u003e \u0026 c","ref":{"offset":12},"surface":"cart","actor":"agent",)"
            R"("decision":{"why":"fewer calls","alternatives":"a cache","commit":"abc"},)"
            R"("park":{"head":"h","shells":[{"label":"dev"}],"untracked":3},"work":{"session":""}})");

  // Keys left out on writing come back as the fields' defaults, so the whole event compares equal.
  auto back = DecodeLine(base::Marshal(ToJSON(ev)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, ev);
}

TEST(EventJSON, DecodeIsLenientAboutKeysStrictAboutTypes) {
  // "ID" comes first yet "id" wins, "Title" matches by folded case, a null `ref` stays unset, and
  // 2.0 is taken as the whole number 2.
  auto ev = DecodeLine(R"({"ID":"x","id":"y","Title":"t","extra":{"a":[1]},"ref":null,"park":{"Ahead":2.0}})");
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->ID, "y");  // the exact key wins over a case-folded one
  EXPECT_EQ(ev->Title, "t");
  EXPECT_FALSE(ev->Ref.has_value());
  ASSERT_TRUE(ev->Park.has_value());
  EXPECT_EQ(ev->Park->Ahead, 2);

  // 9.3e18 lies just above the int64 maximum of about 9.22e18, and 1.5 is not whole. A bare null
  // is refused, though a null member counts as absent.
  for (std::string_view bad : {R"({"id":1})", R"({"anchors":{}})", R"({"park":{"commits":[1]}})",
                               R"({"anchors":[{"line":"7"}]})", R"([1,2])", R"({"id":"x")", "", "null",
                               // numbers no int64 holds, nor a whole one
                               R"({"anchors":[{"line":22e221}]})", R"({"park":{"ahead":-1e300}})",
                               R"({"park":{"ahead":9.3e18}})", R"({"park":{"ahead":1.5}})"}) {
    EXPECT_FALSE(DecodeLine(bad).has_value()) << bad;
  }
}

TEST(EventJSON, DecodeErrorsNameTheField) {
  struct Case {
    const char* line;
    const char* want;
  };
  // A bad element in a list of text names the list's type, []string, while a null among anchors
  // names the record, Anchor. 9223372036854775808 is one past the int64 maximum.
  const Case cases[] = {
      {R"({"id":1})", "json: cannot unmarshal into field id of type string"},
      {R"({"anchors":{}})", "json: cannot unmarshal into field anchors of type []Anchor"},
      {R"({"anchors":[null]})", "json: cannot unmarshal into field anchors of type Anchor"},
      {R"({"anchors":[{"line":"7"}]})", "json: cannot unmarshal into field line of type int64"},
      {R"({"park":{"commits":["a",1]}})", "json: cannot unmarshal into field commits of type []string"},
      {R"({"park":{"ahead":9223372036854775808}})", "json: cannot unmarshal into field ahead of type int64"},
      {R"({"ref":[]})", "json: cannot unmarshal into field ref of type Ref"},
      {"[1,2]", "json: cannot unmarshal a non-object into an event"},
  };
  for (const auto& c : cases) {
    auto got = DecodeLine(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().Message(), c.want) << c.line;
  }
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the journal line reader by the fuzz target's own entry point.
TEST(EventJSON, StrictDecodeRefusesTheFirstUnknownKeyAtAnyDepth) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
  };
  // Keys are checked against the record they sit in: "line" belongs to an anchor but is unknown
  // inside `ref`. With both "tags" and "more" unknown, the first in the document is named.
  // Accepted rows may lack required fields, as strict reading does not validate.
  const Case cases[] = {
      {R"({"id":"e1","source":"qvl","kind":"note","title":"t"})", ""},
      {R"({"ID":"e1","Source":"qvl","anchors":[{"kind":"file","path":"a.go","nodeId":"n"}]})", ""},
      {R"({"id":"e1","park":{"shells":[{"cmd":"make","label":"l"}],"claims":["x"]}})", ""},
      {R"({"id":"e1","tags":["a"],"more":1})", R"(json: unknown field "tags")"},
      {R"({"id":"e1","anchors":[{"kind":"file"},{"kind":"url","href":"x"}]})", R"(json: unknown field "href")"},
      {R"({"id":"e1","ref":{"path":"p","line":2}})", R"(json: unknown field "line")"},
      {R"({"id":"e1","park":{"shells":[{"cmd":"make","pid":4}]}})", R"(json: unknown field "pid")"},
      {R"({"id":"e1","decision":{"why":"w","score":1}})", R"(json: unknown field "score")"},
      {R"({"id":"e1","work":{"session":"s","host":"h"}})", R"(json: unknown field "host")"},
      // A value of the wrong type is the reader's error, as without the check.
      {R"({"id":7})", "json: cannot unmarshal into field id of type string"},
  };
  for (const Case& c : cases) {
    auto v = base::Unmarshal(c.json);
    ASSERT_TRUE(v) << c.json;
    auto ev = FromJSONStrict(*v);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(ev) << c.json << ": " << ev.error().Message();
      // Whatever the strict reader accepts, the lenient one must accept too.
      EXPECT_TRUE(FromJSON(*v)) << c.json;
    } else {
      ASSERT_FALSE(ev) << c.json;
      EXPECT_EQ(ev.error().Message(), c.error) << c.json;
    }
  }
}

// The entry point signals a broken rule with std::abort, not with a test expectation.
TEST(LineFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/journal_line", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::journal
