#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/test_support.hpp"

namespace qvl::agenthub {
namespace {

using namespace std::chrono_literals;
using testing_support::At;
using testing_support::ReadAll;

std::vector<std::string> Texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Text);
  return out;
}

class RoomsTest : public ::testing::Test {
 protected:
  Message Say(std::string_view room, std::string_view from, std::string_view text, base::Time at,
              std::string_view kind = kSay) {
    auto m = Post(hub_, room, from, kind, text, at);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? *m : Message{};
  }
  std::vector<Message> Read(std::string_view room, std::string_view seat) {
    auto got = Inbox(hub_, room, seat);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got ? *got : std::vector<Message>{};
  }

  testutil::TempDir tmp_;
  std::string hub_ = tmp_.sub("hub");
};

TEST_F(RoomsTest, PostAppendsOneLineAsWritten) {
  const base::Time at = At("2026-03-05T14:07:09.123456789Z");
  Message m = Say("all", "a", "  <b> & \"c\"\n", at, kAsk);
  EXPECT_EQ(m.ID, "m-1772719629-56789");
  EXPECT_EQ(m.At, "2026-03-05T14:07:09Z");
  Say("all", "b", "é", at.Add(1s), kAnswer);
  EXPECT_EQ(ReadAll(hub_ + "/rooms/all/messages.jsonl"),
            "{\"id\":\"m-1772719629-56789\",\"at\":\"2026-03-05T14:07:09Z\",\"room\":\"all\",\"from\":\"a\","
            "\"kind\":\"ask\",\"text\":\"  <b> & \\\"c\\\"\\n\"}\n"
            "{\"id\":\"m-1772719630-56789\",\"at\":\"2026-03-05T14:07:10Z\",\"room\":\"all\",\"from\":\"b\","
            "\"kind\":\"answer\",\"text\":\"é\"}\n");
  auto thread = Thread(hub_, "all");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->size(), 2u);
  EXPECT_EQ((*thread)[0], m);

  for (const auto& [room, kind, text, err] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"all", "say", " \n\t", "nothing to say"},
           {"all", "shout", "hi", "unknown kind \"shout\""},
           {"a/b", "say", "hi", "bad name \"a/b\" — only letters, digits, '-' and '_' allowed"},
           {"", "say", "hi", "empty name"},
           // Past the longest line a reader takes: it would never be delivered.
           {"all", "say", std::string(kMaxRoomLine, 'x'), "a message of 67108966 bytes is more than the 67108864 a room takes"},
       }) {
    auto r = Post(hub_, room, "a", kind, text, at);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(r.error().Message(), err);
  }
  EXPECT_EQ(Thread(hub_, "all")->size(), 2u) << "a refused message is not appended";
}

TEST_F(RoomsTest, ThreadSkipsLinesThatAreNotMessages) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/rooms/r", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/rooms/r/messages.jsonl",
                                    "{\"from\":\"a\",\"text\":\"one\"}\n"
                                    "\n   \n"
                                    "not json\n"
                                    "{\"from\":\"\",\"text\":\"no sender\"}\n"
                                    "{\"from\":7,\"text\":\"bad type\"}\n"
                                    "[1]\n"
                                    "{\"FROM\":\"b\",\"text\":\"keys match as Go matches them\",\"extra\":1}\n"
                                    "{\"from\":\"c\",\"text\":\"no final line feed\"}"));
  auto t = Thread(hub_, "r");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Texts(*t), (std::vector<std::string>{"one", "keys match as Go matches them", "no final line feed"}));
  // Cursors count what readers count.
  EXPECT_EQ(Read("r", "z").size(), 3u);
  EXPECT_EQ(ReadAll(hub_ + "/rooms/r/cursor-z"), "3");
  // No log is no messages, and reading it makes nothing.
  auto none = Thread(hub_, "nowhere");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Read("nowhere", "z").empty());
  EXPECT_FALSE(base::Exists(hub_ + "/rooms/nowhere"));
}

// A poster killed in the middle of its line leaves the log ending inside
// it: the next message begins on a line of its own and reaches its readers,
// and only the torn one is lost.
TEST_F(RoomsTest, AMessageAfterATornLineIsDelivered) {
  const base::Time at = At("2026-03-05T14:07:09Z");
  Say("r", "a", "whole", at);
  const std::string log = hub_ + "/rooms/r/messages.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(log, ReadAll(log) + "{\"id\":\"m-1\",\"from\":\"b\",\"te"));
  Say("r", "c", "after the tear", at.Add(1s));
  auto t = Thread(hub_, "r");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Texts(*t), (std::vector<std::string>{"whole", "after the tear"}));
}

