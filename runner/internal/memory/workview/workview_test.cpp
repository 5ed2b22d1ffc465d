#include "runner/internal/memory/workview/workview.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::workview {
namespace {

using namespace std::chrono_literals;
using base::Json;

const base::Time kNow = *base::ParseRFC3339("2026-12-27T10:00:00Z");

journal::SessionInfo conv(std::string id, std::string project, base::Duration ago) {
  return journal::SessionInfo{.Agent = "claude",
                              .ID = std::move(id),
                              .Title = "fix the cache",
                              .Project = std::move(project),
                              .Branch = {},
                              .LastActivity = kNow.Add(-ago),
                              .Started = kNow.Add(-ago - 1h),
                              .Path = "/nowhere.jsonl",
                              .Context = 0,
                              .Window = 0,
                              .Model = {}};
}

TEST(Board, KeepsLiveClaimsWithAnIdAndUnreadableLeases) {
  const std::string board = R"([
    {"id":"a","task":"live","lease":"2026-12-27T10:00:00Z"},
    {"id":"b","task":"ended a minute ago","lease":"2026-12-27T09:59:00Z"},
    {"id":"c","task":"unreadable lease","lease":"tomorrow"},
    {"id":"","task":"no id","lease":"2027-01-01T00:00:00Z"},
    {"task":"no id at all"}, 7])";
  auto claims = ParseBoard(board, kNow);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].ID, "a");
  EXPECT_EQ(claims[1].ID, "c");
  EXPECT_EQ(claims[1].Task, "unreadable lease");
  for (const char* broken : {"", "{", R"({"id":"a"})", "null"}) EXPECT_TRUE(ParseBoard(broken, kNow).empty()) << broken;
}

TEST(Board, IsReadFromTheHubButNeverThroughALinkOutOfIt) {
  testutil::TempDir dir{"workview-board-"};
  const std::string copy = dir.sub("copy");
  ASSERT_TRUE(base::MkdirAll(base::Join(copy, ".agent-hub")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(copy, ".agent-hub/board.json"), R"([{"id":"a","task":"t"}])", 0600));
  ASSERT_EQ(claimsOf(copy, kNow).size(), 1u);
  EXPECT_TRUE(claimsOf(dir.sub("none"), kNow).empty());
  const std::string elsewhere = base::Join(dir.path(), "board.json");
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere, R"([{"id":"x","task":"t"}])", 0600));
  ASSERT_TRUE(base::Remove(base::Join(copy, ".agent-hub/board.json")));
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::Join(copy, ".agent-hub/board.json").c_str()), 0);
  EXPECT_TRUE(claimsOf(copy, kNow).empty());
}

TEST(Agents, StatusFollowsTheTerminalThatShowsTheConversation) {
  const std::string ws = "/ws/app";
  const auto c = conv("t1", ws, 1min);
  struct Case {
    const char* name;
    std::vector<Terminal> terms;
    const char* want;
  };
  const Case cases[] = {
      {"no terminal", {}, "idle"},
      {"two unlinked terminals in the folder",
       {{.Cwd = "/ws/app", .Busy = true}, {.Cwd = "/ws/app/sub", .Waiting = true}},
       "idle"},
      {"one unlinked terminal in the folder, busy", {{.Cwd = "/ws/app/sub", .Busy = true}}, "busy"},
      {"linked and waiting beats the folder",
       {{.Cwd = "/ws/app", .Busy = true}, {.Thread = "t1", .Cwd = "/elsewhere", .Waiting = true}},
       "asking"},
      {"a sibling folder is not inside", {{.Cwd = "/ws/application", .Busy = true}}, "idle"},
      {"linked, quiet", {{.Thread = "t1", .Cwd = "/ws/app"}, {.Cwd = "/ws/app", .Busy = true}}, "idle"},
  };
  for (const auto& k : cases) EXPECT_EQ(agentStatus(k.terms, ws, c), k.want) << k.name;
}

