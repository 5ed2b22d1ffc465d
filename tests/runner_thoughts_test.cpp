// The thought shelf through the built runner: a conclusion noted in a
// workspace, judged again after its evidence moved, looked up by its
// question (which books the saving), confirmed by another person and
// promoted into the working copy's canon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The runner is started with this token and call() sends it by default; a request carrying another
// one is expected to get 401.
constexpr std::string_view kToken = "thoughts-token";

// One runner serves one temporary home per test. The home comes from the ProjectHome base and the
// runner is a member, so C++ destroys the runner first, while the directory it works in still
// exists.
struct ThoughtShelf : ::testing::Test, e2e::ProjectHome {
  std::unique_ptr<e2e::RunnerProcess> runner;

  ThoughtShelf() : ProjectHome("thoughts-e2e") {}
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper, so this wrapper is what stops
    // SetUp when the repository could not be made.
    ASSERT_NO_FATAL_FAILURE(MakeRepo());
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "index.go"), "package index\n"));
    // This file lies in the home, outside the repository, for the evidence path that climbs out.
    ASSERT_TRUE(base::WriteFileAtomic(home.sub("secret"), "not the repository's\n"));
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{.home = home.path(),
                                                                     .token = std::string(kToken),
                                                                     .env = e2e::RunnerEnv(ws, {"SHELL=/bin/sh"}),
                                                                     .dir = home.path()});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  // Returns the status with the decoded body. A body that does not decode becomes an empty Json,
  // so a test can still check the status of such a reply.
  std::pair<int, Json> call(std::string method, std::string path, std::string body = "",
                            std::string_view token = kToken) {
    auto r = e2e::Call(*runner, token, std::move(method), std::move(path), std::move(body), 60s);
    auto j = base::Unmarshal(r.body);
    return {r.status, j ? *j : Json()};
  }
};

TEST_F(ThoughtShelf, NoteJudgeReplayConfirmAndPromote) {
  EXPECT_EQ(call("GET", "/thoughts", "", "wrong").first, 401);

  // The three raw literals join into one body. The cost, 1200 in and 300 out, is what the saving
  // is checked against later, and "codex" is the author the self-confirmation must match.
  const std::string note =
      R"({"repo":"proj","question":"why is the index cold?","answer":"it is rebuilt at start",)"
      R"("evidence":[{"kind":"file","path":"index.go"},{"kind":"file","path":"../../secret"}],)"
      R"("by":"codex","cost":{"in":1200,"out":300,"model":"m"}})";
  auto [noted_status, card] = call("POST", "/thoughts", note);
  ASSERT_EQ(noted_status, 200) << base::Marshal(card);
  const std::string id = card["id"].as_string();
  ASSERT_TRUE(base::HasPrefix(id, "th_")) << id;
  // A path that climbs out of the working copy is sealed as unreadable,
  // never hashed.
  ASSERT_EQ(card["evidence"].size(), 2u);
  // Posted second, this entry is expected first, which fits an order by path ("." sorts before
  // "i") rather than the order of the request.
  EXPECT_EQ(card["evidence"][0]["path"], "../../secret");
  EXPECT_EQ(card["evidence"][0]["hash"], "missing");
  EXPECT_TRUE(base::HasPrefix(card["evidence"][1]["hash"].as_string(), "sha256:"));
  const std::string file = base::Join(repo, ".quorvel", "thoughts", id + ".json");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto noevidence = call("POST", "/thoughts", R"({"repo":"proj","question":"q","answer":"a","evidence":[]})");
  EXPECT_EQ(noevidence.first, 400);
  EXPECT_EQ(noevidence.second["error"], "no_evidence");

  // Asked by its question, the fresh conclusion books what its reuse saved.
  auto hit = call("GET", "/thoughts?repo=proj&question=why%20is%20the%20index%20cold%3F");
  ASSERT_EQ(hit.first, 200) << base::Marshal(hit.second);
  ASSERT_EQ(hit.second["thoughts"].size(), 1u);
  EXPECT_EQ(hit.second["thoughts"][0]["state"], "fresh");
  EXPECT_EQ(hit.second["thoughts"][0]["kind"], "conclusion");
  EXPECT_EQ(hit.second["fresh"], 1);
  auto event = e2e::OneSaverEvent(home.path());
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["saver"], "thought_shelf");
  EXPECT_EQ((*event)["project"], "proj");
  // Integer division makes this 5. The question and the answer are both 22 characters long, so the
  // number fits either.
  EXPECT_EQ((*event)["spent"], 22 / 4);
  // The whole noted cost counts as saved: 1200 + 300 = 1500.
  EXPECT_EQ((*event)["saved"], 1500);
  EXPECT_EQ((*event)["key"], id);

  // The evidence moves: the listing names what drifted.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "index.go"), "package index // warm\n"));
  auto moved = call("GET", "/thoughts?repo=proj");
  ASSERT_EQ(moved.first, 200);
  EXPECT_EQ(moved.second["stale"], 1);
  // Two pieces of evidence were sealed, but only index.go was rewritten, so exactly one may be
  // listed.
  ASSERT_EQ(moved.second["thoughts"][0]["drifted"].size(), 1u);
  EXPECT_EQ(moved.second["thoughts"][0]["drifted"][0]["path"], "index.go");

  // The author cannot confirm; another person can, and then it is canon.
  auto early = call("POST", "/thoughts/promote", R"({"repo":"proj","id":")" + id + R"("})");
  EXPECT_EQ(early.first, 409);
  EXPECT_EQ(early.second["error"], "not_confirmed");
  // The author was noted as "codex"; the refusal shows that neither case nor surrounding spaces
  // make a different person.
  auto self = call("POST", "/thoughts/confirm", R"({"repo":"proj","id":")" + id + R"(","by":" CODEX "})");
  EXPECT_EQ(self.first, 409);
  EXPECT_EQ(self.second["error"], "self_confirm");
  // Joined to the shelf's directory, this id would lead back to the very same card, so the 400 is
  // about the form of the id and not about a card that cannot be found.
  auto climb = call("POST", "/thoughts/confirm", R"({"repo":"proj","id":"../thoughts/)" + id + R"(","by":"Ann"})");
  EXPECT_EQ(climb.first, 400);
  EXPECT_EQ(climb.second["error"], "confirm_failed");
  // index.go still differs from its sealed hash here, and the confirmation is accepted all the
  // same.
  auto confirmed = call("POST", "/thoughts/confirm", R"({"repo":"proj","id":")" + id + R"(","by":"Ann"})");
  ASSERT_EQ(confirmed.first, 200) << base::Marshal(confirmed.second);
  EXPECT_EQ(confirmed.second["card"]["confirmed"]["by"], "Ann");
  auto promoted = call("POST", "/thoughts/promote", R"({"repo":"proj","id":")" + id + R"("})");
  ASSERT_EQ(promoted.first, 200) << base::Marshal(promoted.second);
  // The path in the reply is relative to the repository, so it is joined to repo before the canon
  // card is read.
  EXPECT_EQ(promoted.second["path"], ".quorvel/thoughts-canon/" + id + ".json");
  auto canon = base::Unmarshal(base::ReadFile(base::Join(repo, promoted.second["path"].as_string())).value_or(""));
  ASSERT_TRUE(canon);
  EXPECT_EQ((*canon)["confirmed"]["by"], "Ann");

  // A workspace that does not exist has no shelf.
  EXPECT_EQ(call("GET", "/thoughts?repo=nope").first, 404);
}

}  // namespace
}  // namespace qvl
