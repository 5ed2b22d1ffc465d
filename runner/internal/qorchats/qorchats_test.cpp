/*
 * Tests the chat store against real files in a temporary folder, with a clock the tests set by
 * hand. Most tests write through Put and look at the result through Get, List or the raw bytes;
 * damaged or foreign files are planted directly, past the store's checks. The last test runs the
 * fuzz target over its stored corpus inside this test program.
 */
#include "runner/internal/qorchats/qorchats.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Defined by the fuzz target, which has to be linked into this program for the last test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::qorchats {
namespace {

using namespace std::chrono_literals;

struct Chats : ::testing::Test {
  testutil::TempDir tmp{"qorchats-"};
  // 2027-01-15T08:00:00Z, the time expected in the file text below.
  base::Time now = base::Time::FromUnix(1'800'000'000).UTC();
  // The clock reads `now` at each call, so a test moves time by assigning to it. `tmp` has to be
  // declared before the store, whose folder path is built from it.
  Store store{.Dir = tmp.sub("chats"), .Clock = [this] { return now; }};

  std::string file(const std::string& id) const { return base::Join(store.Dir, id + ".jsonl"); }
  std::string read(const std::string& id) const {
    // A file that cannot be read gives an empty string, which then fails the comparison in the
    // test.
    auto d = base::ReadFile(file(id));
    return d ? *d : std::string();
  }
  // Puts any bytes under a chat's name without the store's checks. A failed ASSERT in here ends
  // only this helper, not the test that called it.
  void write(const std::string& id, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(store.Dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(file(id), text, 0600));
  }
};

TEST_F(Chats, APutChatReadsBackWithItsFileFormatAndModes) {
  // The blanks around the title are trimmed on writing, while "<", ">" and "&" must reach the file
  // unescaped.
  Chat c{.ID = "c1", .Title = "  plan <b> & co  ", .Project = "app"};
  c.Messages = {{.Role = "user", .Text = "what <is> this & that", .At = 17, .Shown = "shown"},
                {.Role = "assistant", .Text = "an answer", .Service = true, .Model = "local/qwen"}};
  ASSERT_TRUE(store.Put(c));
  // Written without HTML escaping, one header line and one line per message.
  EXPECT_EQ(read("c1"),
            "{\"v\":1,\"id\":\"c1\",\"title\":\"plan <b> & co\",\"project\":\"app\","
            "\"created\":\"2027-01-15T08:00:00Z\",\"updated\":\"2027-01-15T08:00:00Z\",\"sync\":\"local\"}\n"
            "{\"role\":\"user\",\"text\":\"what <is> this & that\",\"at\":17,\"shown\":\"shown\"}\n"
            "{\"role\":\"assistant\",\"text\":\"an answer\",\"service\":true,\"model\":\"local/qwen\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file("c1").c_str(), &st), 0);
  // Chats are private to the user: 0600 for the file and 0700 for the folder that Put created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto got = store.Get("c1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Title, "plan <b> & co");
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0].Shown, "shown");
  EXPECT_TRUE(got->Messages[1].Service);
  EXPECT_EQ(got->Sync, "local");
}

TEST_F(Chats, AWriteAgainKeepsWhatTheNewChatLeavesOut) {
  Chat c{.ID = "c1", .Title = "first", .Origin = {.Agent = "claude", .SessionID = "s"},
         .Parent = {.ChatID = "p", .Turn = 2}, .Sync = "shared"};
  ASSERT_TRUE(store.Put(c));
  const base::Time created = now;
  now = now.Add(1h);
  // Silent on origin, parent and sync, which must survive from the first write. The empty title is
  // taken at its word and clears the old one.
  ASSERT_TRUE(store.Put(Chat{.ID = "c1", .Title = ""}));
  auto got = store.Get("c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "");
  EXPECT_EQ(got->Created, created);
  EXPECT_EQ(got->Updated, now);
  EXPECT_EQ(got->Origin.Agent, "claude");
  EXPECT_EQ(got->Parent.ChatID, "p");
  EXPECT_EQ(got->Parent.Turn, 2);
  EXPECT_EQ(got->Sync, "shared");
}

TEST_F(Chats, LimitsAndIdsAreCheckedBeforeAnythingIsWritten) {
  const std::string model200(200, 'm');
  // Texts that bring one message to exactly 8 MiB with its 48 bytes.
  const std::string full(kMaxChatBytes - kMessageOverhead, 'x');
  struct Case {
    std::string name;
    Chat chat;
    // A pointer to the sentinel, so a case can check both the error's identity and its message.
    const Sentinel* want;  // null: written
  };
  // "size over many" shows that the overhead counts per message: the first weighs 8 MiB less 10
  // bytes, the second 10 + 48 = 58, so the sum is 48 bytes over although the texts alone would
  // fit.
  const Case cases[] = {
      {"96 characters", Chat{.ID = std::string(96, 'a')}, nullptr},
      {"97 characters", Chat{.ID = std::string(97, 'a')}, &ErrBadID},
      {"empty id", Chat{.ID = ""}, &ErrBadID},
      {"dot", Chat{.ID = "a.b"}, &ErrBadID},
      {"slash", Chat{.ID = "a/b"}, &ErrBadID},
      {"bad sync", Chat{.ID = "s", .Sync = "public"}, &ErrBadSync},
      {"system role", Chat{.ID = "r", .Messages = {{.Role = "system", .Text = "x"}}}, &ErrBadRole},
      {"shown on assistant", Chat{.ID = "r", .Messages = {{.Role = "assistant", .Text = "x", .Shown = "y"}}},
       &ErrBadRole},
      {"model of 200", Chat{.ID = "m", .Messages = {{.Role = "assistant", .Model = model200}}}, nullptr},
      {"model of 201", Chat{.ID = "m2", .Messages = {{.Role = "assistant", .Model = model200 + "m"}}},
       &ErrModelTooLong},
      {"exactly 8 MiB", Chat{.ID = "big", .Messages = {{.Role = "user", .Text = full}}}, nullptr},
      {"one byte more", Chat{.ID = "big2", .Messages = {{.Role = "user", .Text = full + "x"}}}, &ErrTooLarge},
      {"size over many", Chat{.ID = "big3", .Messages = {{.Role = "user", .Text = full.substr(10)},
                                                         {.Role = "user", .Text = "0123456789"}}},
       &ErrTooLarge},
  };
  for (const auto& c : cases) {
    auto r = store.Put(c.chat);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want->message) << c.name;
    // An invalid id such as "a/b" is skipped, as it names no file of the store. The refused cases
    // with valid ids share none with the written ones, so a file found here could only come from
    // the refused Put.
    if (ValidID(c.chat.ID)) {
      EXPECT_FALSE(base::Exists(file(c.chat.ID))) << c.name;
    }
  }
}

TEST_F(Chats, ListSummarisesNewestFirstAndSkipsWhatIsNotAChat) {
  ASSERT_TRUE(store.List());
  EXPECT_TRUE(store.List()->empty());  // no folder yet
  // The blank first message adds to the count but gives no preview, so the count is 2 and the
  // preview comes from the second.
  ASSERT_TRUE(store.Put(Chat{.ID = "b", .Messages = {{.Role = "user", .Text = "  \n "},
                                                      {.Role = "user", .Text = "  second\t\tquestion "}}}));
  ASSERT_TRUE(store.Put(Chat{.ID = "a"}));  // same time as b: name order
  now = now.Add(1min);
  // The assistant's "hello" is not used as the preview. The 121 letters are one more than fits, so
  // 119 and the ellipsis remain.
  ASSERT_TRUE(store.Put(Chat{.ID = "c", .Messages = {{.Role = "assistant", .Text = "hello"},
                                                      {.Role = "user", .Text = std::string(121, 'w')}}}));
  // A header naming another id, a damaged header, a bad name, a folder.
  write("other", R"({"v":1,"id":"someone","created":"2026-01-01T00:00:00Z","updated":"2026-01-01T00:00:00Z"})"
                 "\n");
  write("broken", "not json\n");
  // The content is a valid chat, so the dot in the name is the first thing that rules this file
  // out.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(store.Dir, "a.b.jsonl"), read("a"), 0600));
  ASSERT_TRUE(base::MkdirAll(base::Join(store.Dir, "dir.jsonl"), 0700));
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().Message();
  // Seven entries lie in the folder, and only "a", "b" and "c" count as chats.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "c");
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[2].ID, "b");
  EXPECT_EQ((*list)[2].Preview, "second question");
  EXPECT_EQ((*list)[2].Count, 2);
  EXPECT_EQ((*list)[0].Preview, std::string(119, 'w') + "…");
  EXPECT_EQ(base::RuneCount((*list)[0].Preview), 120u);
  // What List leaves out silently, Get reports as an error.
  EXPECT_TRUE(Is(store.Get("broken").error(), ErrBadHeader));
  EXPECT_TRUE(Is(store.Get("other").error(), ErrBadHeader));
  EXPECT_TRUE(Is(store.Get("nope").error(), ErrNotFound));
}