// A room is never rotated, so its log outgrows any fixed size: a reader
// goes on delivering what follows its cursor, and the cursor counts on.
TEST_F(RoomsTest, ALogLargerThanAnyLineLimitIsStillRead) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/rooms/r", 0755));
  const std::string text(size_t{1} << 20, 'x');
  const size_t n = kMaxRoomLine / text.size() + 2;
  std::string log;
  for (size_t i = 0; i < n; ++i) {
    log += EncodeMessage(Message{.ID = "m-" + std::to_string(i), .At = "2026-03-05T14:00:00Z", .Room = "r",
                                 .From = "a", .Kind = std::string(kSay), .Text = std::to_string(i) + text}) +
           "\n";
  }
  ASSERT_GT(log.size(), kMaxRoomLine);
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/rooms/r/messages.jsonl", log));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/rooms/r/cursor-z", std::to_string(n - 1)));
  auto unread = Read("r", "z");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].Text, std::to_string(n - 1) + text);
  EXPECT_EQ(ReadAll(hub_ + "/rooms/r/cursor-z"), std::to_string(n));
  auto all = Thread(hub_, "r");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), n);
}

TEST_F(RoomsTest, AFifoInPlaceOfALogNeverBlocksAReader) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/rooms/r", 0755));
  ASSERT_EQ(::mkfifo((hub_ + "/rooms/r/messages.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((hub_ + "/rooms/r/cursor-z").c_str(), 0644), 0);
  EXPECT_FALSE(Thread(hub_, "r"));
  EXPECT_FALSE(Post(hub_, "r", "a", kSay, "hi", At("2026-03-05T14:00:00Z")));
}

TEST_F(RoomsTest, EachMessageIsDeliveredOnceAndNeverToItsSender) {
  const base::Time t = At("2026-03-05T14:00:00Z");
  Say("all", "a", "one", t);
  Say("all", "b", "mine", t);
  Say("all", "a", "two", t);
  EXPECT_EQ(Texts(Read("all", "b")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ReadAll(hub_ + "/rooms/all/cursor-b"), "3");  // its own message counted
  EXPECT_TRUE(Read("all", "b").empty());
  Say("all", "a", "three", t);
  EXPECT_EQ(Texts(Read("all", "b")), std::vector<std::string>{"three"});

  // A cursor past a log that shrank is lowered to its length.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/rooms/all/cursor-c", "99\n"));
  EXPECT_TRUE(Read("all", "c").empty());
  EXPECT_EQ(ReadAll(hub_ + "/rooms/all/cursor-c"), "4");
  // A cursor that is not a count reads as none.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/rooms/all/cursor-d", "-2"));
  EXPECT_EQ(Read("all", "d").size(), 4u);
  auto bad = Inbox(hub_, "all", "d/e");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad name \"d/e\" — only letters, digits, '-' and '_' allowed");
}

TEST_F(RoomsTest, ASeatReadsItsOwnRoomItsClaimsRoomAndAll) {
  const base::Time t = At("2026-03-05T14:00:00Z");
  ASSERT_TRUE(Save(hub_, t, 0s, Claim{.ID = "b", .Task = "t", .Paths = {}, .Room = "team"}));
  EXPECT_EQ(Rooms(hub_, "b"), (std::vector<std::string>{"b", "team", "all"}));
  EXPECT_EQ(Rooms(hub_, "nobody"), (std::vector<std::string>{"nobody", "all"}));
  EXPECT_EQ(Rooms(hub_, "all"), (std::vector<std::string>{"all"}));

  Say("all", "a", "late to everyone", t.Add(3s));
  Say("b", "a", "to you", t.Add(1s));
  Say("team", "a", "to the team", t.Add(2s));
  Say("c", "a", "to someone else", t);
  auto got = InboxAll(hub_, "b");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"to you", "to the team", "late to everyone"}));
  EXPECT_EQ(Render(*got, "b"), "· [a] (to you) to you\n· [a] to the team\n· [a] late to everyone");
  auto again = InboxAll(hub_, "b");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(RoomsTest, AFirstVisitLeavesOldHistoryOutButNeverTheSeatsOwnRoom) {
  const base::Time t = At("2026-03-05T14:00:00Z");
  Say("all", "a", "old", t);
  Say("all", "a", "older but later in the log", t.Add(-1h));
  Say("s", "a", "old but addressed", t);
  Say("all", "a", "new", t.Add(2h));
  auto first = InboxAllSince(hub_, "s", t.Add(1h));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Omitted, 2);
  EXPECT_EQ(Texts(first->Messages), (std::vector<std::string>{"old but addressed", "new"}));
  EXPECT_EQ(ReadAll(hub_ + "/rooms/all/cursor-s"), "3");
  // The second read sees only what came after the first, old or not.
  Say("all", "a", "backdated", t);
  auto second = InboxAllSince(hub_, "s", t.Add(1h));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Omitted, 0);
  EXPECT_EQ(Texts(second->Messages), std::vector<std::string>{"backdated"});
}

