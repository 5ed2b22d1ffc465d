// The QA tools of `qvl mcp serve` and `qvl qa attach` through the built
// qvl: a working copy the test makes, a project script played by the
// machine's node, a loopback runner that records what it was sent, and
// the built runner whose pool drives Debian's Chromium.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/image/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using mcplocal::testing::FakeRunner;
using mcplocal::testing::Reply;
using mcplocal::testing::Seen;
using namespace std::chrono_literals;

// The same value goes into the TERMINAL_TOKEN of each working copy and into the options of the
// real runner, so a recorded request must carry "Bearer qa-door-token".
constexpr std::string_view kToken = "qa-door-token";

// A git working copy with a QA configuration and an agent's environment.
struct Project {
  testutil::TempDir home{"qa-door-home"};
  testutil::TempDir dir{"qa-door"};
  // Built from dir, so dir has to stay declared above it. The shop folder does not exist yet: git
  // init creates it in the constructor.
  std::string root = dir.path() + "/shop";
  std::vector<std::string> env;
  // Uses EXPECT rather than ASSERT because gtest's fatal checks return from the function, which a
  // constructor does not allow. A failed git init is therefore reported, and the test still runs
  // on.
  explicit Project(const std::string& runner_url) {
    auto git = proc::Run(Context::Background(), proc::Command{.argv = {"git", "init", "-q", root}});
    EXPECT_TRUE(git && git->exit_code == 0);
    env = BaseEnv(home.path());
    // The pages here are played by a stand-in runner that answers at once,
    // so a check that is to fail fails after two seconds, not the usual 8.
    env.push_back("QVL_QA_CHECK_WAIT=2s");
    // The place of this entry matters: a test swaps the runner by writing to env[size - 3], which
    // is this one as long as exactly two entries follow it. Append another variable below and that
    // test overwrites the wrong one.
    env.push_back("QUORVEL_RUNNER_URL=" + runner_url);
    env.push_back("TERMINAL_TOKEN=" + std::string(kToken));
    env.push_back("QUORVEL_LEARNING=0");
  }
  // Creates the parent folders first, so a nested path such as .quorvel/qa/scenarios/a.json works
  // in a fresh copy. A failed ASSERT here leaves only this helper; the calling test goes on.
  void Put(const std::string& rel, std::string_view body) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root, rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, rel), body));
  }
  // A missing file reads as an empty string, so a caller cannot tell it from an empty file. The
  // wait for app.pid in the last test builds on that: it reads until a number appears.
  std::string Read(const std::string& rel) const { return base::ReadFile(base::Join(root, rel)).value_or(""); }
  // Takes env afresh at each call, so a test can change an entry between two calls. Each word is
  // one argument, which is why a note with a space such as "totals fixed" needs no quoting.
  proc::Output Qvl(std::vector<std::string> words) {
    proc::Command cmd;
    cmd.argv = {BuiltQvl()};
    cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
    cmd.dir = root;
    cmd.env = env;
    cmd.timeout = 5min;
    return e2e::RunOrFail(cmd);
  }
};

// The same size has to give the same bytes each time, because a test compares a stored frame with
// a second PNG(50, 40). Different sizes keep the frames of one test apart.
std::string PNG(int w, int h) { return image::testing::RampPNG(w, h, 3, 120); }

// The project's own QA script, in plain JavaScript: it prints progress, a
// stale marker, then the digest; with --record it leaves a report whose
// case has a video and a screenshot.
constexpr std::string_view kLayerScript = R"JS(
const fs = require("fs");
const args = process.argv.slice(2);
console.log("[qa] layer " + args.join(" "));
console.error("[qa] stderr line");
console.log("[qa:agent]\n{\"stale\":true}");
if (args.includes("--record")) {
  fs.mkdirSync(".quorvel/qa", { recursive: true });
  fs.writeFileSync(".quorvel/qa/last.json", JSON.stringify({
    version: 1, env: "local", command: "pnpm qa run", startedAt: 1772460187000, finishedAt: 1772460190000,
    totals: { total: 1, passed: 1 },
    cases: [{ id: "c1", title: "Cart pays", status: "passed", screenshot: "test-results/cart.png",
              video: "test-results/cart.webm", videoUrl: "https://cdn.example/cart.webm" }],
  }));
}
console.log("[qa:agent]\n" + JSON.stringify({ ok: true, summary: "1 passed", args: args }));
)JS";

