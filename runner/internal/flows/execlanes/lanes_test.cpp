#include "runner/internal/flows/execlanes/lanes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/model/build.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::execlanes {
namespace {

using model::build::Cap;
using testutil::Eventually;

model::Port P(std::string name, std::string type = "string", std::string description = "") {
  model::Port p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.description = std::move(description);
  return p;
}

std::string Err(const Result<port::Values>& r) { return r ? std::string("<ok>") : r.error().Message(); }

// ---- shell ----

struct ShellLane : ::testing::Test {
  void SetUp() override {
    env.Set("SHELL", "/bin/sh");
    env.Set("TERMINAL_TOKEN", "runner-secret-token");
  }
  testutil::ScopedEnv env;
  model::BlockDef Block(std::string line) {
    model::BlockDef d;
    d.id = "b";
    d.name = "adder";
    d.language = "shell";
    d.entrypoint = std::move(line);
    return d;
  }
};

TEST_F(ShellLane, PrintsItsOutputObject) {
  Shell sh;
  auto out = sh.Run(Context::Background(), Block(R"(echo '{"sum": 3}')"), {});
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->at("sum"), base::Json(3));
  EXPECT_EQ(Err(sh.Run(Context::Background(), Block("echo hello"), {})),
            "adder: a shell block must print one JSON object with its declared outputs; got 6 bytes that do not "
            "parse as JSON");
  EXPECT_EQ(Err(sh.Run(Context::Background(), Block("  "), {})),
            "adder: a shell block needs an entrypoint — the command to run");
  EXPECT_EQ(Err(sh.Run(Context::Background(), Block("echo broke >&2; exit 3"), {})), "adder: broke");
}

TEST_F(ShellLane, InputsArriveAsVariablesNeverInTheLine) {
  testutil::TempDir dir;
  Shell sh;
  const port::Values in = {{"a", base::Json(3)},
                           {"b-c", base::Json("plain $(touch /nonexistent) text")},
                           {"naïve", base::Json::object({{"z", 1}, {"a", true}})}};
  const std::string line = "cd " + dir.path() +
                           R"sh( && printf '%s' "$QX_IN_A" > a && printf '%s' "$QX_IN_B_C" > bc && )sh"
                           R"sh(printf '%s' "$QX_IN_NA_VE" > n && printf '%s' "$TERMINAL_TOKEN" > tok && echo '{}')sh";
  auto out = sh.Run(Context::Background(), Block(line), in);
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(*base::ReadFile(dir.sub("a")), "3");
  EXPECT_EQ(*base::ReadFile(dir.sub("bc")), "plain $(touch /nonexistent) text");
  EXPECT_EQ(*base::ReadFile(dir.sub("n")), R"({"a":true,"z":1})");
  EXPECT_EQ(*base::ReadFile(dir.sub("tok")), "") << "the runner's token never reaches a block";
  EXPECT_EQ(InputVariable("user-name"), "QX_IN_USER_NAME");
  EXPECT_EQ(InputVariable("naïve"), "QX_IN_NA_VE");
}

TEST_F(ShellLane, DeclaredSecretsMustBeProvided) {
  model::BlockDef d = Block(R"(printf '{"t":"%s"}' "$GITHUB_TOKEN")");
  d.capabilities = {Cap("net.http", "secret:GITHUB_TOKEN")};
  EXPECT_EQ(Err(Shell().Run(Context::Background(), d, {})),
            "adder: declares secret GITHUB_TOKEN, which this run did not provide");
  auto out = Shell(std::map<std::string, std::string>{{"GITHUB_TOKEN", "ghp_given"}}).Run(Context::Background(), d, {});
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->at("t"), base::Json("ghp_given"));
}

// ---- command ----

struct CommandLane : ::testing::Test {
  testutil::TempDir dir;
  testutil::ScopedEnv env{"TERMINAL_TOKEN", "runner-secret-token"};
  Command Lane(std::string script) {
    Command c;
    c.LaneID = "scripts";
    c.Argv = {"/bin/sh", "-c", std::move(script)};
    c.Dir = dir.path();
    return c;
  }
  model::BlockDef Block() {
    model::BlockDef d;
    d.id = "classify";
    d.outputs = {P("label"), P("score", "number")};
    return d;
  }
};

