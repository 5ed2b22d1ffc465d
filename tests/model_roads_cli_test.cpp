// qvl code against models and servers played on loopback: a repository's
// MCP server lends its tools to the plain conversation, and a question that
// nobody pays for moves to a model on this machine.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Json;

// An OpenAI-compatible server (and Ollama's tag list) that answers the
// first request with `first` and every later one with `later`, keeping the
// request bodies.
class Model {
 public:
  // The chat handler captures this, so the object has to stay where it is while the server runs.
  // The server is started last, once the routes are registered.
  Model(std::string first, std::string later) : first_(std::move(first)), later_(std::move(later)) {
    (void)mux_.Handle("GET /api/tags", [](qvl::net::ResponseWriter& w, qvl::net::Request&) {
      (void)w.Write(R"({"models":[{"name":"granite4:tiny-h:latest"}]})");
    });
    (void)mux_.Handle("POST /v1/chat/completions", [this](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
      // The limit is 8 MiB. A body that can't be read is kept as an empty string, so the number of
      // entries still equals the number of chat requests.
      auto b = r.ReadBody(8 << 20);
      std::string answer;
      {
        // One lock covers both the append and the size check; with two separate locks, two
        // requests at once could both miss the size of 1 and neither would get the first answer.
        std::lock_guard lock(mu_);
        bodies_.push_back(b ? *b : "");
        answer = bodies_.size() == 1 ? first_ : later_;
      }
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write(answer);
    });
    // The control plane's facade, which nobody pays for.
    (void)mux_.Handle("POST /api/llm/stream",
                      qvl::e2e::JsonPage(R"({"error":"llm_unconfigured","message":"no key for this model"})", 402));
    // The same server plays the local model under /v1 and the control plane under /api, so one
    // object can stand behind both addresses in a test.
    server_ = std::make_unique<qvl::net::testing::TestServer>(mux_.AsHandler());
  }
  [[nodiscard]] std::string URL(std::string_view path) const { return server_->URL(path); }
  // Returns a copy made under the lock, so a test can index it while the server may still be
  // adding requests.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::string first_, later_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  qvl::net::Mux mux_;
  // Declared last and so destroyed first: the server goes before the mux, the mutex and the
  // strings that its handlers use.
  std::unique_ptr<qvl::net::testing::TestServer> server_;
};

// Builds one server-sent event, ended by the blank line. Both parameters are pasted in as raw
// JSON, so a finish reason has to bring its own quotes: "stop" with them, not the bare word.
std::string Chunk(const std::string& delta, const std::string& finish) {
  return "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":" + finish +
         "}]}\n\n";
}

const std::string kText = Chunk(R"({"content":"All done."})", R"("stop")") + "data: [DONE]\n\n";

// Runs the built qvl once in dir. The input is handed over whole as standard input, so its lines
// must stand in the order in which the program will ask for them.
qvl::proc::Output Qvl(const std::string& home, const std::string& dir, std::vector<std::string> args,
                      std::vector<std::string> extra_env, std::string input = "") {
  qvl::proc::Command cmd;
  cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = qvl::e2e::BaseEnv(home);
  // The program itself is started by its full path, so this narrow search path doesn't keep it
  // from running.
  cmd.env->push_back("PATH=" + home);  // no Claude Code here
  for (auto& e : extra_env) cmd.env->push_back(std::move(e));
  cmd.dir = dir;
  cmd.stdin_data = std::move(input);
  cmd.timeout = std::chrono::seconds(60);
  return qvl::e2e::RunOrFail(cmd);
}

class ModelRoadsCli : public ::testing::Test {
 protected:
  // Only an empty .git directory is made; no git command is run to set up a real repository.
  void SetUp() override { ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Join(repo_.path(), ".git"))); }
  qvl::testutil::TempDir home_{"roads-cli-home-"};
  qvl::testutil::TempDir repo_{"roads-cli-repo-"};
};