// A runner that records what it gets and answers the card, media, note
// and hand-in routes.
struct Cloud : mcplocal::testing::CardRunner {
  // The card starts with no links, so the links a test counts later were put there by attaching
  // proofs.
  Cloud() : CardRunner(Json{{"id", "c-1"}, {"key", "QVL-42"}, {"links", Json::array()}}, "{}") {
    runner.Answer("POST /media/put", 200, R"({"ok":true})");
    // Attaching to feedback:n-1 is the failing case in these tests. The tools are expected to show
    // the message, "dial tcp: refused", and not the code "cloud_failed".
    runner.Answer("PATCH /feedback/notes/n-1", 502, R"({"error":"cloud_failed","message":"dial tcp: refused"})");
  }
};

TEST(QaDoor, ListsTheToolsAndServesTheWorkingCopy) {
  Cloud cloud;
  // The address ends in a slash here, while other tests pass it without one, so joining it to a
  // route is covered both ways.
  Project p(cloud.runner.Base() + "/");
  p.Put(".quorvel/qa/scenarios/01-cart.json", R"({"title":"Cart pays","steps":[{"goto":"/cart"},{"see":"Paid"}]})");
  Door door(p.root, p.env);
  EXPECT_TRUE(base::Contains(door.hello["result"]["instructions"].as_string(), "Prove a change a person can see with qa_prove"))
      << base::Marshal(door.hello);
  Json list = door.Ask(R"({"jsonrpc":"2.0","id":100,"method":"tools/list"})");
  std::vector<std::string> qa;
  Json prove;
  for (const Json& t : list["result"]["tools"].as_array()) {
    const std::string& name = t["name"].as_string();
    if (base::HasPrefix(name, "qa_")) qa.push_back(name);
    if (name == "qa_prove") prove = t;
  }
  // Compares the whole list in the order served, so a new, renamed or moved qa_ tool has to be
  // entered here as well.
  EXPECT_EQ(qa, (std::vector<std::string>{"qa_run", "qa_report", "qa_scenarios", "qa_init", "qa_record_start",
                                          "qa_record_stop", "qa_prove", "qa_from_feedback", "qa_attach", "qa_shot"}));
  EXPECT_EQ(base::Marshal(prove["annotations"]), R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
  EXPECT_TRUE(base::HasPrefix(prove["description"].as_string(), "Prove that a path works, not just say it:"));
  EXPECT_EQ(prove["inputSchema"]["properties"]["attach_to"]["description"],
            "to: card:<KEY or id> (card links), feedback:<note id> (owner's reply), work (hand-in via work_submit)");

  auto [none, none_err] = door.Call("qa_run", "{}");
  // A scenario file is already in place at this point, yet the answer is still that there is no
  // QA: scenarios alone do not count before qa_init has run. This call must therefore stay ahead
  // of qa_init.
  EXPECT_TRUE(none_err);
  EXPECT_TRUE(base::HasPrefix(none, "this project has no QA yet")) << none;
  auto [no_url, no_url_err] = door.Call("qa_init", R"({"start":"pnpm dev"})");
  // A start command without a url is refused.
  EXPECT_TRUE(no_url_err) << no_url;
  auto [init, init_err] = door.Call("qa_init", R"({"url":"http://127.0.0.1:1/","prod":"https://shop.example"})");
  EXPECT_FALSE(init_err) << init;
  // The prod address must reach the configuration file itself, not just the tool's answer.
  EXPECT_TRUE(base::Contains(p.Read(".quorvel/qa.yaml"), "https://shop.example"));
  auto [rows, rows_err] = door.Call("qa_scenarios", "{}");
  EXPECT_FALSE(rows_err);
  // The scenario has two steps, goto and see, but just one action is listed: see is a check, so it
  // does not count as something the scenario does.
  EXPECT_EQ((*base::Unmarshal(rows))["scenarios"][0]["actions"], Json::array({"goto /cart"})) << rows;
  auto [report, report_err] = door.Call("qa_report", "{}");
  // Has to be asked before the first qa_run, since it covers a project that is set up but has no
  // result to report.
  EXPECT_TRUE(report_err);
  EXPECT_EQ(report, "nothing has run in this project yet: call qa_run");

  // The project's own layer, played by node.
  p.Put("qa/bin/qa.ts", kLayerScript);
  // The report the script writes under --record names these two files by relative path, so they
  // must be there before qa_prove. Only the picture is real; the video is four letters of text,
  // and its link comes from videoUrl.
  p.Put("test-results/cart.png", PNG(80, 60));
  p.Put("test-results/cart.webm", "webm");
  auto [run, run_err] = door.Call("qa_run", R"({"engine":"playwright","suite":"smoke","surface":"app"})");
  EXPECT_FALSE(run_err) << run;
  auto digest = base::Unmarshal(run);
  ASSERT_TRUE(digest) << run;
  // The script prints the marker twice, first with {"stale":true} and then with the real digest.
  // Finding args here shows that the later one was taken. The env defaults to local, and the
  // engine chooses the layer without becoming an argument.
  EXPECT_EQ((*digest)["args"], Json::array({"run", "--env", "local", "--suite", "smoke", "--surface", "app", "--agent"}));

  auto [proof, proof_err] = door.Call("qa_prove", R"({"grep":"cart","title":"Cart pays","attach_to":"card:qvl-42"})");
  ASSERT_FALSE(proof_err) << proof;
  auto d = base::Unmarshal(proof);
  ASSERT_TRUE(d) << proof;
  // The replay line keeps --record but has no --agent, unlike the arguments of the qa_run above.
  EXPECT_EQ((*d)["replay"], "pnpm qa run --env local --grep cart --record");
  ASSERT_EQ((*d)["attached"].size(), 1u) << proof;
  // The target was typed as card:qvl-42. It is kept as typed in "to", while "ref" and the query
  // sent to the runner use the card's key in capitals, QVL-42.
  EXPECT_EQ((*d)["attached"][0]["to"], "card:qvl-42");
  EXPECT_EQ((*d)["attached"][0]["ref"], "QVL-42");
  const std::string id = (*d)["id"].as_string();
  ASSERT_FALSE(id.empty());
  auto reads = cloud.Of("GET", "/board/card");
  // One attachment reads the card once and uploads one frame.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, "key=QVL-42");
  EXPECT_EQ(reads[0].authorization, "Bearer " + std::string(kToken));
  auto frames = cloud.Of("POST", "/media/put");
  ASSERT_EQ(frames.size(), 1u);
  auto frame = base::Unmarshal(frames[0].body);
  ASSERT_TRUE(frame);
  // The uploaded frame names the proof it came from, so the media item can be traced back to the
  // proof folder.
  EXPECT_EQ((*frame)["item"]["origin"]["proof"], id);
  EXPECT_FALSE((*frame)["image"].as_string().empty());
  {
    // The runner changes the card while it answers requests, so the card is read under the
    // runner's lock. The block ends before the next door call, which needs the runner to take that
    // lock again.
    std::lock_guard lock(cloud.mu);
    EXPECT_EQ(cloud.card["links"].size(), 2u) << base::Marshal(cloud.card);
    EXPECT_EQ(cloud.card["links"][0]["kind"], "media");
    // Two links are expected from one proof: the media link that refers to the proof's id, and the
    // video address taken from the case in last.json.
    EXPECT_EQ(cloud.card["links"][0]["ref"], id);
    EXPECT_EQ(cloud.card["links"][1]["ref"], "https://cdn.example/cart.webm");
  }

  // The note's route fails: the proof stays and says why.
  auto [failed, failed_err] = door.Call("qa_prove", R"({"grep":"cart","attach_to":"feedback:n-1"})");
  // The tool reports an error and still answers with the full proof as JSON, so the caller learns
  // both the reason and the folder. That proof.json exists shows that a failed attachment does not
  // undo the proof.
  EXPECT_TRUE(failed_err);
  auto fd = base::Unmarshal(failed);
  ASSERT_TRUE(fd) << failed;
  EXPECT_EQ((*fd)["attachError"], "feedback n-1: dial tcp: refused");
  EXPECT_TRUE(base::Exists(base::Join((*fd)["dir"].as_string(), "proof.json")));

  // From the shell, with a note; and a runner without the card route.
  auto cli = p.Qvl({"qa", "attach", id, "card:QVL-42", "--note", "totals fixed"});
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(cli.out, "[qa] " + id + " (passed) → card:QVL-42\n");
  {
    std::lock_guard lock(cloud.mu);
    // This is the second attachment of the same proof to the same card, and the count stays at
    // two.
    EXPECT_EQ(cloud.card["links"].size(), 2u) << "one media link however often it is attached";
    EXPECT_EQ(cloud.card["links"][0]["label"], "QA proof · passed · Cart pays") << "an existing link keeps its label";
  }
  auto saved = base::Unmarshal(p.Read(".quorvel/qa/proofs/" + id + "/proof.json"));
  ASSERT_TRUE(saved);
  // The note is added to the title of the saved proof, behind a separator, and does not show up in
  // the label of the card's link.
  EXPECT_EQ((*saved)["title"], "Cart pays · totals fixed");
  // The proof's own record holds both attachments, card:qvl-42 from the door and card:QVL-42 from
  // the shell, although the card shows them as one media link.
  EXPECT_EQ((*saved)["attached"].size(), 2u);

  FakeRunner old;
  // Third from the end is QUORVEL_RUNNER_URL, as pushed in the Project constructor. Later Qvl
  // calls talk to the new runner; the running door was started with the old address.
  p.env[p.env.size() - 3] = "QUORVEL_RUNNER_URL=" + old.Base();
  old.On("GET /board/card", [](const Seen&) { return Reply{404, "404 page not found\n", "text/plain"}; });
  auto older = p.Qvl({"qa", "attach", "latest", "card:QVL-42"});
  // Exit codes tell the cases apart: 0 for attached, 1 for an attachment that failed, 2 for a
  // wrong command line.
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err, "qa attach: card QVL-42: the Quorvel runner on this machine has no /board/card door yet (older "
                       "build): update Quorvel, the proof folder is saved and can be attached later\n");
  auto usage = p.Qvl({"qa", "attach", "latest"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(base::HasPrefix(usage.err, "qa attach: say which proof and where\n\nqvl qa attach")) << usage.err;
}

TEST(QaDoor, ShotMovesAFrameIntoAProofAndAnnouncesIt) {
  Cloud cloud;
  cloud.runner.On("GET /browser/sessions/s-1/shot", [](const Seen&) { return Reply{200, PNG(30, 20), "image/png"}; });
  // The owner listed for the session, claude:TSK-18, is what the proof later gives as its agent,
  // since the door's caller does not pass a name.
  cloud.runner.Answer("GET /browser/sessions", 200, R"({"sessions":[{"id":"s-1","owner":"claude:TSK-18"}]})");
  cloud.runner.Answer("POST /qa/announce", 200, R"({"events":[{"seq":1,"type":"qa.proof"}]})");
  Project p(cloud.runner.Base() + "/");
  p.Put("captures/first.png", PNG(50, 40));
  Door door(p.root, p.env);
  // A relative file is found from the door's own folder, the working copy.
  auto [first, first_err] =
      door.Call("qa_shot", R"({"file":"captures/first.png","label":"empty cart","title":"Cart flow","show":"true"})");
  ASSERT_FALSE(first_err) << first;
  auto d = base::Unmarshal(first);
  ASSERT_TRUE(d) << first;
  // The capture is moved, not copied: the source must be gone, and the same bytes must be found as
  // steps/01.png.
  EXPECT_EQ((*d)["moved"], p.root + "/captures/first.png");
  EXPECT_FALSE(base::Exists(p.root + "/captures/first.png"));
  // The call passed show as the string "true", and it has to count as the boolean.
  EXPECT_EQ((*d)["shown"], true);
  EXPECT_EQ((*d)["events"][0]["type"], "qa.proof");
  EXPECT_EQ((*d)["title"], "Cart flow");
  const std::string id = (*d)["id"].as_string();
  // The end of the id is made from the title: "Cart flow" becomes "-cart-flow".
  EXPECT_TRUE(base::HasSuffix(id, "-cart-flow")) << id;
  EXPECT_EQ(p.Read(".quorvel/qa/proofs/" + id + "/steps/01.png"), PNG(50, 40));
  auto notes = cloud.Of("POST", "/qa/announce");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].authorization, "Bearer " + std::string(kToken));
  EXPECT_EQ((*base::Unmarshal(notes[0].body))["repo"], p.root);

  // The session's frame is the next step, taken by the session's owner,
  // and the proof goes to the card once.
  for (int i = 0; i < 2; ++i) {
    // No proof is named in the call, so the frame must go to the proof already open, under the
    // same id. The file was step 1, so the two rounds give steps 2 and 3.
    auto [next, next_err] = door.Call("qa_shot", R"({"session_id":"s-1","attach_to":"card:QVL-42"})");
    ASSERT_FALSE(next_err) << next;
    auto n = base::Unmarshal(next);
    ASSERT_TRUE(n) << next;
    EXPECT_EQ((*n)["id"], id);
    EXPECT_EQ((*n)["agent"], "claude:TSK-18");
    EXPECT_EQ((*n)["step"]["n"], 2 + i);
    EXPECT_EQ((*n)["attached"].size(), 1u) << next;
  }
  // Both rounds name the card, but only the first reads it. The second finds the target among
  // those already attached and leaves it alone.
  EXPECT_EQ(cloud.Of("GET", "/board/card").size(), 1u) << "a target is attached once";

  // Because qa_shot moves the file it is given, taking this one would pull a step out of the proof
  // that owns it. The answer shows the full path although a relative one was passed.
  auto [refused, refused_err] = door.Call("qa_shot", R"({"file":".quorvel/qa/proofs/)" + id + R"(/steps/01.png"})");
  EXPECT_TRUE(refused_err);
  EXPECT_EQ(refused, p.root + "/.quorvel/qa/proofs/" + id +
                         "/steps/01.png is already inside a proof: pass a fresh capture, not a frame of another proof");
  auto [failed, failed_err] = door.Call("qa_shot", R"({"session_id":"s-1","attach_to":"feedback:n-1"})");
  EXPECT_TRUE(failed_err) << "the attachment failed";
  auto fd = base::Unmarshal(failed);
  ASSERT_TRUE(fd) << failed;
  EXPECT_EQ((*fd)["attachError"], "feedback n-1: dial tcp: refused");
  // The numbers run 1 for the file, 2 and 3 for the loop, then 4 here: the refused call used up no
  // number, and the failed attachment did not take the frame back.
  EXPECT_EQ((*fd)["step"]["n"], 4) << "the frame stays in";
}

// A visitor's note whose Send button led to an error page: the door makes
// the note's scenario, sees it red, and once the page is fixed sees it
// green and hands the proof back to the note. The loopback runner plays
// the note route and a browser pool whose page shows the bug until fixed.
TEST(QaDoor, AFeedbackNoteIsReplayedRedThenGreenAndProvedForTheNote) {
  constexpr std::string_view kNote = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The whole id goes into the file name, while titles carry only its first eight characters,
  // 0f8fad5b.
  const std::string note(kNote), rel = ".quorvel/qa/scenarios/feedback-" + note + ".json";
  Cloud cloud;
  // Guards fixed and page, which the route handlers and the test body share.
  std::mutex mu;
  bool fixed = false;
  std::string page = "about:blank";
  // Each oddity in this note is checked later: the "[bug]" tag and the run of spaces must vanish
  // from the title, the recorded error must become a remark and not a step, and the textbox click
  // has no name to find it by.
  cloud.runner.Answer("GET /feedback/notes/" + note, 200,
                      R"({"note":{"request":"[bug] Send   gives an error","page":{"path":"/contact"},
                          "steps":[{"click":{"role":"button","name":"Send"}},{"error":"Error 500"},
                                   {"click":{"role":"textbox"}}]}})");
  cloud.runner.Answer("PATCH /feedback/notes/" + note, 200, R"({"ok":true})");
  cloud.runner.Answer("POST /browser/sessions", 200, R"({"id":"s-fb","owner":"agent:qa","url":"about:blank"})");
  cloud.runner.On("POST /browser/sessions/s-fb/act", [&](const Seen& s) {
    std::lock_guard lock(mu);
    auto act = base::Unmarshal(s.body);
    // Only goto changes the page. A click is answered with success and has no effect, so the
    // outcome of a replay depends on the fixed flag alone.
    if (act && (*act)["kind"] == "goto") page = (*act)["url"].as_string();
    return Reply{200, base::Marshal(Json{{"id", "s-fb"}, {"url", page}})};
  });
  cloud.runner.On("GET /browser/sessions/s-fb/read", [&](const Seen&) {
    std::lock_guard lock(mu);
    // The text does not depend on the address or on a click, so a check for "Error 500" fails
    // until the flag is set.
    return Reply{200, base::Marshal(Json{{"kind", "text"}, {"text", fixed ? "Thanks, your message is sent" : "Error 500"}})};
  });
  cloud.runner.On("GET /browser/sessions", [&](const Seen&) {
    std::lock_guard lock(mu);
    return Reply{200, base::Marshal(Json{{"sessions", Json::array({Json{{"id", "s-fb"}, {"url", page}}})}})};
  });
  cloud.runner.On("GET /browser/sessions/s-fb/shot", [](const Seen&) { return Reply{200, PNG(32, 24), "image/png"}; });
  cloud.runner.Answer("DELETE /browser/sessions/s-fb", 200, R"({"closed":"s-fb"})");
  Project p(cloud.runner.Base() + "/");
  Door door(p.root, p.env);

  Json list = door.Ask(R"({"jsonrpc":"2.0","id":100,"method":"tools/list"})");
  Json tool;
  for (const Json& t : list["result"]["tools"].as_array()) {
    if (t["name"] == "qa_from_feedback") tool = t;
  }
  ASSERT_TRUE(tool.is_object()) << base::Marshal(list);
  EXPECT_EQ(base::Marshal(tool["annotations"]), R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
  EXPECT_EQ(tool["inputSchema"]["required"], Json::array({"note_id"}));
  EXPECT_TRUE(base::HasPrefix(tool["description"].as_string(), "Turn a feedback note from a connected site into a QA scenario"));

  auto [no_qa, no_qa_err] = door.Call("qa_from_feedback", R"({"note_id":")" + note + "\"}");
  EXPECT_TRUE(no_qa_err);
  EXPECT_TRUE(base::HasPrefix(no_qa, "this project has no QA yet: call qa_init")) << no_qa;
  auto [init, init_err] = door.Call("qa_init", R"({"url":")" + cloud.runner.Base() + R"(/"})");
  ASSERT_FALSE(init_err) << init;
  // Counted after qa_init and just before the bad id, so an equal count afterwards proves that the
  // id is checked before a request is sent.
  const size_t asked = cloud.runner.Requests().size();
  auto [bad, bad_err] = door.Call("qa_from_feedback", R"({"note_id":"../../stop"})");
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(bad, R"("../../stop" is not a feedback note id (expected the uuid from quorvel://feedback/<id>))");
  EXPECT_EQ(cloud.runner.Requests().size(), asked) << "a bad id never reaches the runner";

  // Before the fix: the error text is still there, so the replay is red.
  auto [red, red_err] = door.Call("qa_from_feedback", R"({"note_id":")" + note + R"(","gone":"Error 500"})");
  ASSERT_FALSE(red_err) << red;
  auto r = base::Unmarshal(red);
  ASSERT_TRUE(r) << red;
  // A red replay is a valid result and not a tool error: the call succeeds and the verdict says
  // failed.
  EXPECT_EQ((*r)["verdict"], "failed") << red;
  EXPECT_EQ((*r)["scenario"], rel);
  EXPECT_EQ((*r)["title"], "Feedback 0f8fad5b replayed");
  EXPECT_EQ((*r)["notes"], Json::array({"recorded step 3 left out: a click on a textbox without a name (a hidden field)",
                                        "the page reported an error after step 2: Error 500"}));
  auto file = base::Unmarshal(p.Read(rel));
  ASSERT_TRUE(file) << p.Read(rel);
  EXPECT_EQ((*file)["title"], "Feedback 0f8fad5b: Send gives an error");
  // The goto comes from the note's page path, the click is kept with its role and name, and the
  // "gone" argument is written as the closing check.
  EXPECT_EQ(base::Marshal((*file)["steps"]),
            R"([{"goto":"/contact"},{"click":{"role":"button","name":"Send"}},{"gone":"Error 500"}])");
  bool went_to_contact = false;
  for (const Seen& s : cloud.Of("POST", "/browser/sessions/s-fb/act")) {
    if (base::Contains(s.body, cloud.runner.Base() + "/contact")) went_to_contact = true;
  }
  EXPECT_TRUE(went_to_contact) << "the replay starts on the note's page";

  // After the fix the same file, check kept, turns green.
  {
    std::lock_guard lock(mu);
    fixed = true;
  }
  // The next call passes neither see nor gone, so the file must come through byte for byte with
  // its check kept.
  const std::string before = p.Read(rel);
  auto [green, green_err] = door.Call("qa_from_feedback", R"({"note_id":")" + note + "\"}");
  ASSERT_FALSE(green_err) << green;
  auto g = base::Unmarshal(green);
  ASSERT_TRUE(g) << green;
  EXPECT_EQ((*g)["verdict"], "passed") << green;
  EXPECT_EQ((*g)["check"], "kept the see/gone check already in " + rel);
  EXPECT_EQ(p.Read(rel), before);

  // The proof for the note replays that file and is handed back to it.
  auto [proof, proof_err] =
      door.Call("qa_prove", R"({"from_feedback":")" + note + R"(","attach_to":"feedback:)" + note + "\"}");
  ASSERT_FALSE(proof_err) << proof;
  auto d = base::Unmarshal(proof);
  ASSERT_TRUE(d) << proof;
  EXPECT_EQ((*d)["verdict"], "passed") << proof;
  EXPECT_EQ((*d)["fromFeedback"]["note"], note);
  EXPECT_EQ((*d)["fromFeedback"]["scenario"], rel);
  ASSERT_EQ((*d)["attached"].size(), 1u) << proof;
  EXPECT_EQ((*d)["attached"][0]["to"], "feedback:" + note);
  auto replies = cloud.Of("PATCH", "/feedback/notes/" + note);
  // One reply in all, sent by qa_prove. The red and the green qa_from_feedback replays before it
  // must not write to the note.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(base::Contains((*base::Unmarshal(replies[0].body))["reply"].as_string(), "passed")) << replies[0].body;
  EXPECT_EQ(p.Read(rel), before) << "qa_prove never rewrites the note's scenario";
  auto [both, both_err] = door.Call("qa_prove", R"({"from_feedback":")" + note + R"(","scenario":"x"})");
  EXPECT_TRUE(both_err);
  EXPECT_EQ(both, "pass either from_feedback or scenario/suite/grep: one proof replays one path");

  // Writing without a replay answers the object alone.
  auto [quiet, quiet_err] = door.Call("qa_from_feedback", R"({"note_id":")" + note + R"(","see":"Thanks","replay":false})");
  ASSERT_FALSE(quiet_err) << quiet;
  auto q = base::Unmarshal(quiet);
  ASSERT_TRUE(q) << quiet;
  std::vector<std::string> keys;
  for (const auto& [k, v] : q->as_object()) keys.push_back(k);
  // No verdict and no proof id among the keys shows that nothing was replayed.
  EXPECT_EQ(keys, (std::vector<std::string>{"next", "note", "notes", "scenario"}));
  // A new check does replace the one in the file, in contrast to the call without a check, which
  // kept it.
  EXPECT_TRUE(base::Contains(p.Read(rel), R"("see": "Thanks")")) << p.Read(rel);
  auto proofs = base::ReadDir(base::Join(p.root, ".quorvel/qa/proofs"));
  ASSERT_TRUE(proofs);
  // The three are the red replay, the green replay and qa_prove. The refused call and the one with
  // replay off must leave no folder.
  EXPECT_EQ(proofs->size(), 3u) << "one proof folder per replay";
}

