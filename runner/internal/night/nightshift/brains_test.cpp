#include "runner/internal/night/nightshift/brains.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::nightshift {
namespace {

class NightBrains : public ::testing::Test {
 protected:
  // A small program in the test's folder, run through the real runner.
  std::string Script(const std::string& name, const std::string& body) {
    return testutil::WriteScript(dir_.sub(name), body);
  }
  testutil::TempDir dir_{"night-brains-"};
  Context ctx_;
};

TEST_F(NightBrains, AskRunsTheProgramWithThePromptInTheContextsFolder) {
  const std::string bin = Script("claude", "printf '%s|' \"$@\"; printf 'in=%s pwd=%s\\n' \"$(cat)\" \"$(pwd)\"\n");
  testutil::TempDir work{"night-work-"};
  const Context in_tree = WithValue(ctx_, std::string(kDirKey), work.path());
  auto reply = ClaudeCLIHands(bin, "")(in_tree, "the prompt");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "-p|--output-format|text|--permission-mode|acceptEdits|in=the prompt pwd=" + work.path());
  reply = ClaudeCLIHands(bin, "opus")(in_tree, "x");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("-p|--model|opus|--output-format|")) << *reply;
  reply = CodexCLI(bin)(ctx_, "y");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("exec|--sandbox|read-only|-|in=y")) << *reply;
}

TEST_F(NightBrains, AnAnswerComesBackThoughTheProgramLeftAChildHoldingItsOutput) {
  // The program has answered and ended; what it left in the background
  // still holds its output. The ask returns the answer instead of waiting
  // for the table's context to end.
  const std::string bin = Script("leaves", "echo answer; sleep 600 &\n");
  auto [bounded, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
  const auto started = std::chrono::steady_clock::now();
  auto reply = CLIAsk(bin, {})(bounded, "p");
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "answer");
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(NightBrains, FailingProgramsErrorEndsWithTheirStderrTail) {
  const std::string loud = Script("loud", "head -c 600 /dev/zero | tr '\\0' a >&2; head -c 400 /dev/zero | tr '\\0' b >&2; exit 3\n");
  auto r = CLIAsk(loud, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), loud + ": exit status 3: " + std::string(400, 'b'));
  const std::string quiet = Script("quiet", "exit 1\n");
  r = CLIAsk(quiet, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), quiet + ": exit status 1");
  const std::string invalid = Script("invalid", "printf 'bad \\377 byte' >&2; exit 2\n");
  r = CLIAsk(invalid, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), invalid + ": exit status 2: bad \uFFFD byte");
  EXPECT_EQ(StderrTail("  \n x \n"), "x");
  // The tail starts on a whole letter: no replacement character for the end
  // of one cut off.
  std::string russian;
  for (int i = 0; i < 300; ++i) russian += "\u0431";
  EXPECT_EQ(StderrTail(russian + "!"), russian.substr(0, 398) + "!");
}

// Pressing stop ends the shift's context, and a table asks its outcome even
// then: held to the stop, no brain is asked once it was pressed, the scribe's
// outcome included, and the ask under way ends with it.
TEST_F(NightBrains, BrainsHeldToTheStopAreNotAskedOnceItWasPressed) {
  auto [stop_ctx, stop] = WithCancel(Context());
  auto [shift_ctx, end] = WithCancel(Context());
  Registration stopping = stop_ctx.OnDone(end);
  std::mutex mu;
  std::vector<std::string> asked;
  bool ended_with_stop = false;
  auto brain = [&](std::string name, bool presses) {
    return Brain{name, "other", [&, name, presses](const Context& ctx, const std::string&) -> Result<std::string> {
                   {
                     std::lock_guard lock(mu);
                     asked.push_back(name);
                   }
                   if (presses) {
                     stop();
                     std::lock_guard lock(mu);
                     ended_with_stop = ctx.Done();
                   }
                   return std::string("a point from ") + name;
                 }};
  };
  const std::vector<Brain> held =
      HeldTo(stop_ctx, {brain("explorer", false), brain("skeptic", true), brain("scribe", false), Brain{}});
  ASSERT_EQ(held.size(), 4u);
  EXPECT_FALSE(held[3].Ask);
  roundtable::Request req{.Question = "what next?", .Seats = {}, .Rounds = 3, .Summarist = "scribe"};
  for (const Brain& b : held) {
    if (b.Ask) req.Seats.push_back(roundtable::Seat{.Name = b.Name, .Lens = "", .Ask = b.Ask});
  }
  auto out = roundtable::Run(shift_ctx, req, [](const std::string&, const std::string&) { return Ok(); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Decision.empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"explorer", "skeptic"}));
  EXPECT_TRUE(ended_with_stop);
}

