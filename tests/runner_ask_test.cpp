// Asking through the built runner: the answering loop and its walk over the
// runner's own search index, with the control plane's completion route
// played by a loopback server; and the media routes with Debian's ffmpeg on
// a clip the test makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"
#include "tests/recall_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The runner is started with this token and the helpers post and get send it, so both sides have
// to use the same constant.
constexpr std::string_view kToken = "ask-token";
constexpr std::string_view kAnswer = "The quokkaflux checkout retries twice [shop/NOTES.md]";

// The control plane's completion route: the planner gets one first query,
// a sub-question for the walk's root and nothing after; the answerer gets
// a fixed answer. Every request is kept.
struct FakeControl {
  e2e::LoopbackHost host;
  e2e::Recorded<Json> bodies;
  e2e::Recorded<std::string> auths;

  // The route is registered before the host starts, so no request can arrive without a handler.
  // The handler captures `this`, so the object must stay at its address while the host runs.
  FakeControl() {
    (void)host.mux().Handle("POST /api/llm/complete", [this](net::ResponseWriter& w, net::Request& r) {
      auto raw = r.ReadBody(1 << 22);
      // A body that cannot be read or parsed leaves both prompts empty and ends in the answerer's
      // branch. Its authorization is still recorded, its body is not.
      auto body = raw ? base::Unmarshal(*raw) : Fail(Error("no body"));
      std::string reply;
      auths.Add(r.Header().Get("Authorization"));
      if (body) bodies.Add(*body);
      const std::string system = body ? (*body)["system"].as_string() : "";
      const std::string user = body ? (*body)["messages"][0]["content"].as_string() : "";
      // Planner and answerer share one route, and this phrase of the system prompt tells them
      // apart. The phrases matched here must agree with the runner's prompts: if the wording
      // changes there, planning calls would get the fixed answer instead of a list.
      if (system.find("You plan searches") != std::string::npos) {
        if (user.find("Nothing has been searched yet") != std::string::npos) {
          // A question starting with "nothing" gets a word that the note does not contain, which
          // drives the loop to no_novelty. Other questions get the word that the test's note
          // holds.
          reply = user.find("Question: nothing") != std::string::npos ? R"(["zzzabsentword"])" : R"(["quokkaflux"])";
        } else if (user.find("Question: walk quokkaflux") != std::string::npos) {
          // Sent when the root of the walk has already searched once. The walk takes this text as
          // a sub-question, which is how the tree gets its child.
          reply = R"(["checkout retries"])";
        } else {
          // An empty list tells the loop that there is nothing more to search, and it then stops
          // with planner_done.
          reply = "[]";
        }
      } else {
        reply = std::string(kAnswer);
      }
      Json out = Json::object({{"content", Json::array({Json::object({{"type", "text"}, {"text", reply}})})}});
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(base::Marshal(out));
    });
    host.Start();
  }
  std::vector<Json> Bodies() const { return bodies.All(); }
};

// `want` is the expected status, so error replies go through the same helper and their JSON can be
// checked by the caller.
Json post(const e2e::RunnerProcess& r, std::string path, std::string body, int want = 200) {
  auto resp = e2e::Call(r, kToken, "POST", std::move(path), std::move(body), std::chrono::seconds(120));
  EXPECT_EQ(resp.status, want) << resp.body;
  return e2e::ParseJson(resp);
}

// The order of the members matters: ws and index are built from home, so home comes first, and the
// runner comes last so that it is destroyed before the folder it works in.
struct AskRun {
  testutil::TempDir home{"ask-e2e"};
  std::string ws = home.sub("ws");
  std::string index = home.sub("recall-index");
  std::unique_ptr<e2e::RunnerProcess> runner;

  // Called after the test has made the workspace and its files. The index is put at a path the
  // test knows, so that IndexHolds can look into it.
  void Start(std::vector<std::string> more) {
    auto env = e2e::RunnerEnv(ws, {"RECALL_DIR=" + index, "RECALL_AGENT_MEMORY=0"}, std::move(more));
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(), .token = std::string(kToken), .env = std::move(env), .pipe_stderr = true});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  std::string Stop() { return runner->Stop(); }
};

