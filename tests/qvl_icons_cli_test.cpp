// The icon studio through the built programs: `qvl icons` in a project made
// in a temporary folder (list, show, add, import-sheet, build and its
// check), and the four icon tools through `qvl mcp serve`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Runs the built qvl against a project that the fixture lays out afresh for each test, then
// compares exit codes, printed text and the files left on disk. The drawing below and the
// generated sheets are the input, and the last test drives the same project through a Door before
// listing it with the command. State passes from step to step only through the project folder, so
// the steps inside a test depend on their order. Exit code 2 marks a mistake in the words, 1 a
// request that failed.
const std::string kLogo =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none"><circle cx="12" cy="12" r="9"/></svg>)~";

// A sheet of n cells in two columns, 512 apart. With n = 3 the cells sit at (0,0), (512,0) and
// (0,512), and their rects are 1, 2 and 3 wide, so the width tells which cell a frame was cut
// from. The text element stands outside the cells and must not be counted as one.
std::string sheetOf(int n) {
  std::string s = R"~(<svg xmlns="http://www.w3.org/2000/svg" stroke="currentColor"><text>storyboard</text>)~";
  for (int i = 0; i < n; ++i) {
    s += "<g transform=\"translate(" + std::to_string(i % 2 * 512) + "," + std::to_string(i / 2 * 512) +
         ") scale(0.5)\"><rect width=\"" + std::to_string(i + 1) + "\"/></g>";
  }
  return s + "</svg>";
}

class IconsCli : public ::testing::Test {
 protected:
  // The .quorvel folder is what makes the directory a project. art/deep stays empty: it is a place
  // to run from that lies two levels below the root.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_.sub(".quorvel"), 0755));
    ASSERT_TRUE(base::MkdirAll(repo_.sub("art/deep"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("art/logo.svg"), kLogo));
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("art/sheet.svg"), sheetOf(3)));
  }
  // Without a dir the command runs at the project root. An empty list of words is a bare `qvl
  // icons`, which lists.
  proc::Output Qvl(std::vector<std::string> words, const std::string& dir = "") {
    words.insert(words.begin(), "icons");
    return e2e::RunOrFail(
        e2e::QvlCommand(home_.path(), dir.empty() ? repo_.path() : dir, std::move(words), {}, 120s));
  }
  // The project and the home are separate directories, so nothing qvl keeps in its home can show
  // up among the project's files.
  testutil::TempDir repo_{"qvl-icons-repo-"};
  testutil::TempDir home_{"qvl-icons-home-"};
};

// The project is looked for before the words are read, so even --help fails here. The search goes
// upward, so the test also needs every folder above the temporary one to be free of .quorvel.
TEST_F(IconsCli, OutsideAProjectEveryWordFails) {
  testutil::TempDir bare{"qvl-icons-bare-"};
  for (const std::vector<std::string>& w : std::vector<std::vector<std::string>>{{}, {"--help"}, {"list"}}) {
    auto r = Qvl(w, bare.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "icons: no .quorvel/ above the current directory; run this inside a Quorvel project\n");
  }
}

TEST_F(IconsCli, UsageAndWordMistakes) {
  auto help = Qvl({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("qvl icons: the project's icons in .quorvel/icons\n\n"
                                   "  qvl icons [list]            every icon: frames, cycle, compiled or stale\n"))
      << help.out;
  // Run from art/deep, this finds the project two levels up. With no icons the hint comes as plain
  // text even under --json.
  auto empty = Qvl({"--json"}, repo_.sub("art/deep"));
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "no icons in .quorvel/icons yet: qvl icons add <file.svg> --id <id> --name \"<name>\"\n");
  // There is no word "check", only the flag of build. The mistake is named first and the whole
  // usage follows, both on stderr.
  auto check = Qvl({"check"});
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_TRUE(check.err.starts_with("icons: unknown command \"check\"\n\nqvl icons: the project's icons")) << check.err;
  // show takes exactly one id: none and two are both answered with its usage line.
  for (const std::vector<std::string>& w : std::vector<std::vector<std::string>>{{"show"}, {"show", "a", "b"}}) {
    auto r = Qvl(w);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "qvl icons show <id>\n");
  }
  // The file and the id are given but --name is not, and the name is required.
  auto noname = Qvl({"add", "art/logo.svg", "--id", "logo"});
  EXPECT_EQ(noname.exit_code, 2);
  EXPECT_EQ(noname.err, "qvl icons add <file.svg> --id <id> --name \"<name>\"\n");
  auto badflag = Qvl({"build", "--nope"});
  EXPECT_EQ(badflag.exit_code, 2);
}