TEST(QaDoor, RecordsInARealSessionThenRunsAndProvesIt) {
  if (!proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  LoopbackHost app;
  const auto page = [](std::string body) { return e2e::HtmlPage(std::move(body)); };
  EXPECT_TRUE(app.mux().Handle("/", page("<html><body><h1>Shop</h1><a href=\"/paid\">Pay</a></body></html>")));
  EXPECT_TRUE(app.mux().Handle("/paid", page("<html><body><p>Paid, thank you</p></body></html>")));
  app.Start();
  testutil::TempDir rhome;
  // Declared after rhome, so the runner is destroyed before the folder it works in is removed. The
  // browser path lies inside that folder, so browsers Playwright has stored elsewhere on the
  // machine are not picked up.
  RunnerProcess runner(RunnerOptions{.home = rhome.path(), .token = std::string(kToken),
                                     .env = {"PLAYWRIGHT_BROWSERS_PATH=" + rhome.path() + "/browsers"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto inst = e2e::Call(runner, kToken, "POST", "/browser/install", R"({"confirm":true})", 120s);
  ASSERT_EQ(inst.status, 200) << inst.body;
  auto open = e2e::Call(runner, kToken, "POST", "/browser/sessions", R"({"owner":"agent:t1"})", 120s);
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string sid = (*base::Unmarshal(open.body))["id"].as_string();
  auto act = [&](const std::string& json) {
    return e2e::Call(runner, kToken, "POST", "/browser/sessions/" + sid + "/act", json, 120s);
  };
  // Done before recording starts, so that the shop page is open and the click has a link to find.
  ASSERT_EQ(act(R"({"kind":"goto","url":")" + app.url() + "/\"}").status, 200);

  Project p(runner.Base());
  Door door(p.root, p.env);
  auto [init, init_err] = door.Call("qa_init", R"({"url":")" + app.url() + R"(/"})");
  ASSERT_FALSE(init_err) << init;
  auto [bad, bad_err] = door.Call("qa_record_start", R"({"session_id":"../../healthz"})");
  EXPECT_TRUE(bad_err);
  // This id is well formed but unknown, so the failure comes under the "cannot start recording"
  // heading, unlike the malformed id above.
  auto [unknown, unknown_err] = door.Call("qa_record_start", R"({"session_id":"s404"})");
  EXPECT_TRUE(unknown_err);
  EXPECT_TRUE(base::HasPrefix(unknown, "cannot start recording: ")) << unknown;
  auto [on, on_err] = door.Call("qa_record_start", R"({"session_id":")" + sid + "\"}");
  ASSERT_FALSE(on_err) << on;
  // The click goes straight to the runner and not through the door, so the recording has to follow
  // the session itself.
  auto click = act(R"({"kind":"click","selector":"text=Pay"})");
  ASSERT_EQ(click.status, 200) << click.body;
  auto [off, off_err] = door.Call("qa_record_stop", R"({"session_id":")" + sid + R"(","title":"A customer pays"})");
  ASSERT_FALSE(off_err) << off;
  auto rec = base::Unmarshal(off);
  ASSERT_TRUE(rec) << off;
  const std::string file = (*rec)["path"].as_string();
  auto scenario = base::Unmarshal(p.Read(file));
  ASSERT_TRUE(scenario) << file;
  EXPECT_EQ((*scenario)["title"], "A customer pays");
  // Only a lower bound, as the exact steps depend on what the recorder saw in a real browser.
  EXPECT_GE((*scenario)["steps"].size(), 1u) << p.Read(file);
  // A frame of the same session from the pool goes into a manual proof;
  // its owner names who took it.
  auto [shot, shot_err] = door.Call("qa_shot", R"({"session_id":")" + sid + R"(","label":"paid page","show":true})");
  ASSERT_FALSE(shot_err) << shot;
  auto sd = base::Unmarshal(shot);
  ASSERT_TRUE(sd) << shot;
  EXPECT_EQ((*sd)["agent"], "agent:t1") << shot;
  EXPECT_EQ((*sd)["session"], sid);
  EXPECT_EQ((*sd)["engine"], "shots");
  EXPECT_EQ((*sd)["step"]["label"], "paid page");
  auto pic = base::ReadFile((*sd)["step"]["shot"].as_string());
  ASSERT_TRUE(pic) << shot;
  // Accepts the first bytes of either a PNG or a JPEG, so the test does not tie the pool to one
  // picture format.
  EXPECT_TRUE(base::HasPrefix(*pic, "\x89PNG") || base::HasPrefix(*pic, "\xff\xd8")) << "a picture from the pool";
  // Whether the announcement gets through is left open here, but the two fields must agree: shown
  // is true exactly when there is no announceError.
  if (sd->find("announceError") == nullptr) {
    EXPECT_EQ((*sd)["shown"], true) << shot;
  } else {
    EXPECT_EQ((*sd)["shown"], false) << shot;
  }
  auto [gone_shot, gone_err] = door.Call("qa_shot", R"({"session_id":"s404"})");
  EXPECT_TRUE(gone_err);
  EXPECT_TRUE(base::HasPrefix(gone_shot, "shot of session s404 failed: ")) << gone_shot;
  (void)e2e::Call(runner, kToken, "DELETE", "/browser/sessions/" + sid, "", 60s);

  // Replayed by a child qvl qa run, then proved inside the door.
  auto [run, run_err] = door.Call("qa_run", R"({"scenario":"customer pays"})");
  // The session used for recording has been closed by now, so the replay needs one of its own.
  // "customer pays" is just a part of the title "A customer pays", so scenarios are found by
  // partial title.
  EXPECT_FALSE(run_err) << run;
  auto digest = base::Unmarshal(run);
  ASSERT_TRUE(digest) << run;
  EXPECT_EQ((*digest)["ok"], true) << run;
  EXPECT_TRUE(base::Exists(base::Join(p.root, ".quorvel/qa/last.json")));
  auto [proof, proof_err] = door.Call("qa_prove", R"({"scenario":"customer pays"})");
  ASSERT_FALSE(proof_err) << proof;
  auto d = base::Unmarshal(proof);
  ASSERT_TRUE(d) << proof;
  EXPECT_EQ((*d)["verdict"], "passed") << proof;
  EXPECT_FALSE((*d)["screenshots"].empty()) << proof;
  auto sessions = e2e::Call(runner, kToken, "GET", "/browser/sessions", "", 60s);
  // The test closed its own session above, so a session still listed here would be one that the
  // run or the proof left open.
  EXPECT_EQ((*base::Unmarshal(sessions.body))["sessions"].size(), 0u) << sessions.body;
}

TEST(QaDoor, ARunEndedByTermStopsTheAppItStarted) {
  // The door's deadline sends SIGTERM first: the child qvl qa run must not
  // leave the app it started behind. This app never comes up and ignores
  // TERM, so only the run's own stop can end it.
  Project p("http://127.0.0.1:" + std::to_string(FreePort()));
  // An empty trap makes the shell ignore TERM, and an ignored signal stays ignored across exec.
  // The exec also keeps the process id, so the number written to app.pid is that of the sleep.
  const std::string start = "trap '' TERM; echo $$ > app.pid; exec sleep 600";
  // Nothing is expected to listen on this free port, so the run is still waiting for its app when
  // the signal arrives.
  ASSERT_EQ(p.Qvl({"qa", "init", "--url", "http://127.0.0.1:" + std::to_string(FreePort()), "--start", start}).exit_code, 0);
  p.Put(".quorvel/qa/scenarios/a.json", R"({"title":"Home","steps":[{"goto":"/"}]})");
  proc::Command cmd;
  cmd.argv = {BuiltQvl(), "qa", "run", "--agent"};
  cmd.dir = p.root;
  cmd.env = p.env;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5min);
  auto child = proc::Start(ctx, cmd);
  ASSERT_TRUE(child) << child.error().Message();
  const std::string pidfile = base::Join(p.root, "app.pid");
  std::optional<int> pid;
  // Waits up to a minute, 1200 rounds of 50 ms. The file can be seen empty between its creation
  // and the write, which fails to parse and leads to another round. Zero and negative numbers are
  // refused because kill gives them the meaning of process groups.
  for (int i = 0; i < 1200 && !pid; ++i) {
    if (auto n = base::Atoi(base::TrimSpace(p.Read("app.pid"))); n && *n > 0) pid = *n;
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(pid) << "the start command never ran";
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto st = child->Wait();
  // Comes after Wait, so that the context does not end the child and the exit code below belongs
  // to the TERM case.
  cancel();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 1);
  // Signal 0 sends nothing and only asks whether the process exists, so a non-zero result means
  // the app is gone.
  EXPECT_NE(::kill(*pid, 0), 0) << "the app outlived the run";
}

}  // namespace
}  // namespace qvl::e2e