TEST(RunnerAsk, AnswersFromTheIndexThroughTheControlPlaneAndRemembersTheQuestion) {
  // Declared before the run, so the server is up before the runner gets its address and is
  // destroyed after the runner.
  FakeControl control;
  AskRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws + "/shop"));
  // The password line is a made-up secret. The checks on the recorded requests below look for it
  // to see that it was hidden.
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/shop/NOTES.md",
                                    "# Shop\n\nThe quokkaflux checkout retries twice.\npassword: hunter2-quokka\n"));
  run.Start({"QUORVEL_M2M_TOKEN=m2m-ask-secret", "QUORVEL_CONTROL_URL=" + control.host.url()});
  // Indexing goes on after the runner reports healthy, so asking at once could miss the note.
  ASSERT_TRUE(e2e::IndexHolds(run.index, "quokkaflux"));

  Json r = post(*run.runner, "/ask", R"({"question":"  how does the checkout retry "})");
  EXPECT_EQ(r["question"], "how does the checkout retry");
  EXPECT_EQ(r["answer"], kAnswer);
  // The first round searches quokkaflux, the second plan is an empty list, and the loop ends. The
  // trace therefore holds one round and not two.
  EXPECT_EQ(r["stop_reason"], "planner_done");
  ASSERT_EQ(r["trace"].size(), 1u);
  EXPECT_EQ(r["trace"][0]["queries"], Json::array({"quokkaflux"}));
  ASSERT_FALSE(r["chunks"].empty()) << base::Marshal(r);
  EXPECT_NE(r["chunks"][0]["Ref"].as_string().find("NOTES.md"), std::string::npos);
  EXPECT_EQ(r["chunks"][0]["Score"], 1);

  // The planner saw titles and refs only; the answerer saw the material with
  // its secret hidden; both with the service token.
  bool answered = false;
  for (const auto& b : control.Bodies()) {
    const std::string user = b["messages"][0]["content"].as_string();
    EXPECT_EQ(user.find("hunter2"), std::string::npos) << "a secret left the machine: " << user;
    if (b["system"].as_string().find("You plan searches") != std::string::npos) {
      EXPECT_EQ(user.find("retries twice"), std::string::npos) << user;
    } else {
      answered = answered || user.find("The quokkaflux checkout retries twice") != std::string::npos;
    }
  }
  // Without this flag the loop above would also pass if no answering request with the note in it
  // had been made.
  EXPECT_TRUE(answered);
  for (const auto& a : control.auths.All()) EXPECT_EQ(a, "Bearer m2m-ask-secret");

  // The question is an episode in the memory ledger.
  auto ledger = base::ReadFile(run.home.sub(".quorvel/memory.jsonl"));
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->find("asked: how does the checkout retry"), std::string::npos) << *ledger;

  // The other stop reasons of the loop.
  EXPECT_EQ(post(*run.runner, "/ask", R"({"question":" "})")["stop_reason"], "empty_question");
  // With one round allowed, the limit is met before the planner can say that it is done.
  EXPECT_EQ(post(*run.runner, "/ask", R"({"question":"checkout","rounds":1})")["stop_reason"], "max_rounds");
  EXPECT_EQ(post(*run.runner, "/ask", R"({"question":"nothing here"})")["stop_reason"], "no_novelty");
  Json bad = post(*run.runner, "/ask", "{", 400);
  EXPECT_EQ(bad["error"], "bad_body");

  // The walk: a sub-question cut by the node budget, then the whole tree.
  Json cut = post(*run.runner, "/ask/rlm", R"({"question":"walk quokkaflux","max_branches":1})");
  EXPECT_EQ(cut["stop_reason"], "branch_budget");
  EXPECT_EQ(cut["answer"], kAnswer);
  EXPECT_EQ(cut["options"]["max_branches"], 1);
  Json whole = post(*run.runner, "/ask/rlm", R"({"question":"walk quokkaflux"})");
  EXPECT_EQ(whole["stop_reason"], "completed") << base::Marshal(whole);
  // The root and its one child make two.
  EXPECT_EQ(whole["branches_used"], 2);
  ASSERT_EQ(whole["root"]["children"].size(), 1u);
  EXPECT_EQ(whole["root"]["children"][0]["question"], "checkout retries");
  // The child's first query is quokkaflux again, which finds the note the root already has.
  // Nothing new turns up, so the child stops.
  EXPECT_EQ(whole["root"]["children"][0]["stop_reason"], "no_novelty");
  // A budget of 1 is too small for even the first step, so the walk stops having spent nothing.
  Json poor = post(*run.runner, "/ask/rlm", R"({"question":"walk quokkaflux","token_budget":1})");
  EXPECT_EQ(poor["stop_reason"], "token_budget");
  EXPECT_EQ(poor["tokens_used"], 0);

  // Every service of the start-up is built: none is named as missing.
  const std::string log = run.Stop();
  EXPECT_EQ(log.find("not in this build yet"), std::string::npos) << log;
}

