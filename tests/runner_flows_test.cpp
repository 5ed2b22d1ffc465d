// Flows through the built runner: flow files over HTTP, live flow runs
// with their approval, human answers, cancellation and stream, agent steps
// that become fleet runs of the stand-in agent, hub claims of steps, and
// the project agents shelf and call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Given to the runner by start and sent back with each request that call makes.
constexpr std::string_view kToken = "flows-token";

// A person's review of one step.
constexpr std::string_view kReview = R"({"name":"review","flow":{"name":"review","blocks":[
  {"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.review"],
   "out":[{"name":"verdict","type":"string"},{"name":"note","type":"string"}]}]},
 "run":{"lanes":{"name":"here","lanes":[{"id":"human","effects":["human.review"]}]},
        "bodies":{"ask":{"lane":"human","ask":"ship it?"}}}})";

// One agent step that names the files it will touch.
constexpr std::string_view kFix = R"({"name":"fix","flow":{"name":"fix","blocks":[
  {"name":"mend","kind":"non-deterministic","blade":"effect","capabilities":["llm.infer"],
   "out":[{"name":"summary","type":"string"}]}]},
 "run":{"lanes":{"name":"here","lanes":[{"id":"agent.claude","effects":["llm.infer"],"egress":true,"where":"Anthropic"}]},
        "bodies":{"mend":{"lane":"agent.claude","agent":"fixer","ask":"mend the docs"}}}})";

// One shell step on docs/a.md.
constexpr std::string_view kDocs = R"({"name":"docs","flow":{"name":"docs","blocks":[
  {"name":"Write docs","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "out":[{"name":"log","type":"string"}]}]},
 "run":{"lanes":{"name":"here","lanes":[{"id":"shell.local","effects":["shell.exec"]}]},
        "bodies":{"Write docs":{"lane":"shell.local","run":"echo written","paths":["docs/a.md"]}}}})";

struct Flows : ::testing::Test, e2e::ProjectHome {
  Flows() : ProjectHome("flows-e2e") {}
  // Base classes are built before members, so `home` from ProjectHome already exists when this
  // initializer runs.
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::unique_ptr<e2e::RunnerProcess> runner;

  // A fatal failure here makes the test framework skip the test body, so no test runs without its
  // repository.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRepoWithReadme());
  }
  // Left to each test instead of SetUp, because claims on disk and the agent's replay must be in
  // place before the process and its environment exist. `extra` adds entries such as the one
  // replay returns.
  void start(std::vector<std::string> extra = {}) {
    auto env = e2e::RunnerEnv(ws, {"CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + home.sub("calls")}, std::move(extra));
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(), .token = std::string(kToken), .env = std::move(env), .dir = home.path()});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  // Dereferences `runner`, so start must have run before.
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body));
  }
  std::string replay(std::string_view text) {
    const std::string p = home.sub("replay");
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return "FAKE_AGENT_REPLAY=" + p;
  }
  // The flow's name travels inside the pair, so the query names only the workspace. An empty `q`
  // writes to the workspaces root instead of the project.
  void put(std::string_view pair, std::string_view q = "?ws=proj") {
    auto r = call("PUT", "/flows/file" + std::string(q), std::string(pair));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Starts flow `name` and approves it; its run id.
  std::string approved(std::string_view name, std::string_view ws_id = "proj") {
    // Doubled braces come out as single ones in a fmt string. The name and workspace are inserted
    // without JSON escaping, so they must hold no quotes or backslashes.
    auto s = call("POST", "/flows/runs", fmt::format(R"({{"name":"{}","ws":"{}"}})", name, ws_id));
    EXPECT_EQ(s.status, 200) << s.body;
    // The id is needed for the approval, without which the run would stay at awaiting_approval.
    const std::string id = e2e::ParseJson(s)["id"].as_string();
    auto a = call("POST", "/flows/runs/" + id + "/approve");
    EXPECT_EQ(a.status, 200) << a.body;
    return id;
  }
  // Polls the run until it reaches one of three end states and returns the last state read. A run
  // that is still awaiting approval or waiting for an answer is not settled, so calling this too
  // early uses up the 30 seconds. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value; after a timeout the caller still gets the unfinished state to
  // print.
  base::Json settled(const std::string& id) {
    base::Json st;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          st = e2e::ParseJson(call("GET", "/flows/runs/" + id));
          const std::string s = st["status"].as_string();
          return s == "ok" || s == "failed" || s == "cancelled";
        },
        30s))
        << base::Marshal(st);
    return st;
  }
};

