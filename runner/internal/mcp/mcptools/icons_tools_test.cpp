/*
 * Calls the icon tools by name against a new temporary project folder for each test, and checks
 * the answer text together with the files left on disk. The fixture builds the tool list from that
 * folder's path, so tests share nothing. Within one test the calls build on each other: an icon
 * written early is later listed, read, refused as a duplicate or replaced, so the order of the
 * steps matters. Answers are mostly compared word for word, which makes the wording part of what
 * is tested.
 */
#include "runner/internal/mcp/mcptools/icons_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

// One small valid drawing used for every generated frame. Its text is also compared with what
// icons_read returns, so a stored frame must match it byte for byte.
const std::string kArt = R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512"><path d="M0 0"/></svg>)~";

class IconsTools_ : public ::testing::Test {
 protected:
  mcplocal::Answer call(std::string_view name, const std::string& args) {
    return mcplocal::testing::CallNamed(tools_, name, args);
  }
  // Builds a JSON array of n equal drawings. `hold` is pasted in as raw member text, so a caller
  // can pass a number, a string or, with an empty argument, no hold at all. frames(1) gives
  // [{"svg":"…","hold":100}]; Marshal escapes the quotes inside the drawing.
  std::string frames(int n, const std::string& hold = R"("hold":100)") {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += std::string(i ? "," : "") + "{\"svg\":" + base::Marshal(base::Json(kArt)) + (hold.empty() ? "" : ",") +
             hold + "}";
    }
    return out + "]";
  }
  // Members initialise in the order they are declared: root_ reads dir_ and tools_ reads root_, so
  // these three lines cannot be reordered.
  testutil::TempDir dir_;
  std::string root_ = dir_.path();
  std::vector<mcplocal::Tool> tools_ = IconsTools(root_);
};

TEST_F(IconsTools_, ListingAndHints) {
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(tools_.size(), 4u);
  EXPECT_TRUE(tools_[0].Annotations.ReadOnly);
  EXPECT_EQ(tools_[2].Annotations.Destructive, std::optional<bool>(true));
  EXPECT_EQ(tools_[2].InputSchema["required"], base::Json::array({"id", "name", "box", "frames"}));
  EXPECT_EQ(tools_[2].InputSchema["properties"]["frames"]["items"]["additionalProperties"], base::Json(false));
  // A project without icons is an ordinary answer, not an error, and the text names the tools to
  // go on with.
  auto none = call("icons_list", "{}");
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Text,
            "no icons in .quorvel/icons yet. Make one with icons_write (frames you drew) or icons_import_sheet (a "
            "storyboard SVG with a grid of drawings).");
}

TEST_F(IconsTools_, WriteListRead) {
  // The name carries JSON-escaped quotes to show that they survive storing and are escaped again
  // in the listing. Two frames of 100 ms give the 200 ms cycle.
  auto w = call("icons_write", R"({"id":"spin","name":"Spin \"it\"","box":512,"frames":)" + frames(2) + "}");
  ASSERT_FALSE(w.IsError) << w.Text;
  EXPECT_EQ(w.Text,
            "wrote .quorvel/icons/spin: 2 frame(s), 200 ms per cycle\ncompiled: .quorvel/icons/spin/spin.svg (use it "
            "as an <img>; it animates itself)\nIt shows in Icon Studio (surface:icons); commit the folder with your "
            "change.");
  ASSERT_FALSE(call("icons_write", R"({"id":"one","name":"One","box":24,"frames":)" + frames(1) + "}").IsError);
  // The capital letter makes the folder name an invalid id. The listing must still show both good
  // icons, add the broken one at the end and set the error flag.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel/icons/Bad", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quorvel/icons/Bad/icon.json", "{}"));
  auto list = call("icons_list", "{}");
  EXPECT_TRUE(list.IsError);
  // "one" was written after "spin" but comes first, and with its single frame it shows no cycle
  // time.
  EXPECT_EQ(list.Text,
            "one  \"One\"  1 frame(s)  [compiled]\n"
            "spin  \"Spin \\\"it\\\"\"  2 frame(s), 200 ms per cycle  [compiled]\n"
            "broken: \"Bad\" is not an icon id: lowercase letters, digits and dashes");

  // Frame 0 stands for the icon itself: the answer is icon.json and the compiled file's size, not
  // a drawing.
  auto icon = call("icons_read", R"({"id":"spin","frame":0})");
  ASSERT_FALSE(icon.IsError) << icon.Text;
  EXPECT_TRUE(icon.Text.starts_with(".quorvel/icons/spin/icon.json\n{\n  \"id\": \"spin\",")) << icon.Text;
  EXPECT_TRUE(icon.Text.find("\"source\": \"written through icons_write\"") != std::string::npos);
  // The size is taken from the file on disk, so the test does not depend on how many bytes the
  // compiled icon has.
  EXPECT_TRUE(icon.Text.ends_with("}\ncompiled: .quorvel/icons/spin/spin.svg (" +
                                  std::to_string(base::ReadFile(root_ + "/.quorvel/icons/spin/spin.svg")->size()) +
                                  " bytes)"))
      << icon.Text;
  // Frames count from 1 and a fraction is cut off, so 2.7 reads frames/02.svg.
  EXPECT_EQ(call("icons_read", R"({"id":"spin","frame":2.7})").Text, ".quorvel/icons/spin/frames/02.svg\n" + kArt);
  auto bad = call("icons_read", R"({"id":"spin","frame":-1})");
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Text, "spin has 2 frame(s); frame -1 does not exist");
  // With the compiled file removed, the same read reports it as missing, while icon.json is still
  // shown.
  ASSERT_TRUE(base::Remove(root_ + "/.quorvel/icons/one/one.svg"));
  EXPECT_TRUE(call("icons_read", R"({"id":"one"})").Text.ends_with("}\ncompiled: missing"));
  EXPECT_TRUE(call("icons_read", R"({"id":"nope"})").IsError);
}

