// The conversions between task files and board cards: splitting a body
// into description and acceptance items, the card body's banner and cut,
// building a card new and over an existing one, the content hash, and
// files made from cards or rewritten with the board's content.
#include "features/board/runner/internal/taskcards/taskfile.hpp"

#include <gtest/gtest.h>

#include "platform/base/crypto.hpp"

namespace qvl::taskcards {
namespace {

using base::Json;

Json parse(std::string_view s) {
  auto j = base::Unmarshal(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : Json();
}

TaskCard task(std::string key, std::string title, std::string stage) {
  return TaskCard{.Key = key, .Title = std::move(title), .Stage = std::move(stage), .Branch = "task/" + key,
                  .Done = 0, .Total = 0, .Waiting = false, .Path = ".quorvel/tasks/" + key + ".md", .CardID = {}};
}

TEST(TaskFile, SplitKeepsTheDescriptionAndNumbersItemsAcrossSections) {
  const SplitBody s = TaskSplit(
      "Why it matters\n\n## ACCEPTANCE \n- [x] first\n  second part\n- [ ] other\n\n  not a continuation\n"
      "- [X] capital is text\n## Goal\nmore\n## Приёмка\n- [ ]\tlast\n## Приемка\n- [x] spelt with е\n");
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[0].ID, "acc-1");
  EXPECT_EQ(s.items[0].Text, "first second part");
  EXPECT_TRUE(s.items[0].Done);
  EXPECT_EQ(s.items[1].Text, "other");
  EXPECT_FALSE(s.items[1].Done);
  EXPECT_EQ(s.items[2].ID, "acc-3");
  EXPECT_EQ(s.items[2].Text, "last");
  EXPECT_EQ(s.description,
            "Why it matters\n\n  not a continuation\n- [X] capital is text\n## Goal\nmore\n## Приемка\n- [x] spelt with е");
  const SplitBody none = TaskSplit("  just text\n- [x] not in a section\n");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.description, "just text\n- [x] not in a section");
}

TEST(TaskFile, CardBodyIsCutOnACharacterBoundary) {
  const std::string path = ".quorvel/tasks/ABC-1.md";
  const std::string banner = "Mirrored from `" + path + "`: edit here or in the file; when both change, the next pass names it.\n\n";
  EXPECT_EQ(TaskBoardBody(path, "d"), banner + "d");
  const std::string exact(kMaxCardBody - banner.size(), 'a');
  EXPECT_EQ(TaskBoardBody(path, exact), banner + exact);
  // One byte more, with a two-byte character straddling the cut point.
  std::string over(kMaxCardBody - 37 - banner.size() - 1, 'a');
  over += "é";
  over += std::string(100, 'b');
  const std::string cut = TaskBoardBody(path, over);
  EXPECT_LE(cut.size(), kMaxCardBody);
  EXPECT_TRUE(cut.ends_with("a\n\n(cut here: the rest is in the file)")) << cut.substr(cut.size() - 60);
  EXPECT_EQ(TaskOrd("ABC-12"), 12);
  EXPECT_EQ(TaskOrd("abc-12"), 0);
  EXPECT_EQ(TaskOrd("ABCDEFGHIJK-1"), 0);
}

TEST(TaskFile, NewCardAndRebuiltCards) {
  BuiltCard fresh = TaskBoardCard("board:tasks-abc", nullptr, 77, task("ABC-12", "", "open"), "Why\n");
  EXPECT_TRUE(fresh.changed);
  EXPECT_EQ(base::Marshal(fresh.card),
            R"({"boardId":"board:tasks-abc","columnId":"board:tasks-abc:backlog","key":"ABC-12","title":"ABC-12",)"
            R"("body":"Mirrored from `.quorvel/tasks/ABC-12.md`: edit here or in the file; when both change, the next pass names it.\n\nWhy",)"
            R"("checklist":null,"archivedAt":null,"id":"card:task:ABC-12","origin":"qor","agent":"qvl tasks","kind":"ticket",)"
            R"("ord":12,"createdAt":77,"links":[{"kind":"file","ref":".quorvel/tasks/ABC-12.md","label":"task file"}],"updatedAt":77})");

  // The same content over an existing card with an extra field and []
  // for null: unchanged, and the extra field is kept out only on rebuild.
  Json existing = fresh.card;
  existing["checklist"] = Json::array();
  existing["extra"] = "x";
  existing["priority"] = 2;
  BuiltCard same = TaskBoardCard("board:tasks-abc", &existing, 99, task("ABC-12", "", "open"), "Why\n");
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.card.contains("extra"));
  EXPECT_EQ(same.card["priority"].as_int(), 2);
  EXPECT_EQ(same.card["updatedAt"].as_int(), 77);
  EXPECT_FALSE(same.card.contains("origin") && same.card["createdAt"].as_int() != 77);

  // A stage move changes the column and stamps the time.
  BuiltCard moved = TaskBoardCard("board:tasks-abc", &existing, 99, task("ABC-12", "", "proven"), "Why\n");
  EXPECT_TRUE(moved.changed);
  EXPECT_EQ(moved.card["columnId"].as_string(), "board:tasks-abc:done");
  EXPECT_EQ(moved.card["updatedAt"].as_int(), 99);