TEST_F(Flows, FlowFilesAreWrittenListedReadAndRefusedInOrder) {
  start();
  auto empty = call("GET", "/flows?ws=proj");
  EXPECT_EQ(empty.status, 200);
  // Compared as raw text, so the trailing newline and the empty array, as opposed to null, are
  // part of what is checked.
  EXPECT_EQ(empty.body, "{\"flows\":[]}\n");

  put(kReview);
  put(kFix);
  // review was written first, yet fix comes first: the list follows the names, not the order of
  // writing.
  EXPECT_EQ(e2e::ParseJson(call("GET", "/flows?ws=proj"))["flows"], base::Json::array({"fix", "review"}));
  // The contract lands inside the repository itself, so the flow is kept with the project's files.
  EXPECT_TRUE(base::Stat(base::Join(repo, ".quorvel/flows/review.flow.yaml")));
  auto read = e2e::ParseJson(call("GET", "/flows/file?ws=proj&name=review"));
  EXPECT_EQ(read["name"], "review");
  EXPECT_EQ(read["run"]["bodies"]["ask"]["ask"], "ship it?");
  // Without ws the flows are the workspaces root's own.
  EXPECT_EQ(e2e::ParseJson(call("GET", "/flows"))["flows"], base::Json::array());

  // An empty `message` means that the text is not compared; the status and the code are checked
  // for each case.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::string unknown_key = R"({"name":"x","flow":{"name":"x","blocks":[]},"run":{},"extra":1})";
  // The block needs shell.exec while `run` is empty and gives it neither a lane nor a body. It
  // decodes well and has a good name, so it gets past the earlier checks.
  const std::string unlawful = R"({"name":"bad","flow":{"name":"bad","blocks":[
    {"name":"go","kind":"compute","blade":"effect","capabilities":["shell.exec"],"out":[]}]},"run":{}})";
  // Several requests are wrong in two ways at once, and the code returned shows which check came
  // first. With ws=../x the name Deploy gives bad_name, while the good name review gives
  // bad_request for the same workspace. Likewise the unlawful pair gives bad_request under ../x
  // and unlawful_flow only under proj.
  const std::vector<Case> cases = {
      // The name before the workspace, on reads.
      {"GET", "/flows/file?ws=../x&name=Deploy", "", 400, "bad_name",
       R"(flow name "Deploy" must match ^[a-z0-9][a-z0-9-]*$)"},
      {"GET", "/flows/file?ws=../x&name=review", "", 400, "bad_request", ""},
      {"GET", "/flows/file?ws=nope&name=review", "", 404, "not_found", "workspace not found"},
      {"GET", "/flows/file?ws=proj&name=gone", "", 404, "not_found", R"(there is no flow "gone" here)"},
      // On writes: the body, then its name, then the workspace, then the laws.
      {"PUT", "/flows/file?ws=../x", "{", 400, "bad_json", ""},
      {"PUT", "/flows/file?ws=../x", unknown_key, 400, "bad_json", ""},
      {"PUT", "/flows/file?ws=../x", R"({"name":"-x","flow":{"name":"-x","blocks":[]},"run":{}})", 400, "bad_name",
       R"(flow name "-x" must match ^[a-z0-9][a-z0-9-]*$)"},
      {"PUT", "/flows/file?ws=../x", unlawful, 400, "bad_request", ""},
      {"PUT", "/flows/file?ws=proj", unlawful, 400, "unlawful_flow", ""},
      {"POST", "/flows/validate", "[]", 400, "bad_request", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    auto j = e2e::ParseJson(r);
    EXPECT_EQ(j["error"], c.code) << c.path << ": " << r.body;
    if (!c.message.empty()) EXPECT_EQ(j["message"], c.message) << c.path;
  }
  // Sent once more outside the table because the list of issues is needed here, not just the code.
  auto bad = e2e::ParseJson(call("PUT", "/flows/file?ws=proj", unlawful));
  ASSERT_TRUE(bad["issues"].is_array());
  EXPECT_FALSE(bad["issues"].empty());
  std::vector<std::string> issues;
  for (const auto& i : bad["issues"].as_array()) issues.push_back(i.as_string());
  // The message is the issues joined in their order, so a client that shows only the message loses
  // none of them.
  EXPECT_EQ(bad["message"], base::Join(issues, "; "));
  // A refused write left nothing behind.
  EXPECT_FALSE(base::Stat(base::Join(repo, ".quorvel/flows/bad.flow.yaml")));
}