TEST_F(NightBrains, ProbesAndAvailableKeepOnlyWorkingBrainsInOrder) {
  const std::string signed_out = Script("claude-out", "echo '{\"loggedIn\": false}'\n");
  const std::string signed_in = Script("claude-in", "echo '{\"loggedIn\": true, \"x\": 1}'\n");
  const std::string garbage = Script("claude-garbage", "echo 'logged in'\n");
  const std::string codex = Script("codex", "[ \"$1\" = --version ] && echo codex 1.0\n");
  EXPECT_FALSE(DefaultProbe(signed_out, codex, "").claude(ctx_));
  EXPECT_FALSE(DefaultProbe(garbage, codex, "").claude(ctx_));
  EXPECT_TRUE(DefaultProbe(signed_in, codex, "").claude(ctx_));
  EXPECT_TRUE(DefaultProbe(signed_in, codex, "").codex(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, dir_.sub("missing"), "").codex(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, codex, "").local(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, codex, "http://127.0.0.1:1/").local(ctx_));

  const std::vector<Brain> all = {{"claude", "claude", nullptr}, {"odd", "other", nullptr}, {"codex", "codex", nullptr},
                                  {"local", "local", nullptr}};
  auto names = [](const std::vector<Brain>& bs) {
    std::vector<std::string> n;
    for (const auto& b : bs) n.push_back(b.Name);
    return n;
  };
  const auto none = DefaultProbe(signed_out, dir_.sub("missing"), "");
  EXPECT_EQ(names(Available(ctx_, none.claude, none.codex, none.local, all)), std::vector<std::string>{"odd"});
  const auto some = DefaultProbe(signed_in, codex, "");
  EXPECT_EQ(names(Available(ctx_, some.claude, some.codex, some.local, all)),
            (std::vector<std::string>{"claude", "odd", "codex"}));
  EXPECT_EQ(names(Available(ctx_, nullptr, some.codex, nullptr, all)), (std::vector<std::string>{"odd", "codex"}));
}

TEST_F(NightBrains, AProbeThatHangsGivesUpAfterFiveSeconds) {
  const std::string stuck = Script("stuck", "exec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  const auto probes = DefaultProbe(stuck, stuck, "");
  EXPECT_FALSE(probes.claude(ctx_));
  EXPECT_FALSE(probes.codex(ctx_));
  const auto took = std::chrono::steady_clock::now() - start;
  // Two probes of at most 5 s each; a minute each without the limit.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_GE(took, std::chrono::seconds(9));
}

// An Ollama server on loopback: the local brain's chat and its probe.
TEST_F(NightBrains, TheLocalBrainAsksOneChatTurnAndItsProbeReadsTheModelList) {
  std::mutex mu;
  base::Json asked;
  int status = 200;
  net::Mux mux;
  (void)mux.Handle("POST /api/chat", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard l(mu);
    asked = base::Unmarshal(r.ReadBody(1 << 20).value_or("")).value_or(base::Json());
    w.WriteHeader(status);
    if (status == 200) {
      (void)w.Write(R"({"model":"qwen3:8b","message":{"role":"assistant","content":"  a finding \n"},"done":true})");
    } else {
      (void)w.Write(R"({"error":"model 'qwen3:8b' not found"})");
    }
  });
  (void)mux.Handle("GET /api/tags", [&](net::ResponseWriter& w, net::Request&) {
    std::lock_guard l(mu);
    w.WriteHeader(status);
    (void)w.Write(R"({"models":[]})");
  });
  net::testing::TestServer server(mux.AsHandler());
  const std::string base = server.URL("/");
  auto reply = Ollama(base, "qwen3:8b")(ctx_, "the seed");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "a finding");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(base::Marshal(asked),
              R"({"model":"qwen3:8b","messages":[{"role":"user","content":"the seed"}],"stream":false})");
  }
  EXPECT_TRUE(DefaultProbe("", "", base).local(ctx_));
  {
    std::lock_guard l(mu);
    status = 404;
  }
  EXPECT_FALSE(DefaultProbe("", "", base).local(ctx_));
  auto refused = Ollama(base, "qwen3:8b")(ctx_, "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("model 'qwen3:8b' not found"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace qvl::nightshift