  // A dropped task keeps its card's column and archive time; without one it
  // gets the backlog and the pass time.
  Json archived = existing;
  archived["columnId"] = "board:tasks-abc:done";
  archived["archivedAt"] = 5;
  BuiltCard kept = TaskBoardCard("board:tasks-abc", &archived, 99, task("ABC-12", "", "dropped"), "Why\n");
  EXPECT_EQ(kept.card["columnId"].as_string(), "board:tasks-abc:done");
  EXPECT_EQ(kept.card["archivedAt"].as_int(), 5);
  EXPECT_FALSE(kept.changed);
  BuiltCard gone = TaskBoardCard("board:tasks-abc", nullptr, 99, task("ABC-12", "", "dropped"), "");
  EXPECT_EQ(gone.card["columnId"].as_string(), "board:tasks-abc:backlog");
  EXPECT_EQ(gone.card["archivedAt"].as_int(), 99);

  EXPECT_TRUE(SameJSON(parse(R"({"b":1,"a":[1.0]})"), parse(R"({"a":[1],"b":1})")));
  EXPECT_FALSE(SameJSON(parse("[]"), parse("{}")));
}

TEST(TaskFile, ContentAndHashIgnoreTheBannerAndFoldItems) {
  const Json card = parse(
      R"({"title":"T","body":"Mirrored from `a.md`: edit\n\n\nBody <b>&","checklist":[{"text":"  two   words ","done":true},{"text":" "},{"text":7},"x"]})");
  const TaskContent c = TaskContentOf(card);
  EXPECT_EQ(c.Title, "T");
  EXPECT_EQ(c.Body, "Body <b>&");
  ASSERT_EQ(c.Checklist.size(), 1u);
  EXPECT_EQ(c.Checklist[0].Text, "two words");
  // A banner not at the very start stays.
  EXPECT_EQ(TaskContentOf(parse(R"({"body":"x Mirrored from `a`: b"})")).Body, "x Mirrored from `a`: b");
  const std::string h = TaskContentHash(c);
  EXPECT_EQ(h.size(), 24u);
  EXPECT_EQ(h, TaskContentHash(TaskContent{.Title = "T", .Body = "Body <b>&", .Checklist = {{"two words", true}}}));
  EXPECT_NE(h, TaskContentHash(TaskContent{.Title = "T", .Body = "Body <b>&", .Checklist = {{"two words", false}}}));
  // The hash is over the standard form: <, > and & escaped.
  EXPECT_EQ(TaskContentHash(TaskContent{.Title = "<", .Body = {}, .Checklist = {}}),
            base::HexEncode(base::Sha256(R"({"Title":"\u003c","Body":"","Checklist":null})").substr(0, 12)));
  EXPECT_EQ(JSONNoEscape("a<b>&\"c"), R"("a<b>&\"c")");
}

TEST(TaskFile, FilesFromCards) {
  auto made = TaskFileFromCard(parse(
      R"({"id":"card:x","key":"ABC-9","title":"  ","createdAt":1700000000123,"body":"","checklist":[{"text":"a","done":true},{"text":" b "}]})"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, ".quorvel/tasks/ABC-9.md");
  EXPECT_EQ(made->bytes,
            "---\nid: ABC-9\ntitle: \"ABC-9\"\ncard: card:x\nopened: \"2023-11-14T22:13:20.123Z\"\n---\n\n"
            "## Зачем\n\n(written on the board)\n\n## Приёмка\n\n- [x] a\n- [ ] b\n");
  auto plain = TaskFileFromCard(parse(R"({"key":"ABC-2","title":"<T>","body":"Mirrored from `f`: x\n\nDo it"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "---\nid: ABC-2\ntitle: \"<T>\"\n---\n\nDo it\n\n## Приёмка\n\n");
  for (const char* bad : {R"({"key":"../x-1"})", R"({"key":"abc-1"})", R"({"key":5})", "[]"}) {
    EXPECT_FALSE(TaskFileFromCard(parse(bad))) << bad;
  }
}

TEST(TaskFile, FileTakesTheBoardContent) {
  const std::string file =
      "---\nid: ABC-1\ntitle: Old\ncard: c\n---\n\n## Goal\ng\n\n## Acceptance\n- [ ] a\n\n## Notes\nn\n";
  const TaskContent c{.Title = "New \"one\"", .Body = "## Goal\ng2\n\n## Notes\nn2", .Checklist = {{"a", true}, {"b", false}}};
  EXPECT_EQ(TaskFileWithContent(file, c),
            "---\nid: ABC-1\ntitle: \"New \\\"one\\\"\"\ncard: c\n---\n\n## Goal\ng2\n\n## Приёмка\n\n- [x] a\n- [ ] b\n\n"
            "## Notes\nn2\n");
  // Without that heading on the board the section goes to the end.
  const TaskContent noNotes{.Title = "T", .Body = "## Goal\ng2\n\n", .Checklist = {}};
  EXPECT_EQ(TaskFileWithContent(file, noNotes),
            "---\nid: ABC-1\ntitle: \"T\"\ncard: c\n---\n\n## Goal\ng2\n\n## Приёмка\n");
  // No front matter: one made of an empty line and the title.
  EXPECT_EQ(TaskFileWithContent("just text\n", noNotes), "---\n\ntitle: \"T\"\n---\n\n## Goal\ng2\n\n## Приёмка\n");
  // The rewritten file reads back with the board's content.
  const std::string back = TaskFileWithContent(file, c);
  const BuiltCard again = TaskBoardCard("b", nullptr, 1, task("ABC-1", "New \"one\"", "open"), TaskFileBody(back));
  const TaskContent round = TaskContentOf(again.card);
  EXPECT_EQ(round.Title, c.Title);
  EXPECT_EQ(round.Body, c.Body);
  EXPECT_EQ(round.Checklist, c.Checklist);
}

}  // namespace
}  // namespace qvl::taskcards