TEST_F(IconsCli, AddShowReplaceAndList) {
  // Here the flags come before the file, further down the file comes first. Both orders have to
  // parse.
  auto add = Qvl({"add", "--id", "logo", "--name", "Logo", "art/logo.svg"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "wrote .quorvel/icons/logo: 1 frame(s); compiled .quorvel/icons/logo/logo.svg\n");
  auto show = Qvl({"show", "logo"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  // Read for its size: the last line of show must give the byte count of the file on disk, so no
  // number is fixed here.
  auto compiled = base::ReadFile(repo_.sub(".quorvel/icons/logo/logo.svg"));
  ASSERT_TRUE(compiled);
  // The box width of 24 comes from the viewBox of the drawing, as add was given no size.
  EXPECT_TRUE(show.out.starts_with(".quorvel/icons/logo\n{\n  \"id\": \"logo\",\n  \"name\": \"Logo\",\n  \"box\": {\n"
                                   "    \"w\": 24,\n"))
      << show.out;
  // Without --source the path as typed is recorded as the source.
  EXPECT_TRUE(show.out.ends_with("  \"source\": \"art/logo.svg\"\n}\ncompiled: .quorvel/icons/logo/logo.svg, " +
                                 std::to_string(compiled->size()) + " bytes\n"))
      << show.out;
  // An id already taken is a failed request, not a usage mistake, hence 1 and not 2. The icon is
  // replaced only with --force.
  auto again = Qvl({"add", "art/logo.svg", "--id", "logo", "--name", "Logo"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "icons: .quorvel/icons/logo already exists; pass --force (force:true) to replace it\n");
  auto forced = Qvl({"add", "art/logo.svg", "--id", "logo", "--name", "Logo", "--force", "--source", "hand"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(forced.out.starts_with("replaced .quorvel/icons/logo: 1 frame(s)")) << forced.out;
  auto list = Qvl({});
  EXPECT_EQ(list.exit_code, 0);
  // A single frame has no cycle, so no milliseconds are shown, unlike the two-frame icon in the
  // next test.
  EXPECT_EQ(list.out, "logo                      1 frame(s)  Logo  [compiled]\n");
  auto dirty = base::WriteFileAtomic(repo_.sub("art/bad.svg"), R"~(<svg viewBox="0 0 1 1" onload="x()"/>)~");
  ASSERT_TRUE(dirty);
  auto refused = Qvl({"add", "art/bad.svg", "--id", "bad", "--name", "Bad"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "icons: bad/frames/01.svg is not a clean icon: event handler attribute (on…=)\n");
  // The refusal must come before anything is written: a folder left behind would make the next
  // list see a half-made icon.
  EXPECT_FALSE(base::Exists(repo_.sub(".quorvel/icons/bad")));
}

TEST_F(IconsCli, ImportSheetPicksAndBuild) {
  // Picks count from 1 and the frames are numbered anew: cell 3 becomes frames/02.svg, which is
  // why its rect is 3 wide. Two frames at 400 ms each give the 800 ms cycle.
  auto r = Qvl({"import-sheet", "art/sheet.svg", "--id", "spin", "--name", "Spinner", "--pick", "1,3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote .quorvel/icons/spin: 2 frame(s), 800 ms per cycle; compiled .quorvel/icons/spin/spin.svg\n");
  auto f2 = base::ReadFile(repo_.sub(".quorvel/icons/spin/frames/02.svg"));
  ASSERT_TRUE(f2);
  EXPECT_NE(f2->find("<rect width=\"3\"/>"), std::string::npos) << *f2;
  // The whole sheet is kept byte for byte, with cell 2 that was not picked.
  EXPECT_EQ(*base::ReadFile(repo_.sub(".quorvel/icons/spin/source.svg")), sheetOf(3));
  // Picks start at 1, so 0 is out of range and is told how many cells there are.
  auto zero = Qvl({"import-sheet", "art/sheet.svg", "--id", "z", "--name", "Z", "--pick", "0"});
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_EQ(zero.err, "icons: pick 0: the sheet has 3 cells\n");
  // The 2 is a valid pick, so the complaint is about x: a pick that is not a number is reported as
  // -1.
  auto x = Qvl({"import-sheet", "art/sheet.svg", "--id", "z", "--name", "Z", "--pick", "2,x"});
  EXPECT_EQ(x.err, "icons: pick -1: the sheet has 3 cells\n");
  ASSERT_EQ(Qvl({"add", "art/logo.svg", "--id", "logo", "--name", "Logo"}).exit_code, 0);

  // A compiled file edited by hand is stale until the next build.
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/icons/spin/spin.svg"), "<svg/>"));
  // The order is by id, not by age: logo was added after spin and still comes first.
  auto list = Qvl({"list"});
  EXPECT_EQ(list.out,
            "logo                      1 frame(s)  Logo  [compiled]\n"
            "spin                      2 frame(s), 800 ms  Spinner  [stale]\n");
  auto check = Qvl({"build", "--check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.err, "stale: .quorvel/icons/spin/spin.svg (run: qvl icons build)\n");
  // --check only reports. The hand-made content must still be there, or the build below would have
  // nothing to repair.
  EXPECT_EQ(*base::ReadFile(repo_.sub(".quorvel/icons/spin/spin.svg")), "<svg/>");
  auto build = Qvl({"build"});
  EXPECT_EQ(build.exit_code, 0) << build.err;
  // Only the stale file is written and named; logo already matches its frames and is left out.
  EXPECT_EQ(build.out, "wrote .quorvel/icons/spin/spin.svg\n");
  auto ok = Qvl({"build", "--check"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "icons: 2 compiled files match their frames\n");

  // A broken icon fails the list and the build, and the build writes nothing.
  ASSERT_TRUE(base::MkdirAll(repo_.sub(".quorvel/icons/My-Icon"), 0755));
  // The folder's name alone breaks this icon: the capitals in My-Icon are not allowed in an id.
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/icons/My-Icon/icon.json"), "{}"));
  auto broken = Qvl({});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "broken: \"My-Icon\" is not an icon id: lowercase letters, digits and dashes\n");
  EXPECT_EQ(Qvl({"build"}).exit_code, 1);
}

TEST_F(IconsCli, ToolsThroughTheDoor) {
  // The fixture makes a Quorvel project but no git repository, so this test turns the folder into
  // a working copy before the door opens on it.
  proc::Command git;
  git.argv = {"git", "-C", repo_.path(), "init", "-q"};
  git.env = e2e::BaseEnv(home_.path());
  auto g = proc::Run(Context::Background(), git);
  ASSERT_TRUE(g && g->exit_code == 0);
  e2e::Door door(repo_.path(), e2e::BaseEnv(home_.path()));
  auto [empty, empty_err] = door.Call("icons_list", "{}");
  EXPECT_FALSE(empty_err);
  EXPECT_TRUE(empty.starts_with("no icons in .quorvel/icons yet.")) << empty;

  // Marshal returns a complete JSON string, quotes and escapes included, so it is pasted into the
  // request below without quotes around it.
  const std::string frame = base::Marshal(base::Json(kLogo));
  // The second frame gives no hold, so a default fills it in: of the 800 ms cycle, 200 are the
  // first hold and 600 are left for the second hold and the fades.
  auto [w, w_err] = door.Call("icons_write", R"~({"id":"pulse","name":"Pulse","box":24,"fade":100,"frames":[{"svg":)~" +
                                                 frame + R"~(,"hold":200},{"svg":)~" + frame + "}]}");
  EXPECT_FALSE(w_err) << w;
  EXPECT_TRUE(w.starts_with("wrote .quorvel/icons/pulse: 2 frame(s), 800 ms per cycle\n")) << w;
  EXPECT_TRUE(base::Exists(repo_.sub(".quorvel/icons/pulse/pulse.svg")));

  auto [list, list_err] = door.Call("icons_list", "{}");
  EXPECT_FALSE(list_err);
  EXPECT_EQ(list, "pulse  \"Pulse\"  2 frame(s), 800 ms per cycle  [compiled]");
  // Frames count from 1 here too, so 2 reads frames/02.svg. The drawing comes back unchanged after
  // its path.
  auto [f, f_err] = door.Call("icons_read", R"({"id":"pulse","frame":2})");
  EXPECT_FALSE(f_err);
  EXPECT_EQ(f, ".quorvel/icons/pulse/frames/02.svg\n" + kLogo);

  // Without picks every cell becomes a frame: three at 400 ms make 1200.
  auto [sheet, sheet_err] = door.Call("icons_import_sheet", R"({"id":"walk","name":"Walk","path":"art/sheet.svg"})");
  EXPECT_FALSE(sheet_err) << sheet;
  EXPECT_TRUE(sheet.starts_with("wrote .quorvel/icons/walk: 3 frame(s), 1200 ms per cycle\n")) << sheet;
  // A path that climbs out of the working copy is refused by where it points; the test creates no
  // such file.
  auto [out, out_err] = door.Call("icons_import_sheet", R"({"id":"x","name":"X","path":"../elsewhere.svg"})");
  EXPECT_TRUE(out_err);
  EXPECT_TRUE(out.starts_with("refused: ../elsewhere.svg is outside this working copy")) << out;
  auto [dirty, dirty_err] =
      door.Call("icons_write", R"({"id":"d","name":"D","box":24,"frames":[{"svg":"<svg viewBox=\"0 0 1 1\"><script/></svg>"}]})");
  EXPECT_TRUE(dirty_err);
  EXPECT_EQ(dirty, "refused: d/frames/01.svg is not a clean icon: <script> element");

  // What the door wrote is what the command lists.
  auto r = Qvl({});
  // Exactly two icons are listed, so the refused calls for x and d left nothing behind.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "pulse                     2 frame(s), 800 ms  Pulse  [compiled]\n"
            "walk                      3 frame(s), 1200 ms  Walk  [compiled]\n");
}

}  // namespace
}  // namespace qvl
