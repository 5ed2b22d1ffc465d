/*
 * Checks the icon record with no icon folder involved: reading and refusing icon.json, the written
 * form, cycle length, box, cell picks and the search for the project root. JSON texts go through
 * ParseJSON and ParseIcon by way of two small helpers, one returning the record and the other only
 * its message. Whole messages are compared, so their wording and their order are both fixed here.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. Text that fails to
// parse is replaced by an empty Json, so the result is never dereferenced.
Result<Spec> parse(const std::string& json) {
  auto v = ParseJSON(json);
  EXPECT_TRUE(v) << json;
  return ParseIcon(v ? *v : base::Json());
}

// An empty text stands for a record that was accepted.
std::string errOf(const std::string& json) {
  auto s = parse(json);
  return s ? "" : s.error().Message();
}

// The outer braces are left off so that tests can append more fields. It holds some looser input
// on purpose: spaces around the name, and a height and a hold given as text.
constexpr const char* kTwo = R"~("id":"spin","name":" Spinner ","box":{"w":24,"h":"24"},)~"
                             R"~("frames":[{"file":"frames/01.svg","hold":"400"},{"file":"Frames/A_1.svg","hold":100}])~";

// With the optional fields left out, the icon loops for ever, shows frame 0 as its poster and has
// neither source nor tags.
TEST(ParseIcon, ValidWithDefaults) {
  auto s = parse(std::string("{") + kTwo + "}");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "spin");
  EXPECT_EQ(s->Name, "Spinner");
  EXPECT_EQ(s->H, 24);
  ASSERT_EQ(s->Frames.size(), 2u);
  EXPECT_EQ(s->Frames[0].Hold, 400);
  EXPECT_TRUE(s->Loop.forever);
  EXPECT_EQ(s->Poster, 0);
  EXPECT_FALSE(s->Source);
  EXPECT_FALSE(s->hasTags);
}

// A list is read as an object without fields, so the complaint about its type is followed by one
// for each required field.
TEST(ParseIcon, ListTopGivesEveryRequiredMessage) {
  EXPECT_EQ(errOf("[]"),
            "icon.json: icon.json must be an object; id must be lowercase letters, digits and dashes; name is "
            "required; box needs a positive w and h; frames must be a non-empty list");
}

TEST(ParseIcon, Checks) {
  struct Case {
    std::string extra;  // appended to the two-frame icon
    std::string want;   // "" for valid
  };
  // The poster may be text holding a number, while a loop count may not. The last case gives its
  // faulty fields in another order than the message does: messages follow the order of the checks,
  // not of the file.
  const Case cases[] = {
      {R"~(,"poster":2)~", "icon.json (spin): poster must be the index of a frame"},
      {R"~(,"poster":1.5)~", "icon.json (spin): poster must be the index of a frame"},
      {R"~(,"poster":"1")~", ""},
      {R"~(,"loop":1)~", ""},
      {R"~(,"loop":0)~", "icon.json (spin): loop is true, false or a positive whole number"},
      {R"~(,"loop":"3")~", "icon.json (spin): loop is true, false or a positive whole number"},
      {R"~(,"loop":null)~", "icon.json (spin): loop is true, false or a positive whole number"},
      {R"~(,"transition":{"kind":"fade","ms":0})~",
       R"~(icon.json (spin): transition is {"kind":"cut"} or {"kind":"fade","ms":<positive>})~"},
      {R"~(,"transition":{"kind":"fade","ms":"200"})~", ""},
      {R"~(,"tags":["a",1])~", "icon.json (spin): tags must be a list of strings"},
      {R"~(,"source":7)~", "icon.json (spin): source must be text"},
      {R"(,"zz":1,"3":1,"1":1)", R"(icon.json (spin): unknown field "1"; unknown field "3"; unknown field "zz")"},
      {R"~(,"source":7,"tags":{},"poster":-1,"loop":2.5,"transition":1)~",
       "icon.json (spin): transition is {\"kind\":\"cut\"} or {\"kind\":\"fade\",\"ms\":<positive>}; loop is true, "
       "false or a positive whole number; poster must be the index of a frame; tags must be a list of strings; "
       "source must be text"},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(std::string("{") + kTwo + c.extra + "}"), c.want) << c.extra;
}

TEST(ParseIcon, Frames) {
  auto icon = [](const std::string& frames) {
    return errOf(R"~({"id":"Bad","name":"x","box":{"w":1,"h":1},"frames":)~" + frames + "}");
  };
  // Four frames fail in four ways: a step up, a missing hold, a negative hold and an item that is
  // no object, which is reported as a bad file. As none is stored, neither the poster check nor
  // the zero hold check adds a message.
  EXPECT_EQ(icon(R"~([{"file":"frames/../x.svg","hold":1},{"file":"a.svg"},{"file":"b.svg","hold":-1},7])~"),
            "icon.json (Bad): id must be lowercase letters, digits and dashes; frames[0].file must be a relative .svg "
            "path inside the icon folder; frames[1].hold must be a number of ms; frames[2].hold must be a number of "
            "ms; frames[3].file must be a relative .svg path inside the icon folder");
  // No transition is given, so the icon cuts between frames and two zero holds would leave it no
  // running time.
  EXPECT_EQ(icon(R"~([{"file":"a.svg","hold":0},{"file":"b.svg","hold":0}])~"),
            "icon.json (Bad): id must be lowercase letters, digits and dashes; an animated icon needs at least one "
            "frame with a hold above 0");
}

TEST(Spec, CycleMs) {
  Spec s;
  s.Frames = {{"a.svg", 300}, {"b.svg", 500}};
  s.FadeMs = 100;
  EXPECT_EQ(s.CycleMs(), 1000);  // looping: the fade back to the first frame counts
  // One counted play is not the same as times 0: it still includes the fade back, so the length
  // stays 1000.
  s.Loop = loopValue{.forever = false, .times = 1};
  EXPECT_EQ(s.CycleMs(), 1000);
  // A single play has one fade between its two frames: 300 + 500 + 100.
  s.Loop = loopValue{.forever = false, .times = 0};
  EXPECT_EQ(s.CycleMs(), 900);
}

// Uses values that are easy to lose on a rewrite: a fractional fade, a loop count, an empty source
// and an empty tag list. The last two must be written out, not dropped.
TEST(Spec, WrittenFormReadsBack) {
  auto s = parse(std::string("{") + kTwo +
                 R"~(,"transition":{"kind":"fade","ms":12.5},"loop":3,"poster":1,"source":"","tags":[]})~");
  ASSERT_TRUE(s) << s.error().Message();
  const std::string want = R"({
  "id": "spin",
  "name": "Spinner",
  "box": {
    "w": 24,
    "h": 24
  },
  "frames": [
    {
      "file": "frames/01.svg",
      "hold": 400
    },
    {
      "file": "Frames/A_1.svg",
      "hold": 100
    }
  ],
  "transition": {
    "kind": "fade",
    "ms": 12.5
  },
  "loop": 3,
  "poster": 1,
  "source": "",
  "tags": []
}
)";
  EXPECT_EQ(s->JSON(), want);
  // Reading the written text and writing it again must give the same bytes, so saving an unchanged
  // icon doesn't alter its file.
  auto again = parse(s->JSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JSON(), want);
}

// The record is built directly, since ParseIcon would refuse one without frames. It shows the
// empty list on one line, and no source field when none is set.
TEST(Spec, WrittenFormOfNoFramesAndOfTags) {
  Spec s{.ID = "dot", .Name = "Dot", .W = 8, .H = 8, .Tags = {"ui", "small"}, .hasTags = true};
  EXPECT_EQ(s.JSON(), R"({
  "id": "dot",
  "name": "Dot",
  "box": {
    "w": 8,
    "h": 8
  },
  "frames": [],
  "transition": {
    "kind": "cut"
  },
  "loop": true,
  "poster": 0,
  "tags": [
    "ui",
    "small"
  ]
}
)");
}

TEST(NewSpec, MeetsTheFileChecks) {
  auto s = NewSpec("logo", "Logo", {{"frames/01.svg", 0}}, true, 0, "", 24, 24, 0);
  ASSERT_TRUE(s) << s.error().Message();
  // An empty source is still a set one, not a missing one.
  EXPECT_EQ(s->Source, std::optional<std::string>(""));
  EXPECT_NE(s->JSON().find("\"transition\": {\n    \"kind\": \"cut\"\n  }"), std::string::npos);
  // Poster 3 is reported along with the missing frames, because without frames only index 0 is let
  // through.
  auto bad = NewSpec("Logo", " ", {}, true, 3, "", 0, 24, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "icon.json (Logo): id must be lowercase letters, digits and dashes; name is required; box needs a "
            "positive w and h; frames must be a non-empty list; poster must be the index of a frame");
}

// Mixes single quotes, negative origins and a comma between numbers, all of which the pattern
// accepts.
TEST(BoxOf, ThirdAndFourthNumbers) {
  auto b = BoxOf(R"~(<svg xmlns="x" viewBox='-1 -2.5 32,16'>)~");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, 32);
  EXPECT_EQ(b->second, 16);
  auto none = BoxOf(R"~(<svg width="3">)~");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the drawing has no viewBox");
}

// Picking the third cell twice shows that cells are copied out, not moved, so a repeat is still
// whole.
TEST(Pick, OneBasedAndRepeatable) {
  std::vector<Cell> cells = {{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}};
  auto all = Pick(cells, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto some = Pick(cells, {3, 1, 3});
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)[0].SVG + (*some)[1].SVG + (*some)[2].SVG, "cac");
  // The valid first pick doesn't help: one number out of range refuses the whole call. 4 is just
  // past the end, and 0 is refused because counting starts at 1.
  for (int p : {0, 4, -1}) {
    auto bad = Pick(cells, {1, p});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "pick " + std::to_string(p) + ": the sheet has 3 cells");
  }
}

// The search starts two levels below the project and must come back up to it.
TEST(FindRoot, NearestQuorvelFolderAbove) {
  testutil::TempDir dir;
  const std::string root = dir.path();
  ASSERT_TRUE(base::MkdirAll(root + "/.quorvel", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/a/b", 0755));
  auto found = FindRoot(root + "/a/b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root);
  // Starting at the top leaves no parent to try, so this relies on the machine having no .quorvel
  // folder there.
  auto none = FindRoot("/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no .quorvel/ above the current directory; run this inside a Quorvel project");
}

}  // namespace
}  // namespace qvl::icons
