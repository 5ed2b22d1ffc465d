// The board feature of the built runner: the task list of a real working
// copy with stages from its git history, the card pass-through to a
// control plane played on loopback, and the tracker routes (a working copy
// without landing rules, a key put and removed in the machine's .quorvel,
// the refusals of a pull, and a pull from a Jira site played on loopback
// whose tickets land by the copy's rules), and the tasks board mirror
// against a board played on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Three scenarios run the built runner over a temporary home whose ws folder holds working copies,
// with a loopback server playing the remote side. Requests go in through the runner's HTTP routes,
// and the checks look at the reply, the files left on disk and what that server saw. The server
// starts first because its address goes into the runner's settings or the rules file. Steps build
// on one another: a kept answer, a stored key or an earlier mirror pass changes what the next call
// returns, so their order matters.
TEST(BoardTasks, TheTaskListAndTheCardPassThrough) {
  e2e::Recorded<std::string> asked;
  net::testing::TestServer plane([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    // The question mark and the blank before the body are written even when there is no query or
    // body, which is why the expected GET entry below ends in a blank and the PUT entry has a bare
    // question mark.
    asked.Add(r.Method() + " " + r.Path() + "?" + r.RawQuery() + " " + (body ? *body : ""));
    // 201 rather than the usual 200, so the checks below can tell the plane's own status from one
    // the runner made up.
    w.WriteHeader(201);
    (void)w.Write(R"({"card":{"id":"c1"}})");
  });
  testutil::TempDir home("board-tasks-");
  const std::string copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks/sub.md", 0755));  // a folder is no task
  // ASSERT_TRUE in a lambda returns from the lambda alone: a failed write marks the test as
  // failed, but the steps after it still run.
  auto task = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/" + name, text, 0644));
  };
  // Two ticked boxes out of two become done 2 and total 2, and the card field comes back as
  // cardId; the other entries carry no cardId at all.
  task("ABC-1.md", "---\ntitle: Login\ncard: c-9\n---\n- [x] a\n- [x] b\n");
  task("ABC-2.md", "---\ntitle: \"Signup\"\n---\n");
  task("ABC-3.md", "no front matter\n");
  // Listed as dropped below although the value is false: having the field is enough here.
  task("ABC-4.md", "---\ndropped: false\n---\n");
  task("README.md", "not a task");
  task("notes.txt", "not a task");
  e2e::Git(copy, {"init", "-q", "-b", "main"});
  e2e::Git(copy, {"add", "-A"});
  // The trailers decide the stage: a Task commit on main that also has a Proof gives proven.
  e2e::Git(copy, {"commit", "-q", "-m", "signup\n\nTask: ABC-2\nProof: qa run 7"});
  e2e::Git(copy, {"checkout", "-q", "-b", "task/ABC-1"});
  // This commit sits on the task's branch and not on main, which gives in_review. It changes no
  // files, so git needs --allow-empty to make it.
  e2e::Git(copy, {"commit", "-q", "--allow-empty", "-m", "login\n\nTask: ABC-1"});
  // A link out of the copy is not read as a task.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("outside.md"), "---\ntitle: outside\n---\n", 0644));
  // The name has the shape of a task key, so being a link that leads outside is what keeps ZZ-1
  // off the list.
  ASSERT_EQ(::symlink(home.sub("outside.md").c_str(), (copy + "/.quorvel/tasks/ZZ-1.md").c_str()), 0);

  e2e::RunnerProcess runner(e2e::OnControlPlane(home, plane.URL("")));
  ASSERT_TRUE(runner.WaitHealthy());
  auto r = e2e::Call(runner, "t", "GET", "/workspaces/w1/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, so field order counts too. The tasks come by stage rather than by
  // key: in review, open, proven, dropped, which puts ABC-3 ahead of ABC-2.
  EXPECT_EQ(r.body,
            R"({"configured":true,"tasks":[)"
            R"({"key":"ABC-1","title":"Login","stage":"in_review","branch":"task/ABC-1","done":2,"total":2,"waiting":true,"path":".quorvel/tasks/ABC-1.md","cardId":"c-9"},)"
            R"({"key":"ABC-3","title":"","stage":"open","branch":"task/ABC-3","done":0,"total":0,"waiting":false,"path":".quorvel/tasks/ABC-3.md"},)"
            R"({"key":"ABC-2","title":"Signup","stage":"proven","branch":"task/ABC-2","done":0,"total":0,"waiting":false,"path":".quorvel/tasks/ABC-2.md"},)"
            R"({"key":"ABC-4","title":"","stage":"dropped","branch":"task/ABC-4","done":0,"total":0,"waiting":false,"path":".quorvel/tasks/ABC-4.md"}]})"
            "\n");
  // Asked again at once: the kept answer, even after an edit.
  task("ABC-3.md", "---\ntitle: changed\n---\n");
  // ABC-3 still has an empty title in this answer, although its file now says otherwise.
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/workspaces/w1/tasks").body, r.body);
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w2"), 0755));
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/workspaces/w2/tasks").body, "{\"configured\":false,\"tasks\":[]}\n");

  auto get = e2e::Call(runner, "t", "GET", "/board/card?key=ABC-1&other=x&id=c%2F1");
  EXPECT_EQ(get.status, 201);
  EXPECT_EQ(get.body, R"({"card":{"id":"c1"}})");
  auto put = e2e::Call(runner, "t", "PUT", "/board/card", R"({"id":"c1","title":"t"})");
  EXPECT_EQ(put.status, 201);
  // The card route passes on id and key, drops other, and keeps the slash in the id escaped as
  // %2F. The exact match also shows that listing tasks sent nothing to the plane.
  EXPECT_EQ(asked.All(), (std::vector<std::string>{"GET /api/board/card?id=c%2F1&key=ABC-1 ",
                                                   R"(PUT /api/board/card? {"id":"c1","title":"t"})"}));
}