// Flow files are reached beneath the working copy: a contract linked to a
// file outside it is not served, and a flows folder linked to an outside
// folder is neither listed, read nor written, while a link that stays
// inside is followed.
TEST_F(Flows, FlowFilesNeverFollowALinkOutOfTheWorkingCopy) {
  start();
  put(kReview);
  const std::string flows = base::Join(repo, ".quorvel/flows");
  const std::string outside = home.sub("outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  const std::string secret = base::Join(outside, "secret.yaml");
  // A copy of a contract the runner has just accepted, so the refusal below comes from where the
  // file lies and not from what it says.
  ASSERT_TRUE(base::WriteFileAtomic(secret, base::ReadFile(base::Join(flows, "review.flow.yaml")).value(), 0644));
  ASSERT_EQ(::symlink(secret.c_str(), base::Join(flows, "out.flow.yaml").c_str()), 0);
  auto out = call("GET", "/flows/file?ws=proj&name=out");
  EXPECT_EQ(out.status, 400) << out.body;
  EXPECT_EQ(e2e::ParseJson(out)["error"], "unreadable_flow") << out.body;
  EXPECT_EQ(e2e::ParseJson(out)["message"],
            R"(contract: open ".quorvel/flows/out.flow.yaml": path escapes from parent)");
  EXPECT_EQ(out.body.find("ship it?"), std::string::npos);
  // Inside the working copy a link is followed.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "kept.yaml"),
                                    base::ReadFile(base::Join(flows, "review.flow.yaml")).value(), 0644));
  // A relative link is resolved from the folder that holds it: ../../kept.yaml seen from
  // .quorvel/flows is kept.yaml at the top of the repository.
  ASSERT_EQ(::symlink("../../kept.yaml", base::Join(flows, "kept.flow.yaml").c_str()), 0);
  auto kept = call("GET", "/flows/file?ws=proj&name=kept");
  EXPECT_EQ(kept.status, 200) << kept.body;
  // The file was asked for as kept but still calls itself review: the contract is served as
  // written, without being renamed after its file.
  EXPECT_EQ(e2e::ParseJson(kept)["flow"]["name"], "review");
  // A run that starts from the outside link is refused the same way.
  auto run = call("POST", "/flows/runs", R"({"name":"out","ws":"proj"})");
  EXPECT_EQ(run.status, 400) << run.body;
  EXPECT_EQ(e2e::ParseJson(run)["error"], "unreadable_flow") << run.body;

  // The whole folder a link to an outside folder.
  ASSERT_TRUE(base::RemoveAll(flows));
  ASSERT_EQ(::symlink(outside.c_str(), flows.c_str()), 0);
  // A lawful pair with a good name, so the request passes the checks that answer 400 and reaches
  // the writing itself.
  const std::string deploy = R"({"name":"deploy","flow":{"name":"deploy","blocks":[
    {"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.review"],"out":[]}]},
    "run":{"lanes":{"name":"here","lanes":[{"id":"human","effects":["human.review"]}]},
           "bodies":{"ask":{"lane":"human","ask":"deploy?"}}}})";
  auto w = call("PUT", "/flows/file?ws=proj", deploy);
  // Here the escape is a 500 with its own code, because the folder cannot be used at all; reading
  // one named flow through a link gives 400 instead.
  EXPECT_EQ(w.status, 500) << w.body;
  EXPECT_EQ(e2e::ParseJson(w)["error"], "flows_unwritable") << w.body;
  EXPECT_NE(e2e::ParseJson(w)["message"].as_string().find("path escapes from parent"), std::string::npos) << w.body;
  // A pair is stored as two files, so both halves are looked for on the far side of the link.
  EXPECT_FALSE(base::Stat(base::Join(outside, "deploy.flow.yaml")));
  EXPECT_FALSE(base::Stat(base::Join(outside, "deploy.run.yaml")));
  auto list = call("GET", "/flows?ws=proj");
  EXPECT_EQ(list.status, 500) << list.body;
  EXPECT_EQ(e2e::ParseJson(list)["error"], "flows_unreadable") << list.body;
  // Now the outside folder does hold a flow of the name asked for, so the refusal cannot be put
  // down to a missing file, which would give 404.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(outside, "mine.flow.yaml"), "name: mine\nblocks: []\n", 0644));
  auto mine = call("GET", "/flows/file?ws=proj&name=mine");
  EXPECT_EQ(mine.status, 400) << mine.body;
  EXPECT_EQ(mine.body.find("\"flow\""), std::string::npos) << mine.body;
}