TEST_F(ModelRoadsCli, BorrowedToolsAreOfferedAndCalledInThePlainConversation) {
  ASSERT_TRUE(qvl::base::WriteFileAtomic(
      qvl::base::Join(repo_.path(), ".mcp.json"),
      R"({"mcpServers":{"fake":{"command":")" + qvl::base::BuiltPath("QVL_FAKE_MCP") + R"(","args":["2"]}}})", 0644));
  // The arguments are a JSON string inside JSON, so they are decoded twice: the escaped text
  // becomes {"q":1}, which the second request is expected to show again.
  Model model(Chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"mcp__fake__t0","arguments":"{\"q\":1}"}}]})",
                    R"("tool_calls")") +
                  "data: [DONE]\n\n",
              kText);
  // "y" allows the server to start; then one prompt.
  auto out = Qvl(home_.path(), repo_.path(),
                 {"code", "--plain", "--model", "compatible/tools-model", "--base-url", model.URL("/v1")}, {},
                 "y\nuse the fake tool\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("· 2 tools borrowed from fake · ~"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find(" tokens in every request (--no-mcp turns it off)\n"), std::string::npos) << out.err;
  auto bodies = model.Bodies();
  // One request carries the prompt and the next one the tool's result. The count is asserted first
  // because the lines below index both entries.
  ASSERT_EQ(bodies.size(), 2u) << out.out << out.err;
  EXPECT_NE(bodies[0].find(R"("name":"mcp__fake__t0")"), std::string::npos);
  // The raw string keeps the escapes as they travel in the request body: decoded, the result reads
  // "called t0", a line break, then {"q":1}.
  EXPECT_NE(bodies[1].find(R"(called t0\n{\"q\":1})"), std::string::npos) << bodies[1];

  // Remembered: the next conversation does not ask again, --no-mcp borrows nothing.
  auto off = Qvl(home_.path(), repo_.path(),
                 {"code", "--plain", "--no-mcp", "--model", "compatible/tools-model", "--base-url", model.URL("/v1")},
                 {}, "hello\n");
  EXPECT_EQ(off.err.find("tools borrowed"), std::string::npos) << off.err;
}

