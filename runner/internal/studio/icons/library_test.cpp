/*
 * Checks the icon store against real folders on disk: writing an icon, listing, loading and
 * building icons, and the refusals of each. Every test gets its own temporary project from the
 * fixture, calls the library on that root, then looks both at the returned value and at what is on
 * disk. Files are put in place by hand where a test needs a state that Write would not produce,
 * such as a bad description or a link. Most refusals are compared by their message, so a change of
 * wording in the library shows up here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

// Its viewBox is 24 by 24, the same box the tests pass to Write as width and height.
const std::string kDrawing = R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M0 0"/></svg>)~";

// Starts each test with a root that holds an empty .quorvel folder.
class Library : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel", 0755)); }
  // Gives a marker text when the file can't be read, so a comparison fails with a readable value
  // instead of dereferencing a failed result.
  std::string read(const std::string& rel) {
    auto t = base::ReadFile(root_ + "/" + rel);
    return t ? *t : "<missing>";
  }
  // Creates the parent folders first. The ASSERT macros return from this helper only, so a failure
  // here is recorded but the calling test goes on.
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(root_ + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, text));
  }
  // Must stay declared before root_: members are initialised in declaration order and root_ is
  // taken from dir_.path().
  testutil::TempDir dir_;
  std::string root_ = dir_.path();
};

TEST_F(Library, EmptyProjectListsNothing) {
  auto [all, broken] = List(root_);
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(broken.empty());
}

TEST_F(Library, WriteOneDrawing) {
  auto w = Write(root_, "logo", "Logo", 24, 24, {kDrawing}, {400}, 0, false, 0, "logo.svg", false, "");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Dir, ".quorvel/icons/logo");
  EXPECT_EQ(w->CompiledPath, ".quorvel/icons/logo/logo.svg");
  EXPECT_FALSE(w->Replaced);
  // A lone drawing is stored with a hold of 0 although 400 was passed in.
  EXPECT_EQ(w->Spec.Frames[0].Hold, 0);
  EXPECT_EQ(read(".quorvel/icons/logo/frames/01.svg"), kDrawing);
  const std::string json = read(".quorvel/icons/logo/icon.json");
  EXPECT_NE(json.find("\"hold\": 0\n"), std::string::npos);
  // Matching through the closing brace and the last newline also proves that no tags field follows
  // source.
  EXPECT_NE(json.find("\"loop\": true,\n  \"poster\": 0,\n  \"source\": \"logo.svg\"\n}\n"), std::string::npos);
  auto st = base::Stat(root_ + "/.quorvel/icons/logo/icon.json");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0644u);

  auto [all, broken] = List(root_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].Stale);
  EXPECT_TRUE(broken.empty());

  // The same id again, with the force argument still false, is refused.
  auto again = Write(root_, "logo", "Logo", 24, 24, {kDrawing}, {0}, 0, false, 0, "", false, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), ".quorvel/icons/logo already exists; pass --force (force:true) to replace it");
}

// Goes from five frames to three with force set: frames 04 and 05 must disappear, or the folder
// would keep drawings that icon.json no longer names.
TEST_F(Library, ReplacingRemovesLeftoverFrames) {
  const std::vector<std::string> five(5, kDrawing);
  ASSERT_TRUE(Write(root_, "dots", "Dots", 24, 24, five, std::vector<double>(5, 100), 0, false, 0, "", false, ""));
  put(".quorvel/icons/dots/source.svg", "<svg/>");
  auto w = Write(root_, "dots", "Dots", 24, 24, {kDrawing, kDrawing, kDrawing}, {100, 100, 100}, 50, true, 2, "", true, "");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->Replaced);
  EXPECT_TRUE(base::Exists(root_ + "/.quorvel/icons/dots/frames/03.svg"));
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/dots/frames/04.svg"));
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/dots/frames/05.svg"));
  EXPECT_EQ(read(".quorvel/icons/dots/source.svg"), "<svg/>");  // no sheet: left alone
  // Three holds of 100 plus two fades of 50 make 400. A looping icon would count a third fade and
  // give 450.
  EXPECT_EQ(w->Spec.CycleMs(), 400);
}

// Written, an icon with a file past what Load reads was reported done and
// then never loaded: it is refused and nothing written.
TEST_F(Library, AnIconLargerThanItsReaderTakesIsRefusedAndNothingWritten) {
  // The name alone fills the byte limit that Load sets for icon.json, so the braces and other
  // fields push the file past it.
  auto big = Write(root_, "logo", std::string(kMaxDescriptionBytes, 'n'), 24, 24, {kDrawing}, {0}, 0, false, 0, "",
                   false, "");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/logo"));
  auto [all, broken] = List(root_);
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(broken.empty());
}

// The second call has one good drawing and one refused drawing. The icon folder must still not
// exist, so the checks have to run on all the drawings before the first write.
TEST_F(Library, RefusedIconWritesNothing) {
  auto mismatch = Write(root_, "x", "X", 24, 24, {kDrawing}, {1, 2}, 0, false, 0, "", false, "");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "1 frames but 2 hold times");
  auto dirty = Write(root_, "x", "X", 24, 24, {kDrawing, R"~(<svg viewBox="0 0 1 1" onclick="x"/>)~"}, {1, 2}, 0, false,
                     0, "", false, "");
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().Message(), "x/frames/02.svg is not a clean icon: event handler attribute (on…=)");
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/x"));
}

// Sets up one entry of each kind beside a good icon: a folder whose name is no id, a folder
// starting with an underscore, a plain file and a folder without icon.json. Only the first is
// reported as broken; the other three are passed over silently.
TEST_F(Library, BrokenUnderscoreAndStale) {
  ASSERT_TRUE(Write(root_, "good", "Good", 24, 24, {kDrawing}, {0}, 0, false, 0, "", false, ""));
  put(".quorvel/icons/My-Icon/icon.json", "{}");
  put(".quorvel/icons/_drafts/icon.json", read(".quorvel/icons/good/icon.json"));
  put(".quorvel/icons/notes.txt", "x");
  ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel/icons/empty", 0755));
  // Load accepts a missing compiled file, so the icon is still listed, as stale and with Compiled
  // empty.
  ASSERT_TRUE(base::Remove(root_ + "/.quorvel/icons/good/good.svg"));

  auto [all, broken] = List(root_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Stale);
  EXPECT_TRUE(all[0].Compiled.empty());
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].Message(), "\"My-Icon\" is not an icon id: lowercase letters, digits and dashes");

  // One broken icon stops the whole build, so even the good icon's compiled file is not written.
  auto refused = Build(root_, false);
  ASSERT_TRUE(refused.Err);
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/good/good.svg"));

  ASSERT_TRUE(base::RemoveAll(root_ + "/.quorvel/icons/My-Icon"));
  // With true, Build names the stale file but leaves the disk alone. With false it names the same
  // file and writes it, and a further run finds nothing to do.
  auto check = Build(root_, true);
  EXPECT_FALSE(check.Err);
  EXPECT_EQ(check.Stale, std::vector<std::string>{".quorvel/icons/good/good.svg"});
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/icons/good/good.svg"));
  auto built = Build(root_, false);
  EXPECT_FALSE(built.Err);
  EXPECT_EQ(built.Stale, std::vector<std::string>{".quorvel/icons/good/good.svg"});
  EXPECT_TRUE(base::Exists(root_ + "/.quorvel/icons/good/good.svg"));
  EXPECT_TRUE(Build(root_, false).Stale.empty());
}

TEST_F(Library, LoadMessages) {
  auto bad_id = Load(root_, "a/b");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Message(), "\"a/b\" is not an icon id: lowercase letters, digits and dashes");
  auto missing = Load(root_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no icon \"nope\" in .quorvel/icons");
  // Only the start of this message is compared, because the rest is the JSON parser's own text.
  put(".quorvel/icons/junk/icon.json", "{,");
  auto junk = Load(root_, "junk");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with(".quorvel/icons/junk/icon.json: ")) << junk.error().Message();
  put(".quorvel/icons/other/icon.json",
      R"~({"id":"else","name":"x","box":{"w":1,"h":1},"frames":[{"file":"frames/01.svg","hold":0}]})~");
  auto other = Load(root_, "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), ".quorvel/icons/other: id \"else\" does not match its folder");
  // The description passes its checks, but the frame it names is not on disk, so Load gets as far
  // as reading drawings and fails there.
  put(".quorvel/icons/lost/icon.json",
      R"~({"id":"lost","name":"x","box":{"w":1,"h":1},"frames":[{"file":"frames/01.svg","hold":0}]})~");
  auto lost = Load(root_, "lost");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("lost: frame frames/01.svg: ")) << lost.error().Message();
}

// The link target exists and holds a drawing that other tests accept, so neither a missing file
// nor a bad drawing explains the refusal.
TEST_F(Library, LinksNeverLeadOut) {
  testutil::TempDir outside;
  ASSERT_TRUE(base::WriteFileAtomic(outside.path() + "/secret.svg", kDrawing));
  put(".quorvel/icons/peek/icon.json",
      R"~({"id":"peek","name":"x","box":{"w":1,"h":1},"frames":[{"file":"frames/01.svg","hold":0}]})~");
  ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel/icons/peek/frames", 0755));
  ASSERT_EQ(::symlink((outside.path() + "/secret.svg").c_str(), (root_ + "/.quorvel/icons/peek/frames/01.svg").c_str()),
            0);
  EXPECT_FALSE(Load(root_, "peek"));
  // A frames folder that is a link out is refused before anything is written there.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.quorvel/icons/jump", 0755));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root_ + "/.quorvel/icons/jump/frames").c_str()), 0);
  auto w = Write(root_, "jump", "Jump", 24, 24, {kDrawing}, {0}, 0, false, 0, "", false, "");
  EXPECT_FALSE(w);
  // A frame written through the link would land in the outside folder, so that is where its
  // absence is checked.
  EXPECT_FALSE(base::Exists(outside.path() + "/01.svg"));
}

}  // namespace
}  // namespace qvl::icons