// What a document gets wrong is said in its own terms through the routes
// too, and a large chain is planned and run by one request in good time.
TEST_F(Flows, RefusalsUseTheDocumentsTermsAndALargeChainExecutesInGoodTime) {
  start();
  // 1e999999 is far beyond the largest double, about 1.8e308. It is written as raw text because no
  // C++ number could carry it into the request.
  const std::string number = R"({"name":"n","flow":{"name":"n","blocks":[
    {"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.review"],"out":[]}]},
    "run":{"board":{"ask":{"x":1e999999,"y":0}}}})";
  auto big = call("PUT", "/flows/file?ws=proj", number);
  EXPECT_EQ(big.status, 400) << big.body;
  // The number is quoted as the sender typed it, not as infinity or some rounded value.
  EXPECT_EQ(e2e::ParseJson(big)["message"], "body must be a flow pair in JSON: json: number 1e999999 is out of range");
  const std::string flows = base::Join(repo, ".quorvel/flows");
  ASSERT_TRUE(base::MkdirAll(flows, 0755));
  // The brackets balance, 900 opened and 900 closed, so only the depth is wrong. The file is
  // written straight to disk, past the route that would check it.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(flows, "deep.flow.yaml"),
                                    "name: deep\nblocks: " + std::string(900, '[') + std::string(900, ']') + "\n",
                                    0644));
  auto deep = call("GET", "/flows/file?ws=proj&name=deep");
  EXPECT_EQ(deep.status, 400) << deep.body;
  const std::string msg = e2e::ParseJson(deep)["message"].as_string();
  EXPECT_NE(msg.find("nested too deep"), std::string::npos) << msg;
  // The reason must not carry the name of the parsing library, which says nothing to the person
  // who wrote the document.
  EXPECT_EQ(msg.find("yaml-cpp"), std::string::npos) << msg;

  // A chain of pure blocks, each fed by the one before it among thousands
  // of outputs of its type: planned and run in one request.
  auto chainOf = [](int n) {
    // Builds n blocks that hand one value along. For n = 3, b0 is the constant v0 = "x", b1 maps
    // v0 to v1 and b2 maps v1 to v2, so v2 must come out as "x".
    std::string chain = R"({"name":"chain","blocks":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) chain += ",";
      std::string in;
      std::string body = R"("body":{"builtin":"const","args":{"value":{"v0":"x"}}})";
      // Types repeat every seven blocks: v0, v7 and v14 are all of type T0. A block's input
      // therefore has many earlier outputs of the same type, and only the name tells which one
      // feeds it.
      if (i > 0) {
        in = fmt::format(R"("in":[{{"name":"v{}","type":"T{}","required":true}}],)", i - 1, (i - 1) % 7);
        body = fmt::format(R"("body":{{"builtin":"transform","args":{{"map":{{"v{}":"v{}"}}}}}})", i, i - 1);
      }
      chain += fmt::format(R"({{"name":"b{}","kind":"deterministic","blade":"pure",{})", i, in);
      chain += fmt::format(R"("out":[{{"name":"v{}","type":"T{}"}}],{}}})", i, i % 7, body);
    }
    chain += "]}";
    return chain;
  };
  auto execute = [&](int n) {
    // Built before the clock starts, so the time covers the request and its answer but not the
    // making of the text.
    const std::string chain = chainOf(n);
    const auto t0 = std::chrono::steady_clock::now();
    // The long limit lets a slow run finish and fail on the ratio below, with both times printed,
    // instead of ending as a client timeout.
    auto ran = e2e::Call(*runner, kToken, "POST", "/graph/execute", chain, std::chrono::seconds(300));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ran.status, 200) << ran.body.substr(0, 300);
    auto result = e2e::ParseJson(ran);
    const std::string last = "b" + std::to_string(n - 1);
    // The last block can hold "x" only if the value went through each block before it, so this one
    // check covers the whole chain.
    EXPECT_EQ(result["result"]["values"][last]["v" + std::to_string(n - 1)], "x") << n;
    EXPECT_EQ(result["plan"]["steps"].size(), static_cast<size_t>(n));
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  };
  // Ten times the blocks take about ten times as long, whatever the build:
  // the walk over every earlier producer took a hundred times as long, and
  // kept a runner thread busy for 16 s at 20,000 blocks.
  const int64_t small_ms = std::max<int64_t>(execute(2000), 1);
  const int64_t big_ms = execute(20000);
  // The bound of 40 lies between linear growth, about 10 times, and quadratic growth, about 100
  // times. If the small chain takes 50 ms, the limit is 2000 ms: a linear run needs about 500 and
  // passes, a quadratic one about 5000 and fails.
  EXPECT_LT(big_ms, 40 * small_ms) << "2,000 blocks in " << small_ms << " ms, 20,000 in " << big_ms << " ms";
}

