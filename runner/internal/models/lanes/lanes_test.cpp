/*
 * Exercises the lane listing from the command's text and JSON down to the Lane values and the two
 * text helpers. The fixture strips the environment of keys, tokens, Claude Code and a reachable
 * local server, and the tests that want an open lane put single settings back, so its reason can
 * be traced to one of them. Local lanes are really probed over loopback, against a held port that
 * refuses or a small test server. The last two tests need no environment and run without the
 * fixture.
 */
#include "runner/internal/models/lanes/lanes.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::lanes {
namespace {

// A machine with nothing: no keys, no tokens, no Claude Code, no compatible
// address, and a local address where nothing listens.
class LanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set to nullopt are unset, so keys in the caller's own environment cannot open a
    // lane. With no model named either, the default one is current, which puts the conversation
    // mark on the anthropic/ line.
    for (const char* v : {"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "DEEPSEEK_API_KEY",
                          "OPENROUTER_API_KEY", "QUORVEL_M2M_TOKEN", "OPENAI_COMPAT_BASE_URL", "QVL_CLAUDE_BIN",
                          "QUORVEL_LLM_MODEL"}) {
      env_.Set(v, std::nullopt);
    }
    env_.Set("PATH", empty_.path());
    // The address is built from this port, so a failed reservation must stop the test here.
    ASSERT_NE(refused_.port(), 0);
    closed_ = "http://127.0.0.1:" + std::to_string(refused_.port()) + "/v1";
    env_.Set("LOCAL_LLM_URL", closed_);
  }
  testutil::TempHome home_;
  testutil::TempDir empty_{"lanes-path-"};
  // Members are destroyed in reverse order, so env_ goes before the directory that PATH names.
  testutil::ScopedEnv env_;
  testutil::RefusedPort refused_;  // held: no other server is given the port
  std::string closed_;
};

TEST_F(LanesTest, ABareMachineHasNoOpenLane) {
  std::ostringstream out, err;
  // Text output returns 1 when no lane is open; the JSON run further down returns 0 for the same
  // state.
  EXPECT_EQ(RunLanes({}, out, err), 1);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The last three lines are covered by this count alone, as texts are compared for indexes 0 to
  // 7.
  ASSERT_EQ(lines.size(), 11u);
  const std::string local = "  · local/       nothing answers at " + closed_ + " (is the server running?)";
  const std::string ollama = "  · ollama/      nothing answers at " + closed_ + " (is the server running?)";
  EXPECT_TRUE(
      testutil::LinesAre(lines, {{0, "  · anthropic/   qvl code has no credentials  <- this conversation"},
                                 {1, "  · claude/      Claude Code is not installed on this machine"},
                                 {2, "  · cloudflare/  Workers AI needs an account header qvl code does not send yet"},
                                 {3, "  · compatible/  OPENAI_COMPAT_BASE_URL is not set"},
                                 {4, "  · deepseek/    qvl code has no credentials for deepseek/"},
                                 {5, "  · google/      the Gemini stream has no decoder in qvl code yet"},
                                 {6, local},
                                 {7, ollama}}))
      << out.str();

  std::ostringstream jout;
  EXPECT_EQ(RunLanes({"--format", "JSON"}, jout, err), 0);
  EXPECT_TRUE(jout.str().starts_with("[\n  {\n    \"prefix\": \"anthropic/\",\n    \"open\": false,\n    \"why\": "
                                     "\"qvl code has no credentials\"\n  },\n"))
      << jout.str();
  EXPECT_EQ(jout.str().find("\"open\": true"), std::string::npos);
}