TEST_F(Chats, ADamagedMessageEndsTheChatAndAnOddSyncReadsLocal) {
  // The second message lacks its text, so the decoder takes the object on the next line as the
  // value and then finds no closing brace. Decoding fails there and "three" is never reached.
  // Version 7 is accepted, since only its being a number matters.
  write("d", R"({"v":7,"id":"d","created":"2026-01-01T00:00:00Z","updated":"2026-01-01T00:00:00Z","sync":"x"})"
             "\n{\"role\":\"user\",\"text\":\"one\"}\n{\"role\":\"user\",\"text\":\n{\"role\":\"user\",\"text\":\"three\"}\n");
  auto got = store.Get("d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Sync, "local");
  // A message of the wrong shape ends it as well.
  write("e", R"({"id":"e","created":"2026-01-01T00:00:00Z","updated":"2026-01-01T00:00:00Z"})"
             "\n{\"role\":\"user\",\"text\":\"one\"}\n{\"role\":1}\n{\"role\":\"user\",\"text\":\"three\"}\n");
  // `{"role":1}` is valid JSON but no message, so this stops at the shape check rather than in the
  // decoder. The header has no "v", which is accepted too.
  EXPECT_EQ(store.Get("e")->Messages.size(), 1u);
}

TEST_F(Chats, FilesAreReadWithoutFollowingLinksOutOrWaitingOnAFifo) {
  testutil::TempDir outside{"qorchats-out-"};
  // A complete chat with the matching id "x": the link must be the reason it is refused, not its
  // header.
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("x.jsonl"),
                                    R"({"id":"x","created":"2026-01-01T00:00:00Z","updated":"2026-01-01T00:00:00Z"})"
                                    "\n",
                                    0600));
  ASSERT_TRUE(base::MkdirAll(store.Dir, 0700));
  ASSERT_EQ(::symlink(outside.sub("x.jsonl").c_str(), file("x").c_str()), 0);
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(file("f").c_str(), 0600), 0);
  EXPECT_FALSE(store.Get("x"));
  EXPECT_FALSE(store.Get("f"));
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(Chats, DeleteAndBranch) {
  Chat src{.ID = "src", .Title = "t", .Project = "p", .Origin = {.Agent = "codex"}, .Sync = "shared"};
  src.Messages = {{.Role = "user", .Text = "q1"}, {.Role = "assistant", .Text = "a1"}, {.Role = "user", .Text = "q2"}};
  ASSERT_TRUE(store.Put(src));
  // Turn 0 is the smallest branch, one message. The source is shared, yet the branch must come out
  // local.
  auto first = Branch(store, "src", 0, "b0");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Messages.size(), 1u);
  EXPECT_EQ(first->Sync, "local");
  EXPECT_EQ(first->Title, "t");
  EXPECT_EQ(first->Origin.Agent, "codex");
  EXPECT_EQ(first->Parent.ChatID, "src");
  EXPECT_EQ(first->Parent.Turn, 0);
  // Equal because the test clock stands still between the calls.
  EXPECT_EQ(first->Parent.At, now);
  auto all = Branch(store, "src", 2, "b2");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Messages.size(), 3u);
  // The source has turns 0 to 2, so 3 is the first one past the end. The refused branches leave no
  // file.
  EXPECT_TRUE(Is(Branch(store, "src", 3, "b3").error(), ErrTurnOutOfRange));
  EXPECT_TRUE(Is(Branch(store, "src", -1, "b3").error(), ErrTurnOutOfRange));
  EXPECT_TRUE(Is(Branch(store, "src", 0, "b0").error(), ErrExists));
  EXPECT_TRUE(Is(Branch(store, "none", 0, "b4").error(), ErrNotFound));
  // The new id is checked before anything is read, so the valid source makes no difference.
  EXPECT_TRUE(Is(Branch(store, "src", 0, "../x").error(), ErrBadID));
  // Deleting the source leaves the branch.
  ASSERT_TRUE(store.Delete("src"));
  // A second delete finds no file and says so instead of passing silently.
  EXPECT_TRUE(Is(store.Delete("src").error(), ErrNotFound));
  EXPECT_TRUE(Is(store.Delete("a/b").error(), ErrBadID));
  // A branch holds its own copies of the messages and needs nothing from the source, though its
  // parent still names the deleted chat.
  EXPECT_TRUE(store.Get("b0"));
}

// The target calls abort when one of its checks fails, so a bad corpus input ends the whole
// program rather than failing one expectation.
TEST(ChatsFuzz, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/qorchats", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::qorchats
