/*
 * Tests the picture store against real files in a temporary folder: what a save writes and fills
 * in, which names are refused, what happens when a card is missing or a link leads out, and how a
 * repeated save behaves. A last test replays stored fuzz inputs through the fuzz entry point.
 */
#include "features/image-gen/runner/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "features/image-gen/runner/test_support.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

// Declared outside the namespaces and only defined elsewhere; the corpus test at the end passes it
// on as a function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#include "platform/testutil/corpus.hpp"

namespace qvl::features::image_gen {
namespace {

// Gives each test a fresh folder and removes it afterwards, so saved files cannot leak from one
// test into another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("imagegen-store"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(StoreTest, SaveThenFindByName) {
  // The "assets" folder does not exist yet, so Save has to create it and its mode can be checked
  // below.
  Store store(base::Join(dir_, "assets"));
  const std::string png = testing::TinyPNG();
  contract::ImageGenAsset card{.CreatedAt = "2026-12-27T10:00:00+01:00", .Prompt = "a fox"};
  card.Result.Width = 1;
  ASSERT_TRUE(store.Save(png, card));
  const std::string name = card.AssetRef.substr(7);
  EXPECT_EQ(card.AssetRef, Store::RefOf(png));
  EXPECT_EQ(card.Result.AssetRef, card.AssetRef);
  EXPECT_EQ(card.Mime, "image/png");
  EXPECT_EQ(card.Bytes, static_cast<int64_t>(png.size()));
  auto path = store.Path(name);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*base::ReadFile(*path), png);
  auto back = store.Card(name);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->AssetRef, "sha256:" + name);
  EXPECT_EQ(back->Result.AssetRef, back->AssetRef);
  EXPECT_EQ(back->Prompt, "a fox");
  // Reads the raw JSON, since a decoded card may not show whether a key was absent or merely
  // empty.
  auto raw = base::Unmarshal(*base::ReadFile(base::Join(dir_, "assets", name + ".json")));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->contains("negativePrompt")) << "no negative prompt, no key";
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Join(dir_, "assets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, NamesThatAreNotFound) {
  Store store(dir_);
  contract::ImageGenAsset card;
  ASSERT_TRUE(store.Save(testing::TinyPNG(), card));
  const std::string name = card.AssetRef.substr(7);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The lengths are 64, 63, 65 and 71, then 64 again for "../" plus 61 digits, which passes the
  // length check and fails on its characters. The 64 zeros are a valid name with no file, so that
  // case fails at the open instead.
  for (const std::string& bad : {upper, name.substr(1), name + "0", "sha256:" + name, std::string("../") + name.substr(3),
                                 std::string(64, '0')}) {
    auto p = store.Path(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(Is(p.error(), ErrNoSuchPicture));
    EXPECT_EQ(p.error().Message(), "no such picture");
    EXPECT_FALSE(store.Card(bad)) << bad;
  }
}

TEST_F(StoreTest, PictureWithoutCardAndLinksOut) {
  Store store(base::Join(dir_, "a"));
  contract::ImageGenAsset card;
  ASSERT_TRUE(store.Save(testing::TinyPNG(), card));
  const std::string name = card.AssetRef.substr(7);
  ASSERT_TRUE(base::Remove(base::Join(dir_, "a", name + ".json")));
  // Path looks only at the PNG, so it still succeeds once the card is gone.
  EXPECT_TRUE(store.Path(name));
  auto c = store.Card(name);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no such picture");
  // A link in the folder that leads out of it is not served.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "secret"), "x"));
  // A well-formed name, so the refusal must come from opening the link and not from the name
  // check.
  const std::string other(64, 'b');
  ASSERT_EQ(::symlink(base::Join(dir_, "secret").c_str(), base::Join(dir_, "a", other + ".png").c_str()), 0);
  EXPECT_FALSE(store.Open(other));
}

TEST_F(StoreTest, SavingTheSamePictureTwiceKeepsTheLastCard) {
  Store store(dir_);
  contract::ImageGenAsset one{.Prompt = "first"};
  contract::ImageGenAsset two{.Prompt = "second"};
  ASSERT_TRUE(store.Save(testing::TinyPNG(), one));
  ASSERT_TRUE(store.Save(testing::TinyPNG(), two));
  // The prompt is no part of the digest, so both saves use the same two files and the second card
  // replaces the first.
  EXPECT_EQ(one.AssetRef, two.AssetRef);
  EXPECT_EQ(store.Card(two.AssetRef.substr(7))->Prompt, "second");
  auto names = base::ReadDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u) << "one PNG and one card, no temporary left";
}

TEST(Store, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/sidecar", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::features::image_gen