TEST_F(IconsTools_, WriteRefusals) {
  // The second entry is a bare string instead of an object. The refusal counts entries from 0,
  // hence frames[1], whereas frame files count from 1, as 01.svg below shows.
  auto str = call("icons_write", R"({"id":"x","name":"X","box":24,"frames":[{"svg":"<svg/>"},"<svg/>"]})");
  EXPECT_TRUE(str.IsError);
  EXPECT_EQ(str.Text, "refused: frames[1] has no svg");
  EXPECT_EQ(call("icons_write", R"({"id":"x","name":"X","box":24,"frames":[]})").Text,
            "refused: frames must hold at least one drawing");
  auto dirty = call("icons_write", R"({"id":"x","name":"X","box":24,"frames":[{"svg":"<svg viewBox=\"0 0 1 1\"><script/></svg>"}]})");
  EXPECT_TRUE(dirty.IsError);
  EXPECT_EQ(dirty.Text, "refused: x/frames/01.svg is not a clean icon: <script> element");
  // The refused write must not leave even an empty icon folder behind.
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/x"));
  // Without hold a frame stays 400 ms; a hold given as text is 0.
  auto held = call("icons_write", R"({"id":"h","name":"H","box":24,"frames":)" + frames(2, "") + "}");
  EXPECT_NE(held.Text.find("800 ms per cycle"), std::string::npos) << held.Text;
  auto text = call("icons_write", R"({"id":"t","name":"T","box":24,"frames":)" + frames(2, R"("hold":"300")") + "}");
  EXPECT_TRUE(text.IsError);
  EXPECT_EQ(text.Text, "refused: icon.json (t): an animated icon needs at least one frame with a hold above 0");
  // Cycles of a million ms and more print with an exponent.
  auto long_cycle = call("icons_write", R"({"id":"slow","name":"Slow","box":24,"frames":)" +
                                            frames(2, R"("hold":1000000)") + "}");
  EXPECT_NE(long_cycle.Text.find(": 2 frame(s), 2e+06 ms per cycle\n"), std::string::npos) << long_cycle.Text;
  // Relies on "h" having been written above with two frames; without force the second write is
  // refused.
  auto exists = call("icons_write", R"({"id":"h","name":"H","box":24,"frames":)" + frames(1) + "}");
  EXPECT_EQ(exists.Text, "refused: .quorvel/icons/h already exists; pass --force (force:true) to replace it");
  auto replaced = call("icons_write", R"({"id":"h","name":"H","box":24,"force":true,"frames":)" + frames(1) + "}");
  EXPECT_TRUE(replaced.Text.starts_with("replaced .quorvel/icons/h: 1 frame(s)\n")) << replaced.Text;
  // The earlier version had two frames and the new one has one, so a leftover 02.svg would mean
  // that the old folder was only written over.
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/h/frames/02.svg"));
}

