// The work routes of the journal group through the built runner: the work
// view, the work log, and the passes of work hand-ins, media and screen
// recordings to a control plane played on loopback.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Drives the built runner over HTTP against a control plane played inside the test process. The
// fixture builds a home with one git working copy, starts the plane first and then the runner with
// the plane's address in its environment, so requests go from test to runner to plane. Tests check
// both ends: the answer the runner gives and, through the plane's record, what it sent on. State
// shared by runner and test is plain files under the temporary home, which the tests write before
// or while the runner runs.
constexpr std::string_view kToken = "work-token";

// The control plane: records what reached it and answers by path.
struct Plane {
  // One request as it arrived. The fields are copied out, because the request object belongs to
  // the handler call that is recording it.
  struct Seen {
    std::string target, auth, type, body;
  };
  e2e::LoopbackHost host;
  e2e::Recorded<Seen> seen;

  // The handlers hold a copy of the lambda, and that lambda holds this object's address, so a
  // Plane must stay where it was built.
  Plane() {
    auto record = [this](net::ResponseWriter& w, net::Request& r, int status, std::string answer) {
      // The limit is 16 << 20, or 16777216 bytes. A body that can't be read is recorded as an
      // empty string, so a comparison on the body fails instead of the handler.
      auto body = r.ReadBody(size_t{16} << 20);
      // Recorded before the answer is written: once the runner has its reply, the entry is already
      // there, and a test may read the record right after its call without waiting.
      seen.Add({r.RequestURI(), r.Header().Get("Authorization"), r.Header().Get("Content-Type"), body ? *body : ""});
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(answer);
    };
    (void)host.mux().Handle("POST /api/work", [record](net::ResponseWriter& w, net::Request& r) {
      // The id comes back twice in the tests, in the runner's reply and in the text of the agent's
      // tool.
      record(w, r, 201, R"({"id":"w-7","status":"pending"})");
    });
    (void)host.mux().Handle("POST /api/media", [record](net::ResponseWriter& w, net::Request& r) {
      record(w, r, 200, R"({"ok":true})");
    });
    (void)host.mux().Handle("POST /api/recordings", [record](net::ResponseWriter& w, net::Request& r) {
      // The plane says 201 here while the runner answers its own caller with 200, so the two
      // statuses are told apart.
      record(w, r, 201, R"({"id":"rec-1","url":"https://cdn.example/rec-1.webm"})");
    });
    // Started last, when the three paths are registered.
    host.Start();
  }
  std::vector<Seen> all() const { return seen.All(); }
};

// Member order matters: the paths are built from the home declared above them, and the runner,
// declared last, is destroyed before the plane it talks to and the folder it works in.
struct WorkRoutes : ::testing::Test {
  testutil::TempDir home{"work-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  // Only the path is made here. The folder is created by the test that needs a token file in it.
  std::string product = base::Join(home.path(), ".quorvel");
  Plane plane;
  std::unique_ptr<e2e::RunnerProcess> runner;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    // An empty commit is enough to give the branch a head. Its subject is what the work view test
    // looks for at the end of the project's commit.
    e2e::Git(repo, {"commit", "-q", "--allow-empty", "-m", "start the parser"});
    // No service token in the environment: the tests write the token file
    // while the runner runs.
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + ws, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh",
                "QUORVEL_CONTROL_URL=" + plane.host.url(), "QUORVEL_M2M_TOKEN=", "QUORVEL_LLM_KEY=",
                "ANTHROPIC_API_KEY="},
        .dir = home.path()});
    // A fatal failure in SetUp keeps the test body from running, so no test calls a runner that
    // never came up.
    ASSERT_TRUE(runner->WaitHealthy());
  }
  // Sends one request with the runner's own token and returns the status with the parsed body.
  // Extra headers let a test pose as a request that came another way.
  std::pair<int, Json> call(std::string method, std::string path, std::string body = "",
                            const e2e::Fields& headers = {}) {
    auto resp = e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), 60s,
                          headers);
    return {resp.status, e2e::BodyJson(resp)};
  }
};

