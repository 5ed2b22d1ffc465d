// The built qvl shows a working copy's delivery lanes without a runner:
// a card key is checked before anything is read, and the report says
// which sources it could not read, and a signed-in machine reads the board
// and the delivery feed with its own credential.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

proc::Output lane(const std::string& home, std::vector<std::string> words, std::vector<std::string> env = {}) {
  words.insert(words.begin(), "lane");
  return e2e::RunOrFail(e2e::QvlCommand(home, home, std::move(words), std::move(env)));
}

TEST(QvlLane, KeyCheckJsonAndText) {
  testutil::TempDir home("qvl-lane-");
  auto refused = lane(home.path(), {"42"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "qvl lane: \"42\" is not a card key (QVL-42)\n");

  auto json = lane(home.path(), {"--json", "--dir", home.path(), "qvl-7"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_TRUE((*doc)["lanes"].is_array());
  EXPECT_TRUE((*doc)["unlinked"].empty());
  EXPECT_FALSE((*doc)["gaps"].empty()) << json.out;  // nothing signed in here
  EXPECT_EQ(json.out.substr(0, 4), "{\n  ");

  auto text = lane(home.path(), {});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("lanes ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("not read: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("no task is moving\n"), std::string::npos) << text.out;

  auto help = lane(home.path(), {"-h"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_NE(help.err.find("answer as JSON"), std::string::npos) << help.err;
}

// The control plane played on loopback: the board holds one card in work,
// the feed no run. The lane comes from the card, and neither source is a
// gap: the command reached both with this machine's credential.
TEST(QvlLane, SignedInMachineReadsTheBoardAndTheFeed) {
  std::mutex mu;
  std::vector<std::string> calls;
  net::testing::TestServer plane([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      calls.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization"));
    }
    std::string reply = R"({"runs":[]})";
    if (r.Path() == "/api/board/board:tasks-qvl/cards") {
      reply = R"({"cards":[{"key":"QVL-7","title":"Seven","columnId":"col:doing"}]})";
    }
    w.WriteHeader(200);
    (void)w.Write(reply);
  });
  testutil::TempDir home("qvl-lane-");
  auto json = lane(home.path(), {"--json", "--dir", home.path()},
                   {"QUORVEL_CONTROL_URL=" + plane.URL(""), "QUORVEL_M2M_TOKEN=m2m-cli"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  const base::Json& lanes = (*doc)["lanes"];
  ASSERT_TRUE(lanes.is_array()) << json.out;
  ASSERT_EQ(lanes.size(), 1u) << json.out;
  EXPECT_EQ(lanes[0].value("key", ""), "QVL-7");
  EXPECT_EQ(lanes[0].value("title", ""), "Seven");
  for (const base::Json& gap : (*doc)["gaps"].as_array()) {
    const std::string g = gap.as_string();
    EXPECT_FALSE(g.starts_with("cards:") || g.starts_with("feed:")) << g;
  }
  std::lock_guard lock(mu);
  std::vector<std::string> want = {"GET /api/board/board:tasks-qvl/cards Bearer m2m-cli",
                                   "GET /api/delivery/runs Bearer m2m-cli"};
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace qvl