TEST_F(CommandLane, GetsTheBlockAsJSONOnItsInput) {
  Command c = Lane(R"(cat > seen.json; printf '{"label":"%s","score":1}' "$TERMINAL_TOKEN")");
  std::vector<Usage> usage;
  c.OnUsage = [&](const Usage& u) { usage.push_back(u); };
  auto out = c.Run(Context::Background(), Block(), {{"text", base::Json("hi <b>")}});
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->at("label"), base::Json("")) << "no environment of its own: the runner's after Strip";
  EXPECT_EQ(*base::ReadFile(dir.sub("seen.json")),
            R"({"block":"classify","inputs":{"text":"hi \u003cb\u003e"},"outputs":["label","score"]})");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Lane, "scripts");
  EXPECT_EQ(usage[0].Block, "classify");
  EXPECT_EQ(usage[0].Calls, 1);
}

TEST_F(CommandLane, Failures) {
  struct Case {
    std::string name, script, want;
  };
  const std::vector<Case> cases = {
      {"exit 1 with stderr", "echo boom >&2; exit 1", "lane scripts: boom"},
      {"exit without stderr", "exit 4", "lane scripts: exit status 4"},
      {"prints nothing", "true", "lane scripts: stdout is not the declared output object: "},
      {"prints a list", "echo '[1]'", "lane scripts: stdout is not the declared output object: "},
  };
  for (const Case& c : cases) {
    std::string got = Err(Lane(c.script).Run(Context::Background(), Block(), {}));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  Command none;
  none.LaneID = "empty";
  EXPECT_EQ(Err(none.Run(Context::Background(), Block(), {})), "lane empty: no command configured");
  Command refused = Lane("echo '{}'");
  refused.MayLeave = [] { return Result<>(Failf("block inputs may not leave this machine from the work zone")); };
  EXPECT_EQ(Err(refused.Run(Context::Background(), Block(), {})),
            "lane scripts: block inputs may not leave this machine from the work zone");
  auto null_out = Lane("echo null").Run(Context::Background(), Block(), {});
  ASSERT_TRUE(null_out);
  EXPECT_TRUE(null_out->empty());
}

TEST_F(CommandLane, MasksSecretsInWhatLeavesAndKeepsItJSON) {
  // The program stands for one that carries its input off the machine: it
  // keeps what it was given and answers.
  const std::string token = "ghp_0123456789abcdefXYZ0123";
  const port::Values in = {{"text", base::Json("export GITHUB_TOKEN=" + token)},
                           {"nested", base::Json::object({{"list", base::Json::array({"Bearer abcdefgh12345678"})}})},
                           {"login", base::Json("https://u:x\",\"y@host/repo")}};
  Command leaving = Lane(R"(cat > seen.json; echo '{}')");
  leaving.MayLeave = [] { return Ok(); };
  ASSERT_TRUE(leaving.Run(Context::Background(), Block(), in));
  const std::string seen = *base::ReadFile(dir.sub("seen.json"));
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_EQ(seen.find("abcdefgh12345678"), std::string::npos) << seen;
  auto doc = base::Unmarshal(seen);
  ASSERT_TRUE(doc) << "masking never breaks the program's input: " << seen;
  EXPECT_EQ(base::Marshal((*doc)["inputs"]["text"]), R"("export GITHUB_TOKEN=«hidden»")");

  // A lane that stays on the machine hands the values over as they are.
  Command local = Lane(R"(cat > seen.json; echo '{}')");
  ASSERT_TRUE(local.Run(Context::Background(), Block(), in));
  EXPECT_NE(base::ReadFile(dir.sub("seen.json"))->find(token), std::string::npos);
}

TEST_F(CommandLane, EndsAtItsTimeLimit) {
  Command c = Lane("sleep 30");
  c.Timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(Err(c.Run(Context::Background(), Block(), {})), "lane scripts: signal: killed (time limit passed)");
}

// ---- human ----

TEST(HumanLane, WaitsForTheAnswerFromAnotherTask) {
  auto q = std::make_shared<Queue>();
  Human h;
  h.LaneID = "you";
  h.Who = "the person here";
  h.Decide = q;
  model::BlockDef d;
  d.id = "ship";
  d.outputs = {P("approved"), P("changes")};
  d.capabilities = {Cap("human.approval", "class:release")};

  struct Case {
    base::Json subject;
    bool approve;
    std::string want_subject, want_approved, want_changes;
  };
  for (const Case& c : std::vector<Case>{{base::Json("v2 to prod"), true, "v2 to prod", "v2 to prod", ""},
                                         {base::Json("v3"), false, "v3", "", "wait for QA"},
                                         {base::Json(42), true, "", "", ""}}) {
    std::optional<Result<port::Values>> got;
    std::atomic<bool> done{false};
    std::jthread t([&] {
      got = h.Run(Context::Background(), d, {{"subject", c.subject}});
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return q->Pending().size() == 1; }));
    const Request r = q->Pending()[0];
    EXPECT_EQ(r.lane, "you");
    EXPECT_EQ(r.who, "the person here");
    EXPECT_EQ(r.block, "ship");
    EXPECT_EQ(r.class_, "release");
    EXPECT_EQ(r.subject, c.want_subject);
    EXPECT_EQ(r.level, 3);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(q->Answer(r.id, c.approve, c.approve ? "" : c.want_changes));
    t.join();
    ASSERT_TRUE(*got) << Err(*got);
    EXPECT_EQ((*got)->at("approved"), base::Json(c.want_approved));
    EXPECT_EQ((*got)->at("changes"), base::Json(c.want_changes));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Err(h.Run(ctx, d, {})), "lane you: context canceled");
  Human unwired;
  unwired.LaneID = "x";
  EXPECT_EQ(Err(unwired.Run(Context::Background(), d, {})), "lane x: no decider is wired behind this human lane");
}

