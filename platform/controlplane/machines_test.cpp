/*
 * Runs Machines against a loopback server that gives canned answers and records the request, so
 * both what is sent and how the reply is decoded can be checked. One test covers a good list, the
 * next covers the failures a caller can tell apart: refused, unreadable and unreachable. The last
 * replays stored inputs through the fuzz entry point.
 */
#include "platform/controlplane/machines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::controlplane {
namespace {

TEST(Machines, ListsTheDevicesWithTheirFields) {
  // The control plane's /api/nodes played on loopback.
  testutil::RecordingServer nodes;
  // The unknown key "extra" must not disturb decoding. The second device leaves out most fields,
  // so its LastSeen has to come out as 0.
  nodes.Answer(200, R"({"devices":[
    {"id":"d1","name":"studio","os":"darwin","arch":"arm64","status":"approved","online":true,"state":"asleep","privacy":"personal","lastSeen":1700000000123,"extra":1},
    {"id":"d2","name":"box","online":false}]})");
  auto got = Machines(Context::Background(), nodes.URL("/"), "m2m-token");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(nodes.Last().path, "/api/nodes");
  EXPECT_EQ(nodes.Last().header.Get("Authorization"), "Bearer m2m-token");
  ASSERT_EQ(got->size(), 2u);
  const Device& d = (*got)[0];
  EXPECT_EQ(d.ID, "d1");
  EXPECT_EQ(d.Name, "studio");
  EXPECT_EQ(d.OS, "darwin");
  EXPECT_EQ(d.Arch, "arm64");
  EXPECT_EQ(d.Status, "approved");
  EXPECT_TRUE(d.Online);
  EXPECT_EQ(d.State, "asleep");
  EXPECT_EQ(d.Privacy, "personal");
  EXPECT_EQ(d.LastSeen, 1700000000123);
  EXPECT_FALSE((*got)[1].Online);
  EXPECT_EQ((*got)[1].LastSeen, 0);
}

TEST(Machines, RefusalsAndBrokenAnswersAreErrors) {
  testutil::RecordingServer nodes;
  nodes.Answer(401, "");
  auto refused = Machines(Context::Background(), nodes.URL(""), "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRefused));
  EXPECT_EQ(refused.error().Message(), "HTTP 401");

  // The status is 200, but devices is a string instead of a list, so the failure has to come from
  // decoding.
  nodes.Answer(200, R"({"devices":"none"})");
  auto broken = Machines(Context::Background(), nodes.URL(""), "t");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), ErrUnreadable));

  // An answer past the limit is cut, and what is left does not decode.
  nodes.Answer(200, R"({"devices":[)" + std::string(kMachinesLimit, ' ') + "]}");
  EXPECT_FALSE(Machines(Context::Background(), nodes.URL(""), "t"));

  std::string dead;
  {
    // Port 0 lets the system pick a free port. The listener is gone at the end of this block, so
    // the call below finds nobody answering there.
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    dead = "http://127.0.0.1:" + std::to_string(ln->Port());
  }
  auto gone = Machines(Context::Background(), dead, "t");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(Is(gone.error(), ErrRefused));
  EXPECT_FALSE(Is(gone.error(), ErrUnreadable));
}

TEST(Machines, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/controlplane", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::controlplane
