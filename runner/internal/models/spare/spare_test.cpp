/*
 * Tests the spare chain end to end against a loopback server that plays Ollama, with Failing roads
 * in the place of the paid ones. Most cases build a Spared whose first road fails with a chosen
 * error, stream a turn through it, and check which road answered, what the moved callback was told
 * and which error came out. The others call OpenUnnamed, PickLocal, HasTag and MovedLine directly.
 * Install hints are compared only up to the model name, because that name depends on the hardware
 * of the machine running the tests.
 */
#include "runner/internal/models/spare/spare.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::spare {
namespace {

using message::Message;

// An Ollama-like server: its tags, and a Chat Completions stream.
class Ollama {
 public:
  explicit Ollama(std::string tags) : tags_(std::move(tags)) {
    auto body = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/chat_tools.sse");
    // An unreadable fixture leaves the stream empty, so it shows up later as a failed expectation
    // on the reply, not here.
    stream_ = body ? *body : "";
    (void)mux_.Handle("GET /api/tags", [this](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(tags_);
    });
    (void)mux_.Handle("POST /v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) {
      auto b = r.ReadBody(1 << 20);
      {
        // Bodies() takes the same lock and returns a copy, so a test can inspect the requests
        // without holding on to the handler's vector.
        std::lock_guard lock(mu_);
        bodies_.push_back(b ? *b : "");
      }
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write(stream_);
    });
    // Started last, once the routes and the fixture are in place.
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  // Ends in /v1 like a base URL a user would set, although the tag list is served at /api/tags
  // from the root.
  [[nodiscard]] std::string Base() const { return server_->URL("/v1"); }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::string tags_;
  std::string stream_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  net::Mux mux_;
  // Declared last and therefore destroyed first, while the mux, the mutex and the strings its
  // handlers use still exist.
  std::unique_ptr<net::testing::TestServer> server_;
};

// A road that fails every turn with a fixed error, counting its turns.
struct Failing : message::Model {
  Error err;
  int turns = 0;
  explicit Failing(Error e) : err(std::move(e)) {}
  message::StreamResult Stream(const Context&, const std::vector<Message>&, const std::vector<message::ToolDef>&,
                               const message::DeltaFunc& on_delta) override {
    ++turns;
    // Sends some text before failing, so a test can see what becomes of output that was streamed
    // ahead of a move.
    if (on_delta) (void)on_delta(message::Delta{"partial ", "", ""});
    message::StreamResult r;
    r.error = err;
    return r;
  }
};

class SpareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LocalSpare falls back to this variable when it gets no base URL; unset, a value from the
    // developer's shell cannot name another server.
    env_.Set("LOCAL_LLM_URL", std::nullopt);
    env_.Set("LOCAL_LLM_RPM", std::nullopt);
  }
  testutil::ScopedEnv env_;
};

TEST_F(SpareTest, NobodyPaysMovesToALocalModelForTheSameTurn) {
  // Two models are held, but the registry passed below is empty, so only the suggestion and the
  // class table can choose. llama3:8b comes first in the list and must still lose.
  Ollama ollama(R"({"models":[{"name":"llama3:8b"},{"name":"granite4:tiny-h:latest"}]})");
  auto first = std::make_unique<Failing>(roads::NoSourceFor("anthropic/claude-sonnet-5"));
  std::string moved_id;
  std::string line;
  Spared road(std::move(first), LocalSpare(ollama.Base(), {}),
              [&](const std::string& id, message::Model* now, const Error& cause) {
                moved_id = id;
                line = MovedLine("anthropic/claude-sonnet-5", id, &cause);
                // Checked inside the callback: the road handed over is already the local one,
                // before it has streamed anything.
                EXPECT_EQ(roads::Where(now), ollama.Base());
              });
  std::string streamed;
  auto got = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, [&](const message::Delta& d) {
    streamed += d.Text;
    return Ok();
  });
  ASSERT_FALSE(got.error) << got.error->Message();
  // The id carries the tag as the class table spells it, without the ":latest" the server
  // reported.
  EXPECT_EQ(moved_id, "local/granite4:tiny-h");
  EXPECT_EQ(line,
            "· nobody pays for anthropic/claude-sonnet-5 behind the door, so local/granite4:tiny-h on this machine "
            "answers instead: free and slower. Your own key in QUORVEL_LLM_KEY brings the cloud back");
  EXPECT_EQ(got.reply.Provider, "local");
  EXPECT_EQ(got.reply.Calls.size(), 2u);
  EXPECT_EQ(streamed, "partial Two calls coming.\n");  // what the first road sent is not taken back
  // One POST for one turn: the tag lookup goes to the other route, and the replay is sent once.
  ASSERT_EQ(ollama.Bodies().size(), 1u);
  EXPECT_NE(ollama.Bodies()[0].find(R"("model":"granite4:tiny-h")"), std::string::npos);
  // Asked about the wrapper, Where gives the server of the road it moved to.
  EXPECT_EQ(roads::Where(&road), ollama.Base());
}

