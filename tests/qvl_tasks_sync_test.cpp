// The built qvl mirrors a working copy's task files with the tasks board
// without a runner: the usage and lookup refusals before any call, a whole
// failure as exit 3 in text and in JSON, and passes against a board played
// on loopback that reach it with this machine's credential.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Puts tasks in front of the words, so callers begin with the subcommand and an empty list runs a
// bare qvl tasks. dir is the directory the command starts in, which matters whenever --dir is not
// passed.
proc::Output qvl(const std::string& home, const std::string& dir, std::vector<std::string> words,
                 std::vector<std::string> env = {}) {
  words.insert(words.begin(), "tasks");
  return e2e::RunOrFail(e2e::QvlCommand(home, dir, std::move(words), std::move(env)));
}

TEST(QvlTasksSync, RefusalsBeforeAnyCall) {
  testutil::TempDir home("qvl-tasks-");
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"push"}}) {
    auto r = qvl(home.path(), home.path(), words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "usage: qvl tasks sync [--pull] [--dry] [--json] [--dir <working copy>]\n");
  }
  // The fresh home holds no repository, so the search for a working copy from the current
  // directory finds none.
  auto outside = qvl(home.path(), home.path(), {"sync"});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.err, "qvl tasks sync: not inside a git working copy; pass --dir\n");
  auto missing = qvl(home.path(), home.path(), {"sync", "--dir", home.sub("nowhere")});
  EXPECT_EQ(missing.exit_code, 2);
  // Only the prefix and the folder's name are checked, leaving the wording of the reason open.
  EXPECT_TRUE(base::HasPrefix(missing.err, "qvl tasks sync: ")) << missing.err;
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
  auto badFlag = qvl(home.path(), home.path(), {"sync", "--force"});
  EXPECT_EQ(badFlag.exit_code, 2);
  // This phrase is the description of a flag, so an unknown flag must bring the flag help with it.
  EXPECT_NE(badFlag.err.find("give up on the board after this long"), std::string::npos) << badFlag.err;

  // No task folder: the whole pass fails, exit 3.
  auto none = qvl(home.path(), home.path(), {"sync", "--dir", home.path()});
  // The same folder gave 2 without --dir. Named explicitly it is taken as the working copy, and
  // the pass gets as far as looking for tasks.
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(none.err, "qvl tasks sync: no_tasks: this working copy has no .quorvel/tasks\n");
  auto noneJSON = qvl(home.path(), home.path(), {"sync", "--json", "--dir", home.path()});
  EXPECT_EQ(noneJSON.exit_code, 3);
  // With --json the failure is the document on standard output, and standard error stays empty.
  EXPECT_EQ(noneJSON.out, "{\"error\":\"no_tasks\",\"message\":\"this working copy has no .quorvel/tasks\"}\n");
  EXPECT_EQ(noneJSON.err, "");
}

TEST(QvlTasksSync, PassesAgainstTheBoard) {
  // Guards calls and cards, which the handler fills while qvl runs and the test reads at the end.
  // All three are declared before plane, so they outlive the server.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, base::Json> cards;
  net::testing::TestServer plane([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    // One entry reads like "PUT /api/board/cards Bearer m2m-cli"; the credential comes last so
    // that the check at the end can test the suffix.
    calls.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization"));
    std::string reply = R"({"boards":[],"columns":[]})";
    // Every GET but the tree returns all stored cards, which is how a later pass sees what an
    // earlier one wrote.
    if (r.Method() == "GET" && r.Path() != "/api/board/tree") {
      base::Json list = base::Json::array();
      for (const auto& [id, c] : cards) list.push_back(c);
      reply = base::Marshal(base::Json{{"cards", list}});
    } else if (r.Method() == "PUT" && r.Path() == "/api/board/cards") {
      auto j = base::Unmarshal(body ? *body : "");
      // Keyed by card id, so writing a card again replaces it. A body that does not parse stores
      // nothing and is still answered 200.
      if (j) cards[(*j)["card"]["id"].as_string()] = (*j)["card"];
    }
    w.WriteHeader(200);
    (void)w.Write(reply);
  });
  testutil::TempDir home("qvl-tasks-");
  const std::string copy = home.sub("work/repo");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks/sub", 0755));
  // The file name carries through the rest of the test: QVL-1 gives the prefix QVL, the board
  // tasks-qvl and the card card:task:QVL-1.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/QVL-1.md", "---\ntitle: One\n---\n", 0644));
  auto init = proc::Run(Context::Background(), proc::Command{.argv = {"git", "init", "-q"}, .dir = copy});
  ASSERT_TRUE(init && init->exit_code == 0);
  const std::vector<std::string> env = {"QUORVEL_CONTROL_URL=" + plane.URL(""), "QUORVEL_M2M_TOKEN=m2m-cli"};

  // Without a credential the pass fails whole, before any call.
  auto unlinked = qvl(home.path(), copy + "/.quorvel/tasks/sub", {"sync"}, {"QUORVEL_CONTROL_URL=" + plane.URL("")});
  EXPECT_EQ(unlinked.exit_code, 3);
  EXPECT_TRUE(base::HasPrefix(unlinked.err, "qvl tasks sync: device_not_linked: ")) << unlinked.err;

  // From a folder inside the copy: the git top level is the working copy.
  auto dry = qvl(home.path(), copy + "/.quorvel/tasks/sub", {"sync", "--pull", "--dry"}, env);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // The one local file is not on the board yet, so a pull counts it as ahead and creates nothing.
  EXPECT_EQ(dry.out,
            "board:tasks-qvl pull (dry): created 0, updated 0, unchanged 0, pulled 0, edited 0, ahead of the board 1 "
            "(qvl tasks sync carries them)\n");
  auto sync = qvl(home.path(), home.path(), {"sync", "--dir", copy, "--timeout", "20s"}, env);
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  // Created 1 also shows that the dry pass stored no card, or this one would have been unchanged.
  EXPECT_EQ(sync.out, "board:tasks-qvl sync: created 1, updated 0, unchanged 0, pulled 0, edited 0\n");
  auto json = qvl(home.path(), home.path(), {"sync", "--json", "--dir=" + copy}, env);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // The card written by the pass before is read back and matches. Unchanged is a count here, while
  // the other outcomes are lists.
  EXPECT_EQ(json.out, R"({"board":"board:tasks-qvl","prefix":"QVL","dry":false,"created":[],"updated":[],)"
                      R"("unchanged":1,"pulled":[],"edited":[]})"
                      "\n");
  std::lock_guard lock(mu);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(calls.empty());
  // This covers the unlinked pass too: a call made without the credential would have left an entry
  // with another ending.
  for (const std::string& c : calls) EXPECT_TRUE(c.ends_with(" Bearer m2m-cli")) << c;
  EXPECT_TRUE(cards.contains("card:task:QVL-1"));
  // The base of the pass lies in the product home.
  auto base = base::ReadDir(home.sub(".quorvel/tasks-board"));
  ASSERT_TRUE(base);
  // Two full passes over the same copy leave a single entry, not one for each pass.
  EXPECT_EQ(base->size(), 1u);
}

}  // namespace
}  // namespace qvl