TEST_F(LanesTest, OpenLanesComeFirstAndSayWhy) {
  net::Mux mux;
  // A 404 is below 500, so it is enough to show that a server is there.
  ASSERT_TRUE(mux.Handle("GET /v1/models", [](net::ResponseWriter& w, net::Request&) { net::Error(w, "no", 404); }));
  net::testing::TestServer server(mux.AsHandler());
  env_.Set("LOCAL_LLM_URL", server.URL("/v1/"));
  env_.Set("OPENAI_API_KEY", "sk-openai");
  env_.Set("QUORVEL_M2M_TOKEN", "m2m");
  env_.Set("OPENAI_COMPAT_BASE_URL", "http://my.endpoint/v1");
  auto lanes = Lanes(Context::Background());
  ASSERT_GE(lanes.size(), 6u);
  EXPECT_EQ(lanes[0], (Lane{"anthropic/", true, "the service token (QUORVEL_M2M_TOKEN)"}));
  EXPECT_EQ(lanes[1], (Lane{"compatible/", true, "your own endpoint (OPENAI_COMPAT_BASE_URL)"}));
  EXPECT_EQ(lanes[3], (Lane{"local/", true, server.URL("/v1/") + ", no account needed"}));
  EXPECT_EQ(lanes[4], (Lane{"ollama/", true, server.URL("/v1/") + ", no account needed"}));
  // A key and the service token are both set here. The reason for openai/ names the key, while
  // anthropic/, without a key of its own, names the token.
  EXPECT_EQ(lanes[5], (Lane{"openai/", true, "your own key (OPENAI_API_KEY)"}));
  EXPECT_FALSE(lanes.back().Open);
}

TEST_F(LanesTest, AFailingLocalServerClosesTheLane) {
  net::Mux mux;
  // A 503 is not below 500, so a server that does answer is reported with the same sentence as a
  // refused connection.
  ASSERT_TRUE(mux.Handle("GET /v1/models", [](net::ResponseWriter& w, net::Request&) { net::Error(w, "busy", 503); }));
  net::testing::TestServer server(mux.AsHandler());
  env_.Set("LOCAL_LLM_URL", server.URL("/v1"));
  Lane l = DirectLane(Context::Background(), "local");
  EXPECT_FALSE(l.Open);
  EXPECT_EQ(l.Why, "nothing answers at " + server.URL("/v1") + " (is the server running?)");
}

TEST_F(LanesTest, LaneForFindsOnlyRoads) {
  EXPECT_FALSE(LaneFor(Context::Background(), "gpt-4o"));
  EXPECT_FALSE(LaneFor(Context::Background(), "google/gemini"));
  // Blanks around the id do not hide its prefix. The compatible address is unset in this test, so
  // a closed lane is still returned; only an id without a road gives none.
  auto l = LaneFor(Context::Background(), " compatible/x ");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Prefix, "compatible/");
}

TEST_F(LanesTest, FormatFlags) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  } cases[] = {
      {{"--format=JSON"}, true}, {{"--format", "text"}, false}, {{"--format=json", "--format=text"}, false},
      {{"json"}, true},          {{"--format=yaml"}, false},
  };
  // The last format given wins, and a bare "json" works like the flag. For "yaml" the check is
  // only that no JSON reaches the output.
  for (const auto& c : cases) {
    std::ostringstream out, err;
    (void)RunLanes(c.args, out, err);
    EXPECT_EQ(out.str().starts_with("["), c.json) << c.args[0];
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunLanes({"--help"}, out, err), 0);
  EXPECT_TRUE(out.str().starts_with("qvl lanes: which roads to a model are open on this machine\n\n"));
}

TEST(PrintLanes, ColoursAndTheCurrentMark) {
  term::Palette pal;
  pal.Prompt = "<p>";
  pal.Dim = "<d>";
  pal.Reset = "<r>";
  std::ostringstream out;
  PrintLanes(out, {{"local/", true, "here"}, {"xai/", false, "no"}}, "local/qwen", pal);
  EXPECT_EQ(out.str(), "  <p>+ local/      <r> here  <- this conversation\n  <d>· xai/        <r> no\n");
}

TEST(FirstSentence, CutsAtTheFirstColon) {
  EXPECT_EQ(FirstSentence("  qvl code has no credentials for xai/: put your own key  "), "qvl code has no credentials for xai/");
  EXPECT_EQ(FirstSentence(": leading"), ": leading");
  // The colon at position 85 is past 79, so the text is not split there. Its 91 characters are cut
  // after 90 and the ellipsis is added.
  EXPECT_EQ(FirstSentence(std::string(85, 'a') + ": late"), std::string(85, 'a') + ": lat…");
  EXPECT_EQ(FirstSentence("  one  line\nsecond"), "one line");
}

}  // namespace
}  // namespace qvl::lanes