// The order of the steps is the test: refusals without a token, then the token file, then the
// passes. The plane's count at the end also covers the refused calls, since one that slipped
// through would raise it.
TEST_F(WorkRoutes, PassesWaitForTheMachinesTokenThenReachTheControlPlaneMasked) {
  const std::string rec = base::Join(repo, "qa", "run.webm");
  ASSERT_TRUE(base::MkdirAll(base::Dir(rec)));
  // The four bytes are a literal of their own because a hex escape takes every hex digit after it:
  // written together, the f of "frames" would be read as part of the last escape.
  ASSERT_TRUE(base::WriteFileAtomic(rec, std::string("\x1A\x45\xDF\xA3", 4) + "frames", 0600));
  const std::string upload = R"({"path":"proj/qa/run.webm","project":"qvl","case":"login"})";

  // A machine without a token is told so, and the recording stays.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/work/submit", R"({"title":"t"})"}, {"/media/put", R"({"item":{}})"}, {"/recordings/upload", upload}}) {
    auto [status, reply] = call("POST", path, body);
    EXPECT_EQ(status, 409) << path;
    EXPECT_EQ(reply["error"], "device_not_linked") << path;
  }
  // The upload removes the file only on success, as the later check shows, so a refusal must leave
  // it for another try.
  EXPECT_TRUE(base::Exists(rec));
  EXPECT_TRUE(plane.all().empty());
  // A plain-text hand-in is refused before any credential matters.
  auto text = call("POST", "/work/submit", "done");
  EXPECT_EQ(text.first, 400);
  EXPECT_EQ(text.second["message"], "заявка должна быть JSON");

  // The token written while the runner runs is used at once.
  ASSERT_TRUE(base::MkdirAll(product, 0700));
  // The file ends with a newline, yet the plane must see "Bearer m2m-file-token" without it, so
  // this also covers trimming.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "m2m.token"), "m2m-file-token\n", 0600));

  auto handed = call("POST", "/work/submit",
                     R"({"title":"parser","summary":"key OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx1234","evidence":[{"kind":"report","text":"all green"}]})");
  ASSERT_EQ(handed.first, 201) << base::Marshal(handed.second);
  EXPECT_EQ(handed.second["id"], "w-7");
  auto media = call("POST", "/media/put", R"({"item":{"name":"step 1"},"image":"iVBORw0KGgo=","thumb":"AAAA"})");
  EXPECT_EQ(media.first, 200);
  // The path is taken from the workspaces root, where "proj/qa/run.webm" names the recording. One
  // step up leaves that root and is refused by the runner itself.
  auto outside = call("POST", "/recordings/upload", R"({"path":"../secret.webm","project":"qvl"})");
  EXPECT_EQ(outside.first, 400);
  EXPECT_EQ(outside.second["error"], "bad_path");
  auto sent = call("POST", "/recordings/upload", upload);
  ASSERT_EQ(sent.first, 200) << base::Marshal(sent.second);
  EXPECT_EQ(base::Marshal(sent.second), R"({"id":"rec-1","url":"https://cdn.example/rec-1.webm"})");
  // The recording is gone once the control plane has taken it.
  EXPECT_FALSE(base::Exists(rec));

  auto seen = plane.all();
  // Three and not four: the path outside the root never reached the plane. Being fatal, the check
  // also guards the indexes below.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.auth, "Bearer m2m-file-token") << s.target;
  EXPECT_EQ(seen[0].target, "/api/work");
  // Searching for the start of the key also catches a mask that hides only its tail. The next
  // check makes sure the evidence survived the masking.
  EXPECT_EQ(seen[0].body.find("sk-abcdef"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[0].body.find("all green"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].target, "/api/media");
  EXPECT_NE(seen[1].body.find(R"("image":"iVBORw0KGgo=")"), std::string::npos) << seen[1].body;
  // The query keys come in alphabetical order, and env and run are sent empty although the upload
  // named neither. The local path isn't passed on.
  EXPECT_EQ(seen[2].target, "/api/recordings?case=login&env=&project=qvl&run=");
  EXPECT_EQ(seen[2].type, "video/webm");
  // The body is the file's bytes as they are, with no form or JSON around them.
  EXPECT_EQ(seen[2].body, std::string("\x1A\x45\xDF\xA3", 4) + "frames");

  // An agent's hand-in and work-log tools reach the same routes through
  // the local door.
  e2e::Door door(repo, e2e::DoorEnv(home.path(), runner->Base(), {"TERMINAL_TOKEN=" + std::string(kToken)}));
  auto [handin, handin_err] =
      door.Call("work_submit", R"({"title":"parser","evidence":[{"kind":"report","text":"all green"}]})");
  EXPECT_FALSE(handin_err) << handin;
  EXPECT_TRUE(base::HasPrefix(handin, "handed in as w-7. ")) << handin;
  // The three passes above plus this one.
  EXPECT_EQ(plane.all().size(), 4u);
  auto [log, log_err] = door.Call("work_log", R"({"kind":"typed"})");
  EXPECT_FALSE(log_err) << log;
  // This test posts nothing to the ledger, so asking for typed entries gives an empty list and not
  // an error.
  EXPECT_EQ(log, R"({"entries":[]})");
}

TEST_F(WorkRoutes, WorkLogMergesTheJournalAndTheLedgerByKindAndTime) {
  // One timestamp serves the fresh note and the decision, which puts both inside the 15 minute
  // window asked for below. The old note has a fixed date far outside it.
  const std::string now = base::FormatRFC3339(base::Time::Now().UTC());
  const std::string note = R"({"id":"n1","at":")" + now + R"(","source":"claude","kind":"note","title":"parser notes"})";
  const std::string old = R"({"id":"n0","at":"2025-01-01T00:00:00Z","source":"claude","kind":"note","title":"old note"})";
  const std::string decision = R"({"id":"d1","at":")" + now +
                               R"(","source":"codex","kind":"decision","title":"one parser","anchors":[{"kind":"file","path":"p.go"}],"decision":{"why":"one place","alternatives":"two"}})";
  for (const auto& ev : {note, old, decision}) ASSERT_EQ(call("POST", "/journal/events", ev).first, 201) << ev;
  ASSERT_EQ(call("POST", "/decide/ledger", R"({"contract":"tool-gate","finalAction":"allow"})").first, 201);

  // Turns a reply into sorted "kind:ref" strings, such as "note:n1". Sorting makes the comparisons
  // independent of the order in which the runner lists entries.
  auto refs = [](const Json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["entries"].as_array()) out.push_back(e["kind"].as_string() + ":" + e["ref"].as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The empty item between the two commas is skipped. With no time bound given, the old note is
  // listed as well, while the ledger's typed entry stays out.
  auto both = call("GET", "/worklog?kind=note,,decision");
  ASSERT_EQ(both.first, 200) << base::Marshal(both.second);
  EXPECT_EQ(refs(both.second), (std::vector<std::string>{"decision:d1", "note:n0", "note:n1"}));
  // minutes wins over since.
  auto recent = call("GET", "/worklog?kind=note&minutes=15&since=2024-01-01T00:00:00Z");
  // since=2024 alone would let in n0 of January 2025. Its absence shows that the 15 minutes
  // decided.
  EXPECT_EQ(refs(recent.second), (std::vector<std::string>{"note:n1"}));
  auto typed = call("GET", "/worklog?kind=typed");
  // A ledger entry carries no id of its own here, so its contract name serves as the ref.
  EXPECT_EQ(refs(typed.second), (std::vector<std::string>{"typed:tool-gate"}));
  // The titles hold "parser" in small letters, so the search ignores case. Both n1 and d1 match,
  // and the limit cuts the answer to one.
  auto text = call("GET", "/worklog?q=PARSER&limit=1");
  ASSERT_EQ(text.second["entries"].size(), 1u);
  EXPECT_EQ(call("GET", "/worklog?kind=session").second, (Json{{"entries", Json::array()}}));
}

