#include "runner/internal/office/agentsgroup/agentsgroup.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/office/agentsgroup/fake_group_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::agentsgroup {
namespace {

using base::Json;

using testing::FakeGroup;

TEST(Seal, TheZoneDecidesWhatLeaves) {
  Event e{.Type = "intent", .Session = "s1", .Repo = "shop", .Text = "intent · goal: x", .Paths = {"src"},
          .Sha = "abc", .To = "dev", .Card = agenthub::Intent{.V = 1, .ID = "s1", .Task = "QVL-1", .Goal = "x"}};
  const Event personal = Seal(e, "personal", "strict");
  EXPECT_EQ(base::Marshal(ToJSON(personal)), base::Marshal(ToJSON(e)));
  const Event linked = Seal(e, "work", "linked");
  EXPECT_EQ(base::Marshal(ToJSON(linked)), base::Marshal(ToJSON(e)));
  const Event strict = Seal(e, "work", "strict");
  EXPECT_EQ(strict.Type, "status");
  EXPECT_EQ(strict.Text, kKeptText);
  EXPECT_TRUE(strict.Paths.empty());
  EXPECT_EQ(strict.Repo, "Project");
  EXPECT_EQ(strict.Sha, "");
  EXPECT_FALSE(strict.Card);
  EXPECT_EQ(strict.Session, "s1");
  EXPECT_EQ(strict.To, "dev");
}

// What an agent says in the office and writes on its card leaves the
// machine: a secret in it is masked, in every zone that lets the text out.
TEST(Seal, SecretsAreMaskedBeforeTheyLeave) {
  Event e{.Type = "intent",
          .Session = "s1",
          .Text = "pushed with GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd",
          .Card = agenthub::Intent{.V = 1,
                                   .ID = "s1",
                                   .Goal = "call the API with sk-ant-0123456789abcdefghij",
                                   .Now = "password: hunter2hunter2",
                                   .Next = "Authorization: Bearer abcdefghijklmnop",
                                   .Waiting = "api_key=zyxwvutsrq"}};
  for (const auto& [zone, mode] : {std::pair{"personal", "strict"}, std::pair{"work", "linked"}}) {
    const std::string sent = base::Marshal(ToJSON(Seal(e, zone, mode)));
    for (std::string_view secret :
         {"0123456789abcdefABCDEF", "0123456789abcdefghij", "hunter2", "abcdefghijklmnop", "zyxwvutsrq"}) {
      EXPECT_EQ(sent.find(secret), std::string::npos) << zone << ": " << sent;
    }
    EXPECT_NE(sent.find("pushed with GITHUB_TOKEN=«hidden»"), std::string::npos) << sent;
  }
  Event plain{.Type = "status", .Session = "s1", .Text = "tests are green"};
  EXPECT_EQ(Seal(plain, "personal", "strict").Text, "tests are green");
}

TEST(Client, PublishesWithTheTokenAndReadsReplies) {
  FakeGroup group;
  auto c = New(group.URL() + "/", " tok ", "box", "shop", "personal", "strict");
  ASSERT_TRUE(c);
  c->Publish(Event{.Type = "claim", .Session = "s1", .Text = "find <it>", .Paths = {"docs"}});
  c->Wait();
  auto seen = group.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "POST /api/net/agents/events Bearer tok "
            R"({"type":"claim","session":"s1","machine":"box","repo":"shop","text":"find \u003cit\u003e","paths":["docs"]})");
  group.Inbox(200, R"({"replies":[{"id":"r1","text":"hi","to":""},{"id":"r2","text":"ok","to":"s1","type":"review","session":"lane-queue-1"}]})");
  auto replies = c->Replies("s 1", "r0");
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[1].Type, "review");
  EXPECT_EQ((*replies)[1].Session, "lane-queue-1");
  EXPECT_TRUE(base::HasPrefix(group.Seen().back(), "GET /api/net/agents/inbox?after=r0&session=s+1 Bearer tok"))
      << group.Seen().back();
  // Bytes that are no text reach the rooms as U+FFFD.
  auto bad = ParseInbox("{\"replies\":[{\"id\":\"r\\u0031\",\"text\":\"a\xff\"}]}");
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ((*bad)[0].Text, "a\uFFFD");
  EXPECT_EQ((*bad)[0].ID, "r1");
  group.Inbox(503, "{}");
  EXPECT_EQ(c->Replies("s1", "").error().Message(), "agents group answered 503");
  group.Inbox(200, "[1,2]");
  EXPECT_FALSE(c->Replies("s1", ""));
}

// Events published at once arrive in the order they were published.
TEST(Client, EventsArriveInTheOrderTheyWerePublished) {
  FakeGroup group;
  auto c = New(group.URL() + "/", "tok", "box", "shop", "personal", "strict");
  ASSERT_TRUE(c);
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) c->Publish(Event{.Type = "status", .Session = "s1", .Text = std::to_string(i)});
  c->Wait();
  auto seen = group.Seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_TRUE(base::Contains(seen[static_cast<size_t>(i)], "\"text\":\"" + std::to_string(i) + "\""))
        << i << ": " << seen[static_cast<size_t>(i)];
  }
}

TEST(Client, NoClientWithoutATokenOrWhenSwitchedOff) {
  EXPECT_FALSE(New("http://x", "  ", "", "r", "personal", "strict"));
  EXPECT_FALSE(New(" ", "t", "", "r", "personal", "strict"));
  testutil::ScopedEnv env;
  env.Set("QUORVEL_M2M_TOKEN", "m2m");
  testutil::TempHome home;
  env.Set("QUORVEL_AGENTS_GROUP", " Off ");
  EXPECT_FALSE(FromMachine("/w/shop"));
  env.Set("QUORVEL_AGENTS_GROUP", "yes");
  EXPECT_TRUE(FromMachine("/w/shop"));
  env.Set("QUORVEL_M2M_TOKEN", std::nullopt);
  EXPECT_FALSE(FromMachine("/w/shop"));
}

TEST(InboxFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/inbox", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::agentsgroup