// The stages run from nothing set up, to a key without rules, to broken rules, to a working pull,
// and back to no key. Each one relies on the files the one before left behind.
TEST(BoardTrackers, KeysRulesAndAPullFromJira) {
  e2e::Recorded<std::string> asked;
  net::testing::TestServer jira([&](net::ResponseWriter& w, net::Request& r) {
    asked.Add(r.Path() + " " + r.Header().Get("Authorization"));
    w.Header().Set("Content-Type", "application/json");
    // Each issue meets a different end under the rule written later: ACME-1 is in progress in a
    // routed project and lands, ACME-2 is done and shows up in neither list, and OPS-3 has no rule
    // for its project and is reported as unrouted.
    w.WriteHeader(200);
    (void)w.Write(R"({"issues":[)"
                  R"({"key":"ACME-1","fields":{"summary":"Fix the invoice","status":{"name":"In Progress"},"project":{"key":"ACME","name":"Acme"},"updated":"2026-12-01"}},)"
                  R"({"key":"ACME-2","fields":{"summary":"Old","status":{"name":"Done"},"project":{"key":"ACME","name":"Acme"}}},)"
                  R"({"key":"OPS-3","fields":{"summary":"Ops","status":{"name":"To Do"},"project":{"key":"OPS","name":"Ops"}}}]})");
  });
  testutil::TempDir home("board-trackers-");
  const std::string copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(copy, 0755));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = "t", .env = {"WORKSPACES_DIR=" + home.sub("ws"), "LINEAR_API_KEY=", "JIRA_API_KEY="}});
  ASSERT_TRUE(runner.WaitHealthy());

  // No rules file: both providers without a key, and a pull is refused.
  auto list = e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers");
  ASSERT_EQ(list.status, 200) << list.body;
  base::Json j = e2e::ParseJson(list.body);
  // The checks below pick providers by position: 0 is linear and 1 is jira.
  ASSERT_EQ(j["providers"].size(), 2u);
  EXPECT_EQ(j["providers"][0]["provider"].as_string(), "linear");
  EXPECT_FALSE(j["providers"][0]["ready"].as_bool());
  EXPECT_TRUE(base::HasPrefix(j["providers"][1]["note"].as_string(), "no jira key on this machine"));
  EXPECT_EQ(j["providers"][1]["rules"].as_int(), 0);
  EXPECT_EQ(base::Marshal(j["rules"]), "[]");
  EXPECT_EQ(j["rulesPath"].as_string(), "");
  EXPECT_EQ(j["rulesFile"].as_string(), ".quorvel/trackers.json");
  EXPECT_EQ(j["ruleError"].as_string(), "");
  // Neither a key nor rules exist yet, and the refusal names the rules.
  auto pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  EXPECT_EQ(pull.status, 412);
  EXPECT_EQ(e2e::ParseJson(pull.body)["error"].as_string(), "no_rules");

  // A key: its refusals, then one written private.
  auto bad = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/linear/key", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::ParseJson(bad.body)["message"].as_string(), "valid JSON body with a value required");
  bad = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/linear/key", R"({"value":""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"bad_key\",\"message\":\"an empty value is not a key: paste the one linear gave you\"}\n");
  // The blanks around the value are there on purpose: the Authorization header checked after the
  // pull is built from the key without them. The key alone does not make jira ready, since the
  // site comes from the rules file.
  auto put = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/jira/key", R"({"value":" me@example.com:tok "})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"provider\":\"jira\",\"ready\":false,\"note\":\"the key is here, but `jira.site` is not in "
                      ".quorvel/trackers.json\",\"source\":\"file\",\"rules\":0}\n");
  auto st = base::Stat(home.sub(".quorvel/jira.token"));
  ASSERT_TRUE(st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st->mode & 0777, 0600u);
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/gitlab/pull", "");
  EXPECT_EQ(pull.status, 412);

  // Rules: the first one lacks labels.
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/trackers.json", R"({"rules":[{"when":{"provider":"jira"},"board":"b"}]})", 0644));
  // The view still answers with broken rules and carries the reason in ruleError, counting rules
  // from 0, while the pull below is refused outright.
  j = e2e::ParseJson(e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers").body);
  EXPECT_EQ(j["ruleError"].as_string(),
            ".quorvel/trackers.json: rule 0: `labels` is required — an unlabelled foreign ticket is read as our own work");
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  EXPECT_EQ(pull.status, 400);
  EXPECT_EQ(e2e::ParseJson(pull.body)["error"].as_string(), "bad_rules");

  // Good rules and the site: the pull lands the open ticket of ACME.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/trackers.json",
                                    R"({"jira":{"site":")" + jira.URL("") +
                                        R"("},"rules":[{"when":{"provider":"jira","team":"ACME"},"board":"board:tasks-acme","labels":["client:acme"]}]})",
                                    0644));
  // The runner was not restarted, so this also shows that an edited rules file is picked up while
  // it runs.
  j = e2e::ParseJson(e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers").body);
  EXPECT_TRUE(j["providers"][1]["ready"].as_bool()) << base::Marshal(j);
  EXPECT_EQ(j["providers"][1]["rules"].as_int(), 1);
  EXPECT_EQ(j["providers"][0]["rules"].as_int(), 0);
  EXPECT_EQ(j["rulesPath"].as_string(), copy + "/.quorvel/trackers.json");
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  ASSERT_EQ(pull.status, 200) << pull.body;
  j = e2e::ParseJson(pull.body);
  ASSERT_EQ(j["landed"].size(), 1u) << pull.body;
  // The card carries the ticket's key as its title and says that the real one was held back; the
  // summary stays in the issue beside it.
  EXPECT_EQ(base::Marshal(j["landed"][0]["card"]),
            R"({"board":"board:tasks-acme","labels":["client:acme"],"title":"ACME-1","link":"jira:ACME-1","titleHeldBack":true,"ok":true})");
  EXPECT_EQ(j["landed"][0]["issue"]["title"].as_string(), "Fix the invoice");
  EXPECT_EQ(base::Marshal(j["unrouted"]), R"(["OPS-3"])");
  {
    const auto seen = asked.All();
    // A single request in the whole test: the refused pulls did not reach Jira, and one search was
    // enough for the three issues.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "/rest/api/3/search Basic " + base::Base64Encode("me@example.com:tok"));
  }

  // The key removed: the view says so.
  auto del = e2e::Call(runner, "t", "DELETE", "/workspaces/w1/trackers/jira/key");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(e2e::ParseJson(del.body)["ready"].as_bool());
  // Removing the key deletes the file itself and does not merely blank it.
  EXPECT_FALSE(base::Stat(home.sub(".quorvel/jira.token")));
}