TEST(Newest, KeepsTheNewestThatFitTheBudget) {
  auto msg = [](std::string from, std::string text) {
    return Message{.ID = "", .At = "", .Room = "all", .From = std::move(from), .Kind = "say", .Text = std::move(text)};
  };
  const std::vector<Message> ms = {msg("a", "first"), msg("bb", std::string(30, 'x')), msg("c", "third"),
                                   msg("d", "fourth")};
  struct Case {
    int count;
    int64_t bytes;
    int64_t text;
    std::vector<std::string> texts;
    int omitted;
  };
  for (const Case& c : std::vector<Case>{
           {10, 1000, 0, {"first", std::string(30, 'x'), "third", "fourth"}, 0},
           {2, 1000, 0, {"third", "fourth"}, 2},
           {0, 1000, 0, {}, 4},
           // fourth costs 1+6+16 = 23, third 22: both fit 45, the long one does not.
           {10, 45, 0, {"third", "fourth"}, 2},
           {10, 44, 0, {"fourth"}, 3},
           // Long texts are cut to 12 bytes with their mark.
           {10, 1000, 12, {"first", "xxxxxx [cut]", "third", "fourth"}, 0},
           // The newest alone over budget is kept, cut to what fits.
           {10, 25, 0, {"fourth"}, 3},
           {10, 20, 0, {" [cut]"}, 3},
           // Without room even for its sender it stays whole.
           {10, 10, 0, {"fourth"}, 3},
       }) {
    Kept k = Newest(ms, c.count, c.bytes, c.text);
    EXPECT_EQ(Texts(k.Messages), c.texts) << c.count << " " << c.bytes << " " << c.text;
    EXPECT_EQ(k.Omitted, c.omitted) << c.count << " " << c.bytes << " " << c.text;
  }
  // Cutting never splits a character.
  Kept k = Newest({msg("a", "ééééé")}, 1, 1000, 9);
  ASSERT_EQ(k.Messages.size(), 1u);
  EXPECT_EQ(k.Messages[0].Text, "é [cut]");
  EXPECT_TRUE(base::ValidUTF8(k.Messages[0].Text));
  Kept alone = Newest({msg("a", "ééééé")}, 1, 24, 0);
  EXPECT_EQ(alone.Messages[0].Text, " [cut]");
  Kept part = Newest({msg("a", std::string(30, 'x'))}, 1, 30, 0);
  EXPECT_EQ(part.Messages[0].Text, "xxxxxxx [cut]");
  // The original list is left as it was.
  EXPECT_EQ(ms[1].Text, std::string(30, 'x'));
}

TEST(Render, MarksQuestionsAnswersAndWhatIsAddressedToTheReader) {
  const std::vector<Message> ms = {
      {.ID = "", .At = "", .Room = "all", .From = "a", .Kind = "ask", .Text = "who holds src?"},
      {.ID = "", .At = "", .Room = "me", .From = "b", .Kind = "answer", .Text = "I do"},
      {.ID = "", .At = "", .Room = "all", .From = "c", .Kind = "odd", .Text = "hm"},
  };
  EXPECT_EQ(Render(ms, "me"), "? [a] who holds src?\n↩ [b] (to you) I do\n· [c] hm");
  EXPECT_EQ(Render({}, "me"), "");
}

// Messages come from other sessions and from the owner's replies over the
// network: what reaches the reading agent has its secrets masked and its
// control characters made visible.
TEST(Render, SecretsAreMaskedAndControlsMadeVisible) {
  const std::vector<Message> ms = {
      {.ID = "", .At = "", .Room = "all", .From = "a", .Kind = "say",
       .Text = "deploy with GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd"},
      {.ID = "", .At = "", .Room = "me", .From = "owner", .Kind = "answer", .Text = "ok\x1b]0;owned\x07\x1b[2J"},
  };
  EXPECT_EQ(Render(ms, "me"), "· [a] deploy with GITHUB_TOKEN=«hidden»\n↩ [owner] (to you) ok\\e]0;owned\\x07\\e[2J");
}

}  // namespace
}  // namespace qvl::agenthub