TEST(Agents, OnlyRecentConversationsInsideTheWorkspaceAtMostSix) {
  std::vector<journal::SessionInfo> convs;
  for (int i = 0; i < 7; ++i) convs.push_back(conv("c" + std::to_string(i), "/ws/app/sub", std::chrono::minutes(i)));
  convs.insert(convs.begin(), conv("other", "/ws/application", 0min));
  convs.push_back(conv("edge", "/ws/app", 30min));
  auto agents = agentsOf(convs, "/ws/app", {}, kNow, [](const journal::SessionInfo& c) { return "last of " + c.ID; });
  ASSERT_EQ(agents.size(), 6u);
  EXPECT_EQ(agents[0].ID, "c0");
  EXPECT_EQ(agents[5].ID, "c5");
  EXPECT_EQ(agents[0].Last, "last of c0");
  EXPECT_EQ(agents[0].Status, "idle");

  // Exactly thirty minutes still counts; a second more does not.
  auto edge = agentsOf({conv("edge", "/ws/app", 30min), conv("old", "/ws/app", 30min + 1s)}, "/ws/app", {}, kNow, {});
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].ID, "edge");
}

struct Repo : ::testing::Test {
  testutil::TempDir dir{"workview-repo-"};
  void git(const std::string& at, std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"git", "-C", at};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x",
               "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@x"};
    auto r = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
  }
};

TEST_F(Repo, ViewOrdersByActivityAndHidesTitlesFromWhoMayNotSeeThem) {
  const std::string busy = dir.sub("busy");
  const std::string quiet = dir.sub("quiet");
  for (const auto& p : {busy, quiet}) {
    ASSERT_TRUE(base::MkdirAll(p, 0755));
    git(p, {"init", "-q", "-b", "main"});
  }
  git(busy, {"commit", "-q", "--allow-empty", "-m", "first line"});
  Inputs in{.Spaces = {{.ID = "quiet", .Branch = "main", .Dirty = false, .Path = quiet},
                       {.ID = "busy", .Branch = "main", .Dirty = true, .Path = busy}},
            .Conversations = {conv("t1", busy, 2min)},
            .Terminals = {{.Scope = "busy", .Cmd = "claude", .Thread = "t1", .Waiting = true, .LastOutput = kNow},
                          {.Scope = "busy", .Cmd = "make", .Busy = true, .LastOutput = kNow.Add(-1h)},
                          {.Scope = "other", .Cmd = "vim", .Waiting = true}},
            .Now = kNow};
  auto view = Build(Context::Background(), in, nullptr);
  ASSERT_EQ(view.size(), 2u);
  Json first = ToJSON(view[0]);
  EXPECT_EQ(first["id"], "busy");
  EXPECT_EQ(first["project"]["name"], "busy");
  EXPECT_TRUE(base::HasSuffix(first["project"]["commit"].as_string(), " first line")) << base::Marshal(first);
  EXPECT_EQ(first["project"]["dirty"], true);
  EXPECT_EQ(first["terms"], (Json{{"live", 2}, {"busy", 1}, {"waiting", 1}, {"waitsOn", Json::array({"claude"})}}));
  ASSERT_EQ(first["agents"].size(), 1u);
  EXPECT_EQ(first["agents"][0]["status"], "asking");
  EXPECT_EQ(first["agents"][0]["title"], "fix the cache");
  EXPECT_EQ(first["updatedAt"], "2026-12-27T10:00:00Z");

  // A workspace without activity: empty lists, zero counts, no time, last.
  EXPECT_EQ(base::Marshal(ToJSON(view[1])),
            R"({"id":"quiet","project":{"name":"quiet","path":")" + quiet +
                R"(","branch":"main","dirty":false},"agents":[],"terms":{"live":0,"busy":0,"waiting":0,"waitsOn":[]},"claims":[]})");

  auto hidden = Build(Context::Background(), in, [](const std::string&) { return true; });
  Json h = ToJSON(hidden[0]);
  EXPECT_EQ(h["agents"][0]["title"], "Private conversation");
  EXPECT_EQ(h["agents"][0].find("last"), nullptr);
  EXPECT_EQ(h["terms"]["waitsOn"], Json::array());
  EXPECT_EQ(h["terms"]["waiting"], 1);
}

TEST(BoardFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/work_board", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::workview