// Two writers of one flow at once: whichever wins, the contract and the
// run file on disk come from the same writer.
TEST_F(Flows, ConcurrentWritesOfOneFlowNeverMixTwoPairs) {
  start();
  auto pair = [](std::string_view who) {
    // The writer's name goes into both halves: writer a declares the output bya in the contract
    // and asks "a" in the run file. A contract from a beside a run file from b would read as bya
    // with "b".
    return fmt::format(R"({{"name":"duo","flow":{{"name":"duo","blocks":[
      {{"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.review"],
       "out":[{{"name":"by{0}","type":"string"}}]}}]}},
     "run":{{"lanes":{{"name":"here","lanes":[{{"id":"human","effects":["human.review"]}}]}},
            "bodies":{{"ask":{{"lane":"human","ask":"{0}"}}}}}}}})",
                       who);
  };
  // Which writes overlap is left to the scheduler, so the race is run several times.
  for (int round = 0; round < 15; ++round) {
    std::vector<std::jthread> writers;
    for (std::string who : {"a", "b", "c"}) {
      // `who` is captured by value because the loop variable is gone before the thread need have
      // run. Each writer must get 200: a writer that loses is overwritten, not refused.
      writers.emplace_back([&, who] { EXPECT_EQ(call("PUT", "/flows/file?ws=proj", pair(who)).status, 200); });
    }
    // Destroying a jthread joins it, so the read below sees the flow after the last of the three
    // writes has been answered.
    writers.clear();  // joins
    auto read = e2e::ParseJson(call("GET", "/flows/file?ws=proj&name=duo"));
    const std::string ask = read["run"]["bodies"]["ask"]["ask"].as_string();
    EXPECT_EQ(read["flow"]["blocks"][0]["out"][0]["name"], "by" + ask) << base::Marshal(read);
  }
}

TEST_F(Flows, ValidateGivesAPlanWhateverTheIssues) {
  start();
  // This route takes a bare graph with an id and a root, not the pair of contract and run file
  // that the flow file routes use.
  auto clean = e2e::ParseJson(call("POST", "/flows/validate", R"({"id":"g","root":"a","blocks":[
    {"id":"a","name":"a","version":"1.0.0","category":"logic","kind":"deterministic","side":"pure",
     "inputs":[],"outputs":[{"name":"x","type":"string"}]}]})"));
  EXPECT_EQ(clean["issues"], base::Json::array()) << base::Marshal(clean);
  EXPECT_EQ(clean["ok"], true);
  EXPECT_FALSE(clean.contains("error"));
  EXPECT_EQ(clean["plan"]["steps"][0]["block"], "a");
  EXPECT_TRUE(clean["plan"]["steps"].is_array());
  // A root that is not among the blocks, in a graph with no blocks. The reply must still carry
  // `steps` as an array, so a client can draw the plan without first looking at `ok`.
  auto missing_root = e2e::ParseJson(call("POST", "/flows/validate", R"({"id":"g","root":"zz","blocks":[]})"));
  EXPECT_EQ(missing_root["ok"], false);
  EXPECT_TRUE(missing_root["plan"]["steps"].is_array()) << base::Marshal(missing_root);
  EXPECT_FALSE(missing_root["issues"].empty()) << base::Marshal(missing_root);
  EXPECT_EQ(missing_root["error"], R"(root "zz" is not among the blocks)") << base::Marshal(missing_root);
}