TEST_F(SpareTest, TheChainMovesTwiceAndThenReturnsTheNewRoadsErrors) {
  // Claude Code cannot take the turn, nobody pays for the default model
  // behind it, and a local model answers; after that the local road's own
  // refusal reaches the caller.
  Ollama ollama(R"({"models":[{"name":"granite4:tiny-h"}]})");
  std::vector<std::string> moves;
  MovedFunc moved = [&](const std::string& id, message::Model*, const Error&) { moves.push_back(id); };
  // Stands for the middle link that OpenUnnamed builds: a spare that is itself a Spared with a
  // local model behind it. Both wrappers share one moved callback, so a single list records the
  // order of their moves.
  SpareFunc facade = [&](const Context&) -> Result<SpareRoad> {
    auto unpaid = std::make_unique<Failing>(roads::NoSourceFor("anthropic/claude-sonnet-5"));
    return SpareRoad{std::make_unique<Spared>(std::move(unpaid), LocalSpare(ollama.Base(), {}), moved),
                     "anthropic/claude-sonnet-5"};
  };
  Spared road(std::make_unique<Failing>(message::NoSource("the subscription cannot take this turn")), facade, moved);
  auto got = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_FALSE(got.error) << got.error->Message();
  // The outer move is told before the inner road runs its turn and fails, which puts the default
  // model ahead of the local one.
  EXPECT_EQ(moves, (std::vector<std::string>{"anthropic/claude-sonnet-5", "local/granite4:tiny-h"}));
  EXPECT_EQ(got.reply.Provider, "local");
  EXPECT_EQ(roads::Where(&road), ollama.Base());

  // A spent wrapper is its road: a no-source error of a bare road after a
  // move is not answered by a second spare.
  int spares = 0;
  Spared once(std::make_unique<Failing>(message::NoSource("nobody pays")),
              [&](const Context&) -> Result<SpareRoad> {
                ++spares;
                return SpareRoad{std::make_unique<Failing>(message::NoSource("still nobody")), "local/x"};
              });
  auto first = once.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_TRUE(first.error);
  // A spare was found here, so its road's error comes back alone, not joined to the "nobody pays"
  // that caused the move.
  EXPECT_EQ(first.error->Message(), "still nobody");
  auto second = once.Stream(Context::Background(), {Message::Text("user", "again")}, {}, nullptr);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Message(), "still nobody");
  // The second turn failed with the same kind of error, yet the search did not run again.
  EXPECT_EQ(spares, 1);
}

TEST_F(SpareTest, OtherErrorsDoNotMove) {
  bool moved = false;
  // A plain Error is not of the kind ErrNobodyPays, so Stream returns before it touches the spare.
  Spared road(std::make_unique<Failing>(Error("the facade refused the credentials: expired")),
              [&](const Context&) -> Result<SpareRoad> {
                moved = true;
                return Fail(Error("unused"));
              });
  auto got = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "the facade refused the credentials: expired");
  EXPECT_FALSE(moved);
}

TEST_F(SpareTest, NothingLocalEitherSaysBoth) {
  testutil::RefusedPort refused;  // held: no other server is given the port
  // Port 0 would mean no port was reserved, and the address below would then prove nothing.
  ASSERT_NE(refused.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(refused.port()) + "/v1";
  Spared road(std::make_unique<Failing>(message::NoSource("nobody pays for xai")), LocalSpare(base, {}));
  auto got = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_TRUE(got.error);
  // Joining the two reasons must not lose the kind, since callers and outer wrappers test for it.
  EXPECT_TRUE(Is(*got.error, message::ErrNobodyPays));
  EXPECT_TRUE(got.error->Message().starts_with("nobody pays for xai. Nothing on this machine could take over either: "
                                               "no local model server answers at " +
                                               base + " (`ollama pull "))
      << got.error->Message();
  // The spare is spent: the next turn does not look again.
  auto again = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  // The joined text belongs to the turn that searched. Later turns give the road's own error
  // unchanged.
  EXPECT_EQ(again.error->Message(), "nobody pays for xai");
}

TEST_F(SpareTest, AServerWithoutAToolModelNamesOneToInstall) {
  // The server answers, but its one model is in neither the class table nor the empty registry.
  // That yields a different message from the one for a server that cannot be reached.
  Ollama ollama(R"({"models":[{"name":"llama3:8b"}]})");
  auto found = LocalSpare(ollama.Base(), {})(Context::Background());
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Message().starts_with("the local server at " + ollama.Base() +
                                                  " holds no model that can use tools (`ollama pull "))
      << found.error().Message();
}