// The control plane's tasks board played on loopback: it keeps boards,
// columns and cards as the mirror sends them, and records each call with
// its agent header and bearer.
struct BoardPlane {
  // Guards calls and the three maps, which the server's handler and the test body both touch. The
  // test has to hold it around each look while the server is up.
  std::mutex mu;
  std::vector<std::string> calls;
  // Stored by the id inside each object, so sending the same id again replaces the entry instead
  // of adding a second.
  std::map<std::string, base::Json> boards, columns, cards;
  // Declared last so that it is built after the mutex and maps its handler uses, and destroyed
  // before them.
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    // Read before the lock is taken, so a slow sender does not hold up the test or another
    // request.
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    calls.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("X-QVL-Agent") + " " +
                    r.Header().Get("Authorization"));
    auto list = [](const std::map<std::string, base::Json>& m) {
      base::Json a = base::Json::array();
      for (const auto& [id, v] : m) a.push_back(v);
      return a;
    };
    std::string reply = "{}";
    // The tree gives boards and columns together; a GET for any other path gets the full set of
    // cards.
    if (r.Method() == "GET" && r.Path() == "/api/board/tree") {
      reply = base::Marshal(base::Json{{"boards", list(boards)}, {"columns", list(columns)}});
    } else if (r.Method() == "GET") {
      reply = base::Marshal(base::Json{{"cards", list(cards)}});
    } else if (r.Method() == "PUT") {
      base::Json j = e2e::ParseJson(body ? *body : "");
      if (r.Path() == "/api/board/boards") boards[j["board"]["id"].as_string()] = j["board"];
      if (r.Path() == "/api/board/columns") columns[j["column"]["id"].as_string()] = j["column"];
      if (r.Path() == "/api/board/cards") cards[j["card"]["id"].as_string()] = j["card"];
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(reply);
  }};
};

