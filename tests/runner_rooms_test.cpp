// Rooms through the built runner: participant worktrees, the merge of a
// proposal with the control plane played on loopback, the wake note in the
// journal, a fleet run in its room and lane ports of linked worktrees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/refusals.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The tests drive a separately started runner over HTTP and judge it by its answers and by what
// git, the journal and files under the workspace root then show. The Rooms fixture builds a
// one-commit repository, and its start and call helpers launch the runner and send requests with
// the shared token. Merge tests also need FakeRooms, which must be serving and filled with
// proposals before a merge is asked for, because its address goes into the runner's environment at
// start. Requests then flow from test to runner to FakeRooms, and the posts and headers recorded
// there are read back at the end.
constexpr std::string_view kToken = "rooms-token";

// Runs git in dir and hands back its output. The comparisons below, such as with "1", expect that
// output without a trailing newline.
std::string git(const std::string& dir, std::vector<std::string> args) { return e2e::Git(dir, std::move(args)); }

// The control plane's room routes: the proposals it is given, and every
// line posted into a room.
class FakeRooms {
 public:
  // Both routes are registered before the host starts, so no request can arrive ahead of its
  // handler. The handlers capture this and may run on a server thread while the test thread calls
  // Set or reads the records.
  FakeRooms() {
    (void)host_.mux().Handle("GET /api/rooms/{topic}/proposals", [this](net::ResponseWriter& w, net::Request& r) {
      // Authorization is recorded on this route alone, so Auths speaks for the proposal lookups
      // and not for the posts.
      auths_.Add(r.Header().Get("Authorization"));
      // Held until the answer is written, so a concurrent Set cannot change the array while it is
      // being marshalled.
      std::lock_guard lock(mu_);
      (void)w.Write(base::Marshal(Json{{"proposals", proposals_}}));
    });
    (void)host_.mux().Handle("POST /api/rooms/{topic}/post", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      // A body that cannot be read is parsed as empty text, and one that is not JSON leaves a
      // default Json, so the post is still recorded.
      auto said = base::Unmarshal(body ? *body : "");
      Json line = said ? *said : Json();
      // The topic comes from the URL, not from the runner's body. Adding it lets a test check
      // which room was addressed with one comparison of the whole object.
      line["topic"] = r.PathValue("topic");
      posts_.Add(std::move(line));
      (void)w.Write("{}");
    });
    host_.Start();
  }
  std::string url() const { return host_.url(); }
  // Replaces the whole list. The next lookup by the runner sees the new one.
  void Set(Json proposals) {
    std::lock_guard lock(mu_);
    proposals_ = std::move(proposals);
  }
  std::vector<Json> Posts() const { return posts_.All(); }
  std::vector<std::string> Auths() const { return auths_.All(); }

 private:
  // Guards proposals_ only; the two records below are used without it.
  std::mutex mu_;
  Json proposals_ = Json::array();
  e2e::Recorded<Json> posts_;
  e2e::Recorded<std::string> auths_;
  // Declared last, so it is destroyed first, while the mutex, proposals and records that its
  // handlers use still exist.
  e2e::LoopbackHost host_;
};

// The members initialise in declaration order and build on each other: ws needs home, repo needs
// ws. Reordering them would use a member before it is constructed.
struct Rooms : ::testing::Test {
  testutil::TempDir home{"rooms-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    // The branch name is fixed because the tests check out main by name, whatever default the
    // machine's git is set to.
    git(repo, {"init", "-q", "-b", "main"});
    // The identity is stored in the repository, so commits work on a machine without a global one.
    // Linked worktrees share this configuration.
    git(repo, {"config", "user.name", "Owner"});
    git(repo, {"config", "user.email", "owner@example.com"});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.txt"), "one\n", 0644));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
  }
  // Extra holds further NAME=value settings for one test. Without them the runner has no service
  // token, which the 503 case for merging relies on. The unique_ptr lets a test stop the process
  // and start another over the same home.
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    auto env = e2e::RunnerEnv(ws, {"CLAUDE_BIN=" + claude, "SHELL=/bin/sh"}, std::move(extra));
    return e2e::StartRunnerIn(home, kToken, std::move(env));
  }
  // The path goes out as given, so callers escape it themselves, as in "Plan:%20beta".
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 120s);
  }
  // A branch of the repository with one commit that writes `text` to a.txt.
  void branchWith(const std::string& branch, const std::string& text) {
    // The branch starts from whatever is checked out, and main is checked out again at the end.
    // Two calls in a row therefore give sibling branches that both rewrite the first commit's
    // a.txt, which is what makes them conflict.
    git(repo, {"checkout", "-q", "-b", branch});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.txt"), text, 0644));
    // The -a flag stages a.txt because it is already tracked. The text must differ from the
    // current content, or git has nothing to commit and fails.
    git(repo, {"commit", "-q", "-am", branch});
    git(repo, {"checkout", "-q", "main"});
  }
};