TEST(RunnerAsk, WithoutTheServiceTokenTheLoopPlansFromTheQuestionAndDoesNotAnswer) {
  AskRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws + "/shop"));
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/shop/NOTES.md", "The wombatrix cache warms at nine.\n"));
  run.Start({});
  ASSERT_TRUE(e2e::IndexHolds(run.index, "wombatrix"));
  Json r = post(*run.runner, "/ask", R"({"question":"when does the wombatrix cache warm"})");
  // The field is absent altogether, not empty, so a caller can tell that no answer was attempted.
  EXPECT_EQ(r.find("answer"), nullptr) << base::Marshal(r);
  ASSERT_FALSE(r["trace"].empty());
  // With no planner to ask, the question itself becomes the first query, and the search still
  // returns material.
  EXPECT_EQ(r["trace"][0]["queries"][0], "when does the wombatrix cache warm");
  EXPECT_FALSE(r["chunks"].empty());
  run.Stop();
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

Json get(const e2e::RunnerProcess& r, std::string path, int want = 200) {
  auto resp = e2e::Call(r, kToken, "GET", std::move(path));
  EXPECT_EQ(resp.status, want) << resp.body;
  return e2e::ParseJson(resp);
}

TEST(RunnerMedia, PlansIndexesAndListsAClipWithFFmpeg) {
  AskRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws + "/films"));
  const std::string clip = run.ws + "/films/clip.mp4";
  // A two-second clip made on the spot: a 64x48 test picture at 5 frames a second, about 10
  // frames, with a tone as its sound track. The has_audio check below depends on the tone.
  auto made = proc::Run(Context::Background(),
                        proc::Command{.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "testsrc=duration=2:size=64x48:rate=5", "-f", "lavfi", "-i",
                                               "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clip}});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
  run.Start({"WHISPER_MODEL="});

  Json plan = get(*run.runner, "/media/plan?path=films/clip.mp4");
  EXPECT_EQ(plan["kind"], "video");
  EXPECT_EQ(plan["caps"]["ffmpeg"], true);
  EXPECT_EQ(plan["missing"], Json::array({"frame descriptions are off \u2014 nothing was sent to a model"}));
  EXPECT_FALSE(plan["plan"].empty());
  // A path that leaves the workspace is a bad request, while a path inside it that names no file
  // is 404.
  EXPECT_EQ(get(*run.runner, "/media/plan?path=../outside.mp4", 400)["error"], "bad_path");
  EXPECT_EQ(get(*run.runner, "/media/plan?path=films/none.mp4", 404)["error"], "no_file");
  // Planning alone adds nothing to the list: the clip appears there after it has been indexed.
  EXPECT_EQ(get(*run.runner, "/media")["media"], Json::array());

  // The clip is named by its absolute path here and by a path relative to the workspace in the
  // plan call, so both forms are covered.
  Json indexed = post(*run.runner, "/media/index", base::Marshal(Json::object({{"path", clip}})));
  const Json& meta = indexed["index"]["meta"];
  EXPECT_EQ(meta["kind"], "video") << base::Marshal(indexed);
  // More than one second in nanoseconds, well under the clip's two, so small differences in the
  // encoded length do not matter.
  EXPECT_GT(meta["duration_ns"].as_int(), 1'000'000'000);
  EXPECT_EQ(meta["has_audio"], true);
  Json listed = get(*run.runner, "/media");
  ASSERT_EQ(listed["media"].size(), 1u);
  EXPECT_EQ(listed["media"][0]["id"], indexed["index"]["id"]);
  // A missing file is reported differently by the two routes: the plan says 404 no_file, indexing
  // says 500 index_failed.
  EXPECT_EQ(post(*run.runner, "/media/index", R"({"path":"films/none.mp4"})", 500)["error"], "index_failed");
  run.Stop();
}

TEST(RunnerMedia, WithoutFFmpegThePlanSaysWhatIsMissing) {
  AskRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws + "/films"));
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/films/clip.mp4", "not opened"));
  // A search path with git and nothing of ffmpeg.
  const std::string bin = run.home.sub("bin");
  ASSERT_TRUE(base::MkdirAll(bin));
  // Git is looked up on the test's own search path, before the runner is given the narrow one.
  auto git = proc::LookPath("git");
  ASSERT_TRUE(git);
  ASSERT_EQ(::symlink(git->c_str(), (bin + "/git").c_str()), 0);
  // The runner's search path is replaced by a folder that holds git alone, so ffmpeg is not found
  // even on a machine that has it.
  run.Start({"PATH=" + bin, "WHISPER_MODEL="});
  // The absolute path goes into a query string, so it is escaped first.
  Json plan = get(*run.runner, "/media/plan?path=" + net::QueryEscape(run.ws + "/films/clip.mp4"));
  EXPECT_EQ(plan["caps"]["ffmpeg"], false);
  // The whole list is compared, so both its order and the absence of further entries are part of
  // the check.
  EXPECT_EQ(plan["missing"], Json::array({"ffmpeg is not installed \u2014 video cannot be opened at all",
                                          "frame descriptions are off \u2014 nothing was sent to a model"}));
  run.Stop();
}

}  // namespace
}  // namespace qvl