TEST(BoardTasks, TheMirrorPassMakesTheBoardSendsCardsAndPullsTheBoardsOwn) {
  BoardPlane plane;
  testutil::TempDir home("board-mirror-");
  const std::string copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/ABC-1.md",
                                    "---\ntitle: Login\n---\nWhy\n\n## Acceptance\n- [x] works\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/ABC-2.md", "---\ntitle: Signup\n---\n", 0644));
  e2e::Git(copy, {"init", "-q", "-b", "main"});
  e2e::Git(copy, {"add", "-A"});
  e2e::Git(copy, {"commit", "-q", "-m", "login\n\nTask: ABC-1"});
  {
    std::lock_guard lock(plane.mu);
    // A card with no task file behind it, and with no board or column of its own yet. The first
    // makes it a card to pull, the second makes the later pass update it.
    plane.cards["c-7"] = base::Json{{"id", "c-7"}, {"key", "ABC-7"}, {"title", "From the board"}, {"body", "Do it"}};
  }
  e2e::RunnerProcess runner(e2e::OnControlPlane(home, plane.server.URL("")));
  ASSERT_TRUE(runner.WaitHealthy());

  // A dry pass: what would change, and nothing sent or written.
  auto dry = e2e::Call(runner, "t", "POST", "/workspaces/w1/tasks/board", R"({"dry":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The board's id comes from the keys' prefix in lower case: ABC gives board:tasks-abc. Created
  // lists task files without a card, pulled lists cards without a file.
  EXPECT_EQ(dry.body, R"({"board":"board:tasks-abc","prefix":"ABC","dry":true,"created":["ABC-1","ABC-2"],)"
                      R"("updated":[],"unchanged":0,"pulled":["ABC-7"],"edited":[]})"
                      "\n");
  EXPECT_FALSE(base::Exists(copy + "/.quorvel/tasks/ABC-7.md"));
  {
    std::lock_guard lock(plane.mu);
    EXPECT_TRUE(plane.boards.empty());
    // Just the card the test planted.
    EXPECT_EQ(plane.cards.size(), 1u);
  }

  // A body that is not JSON is a plain sync pass.
  auto sync = e2e::Call(runner, "t", "POST", "/workspaces/w1/tasks/board", "not json");
  ASSERT_EQ(sync.status, 200) << sync.body;
  // The same lists as in the dry pass, which shows that the dry one left nothing behind on either
  // side.
  EXPECT_EQ(sync.body, R"({"board":"board:tasks-abc","prefix":"ABC","dry":false,"created":["ABC-1","ABC-2"],)"
                       R"("updated":[],"unchanged":0,"pulled":["ABC-7"],"edited":[]})"
                       "\n");
  auto pulled = base::ReadFile(copy + "/.quorvel/tasks/ABC-7.md");
  ASSERT_TRUE(pulled);
  // The card line ties the new file to c-7, so later passes update that card rather than create
  // another for ABC-7.
  EXPECT_EQ(*pulled, "---\nid: ABC-7\ntitle: \"From the board\"\ncard: c-7\n---\n\nDo it\n\n## Приёмка\n\n");
  {
    std::lock_guard lock(plane.mu);
    EXPECT_EQ(plane.boards.size(), 1u);
    EXPECT_EQ(plane.columns.size(), 4u);
    // A card made from a file gets an id built from the task's key, so the test can look it up
    // directly.
    const base::Json& card = plane.cards["card:task:ABC-1"];
    // Its commit is on main without a proof: merged, in the done column.
    EXPECT_EQ(card["columnId"].as_string(), "board:tasks-abc:done");
    EXPECT_EQ(base::Marshal(card["checklist"]), R"([{"id":"acc-1","text":"works","done":true}])");
    // The list is not cleared between passes, so the dry pass's requests are checked here as well.
    for (const std::string& c : plane.calls) EXPECT_TRUE(c.ends_with(" qvl-tasks Bearer m2m-e2e")) << c;
  }

  // The next pass gives the pulled card its board and column; the one
  // after finds everything settled.
  auto again = e2e::Call(runner, "t", "POST", "/workspaces/w1/tasks/board", "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(again.body)["updated"]), R"(["ABC-7"])");
  // ABC-1 and ABC-2 are the two unchanged ones; once ABC-7 has settled, the count below becomes 3.
  EXPECT_EQ(e2e::ParseJson(again.body)["unchanged"].as_int(), 2);
  again = e2e::Call(runner, "t", "POST", "/workspaces/w1/tasks/board", "{}");
  EXPECT_EQ(e2e::ParseJson(again.body)["unchanged"].as_int(), 3) << again.body;

  // A working copy without task files, and one without a board key.
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w2/.quorvel/tasks"), 0755));
  // The folder has a Markdown file, but notes is no PREFIX-N key, so no board can be named from
  // it. The copy w3 below has no tasks folder and gets a different error.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("ws/w2/.quorvel/tasks/notes.md"), "x", 0644));
  auto none = e2e::Call(runner, "t", "POST", "/workspaces/w2/tasks/board", "{}");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "{\"error\":\"no_board_keys\",\"message\":\"no task key looks like PREFIX-N\"}\n");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w3"), 0755));
  EXPECT_EQ(
      e2e::ParseJson(e2e::Call(runner, "t", "POST", "/workspaces/w3/tasks/board", "{}").body)["error"].as_string(),
      "no_tasks");
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/workspaces/w1/tasks/board").status, 405);
}

}  // namespace
}  // namespace qvl