TEST_F(Rooms, WorktreesAreEnsuredAndReleased) {
  auto runner = start();
  auto first = call(*runner, "POST", "/rooms/Plan:%20beta/worktree", R"({"workspace":"proj","participant":"Ana María"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json got = e2e::BodyJson(first);
  // Characters outside the plain set each become one dash and runs are not collapsed: the colon
  // and space of "Plan: beta" give two dashes, while "í", two bytes in UTF-8, gives one.
  const std::string path = base::Join(ws, ".worktrees", "proj", "room", "Plan--beta", "Ana-Mar-a");
  EXPECT_EQ(got["path"].as_string(), path);
  EXPECT_EQ(got["branch"].as_string(), "qx/room/Plan--beta/Ana-Mar-a");
  EXPECT_TRUE(got["fresh"].as_bool());
  EXPECT_EQ(git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "qx/room/Plan--beta/Ana-Mar-a");
  // The same room and participant again: the existing worktree is answered, with fresh now false.
  auto again = call(*runner, "POST", "/rooms/Plan:%20beta/worktree", R"({"workspace":"proj","participant":"Ana María"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(e2e::BodyJson(again)["fresh"].as_bool());

  // Two changed files hold the release back until it is forced.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(path, "a.txt"), "changed\n", 0644));
  // a.txt is a tracked file that was modified and b.txt is untracked. Both count, hence the 2 in
  // the expected message.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(path, "b.txt"), "new\n", 0644));
  // Kept without its braces so that the force member can be appended for the second attempt.
  const std::string who = R"("workspace":"proj","participant":"Ana María")";
  auto dirty = call(*runner, "DELETE", "/rooms/Plan:%20beta/worktree", "{" + who + "}");
  EXPECT_EQ(dirty.status, 409);
  EXPECT_EQ(e2e::BodyJson(dirty)["error"], "worktree_dirty");
  EXPECT_EQ(e2e::BodyJson(dirty)["message"],
            "2 uncommitted file(s) in this participant's worktree — commit them, or release with force");
  EXPECT_TRUE(base::Exists(path));
  auto forced = call(*runner, "DELETE", "/rooms/Plan:%20beta/worktree", "{" + who + R"(,"force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_TRUE(e2e::BodyJson(forced)["released"].as_bool());
  EXPECT_FALSE(base::Exists(path));
  EXPECT_FALSE(git(repo, {"branch", "--list", "qx/room/Plan--beta/Ana-Mar-a"}).empty());  // the branch stays

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  // A participant of the wrong type gets the same answer as a body that is no JSON at all, while
  // one made of blanks parses and is then refused as missing.
  const Refusal refusals[] = {
      {"POST", "/rooms/t/worktree", "", 400, "bad_request", "body must be JSON"},
      {"POST", "/rooms/t/worktree", R"({"participant":7})", 400, "bad_request", "body must be JSON"},
      {"POST", "/rooms/t/worktree", R"({"workspace":"proj","participant":"  "})", 400, "bad_request",
       "participant is required"},
      {"POST", "/rooms/t/worktree", R"({"workspace":"../x","participant":"p"})", 400, "bad_request",
       "workspace id must match [A-Za-z0-9._-]+ (no path separators)"},
      {"PUT", "/rooms/t/worktree", "{}", 405, "method_not_allowed", "PUT is not supported on this route"},
      // Without a service token there is no room to ask, whatever the body.
      {"POST", "/rooms/t/merge", "not json", 503, "room_unconfigured",
       "this runner is not connected to any room — set the control URL and the owner's service token"},
  };
  for (const auto& c : refusals) {
    auto resp = call(*runner, c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.path << " " << c.body << ": " << resp.body;
    EXPECT_EQ(e2e::BodyJson(resp)["error"], c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(e2e::BodyJson(resp)["message"], c.message) << c.path;
    }
  }
}

TEST_F(Rooms, WakeWritesItsJournalNote) {
  auto runner = start();
  // The body's topic wins over the one in the path: the note is later expected under "t", not
  // "ignored".
  auto woke = call(*runner, "POST", "/rooms/ignored/wake", R"({"topic":"t","since":1000,"participant":"p"})");
  ASSERT_EQ(woke.status, 200) << woke.body;
  EXPECT_EQ(e2e::BodyJson(woke), (Json{{"ok", true}, {"since", 1000}}));
  // With no topic in the body, the path supplies it.
  auto path_topic = call(*runner, "POST", "/rooms/from-path/wake", R"({"since":36})");
  ASSERT_EQ(path_topic.status, 200);
  EXPECT_EQ(call(*runner, "POST", "/rooms/t/wake", "").status, 400);
  // A member of the wrong kind is refused, even one the note does not use.
  for (const char* bad : {R"({"since":"36"})", R"({"since":36,"participant":7})", R"({"topic":["t"]})"}) {
    auto refused = call(*runner, "POST", "/rooms/t/wake", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(e2e::BodyJson(refused)["message"], "body must be JSON") << bad;
  }

  auto events = call(*runner, "GET", "/journal/events?source=room");
  ASSERT_EQ(events.status, 200) << events.body;
  std::map<std::string, std::string> titles;
  const Json listed = e2e::BodyJson(events);
  for (const auto& ev : listed["events"].as_array()) {
    // Keyed by id, so the checks below do not depend on the order in which the journal lists its
    // events.
    titles[ev["id"].as_string()] = ev["title"].as_string();
    EXPECT_EQ(ev["kind"], "note");
  }
  // The id ends in the since value written in base 36, while the title keeps it decimal: 1000 = 27
  // * 36 + 28, digits r and s, gives "rs", and 36 gives "10".
  EXPECT_EQ(titles["room-wake-t-rs"], "room t: something new from #1000");
  EXPECT_EQ(titles["room-wake-from-path-10"], "room from-path: something new from #36");
}

TEST_F(Rooms, MergeOfAnAcceptedGreenProposalAndAConflictAborted) {
  FakeRooms plane;
  branchWith("qx/room/t/ana", "from ana\n");
  branchWith("qx/room/t/bob", "from bob\n");
  // This branch points at main's own commit. It serves the proposals that are refused for their
  // state, so its content does not matter.
  git(repo, {"checkout", "-q", "-b", "red"});
  git(repo, {"checkout", "-q", "main"});
  // A summary past what one argument to git may hold (128 KiB).
  const std::string longTail = " " + std::string(200 << 10, 'w');
  auto proposal = [&longTail](std::string id, std::string branch, bool green, std::string status) {
    const std::string summary = "work of " + id + (id == "p1" ? longTail : "");
    return Json{{"id", id},         {"participantId", "p"}, {"branch", branch}, {"summary", summary},
                {"paths", Json::array()}, {"green", green},   {"conflicts", Json::array()}, {"status", status}};
  };
  // Apart from p1 and p2, each proposal breaks one rule: p3 is accepted but red, p4 is green but
  // open, and p5 passes both checks with a branch name that git would read as an option.
  plane.Set(Json::array({proposal("p1", "qx/room/t/ana", true, "accepted"),
                         proposal("p2", "qx/room/t/bob", true, "accepted"),
                         proposal("p3", "red", false, "accepted"), proposal("p4", "red", true, "open"),
                         proposal("p5", "-rf", true, "accepted")}));
  auto runner = start({"QUORVEL_M2M_TOKEN=svc-token", "QUORVEL_CONTROL_URL=" + plane.url(),
                       "QUORVEL_NODE_NAME=box-1"});

  auto merged = call(*runner, "POST", "/rooms/t/merge", R"({"workspace":"proj","proposal":"p1"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(e2e::BodyJson(merged)["branch"], "qx/room/t/ana");
  EXPECT_TRUE(e2e::BodyJson(merged)["merged"].as_bool());
  // The subject must hold the summary uncut, so a shortened message would fail here.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "merge qx/room/t/ana: work of p1" + longTail);
  // Main had not moved since the branch was made, so git could have fast-forwarded, which would
  // give 0. The count of 1 shows that a real merge commit was written.
  EXPECT_EQ(git(repo, {"rev-list", "--count", "--merges", "HEAD"}), "1");
  const std::string head = git(repo, {"rev-parse", "HEAD"});

  // The second branch changes the same line: git refuses, the merge is
  // aborted and the workspace stays as it was.
  auto conflict = call(*runner, "POST", "/rooms/t/merge", R"({"workspace":"proj","proposal":"p2"})");
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(e2e::BodyJson(conflict)["error"], "merge_failed");
  EXPECT_NE(e2e::BodyJson(conflict)["message"].as_string().find("CONFLICT"), std::string::npos) << conflict.body;
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  // The file exists while a merge is unfinished. Its absence shows that the conflict was aborted
  // rather than left for someone to resolve.
  EXPECT_FALSE(base::Exists(base::Join(repo, ".git", "MERGE_HEAD")));

  const std::vector<testutil::Refusal> refusals = {
      {R"({"workspace":"proj","proposal":"p3"})", 409, "not_green", "a red proposal is not a candidate yet"},
      {R"({"workspace":"proj","proposal":"p4"})", 409, "not_accepted",
       "this proposal is open — only an accepted one gets merged"},
      {R"({"workspace":"proj","proposal":"nope"})", 404, "not_found", "the room knows no proposal under this id"},
      {R"({"workspace":"proj","proposal":"p5"})", 400, "bad_request",
       "ref must be a plain git ref (no leading dash, no whitespace)"},
      {R"({"workspace":"proj","proposal":" "})", 400, "bad_request", "proposal is required"},
      {R"({"workspace":"a/b","proposal":"p1"})", 400, "bad_request",
       "workspace id must match [A-Za-z0-9._-]+ (no path separators)"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) {
    auto resp = call(*runner, "POST", "/rooms/t/merge", body);
    return testutil::JsonAnswer::Of(resp.status, resp.body);
  });
  // None of the refused requests moved the branch.
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);

  // The room heard both outcomes, from this runner, with the branch.
  const auto posts = plane.Posts();
  // One post for the merge and one for the conflict. The six refusals above, turned down before
  // any merge was tried, add nothing.
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[0], (Json{{"authorId", "runner/box-1"}, {"kind", "fact"}, {"text", "merged qx/room/t/ana"},
                            {"ref", Json{{"branch", "qx/room/t/ana"}}}, {"topic", "t"}}));
  EXPECT_EQ(posts[1]["text"], "merge of qx/room/t/bob failed — the tree was left untouched");
  EXPECT_EQ(posts[1]["ref"]["branch"], "qx/room/t/bob");
  for (const auto& auth : plane.Auths()) EXPECT_EQ(auth, "Bearer svc-token");
}

TEST_F(Rooms, AMergeThePersonHasUnderWayIsNotUndoneByARoomMerge) {
  FakeRooms plane;
  branchWith("qx/room/t/ana", "from ana\n");
  // The person's own merge, stopped before its commit to look it over.
  git(repo, {"checkout", "-q", "-b", "side"});
  // A different file from the one ana changes, so the refusal below cannot come from conflicting
  // content.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "b.txt"), "side\n", 0644));
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "side"});
  git(repo, {"checkout", "-q", "main"});
  // Without --no-ff git would fast-forward main to side, despite --no-commit, and there would be
  // no merge under way to protect.
  git(repo, {"merge", "-q", "--no-ff", "--no-commit", "side"});
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  const std::string mergeHead = git(repo, {"rev-parse", "MERGE_HEAD"});
  plane.Set(Json::array({Json{{"id", "p1"}, {"participantId", "p"}, {"branch", "qx/room/t/ana"},
                              {"summary", "work of p1"}, {"paths", Json::array()}, {"green", true},
                              {"conflicts", Json::array()}, {"status", "accepted"}}}));
  auto runner = start({"QUORVEL_M2M_TOKEN=svc-token", "QUORVEL_CONTROL_URL=" + plane.url(),
                       "QUORVEL_NODE_NAME=box-1"});

  // The proposal is green and accepted, so its state gives no ground for refusal. The merge
  // already in progress is what stands in the way.
  auto refused = call(*runner, "POST", "/rooms/t/merge", R"({"workspace":"proj","proposal":"p1"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(e2e::BodyJson(refused)["error"], "merge_failed");
  // The person's merge is where they left it: its head, its staged file.
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  // An abort after any failed merge would remove MERGE_HEAD and drop the staged b.txt, losing the
  // person's work. Asserted first because the rev-parse that follows needs the file.
  ASSERT_TRUE(base::Exists(base::Join(repo, ".git", "MERGE_HEAD")));
  EXPECT_EQ(git(repo, {"rev-parse", "MERGE_HEAD"}), mergeHead);
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "b.txt");
}

TEST_F(Rooms, AFleetRunInARoomWorksInItsWorktree) {
  auto runner = start({"FAKE_AGENT_TOUCH=from-agent.txt"});
  auto created = call(*runner, "POST", "/runs",
                      R"({"repoId":"proj","scope":{"instruction":"add a file"},"isolation":"worktree",
                          "room":{"topic":"Plan: beta","participant":"ana"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = e2e::BodyJson(created)["id"].as_string();
  Json run;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        // Kept outside the lambda so that the last state polled is still there for the checks. A
        // status other than queued or running ends the wait, so a failed run is reported at once
        // instead of after 60 seconds.
        run = e2e::BodyJson(call(*runner, "GET", "/runs/" + id))["run"];
        const std::string s = run["status"].as_string();
        return s != "queued" && s != "running";
      },
      60s));
  ASSERT_EQ(run["status"], "succeeded") << base::Marshal(run);
  // A run's room is given unescaped in JSON, yet leads to the same folder and branch names as the
  // worktree route.
  const std::string tree = base::Join(ws, ".worktrees", "proj", "room", "Plan--beta", "ana");
  EXPECT_EQ(git(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), "qx/room/Plan--beta/ana");
  // The empty format drops the commit header and leaves the file names: the agent's file was
  // committed, and nothing else with it.
  EXPECT_EQ(git(tree, {"show", "--name-only", "--format=", "HEAD"}), "from-agent.txt");
  // The main checkout stays clean, since the agent worked in the room's worktree.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(run["branch"], "qx/room/Plan--beta/ana");
}

// A free port with the next few free as well, for a repository's base.
int quietBase() {
  // Below the kernel's range for outgoing connections (32768 and up), so
  // no connection of another test takes a port between the look and the
  // use; a range of its own, apart from the package's rooms test, which
  // may run at the same time.
  for (int base_port = 26000; base_port < 32000; base_port += 100) {
    // The listeners stay open until the round ends, so the four ports are free at the same time,
    // and are then released for the caller.
    std::vector<net::Listener> held;
    // The base itself is not tried. For 26000 the ports are 26001 to 26004; if 26003 is taken, two
    // listeners are held and the search moves on to 26100.
    for (int p = base_port + 1; p <= base_port + 4; ++p) {
      auto ln = net::Listen("127.0.0.1:" + std::to_string(p));
      if (!ln) break;
      held.push_back(std::move(*ln));
    }
    if (held.size() == 4) return base_port;
  }
  // Zero means no base up to 31900 had its four ports free; the caller asserts against it.
  return 0;
}

TEST_F(Rooms, LinkedWorktreesGetStableLanePorts) {
  const int base_port = quietBase();
  ASSERT_GT(base_port, 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".quorvel"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel", "lane.json"),
                                    "{\"port\": " + std::to_string(base_port) + "}", 0644));
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "lane"});
  // Another program listens on base + 1.
  auto other = net::Listen("127.0.0.1:" + std::to_string(base_port + 1));
  ASSERT_TRUE(other);

  auto runner = start();
  auto added = call(*runner, "POST", "/workspaces/proj/worktrees",
                    R"({"branch":"feature-a","path":")" + base::Join(ws, "proj-a") + R"("})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string lane_ws = e2e::BodyJson(added)["wsId"].as_string();
  ASSERT_FALSE(lane_ws.empty()) << added.body;

  // A tab there carries the port; the main checkout's tab carries none.
  auto lane_of_tab = [&](const std::string& id) -> std::string {
    // The port is read from the tab's process rather than from an answer of the runner: open a
    // shell, find its pid by session id in /stats, then look at the environment it was started
    // with.
    auto opened = call(*runner, "POST", "/workspaces/" + id + "/terms", R"({"cmd":"shell"})");
    EXPECT_EQ(opened.status, 201) << opened.body;
    const std::string sid = e2e::BodyJson(opened)["sid"].as_string();
    int pid = 0;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          const Json stats = e2e::BodyJson(call(*runner, "GET", "/stats"));
          for (const auto& s : stats["sessions"].as_array()) {
            if (s["sid"].as_string() == sid) pid = static_cast<int>(s["pid"].as_int());
          }
          return pid > 0;
        },
        60s));
    std::string lane = "none";
    if (auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ")) {
      // Entries in environ are separated by NUL bytes. The explicit length is needed because a
      // string_view made from "\0" alone would be empty.
      for (const auto& e : base::Split(*env, std::string_view("\0", 1))) {
        // 14 is the length of "QVL_LANE_PORT=", so what remains is the port's digits.
        if (e.starts_with("QVL_LANE_PORT=")) lane = e.substr(14);
      }
    }
    (void)call(*runner, "DELETE", "/workspaces/" + id + "/terms/" + sid);
    return lane;
  };
  // Other programs on this machine may take a port of the range meanwhile,
  // so the lane's port is the first one free past the busy base + 1.
  const std::string first = lane_of_tab(lane_ws);
  // If the tab had no port, atoi turns "none" into 0 and the lower bound fails.
  const int lane_port = std::atoi(first.c_str());
  EXPECT_GE(lane_port, base_port + 2) << first;
  EXPECT_LT(lane_port, base_port + 40) << first;
  EXPECT_EQ(lane_of_tab("proj"), "none");

  // The list shows it, across a restart and once base + 1 is free again.
  other = net::Listener();
  // The old process must end first. In a plain assignment the new runner would start while the old
  // one was still alive.
  runner.reset();
  runner = start();
  EXPECT_EQ(lane_of_tab(lane_ws), first);
  auto list = call(*runner, "GET", "/workspaces/proj/worktrees");
  ASSERT_EQ(list.status, 200);
  // Stays 0 if no linked worktree is listed, which the comparison with lane_port then catches.
  int shown = 0;
  const Json trees = e2e::BodyJson(list);
  for (const auto& e : trees["worktrees"].as_array()) {
    if (e["main"].as_bool()) {
      EXPECT_FALSE(e.contains("port"));
    } else {
      shown = static_cast<int>(e["port"].as_int());
    }
  }
  EXPECT_EQ(shown, lane_port);
  // The file under the workspace root that holds the assigned ports; the port's digits are looked
  // for as plain text.
  auto ports = base::ReadFile(base::Join(ws, ".lane", "ports.json"));
  ASSERT_TRUE(ports);
  EXPECT_NE(ports->find(first), std::string::npos);

  // Removing the worktree forgets its port.
  auto removed = call(*runner, "DELETE", "/workspaces/proj/worktrees?path=" + base::Join(ws, "proj-a"));
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Read again because the earlier text was taken before the removal.
  ports = base::ReadFile(base::Join(ws, ".lane", "ports.json"));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->find(first), std::string::npos) << *ports;
}

}  // namespace
}  // namespace qvl