TEST_F(Flows, AHumanStepWaitsForApprovalThenForADeclaredAnswer) {
  start();
  put(kReview);
  // The workspace is given in the query here, while approved puts it in the body; the run must
  // report proj either way.
  auto started = call("POST", "/flows/runs?ws=proj", R"({"name":"review"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto st = e2e::ParseJson(started);
  const std::string id = st["id"].as_string();
  // Four characters of "run-" and sixteen more make 20.
  EXPECT_TRUE(id.starts_with("run-") && id.size() == 20) << id;
  EXPECT_EQ(st["ws"], "proj");
  EXPECT_EQ(st["status"], "awaiting_approval");
  EXPECT_EQ(st["steps"][0]["status"], "pending");
  // The human lane declares no egress, so the step stays here and the plan has no `where` to name.
  EXPECT_EQ(st["plan"][0]["egress"], "stays");
  EXPECT_FALSE(st["plan"][0].contains("where"));

  // An answer is checked against the flow before the run is asked.
  auto unknown = call("POST", "/flows/runs/" + id + "/answer", R"({"step":"nope","values":{}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(e2e::ParseJson(unknown)["error"], "unknown_step");
  auto early = call("POST", "/flows/runs/" + id + "/answer", R"({"step":"ask","values":{}})");
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(e2e::ParseJson(early)["error"], "not_waiting");

  ASSERT_EQ(call("POST", "/flows/runs/" + id + "/approve").status, 200);
  // Approval works once; a second one is a conflict instead of being quietly accepted.
  auto again = call("POST", "/flows/runs/" + id + "/approve");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(e2e::ParseJson(again)["error"], "not_awaiting_approval");
  // Approving only lets the run go on, and the step reaches its question a little later, so the
  // state is polled before answering.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return e2e::ParseJson(call("GET", "/flows/runs/" + id))["status"] == "waiting"; }, 30s));

  // One undeclared output refuses the whole answer, including the good verdict beside it. The run
  // goes on waiting, which is why the next answer is still taken.
  auto stray = call("POST", "/flows/runs/" + id + "/answer", R"({"step":"ask","values":{"verdict":"ship","x":1}})");
  EXPECT_EQ(stray.status, 400);
  EXPECT_EQ(e2e::ParseJson(stray)["message"], R"(step "ask" has no output "x" (it declares: verdict, note))");
  // `note` is declared but left out, and the step still finishes ok.
  auto answered = call("POST", "/flows/runs/" + id + "/answer", R"({"step":"ask","values":{"verdict":"ship"}})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto done = settled(id);
  EXPECT_EQ(done["status"], "ok") << base::Marshal(done);
  EXPECT_EQ(done["steps"][0]["values"]["verdict"], "ship");

  // A finished run streams one state and its done event, and cancelling it
  // changes nothing.
  auto stream = call("GET", "/flows/runs/" + id + "/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body.starts_with("event: state\ndata: {\"plan\":")) << stream.body;
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"ok\"\n\n")) << stream.body;
  // Splitting gives one piece more than there are matches, so two pieces mean exactly one state
  // event.
  EXPECT_EQ(base::Split(stream.body, "event: state").size(), 2u) << stream.body;
  EXPECT_EQ(e2e::ParseJson(call("POST", "/flows/runs/" + id + "/cancel"))["status"], "ok");

  // Lists: unfiltered, by its workspace, and by another.
  EXPECT_EQ(e2e::ParseJson(call("GET", "/flows/runs"))["runs"].size(), 1u);
  EXPECT_EQ(e2e::ParseJson(call("GET", "/flows/runs?ws=proj"))["runs"].size(), 1u);
  EXPECT_EQ(e2e::ParseJson(call("GET", "/flows/runs?ws=other"))["runs"].size(), 0u);
  // The id has the right form, so the 404 is about a run that does not exist and not about a
  // malformed name.
  auto missing = call("GET", "/flows/runs/run-0000000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(e2e::ParseJson(missing)["message"], R"(this runner has no flow run "run-0000000000000000")");
}

TEST_F(Flows, ACancelledRunStreamsCancelledAndRefusesApproval) {
  start();
  put(kReview);
  const std::string id =
      e2e::ParseJson(call("POST", "/flows/runs", R"({"name":"review","ws":"proj"})"))["id"].as_string();
  // A follower (waiting already, or coming just after) sees the cancel.
  std::string followed;
  // The call returns only when the stream ends, so it needs a thread of its own. `followed` is
  // declared before the thread and read only after join, which keeps the two threads from touching
  // it at once.
  std::jthread follower([&] { followed = call("GET", "/flows/runs/" + id + "/stream").body; });
  auto cancelled = call("POST", "/flows/runs/" + id + "/cancel");
  EXPECT_EQ(e2e::ParseJson(cancelled)["status"], "cancelled");
  follower.join();
  EXPECT_TRUE(followed.ends_with("event: done\ndata: \"cancelled\"\n\n")) << followed;
  auto approve = call("POST", "/flows/runs/" + id + "/approve");
  EXPECT_EQ(approve.status, 409);
  // The code differs from the not_awaiting_approval of a run approved twice, so a client can tell
  // that this one was ended.
  EXPECT_EQ(e2e::ParseJson(approve)["error"], "run_cancelled");
  auto stream = call("GET", "/flows/runs/" + id + "/stream");
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"cancelled\"\n\n")) << stream.body;
}

