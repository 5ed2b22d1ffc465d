// The profile store over a real folder.
#include "platform/browserpool/profiles.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/browserpool/browserpool.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::browserpool {
namespace {

// A failed ASSERT returns from this helper only; the calling test goes on.
void writeUnder(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, data));
}

TEST(Profiles, NamesSlugsAndKinds) {
  testutil::TempDir dir;
  Profiles store(dir.path() + "/browser");
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Listing must not create the root; the folder first appears with a write.
  EXPECT_FALSE(base::Exists(dir.path() + "/browser"));

  // Spaces around the name and the colour are trimmed, and the empty kind becomes "personal".
  auto p = store.Add("  Work mail ", "", " teal ");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, "work-mail");
  EXPECT_EQ(p->Name, "Work mail");
  EXPECT_EQ(p->Kind, "personal");
  EXPECT_EQ(p->Color, "teal");
  EXPECT_FALSE(p->Shared);

  struct Case {
    std::string name;
    std::string kind;
    std::string error;
  };
  // The first two clash in different ways: "work MAIL" equals the stored name when case is folded,
  // while "Work-mail" matches only through its id. "Work" and "work " show that kinds are compared
  // exactly.
  const std::vector<Case> refused = {
      {"work MAIL", "", "a browser profile with this name already exists: \"work MAIL\""},
      {"Work-mail", "", "a browser profile with this name already exists: \"Work-mail\""},
      {"!!!", "", "the name \"!!!\" leaves nothing for an id"},
      {"   ", "", "a browser profile needs a name"},
      {"Other", "Work", "unknown profile kind \"Work\" (personal, work or test)"},
      {"Other", "work ", "unknown profile kind \"work \" (personal, work or test)"},
  };
  for (const auto& c : refused) {
    auto r = store.Add(c.name, c.kind, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(Is(store.Add("WORK mail", "", "").error(), ErrProfileExists));
  // Cyrillic letters are lowered and kept, and only the space turns into a dash.
  auto cyr = store.Add("Почта Банк", "test", "");
  ASSERT_TRUE(cyr);
  EXPECT_EQ(cyr->ID, "почта-банк");
  EXPECT_EQ(Slug("--A  b!!c--"), "a-b-c");

  // The file: indented, in order of adding, mode 0600.
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/browser/profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/browser").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(dir.path() + "/browser/profiles.json");
  ASSERT_TRUE(text);
  // Pins the two-space indent and `id` as the first key of an entry.
  EXPECT_TRUE(base::HasPrefix(*text, "{\n  \"profiles\": [\n    {\n      \"id\": \"work-mail\",")) << *text;
  auto list = store.List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "почта-банк");
}

TEST(Profiles, FindPatchTouchRemove) {
  testutil::TempDir dir;
  Profiles store(dir.path());
  ASSERT_TRUE(store.Add("Work mail", "work", ""));
  ASSERT_TRUE(store.Add("Shop", "", ""));
  // One reference for each way to match: the exact id, the name ignoring case, and the slug. "Work
  // Mail!" has two spaces and a mark, so it fails as a name but slugs to "work-mail".
  for (std::string ref : {"work-mail", "WORK MAIL", "Work  Mail!"}) {
    auto p = store.Find(ref);
    ASSERT_TRUE(p) << ref;
    EXPECT_EQ(p->ID, "work-mail");
  }
  // A blank reference gives the bare message, with no quoted text after it.
  auto blank = store.Find("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "no such browser profile");
  EXPECT_EQ(store.Find("nope").error().Message(), "no such browser profile: \"nope\"");

  // Its own name in another case is no clash.
  EXPECT_TRUE(store.Patch("work-mail", {.Name = "WORK MAIL"}));
  auto clash = store.Patch("work-mail", {.Name = "shop"});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), ErrProfileExists));
  // "Shop" is a name whose id is "shop". Find would accept it, but Patch takes exact ids.
  EXPECT_TRUE(Is(store.Patch("Shop", {.Shared = true}).error(), ErrNoProfile));
  // An empty colour is still a present field, so it is applied. The id must outlive the rename.
  auto changed = store.Patch("work-mail", {.Name = "Mail", .Color = "", .Shared = true});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ID, "work-mail");
  EXPECT_EQ(changed->Name, "Mail");
  EXPECT_TRUE(changed->Shared);

  // The name is "Mail" by now, so this lookup works through the unchanged id.
  EXPECT_FALSE(store.Find("work-mail")->SignedInAt);
  ASSERT_TRUE(store.Touch("work-mail"));
  EXPECT_TRUE(store.Find("work-mail")->SignedInAt);
  EXPECT_TRUE(Is(store.Touch("x").error(), ErrNoProfile));

  // Removing deletes the profile's folder and nothing beside it.
  writeUnder(dir.path() + "/profiles/work-mail/Cookies", "c");
  writeUnder(dir.path() + "/s1/keep", "k");
  ASSERT_TRUE(store.Remove("work-mail"));
  EXPECT_FALSE(base::Exists(dir.path() + "/profiles/work-mail"));
  EXPECT_TRUE(base::Exists(dir.path() + "/s1/keep"));
  // The first removal took the entry out of the list, so the second finds none.
  EXPECT_TRUE(Is(store.Remove("work-mail").error(), ErrNoProfile));
  EXPECT_EQ(store.List()->size(), 1u);
}

// Written, a file past what a read takes made every later List, Add and
// change fail: the profiles were locked away.
TEST(Profiles, AChangeThatWouldOutgrowTheFileIsRefusedAndTheProfilesStillRead) {
  testutil::TempDir dir;
  Profiles store(dir.path());
  ASSERT_TRUE(store.Add("Work mail", "work", "blue"));
  // 1048576 characters would fit under the 4194304-byte limit as they are, but at six bytes each
  // they make 6291456, so the refusal must come from the encoded size.
  const std::string huge(size_t{1} << 20, '<');
  auto big = store.Patch("work-mail", {.Color = huge});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Color, "blue");
  // The refused change leaves the store usable: a later Add reads and writes as before.
  EXPECT_TRUE(store.Add("Shop", "", ""));
}

TEST(Profiles, ABrokenFileIsNeverOverwrittenAndIdsNeverBecomePaths) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/profiles.json", "{not json"));
  Profiles store(dir.path());
  auto r = store.Add("A", "", "");
  // Add fails in its read, before any write, so the broken text must still be there byte for byte.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), dir.path() + "/profiles.json: ")) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(dir.path() + "/profiles.json"), "{not json");

  // A hand-edited id that is a path is kept in the list but its folder is
  // never touched.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/profiles.json",
                                    R"({"profiles":[{"id":"../outside","name":"X","kind":"test","color":"",)"
                                    R"("shared":false,"addedAt":"2026-01-01T00:00:00Z"}]})"));
  writeUnder(dir.path() + "/outside/keep", "k");
  EXPECT_EQ(store.FolderOf("../outside"), "");
  // Success here means the entry is gone. Joined without the id check, "profiles" and "../outside"
  // would lead to the very folder that holds `keep`.
  ASSERT_TRUE(store.Remove("../outside"));
  EXPECT_TRUE(store.List()->empty());
  EXPECT_TRUE(base::Exists(dir.path() + "/outside/keep"));
}

}  // namespace
}  // namespace qvl::browserpool