TEST_F(WorkRoutes, WorkViewShowsActiveConversationsAndLiveClaimsAndHidesTitlesFromTheRelay) {
  // A Claude Code conversation in the workspace, active a minute ago.
  const std::string conv = base::Join(home.path(), ".claude", "projects", "-ws-proj", "c1.jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Dir(conv)));
  ASSERT_TRUE(base::WriteFileAtomic(
      conv,
      R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","cwd":")" + repo +
          R"(","message":{"role":"user","content":"fix the parser"}})"
          "\n"
          R"({"type":"assistant","timestamp":"2026-12-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":"parser fixed"}]}})"
          "\n",
      0644));
  // The office board of the working copy: one live claim, one ended, one
  // without an id.
  const std::string board = base::Join(repo, ".git", "quorvel-hub", "board.json");
  // A lease in 2999 keeps seat-a live whenever the test runs, and one in 2020 has long ended. The
  // third claim has an empty id and must be dropped.
  ASSERT_TRUE(base::MkdirAll(base::Dir(board)));
  ASSERT_TRUE(base::WriteFileAtomic(
      board,
      R"([{"id":"seat-a","task":"parser","lease":"2999-01-01T00:00:00Z"},{"id":"seat-b","task":"old","lease":"2020-01-01T00:00:00Z"},{"id":"","task":"x"}])",
      0644));
  // A second workspace without any activity sorts after the first.
  const std::string quiet = base::Join(ws, "aaa");
  // By name "aaa" would come before "proj", so finding it second proves that activity decides the
  // order.
  ASSERT_TRUE(base::MkdirAll(quiet, 0755));
  e2e::Git(quiet, {"init", "-q", "-b", "main"});
  e2e::Git(quiet, {"commit", "-q", "--allow-empty", "-m", "nothing yet"});

  auto [status, view] = call("GET", "/work");
  ASSERT_EQ(status, 200) << base::Marshal(view);
  EXPECT_TRUE(base::ParseRFC3339(view["updatedAt"].as_string()));
  ASSERT_EQ(view["workspaces"].size(), 2u) << base::Marshal(view);
  const Json& proj = view["workspaces"][0];
  EXPECT_EQ(proj["id"], "proj");
  EXPECT_EQ(proj["project"]["branch"], "main");
  // Only the end is compared, as the text before the subject isn't fixed by the test.
  EXPECT_TRUE(base::HasSuffix(proj["project"]["commit"].as_string(), " start the parser")) << base::Marshal(proj);
  // The comparison is exact, so the lease must not appear in the view.
  EXPECT_EQ(proj["claims"], (Json::array({Json{{"id", "seat-a"}, {"task", "parser"}}})));
  ASSERT_EQ(proj["agents"].size(), 1u) << base::Marshal(proj);
  // The conversation's id is its file name without the extension, c1.jsonl giving c1.
  EXPECT_EQ(proj["agents"][0]["id"], "c1");
  EXPECT_EQ(proj["agents"][0]["status"], "idle");
  // The title is taken from the user's message and the last line from the assistant's text.
  EXPECT_EQ(proj["agents"][0]["title"], "fix the parser");
  EXPECT_EQ(proj["agents"][0]["last"], "parser fixed");
  EXPECT_TRUE(proj.find("updatedAt"));
  const Json& idle = view["workspaces"][1];
  EXPECT_EQ(idle["id"], "aaa");
  EXPECT_EQ(idle["agents"], Json::array());
  // A workspace without terminals still gets the whole object, with zeros and an empty list, so a
  // reader needn't test for missing keys.
  EXPECT_EQ(idle["terms"], (Json{{"live", 0}, {"busy", 0}, {"waiting", 0}, {"waitsOn", Json::array()}}));
  // With no activity the key is left out altogether, not sent as null.
  EXPECT_EQ(idle.find("updatedAt"), nullptr);

  // The same request marked as relayed: the title becomes a fixed phrase and the last message is
  // absent, though the direct view above showed both.
  auto relayed = call("GET", "/work", "", {{"X-Quorvel-Via", "relay"}});
  ASSERT_EQ(relayed.first, 200);
  const Json& hidden = relayed.second["workspaces"][0]["agents"][0];
  EXPECT_EQ(hidden["title"], "Private conversation");
  EXPECT_EQ(hidden.find("last"), nullptr);

  // A live terminal of the workspace is counted from the runner's registry.
  auto term = call("POST", "/workspaces/proj/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(term.first, 201) << base::Marshal(term.second);
  // Lives outside the lambda so that the failure message can print the last view that was polled.
  Json with_term;
  EXPECT_TRUE(testutil::Eventually([&] {
    with_term = call("GET", "/work").second["workspaces"];
    // Looked up by id, as a position in the list depends on activity and may change between polls.
    for (const auto& w : with_term.as_array()) {
      if (w["id"] == "proj") return w["terms"]["live"] == 1;
    }
    return false;
  })) << base::Marshal(with_term);
  // Ends the terminal by the sid from its creation, so its shell isn't left to the teardown.
  EXPECT_EQ(call("DELETE", "/workspaces/proj/terms/" + term.second["sid"].as_string()).first, 200);
}

}  // namespace
}  // namespace qvl