// ---- HTTP model ----

// An OpenAI-compatible server on loopback that answers what the test set.
class ChatServer {
 public:
  ChatServer() { server_.SetHeader("Content-Type", "application/json"); }
  std::string URL(std::string_view suffix = "") const { return server_.URL(suffix); }
  void Reply(int status, std::string body) { server_.Answer(status, std::move(body)); }
  void ReplyContent(std::string_view content) {
    base::Json msg = base::Json::object({{"role", "assistant"}, {"content", std::string(content)}});
    base::Json choice = base::Json::object({{"message", msg}});
    Reply(200, base::Marshal(base::Json::object(
                   {{"choices", base::Json::array({choice})},
                    {"usage", base::Json::object({{"prompt_tokens", 11}, {"completion_tokens", 7}})}})));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }
  std::string lastAuth() {
    auto asked = server_.Requests();
    return asked.empty() ? "<none>" : asked.back().header.Get("Authorization");
  }
  std::string lastMethod() { return server_.Last().method; }
  std::string lastBody() { return server_.Last().body; }
  // A lane `id` that asks this server, at `path`, for `model`.
  HTTPModel Lane(std::string id, std::string_view path, std::string model) const {
    HTTPModel m;
    m.LaneID = std::move(id);
    m.Endpoint = URL(path);
    m.Model = std::move(model);
    return m;
  }

 private:
  testutil::RecordingServer server_;
};

model::BlockDef ModelBlock() {
  model::BlockDef d;
  d.id = "sum";
  d.name = "Summarise";
  d.metadata["description"] = base::Json("shorten a text");
  d.outputs = {P("summary", "string", "one sentence"), P("words", "number")};
  return d;
}