TEST_F(ModelRoadsCli, NobodyPaysMovesTheQuestionToALocalModel) {
  // Both answers are the same text, so the outcome doesn't depend on how many chat requests are
  // made.
  Model model(kText, kText);
  auto out = Qvl(home_.path(), repo_.path(), {"-p", "hi", "--format", "json"},
                 {"QUORVEL_M2M_TOKEN=m2m", "QUORVEL_CONTROL_URL=" + model.URL(""), "LOCAL_LLM_URL=" + model.URL("/v1")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The notice is looked for on standard error, because standard output has to stay a single JSON
  // document for the parse below.
  EXPECT_NE(out.err.find("· nobody pays for anthropic/claude-sonnet-5 behind the door, so local/granite4:tiny-h on "
                         "this machine answers instead: free and slower. Your own key in QUORVEL_LLM_KEY brings the "
                         "cloud back"),
            std::string::npos)
      << out.err;
  auto doc = qvl::base::Unmarshal(out.out);
  ASSERT_TRUE(doc) << out.out;
  // The tag list offers granite4:tiny-h:latest; the name shown drops :latest and gains the local/
  // prefix.
  EXPECT_EQ((*doc)["model"].as_string(), "local/granite4:tiny-h");
  EXPECT_EQ((*doc)["answer"].as_string(), "All done.");
}

TEST_F(ModelRoadsCli, NobodyPaysMovesTheConversationToALocalModel) {
  Model model(kText, kText);
  // The three input lines are a question, a status command that shows which model is now in use,
  // and the end of the conversation.
  auto out = Qvl(home_.path(), repo_.path(), {"code", "--plain", "--no-mcp"},
                 {"QUORVEL_M2M_TOKEN=m2m", "QUORVEL_CONTROL_URL=" + model.URL(""), "LOCAL_LLM_URL=" + model.URL("/v1")},
                 "hi\n/status\n/exit\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The line is part of the conversation, and the turn was answered locally.
  const size_t line = out.out.find(
      "· nobody pays for anthropic/claude-sonnet-5 behind the door, so local/granite4:tiny-h on this machine answers "
      "instead: free and slower. Your own key in QUORVEL_LLM_KEY brings the cloud back\n");
  ASSERT_NE(line, std::string::npos) << out.out << out.err;
  // Each search starts where the one before it matched, so the checks prove the order as well:
  // notice, then answer, then status.
  const size_t answer = out.out.find("All done.", line);
  EXPECT_NE(answer, std::string::npos) << out.out;
  // The conversation goes on under the local model.
  EXPECT_NE(out.out.find("  model   local/granite4:tiny-h " + model.URL("/v1"), answer), std::string::npos) << out.out;
  // Only chat completions are recorded. The 402 from the control plane's route isn't counted, and
  // neither /status nor /exit asked the model anything.
  ASSERT_EQ(model.Bodies().size(), 1u);

  // The transcript names the move.
  auto dir = qvl::base::ReadDir(qvl::base::Join(home_.path(), ".quorvel/qvlcode"));
  ASSERT_TRUE(dir);
  std::vector<Json> models;
  // The transcript's file name isn't known here, so every readable file in the directory is
  // searched.
  for (const auto& e : *dir) {
    auto text = qvl::base::ReadFile(qvl::base::Join(home_.path(), ".quorvel/qvlcode", e.name));
    if (!text) continue;
    for (const auto& l : qvl::base::Split(*text, "\n")) {
      auto rec = qvl::base::Unmarshal(l);
      // Lines that don't parse, such as the empty piece after a final newline, are passed over,
      // and the object check comes before the fields are read.
      if (rec && rec->is_object() && (*rec)["kind"].as_string() == "model") models.push_back(*rec);
    }
  }
  // Exactly one record of this kind is expected: the move is written once, with the new model as
  // its name and the server's address as its text.
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["name"].as_string(), "local/granite4:tiny-h");
  EXPECT_EQ(models[0]["text"].as_string(), model.URL("/v1"));
}

TEST_F(ModelRoadsCli, WithNoCredentialsTheConversationStartsOnALocalModelAndSaysSo) {
  Model model(kText, kText);
  // Neither a token nor a control address is given here, so no paid road is tried and refused
  // first, unlike in the two tests above.
  auto out = Qvl(home_.path(), repo_.path(), {"code", "--plain", "--no-mcp"}, {"LOCAL_LLM_URL=" + model.URL("/v1")},
                 "hi\n/exit\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const size_t note = out.out.find(
      "· this machine has no key and no Quorvel token, so local/granite4:tiny-h on this machine answers: free and "
      "slower. `qvl login` or your own key in QUORVEL_LLM_KEY brings the cloud\n");
  ASSERT_NE(note, std::string::npos) << out.out << out.err;
  EXPECT_NE(out.out.find("All done.", note), std::string::npos) << out.out;
  // The note belongs to the conversation on standard output and must not appear a second time on
  // standard error.
  EXPECT_EQ(out.err.find("no key and no Quorvel token"), std::string::npos) << out.err;
  ASSERT_EQ(model.Bodies().size(), 1u);
  // The server gets the bare model name; the local/ prefix is used only in what the person sees.
  EXPECT_NE(model.Bodies()[0].find(R"("model":"granite4:tiny-h")"), std::string::npos);
}

TEST_F(ModelRoadsCli, TheDecisionGateInShadowWritesTheLedgerAndStillAsks) {
  // The model's first answer asks to run git add -A, and the second is the closing text it gives
  // after hearing the outcome.
  Model model(Chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"run_command","arguments":"{\"command\":\"git add -A\"}"}}]})",
                    R"("tool_calls")") +
                  "data: [DONE]\n\n",
              kText);
  // The first input line is the prompt and the "n" answers the question about the command. The
  // model is reached directly through --base-url, while the token and control address are set
  // beside it.
  auto out = Qvl(home_.path(), repo_.path(),
                 {"code", "--plain", "--no-mcp", "--model", "compatible/m", "--base-url", model.URL("/v1")},
                 {"QUORVEL_DECIDE=shadow", "QUORVEL_M2M_TOKEN=m2m", "QUORVEL_CONTROL_URL=" + model.URL("")},
                 "stage everything\nn\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto ledger = qvl::base::ReadFile(qvl::base::Join(home_.path(), ".quorvel/decide.jsonl"));
  ASSERT_TRUE(ledger) << out.out << out.err;
  auto lines = qvl::base::Split(qvl::base::TrimSpace(*ledger), "\n");
  // One proposed command leaves one line in the ledger.
  ASSERT_EQ(lines.size(), 1u) << *ledger;
  auto line = qvl::base::Unmarshal(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["contract"].as_string(), "action-gate");
  EXPECT_EQ((*line)["mode"].as_string(), "shadow");
  // This pair is the point of shadow mode: the gate's own verdict, deny, is written down, but the
  // action that takes effect is still to ask the person.
  EXPECT_EQ((*line)["decideAction"].as_string(), "deny");
  EXPECT_EQ((*line)["finalAction"].as_string(), "ask");
  // Only the presence of a rule is checked, so renaming the rule doesn't break the test.
  EXPECT_FALSE((*line)["floorRule"].as_string().empty());
  // The person was asked, said no, and the command did not run: the
  // model heard it as a refused call.
  auto bodies = model.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // In this chat format a tool_call_id ties a result to its call, so its presence shows that the
  // refusal was sent back as the answer to that call.
  EXPECT_NE(bodies[1].find("tool_call_id"), std::string::npos);
}

}  // namespace