TEST_F(IconsTools_, ImportSheet) {
  // The groups are deliberately out of reading order: the cell at (0,0) comes second in the text.
  // Frame 01 must hold its <q/>, which shows that cells are ordered by position.
  const std::string sheet = "<svg xmlns=\"http://www.w3.org/2000/svg\"><g transform=\"translate(512,0)\"><p/></g>"
                            "<g transform=\"translate(0,0)\"><q/></g><g transform=\"translate(0,512)\"><r/></g></svg>";
  ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel/drops", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quorvel/drops/sheet.svg", sheet));
  // When both path and svg are given, path wins: source.svg must equal the sheet from the file.
  // Three cells at the default 400 ms make 1200 ms.
  auto r = call("icons_import_sheet", R"({"id":"walk","name":"Walk","path":".quorvel/drops/sheet.svg","svg":"ignored"})");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("wrote .quorvel/icons/walk: 3 frame(s), 1200 ms per cycle\n")) << r.Text;
  EXPECT_EQ(*base::ReadFile(root_ + "/.quorvel/icons/walk/source.svg"), sheet);
  const std::string f1 = *base::ReadFile(root_ + "/.quorvel/icons/walk/frames/01.svg");
  EXPECT_NE(f1.find("viewBox=\"0 0 512 512\""), std::string::npos);
  EXPECT_NE(f1.find("<q/>"), std::string::npos);
  auto json = *base::ReadFile(root_ + "/.quorvel/icons/walk/icon.json");
  EXPECT_NE(json.find("\"source\": \".quorvel/drops/sheet.svg\""), std::string::npos);

  // Picks count from 1 and fractions are cut, so [3,1.9] takes cells 3 and 1. Two frames of 50 ms
  // give 100 ms per cycle.
  auto picked = call("icons_import_sheet", R"({"id":"p","name":"P","svg":)" + base::Marshal(base::Json(sheet)) +
                                               R"(,"pick":[3,1.9],"box":24,"hold":50})");
  ASSERT_FALSE(picked.IsError) << picked.Text;
  EXPECT_TRUE(picked.Text.starts_with("wrote .quorvel/icons/p: 2 frame(s), 100 ms per cycle\n")) << picked.Text;
  EXPECT_NE(base::ReadFile(root_ + "/.quorvel/icons/p/icon.json")->find("a storyboard given to icons_import_sheet"),
            std::string::npos);

  auto abs = call("icons_import_sheet", R"({"id":"a","name":"A","path":"/etc/passwd"})");
  EXPECT_TRUE(abs.IsError);
  EXPECT_EQ(abs.Text, "refused: /etc/passwd is an absolute path: this door takes paths relative to the working copy");
  auto out = call("icons_import_sheet", R"({"id":"a","name":"A","path":"../x.svg"})");
  EXPECT_TRUE(out.IsError);
  EXPECT_TRUE(out.Text.starts_with("refused: ../x.svg is outside this working copy")) << out.Text;
  // The link lies inside the project but its target does not. The target is a valid sheet, so the
  // refusal cannot come from a missing file or bad content.
  testutil::TempDir elsewhere;
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere.path() + "/s.svg", sheet));
  ASSERT_EQ(::symlink((elsewhere.path() + "/s.svg").c_str(), (root_ + "/link.svg").c_str()), 0);
  auto link = call("icons_import_sheet", R"({"id":"a","name":"A","path":"link.svg"})");
  EXPECT_TRUE(link.IsError);
  EXPECT_TRUE(link.Text.starts_with("refused: ")) << link.Text;
  EXPECT_EQ(call("icons_import_sheet", R"({"id":"a","name":"A"})").Text,
            "refused: give path (a sheet in this project) or svg (the sheet itself)");
  EXPECT_EQ(call("icons_import_sheet", R"({"id":"a","name":"A","svg":"<svg/>"})").Text,
            "no cells on this sheet: expected top-level <g transform=\"translate(x,y) …\"> groups");
  // Cells count from 1, so 0 is out of range even though the sheet has three.
  EXPECT_EQ(call("icons_import_sheet", R"({"id":"a","name":"A","svg":)" + base::Marshal(base::Json(sheet)) +
                                           R"(,"pick":[0]})")
                .Text,
            "pick 0: the sheet has 3 cells");
}

}  // namespace
}  // namespace qvl::mcptools