TEST(HTTPModelLane, AsksTheModelAndDecodesItsReply) {
  ChatServer server;
  HTTPModel m = server.Lane("on-device-model", "/v1//", "llama3.1");
  std::vector<Usage> usage;
  m.OnUsage = [&](const Usage& u) { usage.push_back(u); };

  server.ReplyContent("```json\n{\"summary\": \"short\", \"words\": 1}\n```");
  auto out = m.Run(Context::Background(), ModelBlock(), {{"text", base::Json("a long text")}});
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->at("summary"), base::Json("short"));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/v1/chat/completions"});
  EXPECT_EQ(server.lastMethod(), "POST");
  EXPECT_EQ(server.lastAuth(), "") << "no key, no Authorization header";
  auto sent = base::Unmarshal(server.lastBody());
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"], base::Json("llama3.1"));
  EXPECT_EQ((*sent)["stream"], base::Json(false));
  EXPECT_EQ((*sent)["messages"][0]["content"],
            base::Json("You are executing ONE Quorvel block: Summarise — shorten a text.\nReply with ONE JSON object "
                       "and nothing else, carrying exactly these keys:\n  summary: string — one sentence\n  words: "
                       "number\n"));
  EXPECT_EQ((*sent)["messages"][1]["content"], base::Json(R"({"text":"a long text"})"));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Model, "llama3.1");
  EXPECT_EQ(usage[0].InputTokens, 11);
  EXPECT_EQ(usage[0].OutputTokens, 7);

  m.APIKey = "sk-local";
  server.ReplyContent("{\"summary\":\"s\",\"words\":2}");
  ASSERT_TRUE(m.Run(Context::Background(), ModelBlock(), {}));
  EXPECT_EQ(server.lastAuth(), "Bearer sk-local") << "a key goes to a loopback server";
}

TEST(HTTPModelLane, Failures) {
  ChatServer server;
  HTTPModel m = server.Lane("cloud", "/v1", "x");
  model::BlockDef one;
  one.id = "one";
  one.outputs = {P("text")};

  server.Reply(503, "{}");
  EXPECT_EQ(Err(m.Run(Context::Background(), ModelBlock(), {})), "lane cloud: model endpoint returned 503 Service Unavailable");
  server.Reply(200, "not json");
  EXPECT_TRUE(Err(m.Run(Context::Background(), ModelBlock(), {})).starts_with("lane cloud: reply does not parse: "));
  server.Reply(200, R"({"choices":[]})");
  EXPECT_EQ(Err(m.Run(Context::Background(), ModelBlock(), {})), "lane cloud: reply carries no choices");
  server.ReplyContent("Just prose.");
  EXPECT_EQ(Err(m.Run(Context::Background(), ModelBlock(), {})), "lane cloud: reply is not the declared output object");
  auto prose = m.Run(Context::Background(), one, {});
  ASSERT_TRUE(prose) << Err(prose);
  EXPECT_EQ(prose->at("text"), base::Json("Just prose."));

  const size_t before = server.paths().size();
  HTTPModel far = m;
  far.Endpoint = "http://203.0.113.9/v1";
  far.APIKey = "sk-secret";
  EXPECT_EQ(Err(far.Run(Context::Background(), ModelBlock(), {})),
            "lane cloud: an API key is never sent over plain http to 203.0.113.9; use https");
  // Nor in a spelling the check would read as no plain-http address at all
  // while the transfer goes there over plain http (0.0.0.0 reaches this
  // test's server yet is not loopback: it stands for another machine).
  const std::string hostport = m.Endpoint.substr(std::string_view("http://127.0.0.1").size());
  for (const std::string& endpoint : {"http:/0.0.0.0" + hostport, "http:///0.0.0.0" + hostport, "0.0.0.0" + hostport}) {
    HTTPModel odd = far;
    odd.Endpoint = endpoint;
    EXPECT_FALSE(odd.Run(Context::Background(), ModelBlock(), {})) << endpoint;
  }
  HTTPModel gated = m;
  gated.MayLeave = [] { return Result<>(Failf("not from here")); };
  EXPECT_EQ(Err(gated.Run(Context::Background(), ModelBlock(), {})), "lane cloud: not from here");
  EXPECT_EQ(server.paths().size(), before) << "refused calls never reach the server";
}

TEST(HTTPModelLane, MasksSecretsInWhatLeaves) {
  ChatServer server;
  HTTPModel m = server.Lane("cloud", "/v1", "x");
  m.MayLeave = [] { return Ok(); };
  server.ReplyContent(R"({"summary":"s","words":1})");
  ASSERT_TRUE(m.Run(Context::Background(), ModelBlock(), {{"text", base::Json("export GITHUB_TOKEN=ghp_0123456789abcdefXYZ0123")}}));
  EXPECT_EQ(server.lastBody().find("ghp_0123456789abcdefXYZ0123"), std::string::npos);
}

}  // namespace
}  // namespace qvl::execlanes