TEST_F(SpareTest, WithNoModelNamedAndNoCredentialsALocalModelAnswersAtOnce) {
  testutil::TempHome home;
  testutil::TempDir empty("spare-path-");
  // Clears the keys, the token, the model choice and the path to Claude Code, so that what the
  // developer has set up cannot decide which branch of OpenUnnamed runs.
  for (const char* v : {"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "QUORVEL_M2M_TOKEN", "QUORVEL_LLM_MODEL", "QVL_CLAUDE_BIN"}) {
    env_.Set(v, std::nullopt);
  }
  // An empty directory as PATH keeps an installed Claude Code from being found, which would open
  // "claude/default" instead.
  env_.Set("PATH", empty.path());
  Ollama ollama(R"({"models":[{"name":"granite4:tiny-h"}]})");
  auto u = OpenUnnamed(Context::Background(), ollama.Base(), {}, nullptr);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(u->local);
  EXPECT_EQ(u->id, "local/granite4:tiny-h");

  // One credential is enough for the default model to open, so it is chosen although the local
  // server is still up.
  env_.Set("QUORVEL_M2M_TOKEN", "m2m");
  auto facade = OpenUnnamed(Context::Background(), ollama.Base(), {}, nullptr);
  ASSERT_TRUE(facade);
  EXPECT_FALSE(facade->local);
  EXPECT_EQ(facade->id, "anthropic/claude-sonnet-5");
  // The paid road comes wrapped, with the local model kept in reserve behind it.
  EXPECT_NE(dynamic_cast<Spared*>(facade->road.get()), nullptr);
}

TEST(HasTag, LatestIsOptionalOnEitherSide) {
  EXPECT_TRUE(HasTag({"qwen:7b:latest"}, "qwen:7b"));
  EXPECT_TRUE(HasTag({"qwen:7b"}, "qwen:7b:latest"));
  EXPECT_TRUE(HasTag({"a"}, "a"));
  // Only ":latest" is optional; the size part of a tag still has to match.
  EXPECT_FALSE(HasTag({"qwen:7b"}, "qwen:14b"));
}

TEST(PickLocal, SmallerClassesFirstLightBeforeHeavyThenTheRegistry) {
  localai::Hardware tiny;  // no budget: the smallest class is suggested
  auto classes = localai::Classes();
  ASSERT_GE(classes.size(), 2u);
  // The front of the list is the biggest class, so the reverse walk in PickLocal reaches it last.
  const auto& big = classes.front();
  // Only the biggest class's heavy pick is held: still used.
  EXPECT_EQ(PickLocal({big.Heavy.Tag + ":latest"}, tiny, {}), big.Heavy.Tag);
  // A class may use one model for both picks, and then there is no order between them to check.
  if (big.Light.Tag != big.Heavy.Tag) {
    // The heavy tag is listed first to show that the server's order does not matter.
    EXPECT_EQ(PickLocal({big.Heavy.Tag, big.Light.Tag}, tiny, {}), big.Light.Tag);
  }
  std::vector<RegistryModel> reg = {{"local/heavy:1", "local", 9}, {"local/light:1", "local", 2},
                                    {"anthropic/x", "anthropic", 0}, {"local/same:1", "local", 2}};
  // heavy:1 (9) is taken first, light:1 (2) replaces it, and same:1 (also 2) is not lighter, so
  // light:1 stays.
  EXPECT_EQ(PickLocal({"heavy:1", "light:1", "same:1"}, tiny, reg), "light:1");
  EXPECT_EQ(PickLocal({"nothing"}, tiny, reg), std::nullopt);
}

TEST(MovedLine, ClaudeSaysWhy) {
  // Only the part before the colon appears in the line; the usage limit detail is dropped.
  Error cause = message::NoSource("the Claude subscription cannot take this turn right now: usage limit reached");
  EXPECT_EQ(MovedLine("claude/default", "anthropic/claude-sonnet-5", &cause),
            "· the Claude subscription did not answer (the Claude subscription cannot take this turn right now), so "
            "anthropic/claude-sonnet-5 answers instead");
  // A null cause is allowed, and the variable named is the first key of the route that was left.
  EXPECT_EQ(MovedLine("openai/gpt-5.1", "local/q", nullptr),
            "· nobody pays for openai/gpt-5.1 behind the door, so local/q on this machine answers instead: free and "
            "slower. Your own key in OPENAI_API_KEY brings the cloud back");
}

}  // namespace
}  // namespace qvl::spare