// A flow run at work when the person presses stop is ended with the rest
// of the agents' work.
TEST_F(Flows, TheStopEndsAFlowRunAtWork) {
  start();
  // The sleep of 20 seconds is longer than the 10 allowed below, so a run that settles in time was
  // ended by the stop and did not simply finish.
  put(R"({"name":"slow","flow":{"name":"slow","blocks":[
  {"name":"Wait","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "out":[{"name":"log","type":"string"}]}]},
 "run":{"lanes":{"name":"here","lanes":[{"id":"shell.local","effects":["shell.exec"]}]},
        "bodies":{"Wait":{"lane":"shell.local","run":"touch started; sleep 20"}}}})");
  const std::string id = approved("slow");
  // The stop has to find the command at work; pressed earlier, it would meet a run that had not
  // begun its step.
  ASSERT_TRUE(testutil::Eventually([&] { return e2e::ParseJson(call("GET", "/flows/runs/" + id))["status"] == "running"; }))
      << call("GET", "/flows/runs/" + id).body;
  auto stop = call("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  // Taken once the stop has been answered, so the limit covers only the time the run needs to
  // settle after that.
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(settled(id)["status"], "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
}

TEST_F(Flows, AnAgentStepBecomesAFleetRunAndItsOutputsReachTheStep) {
  // The agent's result is a string that itself holds JSON: unescaped it reads {"summary":"docs
  // mended"}. Its key matches the one output that kFix declares, and so its value reaches the
  // step.
  start({replay(R"({"type":"system"})"
                "\n"
                R"({"type":"result","result":"{\"summary\":\"docs mended\"}"})"
                "\n")});
  // The file name fixer.yaml is what the step's "agent":"fixer" refers to.
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".quorvel/agents"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel/agents/fixer.yaml"),
                                    "prompt: You mend documentation.\nrail: subscription\n", 0644));
  put(kFix);
  const std::string id = approved("fix");
  auto done = settled(id);
  ASSERT_EQ(done["status"], "ok") << base::Marshal(done);
  EXPECT_EQ(done["steps"][0]["values"]["summary"], "docs mended");
  // Both values come from the lane in kFix, which sets egress to true and names where the data
  // goes.
  EXPECT_EQ(done["plan"][0]["egress"], "leaves");
  EXPECT_EQ(done["plan"][0]["where"], "Anthropic");
  // The fleet holds the run the step became.
  auto fleet = e2e::ParseJson(call("GET", "/runs"));
  ASSERT_TRUE(fleet.is_array() || fleet.contains("runs")) << base::Marshal(fleet);
  // The list is accepted bare or under `runs`; the reference points into `fleet`, which therefore
  // has to stay alive.
  const base::Json& runs = fleet.is_array() ? fleet : fleet["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["driver"], "claude-cli");
  // The prompt of the agent's own file must be part of what the fleet run was told, beside the
  // step's request.
  EXPECT_NE(runs[0]["scope"]["instruction"].as_string().find("You mend documentation."), std::string::npos);
  // Without a credential the judge has only its floor, which finds nothing
  // to say about a complete answer.
  EXPECT_FALSE(done["steps"][0].contains("verdict")) << base::Marshal(done);
}

TEST_F(Flows, AnAgentAnswerWithoutItsOutputsIsJudgedNotDone) {
  // Plain prose instead of JSON, so the declared output `summary` cannot be filled although the
  // agent itself ended normally.
  start({replay(R"({"type":"result","result":"I could not find the docs"})"
                "\n")});
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".quorvel/agents"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel/agents/fixer.yaml"),
                                    "prompt: You mend documentation.\nrail: subscription\n", 0644));
  put(kFix);
  auto done = settled(approved("fix"));
  EXPECT_EQ(done["status"], "failed") << base::Marshal(done);
  const base::Json& verdict = done["steps"][0]["verdict"];
  EXPECT_EQ(verdict["outcome"], "not_done") << base::Marshal(done);
  EXPECT_EQ(verdict["source"], "floor");
  // The judge's reason is also the step's reason, so a reader of either field sees the same words.
  EXPECT_EQ(verdict["why"], done["steps"][0]["reason"]);
  // The runner's home is the test's, so the record of the decision is found there, outside the
  // repository.
  auto ledger = base::ReadFile(base::Join(home.path(), ".quorvel/decide.jsonl"));
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->find("\"contract\":\"step-accept\""), std::string::npos) << *ledger;
}

TEST_F(Flows, AnAgentStepWithoutAProjectFailsWithItsReason) {
  start();
  // The flow lives in the workspaces root itself, so it can run without ws.
  put(kFix, "");
  auto st = e2e::ParseJson(call("POST", "/flows/runs", R"({"name":"fix"})"));
  // The same flow says "leaves" when it runs in a project that has the fixer agent; without a
  // project the plan does not claim to know.
  EXPECT_EQ(st["plan"][0]["egress"], "unknown");
  const std::string id = st["id"].as_string();
  // The plan can be approved even so: the missing project is reported by the step when it runs,
  // not by the approval.
  ASSERT_EQ(call("POST", "/flows/runs/" + id + "/approve").status, 200);
  auto done = settled(id);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_NE(done["steps"][0]["reason"].as_string().find(
                R"(the "agent.claude" lane cannot run here: an agent works inside a repository, and this run was started without an open project)"),
            std::string::npos)
      << base::Marshal(done);
}

