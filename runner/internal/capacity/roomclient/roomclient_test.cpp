#include "runner/internal/capacity/roomclient/roomclient.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::roomclient {
namespace {

using base::Json;

// The control plane's room routes, played on loopback: each request is
// kept and answered with the status and body set for it.
class FakeRooms {
 public:
  struct Req {
    std::string method, target, auth, type, body;
  };
  FakeRooms() {
    server_.SetHeader("Content-Type", "application/json");
    server_.Answer(200, "{}");
  }
  std::string URL() const { return server_.URL("/"); }
  void Answer(int status, std::string body) { server_.Answer(status, std::move(body)); }
  std::vector<Req> Requests() {
    std::vector<Req> out;
    for (const auto& r : server_.Requests()) {
      out.push_back({r.method, r.target, r.header.Get("Authorization"), r.header.Get("Content-Type"), r.body});
    }
    return out;
  }

 private:
  testutil::RecordingServer server_;
};

TEST(RoomClient, NoClientWithoutBaseOrToken) {
  EXPECT_EQ(New("http://x", " \t"), nullptr);
  EXPECT_EQ(New(" ", "tok"), nullptr);
  EXPECT_NE(New("http://x", "tok"), nullptr);
}

TEST(RoomClient, ProposalsAndPosts) {
  FakeRooms plane;
  auto room = New(plane.URL(), "svc-token");
  ASSERT_NE(room, nullptr);
  plane.Answer(200, R"({"proposals":[{"id":"p1","participantId":"ana","branch":"qx/room/t/ana","summary":"fix",
    "paths":["a","b"],"green":true,"conflicts":["p0"],"status":"accepted"},{"id":"p2"}]})");
  auto list = room->Proposals(Context::Background(), "Plan/beta x");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2U);
  const Proposal& p = (*list)[0];
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.ParticipantID, "ana");
  EXPECT_EQ(p.Branch, "qx/room/t/ana");
  EXPECT_EQ(p.Summary, "fix");
  EXPECT_EQ(p.Paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.Green);
  EXPECT_EQ(p.Conflicts, (std::vector<std::string>{"p0"}));
  EXPECT_EQ(p.Status, "accepted");
  EXPECT_FALSE((*list)[1].Green);

  plane.Answer(200, "{}");
  auto none = room->Proposals(Context::Background(), "t");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(room->Say(Context::Background(), "t", "runner/box", "fact", "merged b", {{"branch", "b"}}));
  ASSERT_TRUE(room->Say(Context::Background(), "t", "runner/box", "fact", "hello", {}));
  auto reqs = plane.Requests();
  ASSERT_EQ(reqs.size(), 4U);
  // The topic is one path segment, whatever it holds.
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/rooms/Plan%2Fbeta%20x/proposals");
  EXPECT_EQ(reqs[0].auth, "Bearer svc-token");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].target, "/api/rooms/t/post");
  EXPECT_EQ(reqs[2].type, "application/json");
  auto said = base::Unmarshal(reqs[2].body);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, (Json{{"authorId", "runner/box"}, {"kind", "fact"}, {"text", "merged b"}, {"ref", Json{{"branch", "b"}}}}));
  auto bare = base::Unmarshal(reqs[3].body);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->contains("ref"));
}

TEST(RoomClient, Errors) {
  FakeRooms plane;
  auto room = New(plane.URL(), "t");
  struct Case {
    int status;
    std::string body, want;
  };
  const std::string epoch = base::FormatLocal(base::Time::FromUnix(0), "2006-01-02T15:04:05Z07:00");
  const Case cases[] = {
      {409, R"({"error":"claimed","holder":"agent-1","paths":["a","b"],"expiresAt":0})",
       "agent-1 holds a, b until " + epoch},
      {409, R"({"error":"stale","message":"the room moved on"})", "room: the room moved on (stale)"},
      {500, "  upstream down \n", "room: upstream down"},
      {403, R"({"error":"forbidden"})", R"(room: {"error":"forbidden"})"},
  };
  for (const auto& c : cases) {
    plane.Answer(c.status, c.body);
    auto got = room->Say(Context::Background(), "t", "a", "fact", "x", {});
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  plane.Answer(200, "not json");
  EXPECT_FALSE(room->Proposals(Context::Background(), "t"));
}

TEST(RoomAnswerFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::roomclient