TEST_F(Flows, APathHeldByAnotherLiveClaimRefusesTheStep) {
  const std::string claims = base::Join(repo, ".agent-hub/claims");
  ASSERT_TRUE(base::MkdirAll(claims, 0755));
  // The claim covers the folder docs, and the step declares docs/a.md, which lies beneath it. The
  // lease ends in 2999, so the claim counts as live.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(claims, "tidy.md"),
                                    "id: tidy\ntask: tidy the docs\npaths: docs\nlease: 2999-01-01T00:00:00Z\n", 0644));
  start();
  put(kDocs);
  auto held = settled(approved("docs"));
  EXPECT_EQ(held["status"], "failed");
  EXPECT_NE(held["steps"][0]["reason"].as_string().find(
                "docs/a.md is held by tidy (tidy the docs): agree with them before this step runs"),
            std::string::npos)
      << base::Marshal(held);

  // Once that lease has passed the step runs, and gives its own claim back.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(claims, "tidy.md"),
                                    "id: tidy\ntask: tidy the docs\npaths: docs\nlease: 2001-01-01T00:00:00Z\n", 0644));
  // The runner was not restarted, so the changed lease is read from disk for the new run and not
  // kept from the first one.
  auto ran = settled(approved("docs"));
  EXPECT_EQ(ran["status"], "ok") << base::Marshal(ran);
  EXPECT_FALSE(ran["steps"][0].contains("verdict"));  // a shell step is never judged
  // The claim's name joins the flow and the step: docs and "Write docs" become
  // flow-docs-write-docs, in lower case with a hyphen for the space.
  EXPECT_FALSE(base::Stat(base::Join(claims, "flow-docs-write-docs.md")));
  // The board must exist, and it must not mention the claim either: giving a claim back clears its
  // file and its entry here.
  auto board = base::ReadFile(base::Join(repo, ".agent-hub/board.json"));
  ASSERT_TRUE(board);
  EXPECT_EQ(board->find("flow-docs"), std::string::npos) << *board;
}

TEST_F(Flows, TheShelfListsGoodAndBrokenAgentsAndACallStartsOne) {
  start();
  // A project without an agents folder gives two empty lists, not an error.
  EXPECT_EQ(call("GET", "/agents?ws=proj").body, "{\"agents\":[],\"broken\":[]}\n");
  const std::string dir = base::Join(repo, ".quorvel/agents");
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  // The spaces around the prompt are there on purpose: the instruction checked further down has
  // lost them.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "good.yaml"), "prompt: '  Review the code.  '\nrail: subscription\n", 0644));
  // It has a model but no prompt, and is listed as broken with a reason instead of failing the
  // whole shelf.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "bad.yaml"), "model: x\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "keyed.yaml"), "prompt: p\nrail: byok\n", 0644));
  auto shelf = e2e::ParseJson(call("GET", "/agents?ws=proj"));
  ASSERT_EQ(shelf["agents"].size(), 2u) << base::Marshal(shelf);
  EXPECT_EQ(shelf["agents"][0]["name"], "good");
  EXPECT_EQ(shelf["agents"][0]["tools"], base::Json::array());
  // An agent whose rail cannot be used here still counts as well formed. Only calling it fails,
  // with rail_absent in the cases below.
  EXPECT_EQ(shelf["agents"][1]["name"], "keyed");
  ASSERT_EQ(shelf["broken"].size(), 1u);
  EXPECT_EQ(shelf["broken"][0]["name"], "bad");
  EXPECT_FALSE(shelf["broken"][0]["reason"].as_string().empty());

  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  // The three calls fail for different reasons: no project given, no such agent file, and an agent
  // whose rail this runner does not have.
  for (const Case& c : std::vector<Case>{{"/agents/good/run", 400, "no_workspace"},
                                         {"/agents/missing/run?ws=proj", 404, "agent_unreadable"},
                                         {"/agents/keyed/run?ws=proj", 409, "rail_absent"}}) {
    auto r = call("POST", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(e2e::ParseJson(r)["error"], c.code) << c.path;
  }
  // The task is padded with spaces as well, and both texts must be trimmed before they are joined.
  auto called = call("POST", "/agents/good/run?ws=proj", R"({"task":"  fix the login page "})");
  ASSERT_EQ(called.status, 200) << called.body;
  auto j = e2e::ParseJson(called);
  EXPECT_EQ(j["driver"], "claude-cli");
  const std::string run_id = j["runId"].as_string();
  auto run = e2e::ParseJson(call("GET", "/runs/" + run_id));
  EXPECT_EQ(run["run"]["scope"]["instruction"],
            "Review the code.\n\nThe person calling you asks for this now:\nfix the login page");
  // A call without a body sends the prompt alone.
  auto bare = e2e::ParseJson(call("POST", "/agents/good/run?ws=proj"));
  EXPECT_EQ(e2e::ParseJson(call("GET", "/runs/" + bare["runId"].as_string()))["run"]["scope"]["instruction"],
            "Review the code.");
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto all = e2e::ParseJson(call("GET", "/runs"));
        const base::Json& list = all.is_array() ? all : all["runs"];
        for (const auto& r : list.as_array()) {
          const std::string s = r["status"].as_string();
          if (s == "queued" || s == "running") return false;
        }
        return true;
      },
      30s));
}

}  // namespace
}  // namespace qvl
