/*
 * Runs the completion client against a recording server on loopback and checks both directions:
 * what the request carried and what was made of the answer. Construction, intent rules and the
 * answer readers are also tested directly, without a server. One test starts a real server with a
 * slow handler to show that the timeout ends a call. The last one replays the fuzz corpus through
 * the fuzz target's entry point, which therefore has to be linked into this binary.
 */
#include "runner/internal/models/llm/llm.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"

// Declared outside the namespace with C linkage, so that it names the function defined by the fuzz
// target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::llm {
namespace {

// The control plane's completion endpoint on loopback: it keeps each
// request and answers with what the test set.
class Facade {
 public:
  // The member order matters: seen() fills this by position, and as six members are strings, a
  // swap would still compile.
  struct Seen {
    std::string method, path, auth, type, principal, purpose;
    base::Json body;
  };
  std::string url() const { return server_.URL(); }
  void answer(int status, std::string body, std::string rail = "") {
    net::Header header;
    // With no rail the header is left out altogether, so the client meets a missing header and not
    // an empty one.
    if (!rail.empty()) header.Set("x-qx-rail", rail);
    server_.Answer(status, std::move(body), std::move(header));
  }
  // A body that was not read or is not JSON becomes a null value, so a test fails on the
  // comparison and not while collecting.
  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) {
      out.push_back({r.method, r.target, r.header.Get("Authorization"), r.header.Get("Content-Type"),
                     r.header.Get("X-QX-Principal"), r.header.Get("X-QX-Purpose"),
                     r.body_read ? base::Unmarshal(r.body).value_or(base::Json()) : base::Json()});
    }
    return out;
  }

 private:
  testutil::RecordingServer server_;
};

// The empty model, zero timeout and null http make New choose its defaults, so tests using this
// helper run with the registry's model and 90 seconds.
Client make(const std::string& base, std::string principal = "", std::string purpose = "") {
  return Client::New(base, "tok", "", principal, purpose, {}, nullptr);
}

TEST(LLMClient, NewTrimsAndFallsBackToThePersonsBackgroundWork) {
  Client c = Client::New("  http://cp.example/// ", " tok ", "", "", "", base::Duration{0}, nullptr);
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Base(), "http://cp.example");
  // The literal ties this test to the registry's balanced anthropic tier; a new model there needs
  // a change here and in the request body expected further down.
  EXPECT_EQ(c.Model(), "anthropic/claude-sonnet-5");
  EXPECT_EQ(c.Model(), DefaultModel());
  EXPECT_EQ(c.Principal(), "person");
  EXPECT_EQ(c.Purpose(), "agent_background");
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(90));
  EXPECT_FALSE(Client::New("http://cp.example", "   ", "", "", "", {}, nullptr).Ready());
  EXPECT_FALSE(Client::New(" / ", "tok", "", "", "", {}, nullptr).Ready());

  struct Case {
    std::string principal, purpose, want_principal, want_purpose;
  };
  // Refused pairs lose both halves: "person" with "telemetry" keeps its principal only because the
  // fallback is "person" too. The third row shows that blanks are trimmed before the check.
  for (const auto& k : std::vector<Case>{{"quorvel", "person_turn", "person", "agent_background"},
                                         {"quorvel", "qa", "quorvel", "qa"},
                                         {" person ", " person_turn ", "person", "person_turn"},
                                         {"person", "telemetry", "person", "agent_background"},
                                         {"robot", "agent_background", "person", "agent_background"}}) {
    Client got = Client::New("http://x", "t", " m ", k.principal, k.purpose, std::chrono::seconds(5), nullptr);
    EXPECT_EQ(got.Principal(), k.want_principal) << k.principal << "/" << k.purpose;
    EXPECT_EQ(got.Purpose(), k.want_purpose) << k.principal << "/" << k.purpose;
    EXPECT_EQ(got.Model(), "m");
    EXPECT_EQ(got.Timeout(), std::chrono::seconds(5));
  }
}

TEST(LLMClient, CheckIntentRefusalsNameTheReason) {
  struct Case {
    std::string principal, purpose, refusal;
  };
  // An empty refusal means the pair is allowed. The "fun" row holds a newline and expects it
  // escaped, so an unknown word cannot break the message over two lines.
  for (const auto& k : std::vector<Case>{
           {"person", "agent_background", ""},
           {"quorvel", "agent_background", ""},
           {"person", "person_turn", ""},
           {"quorvel", "internal_analysis", ""},
           {"quorvel", "person_turn", "llm: a person turn is always the person's work"},
           {"person", "indexing", "llm: indexing is Quorvel's own work and never runs on the person's key"},
           {"person", "fun\n", "llm: unknown purpose \"fun\\n\""},
           {"quorvel", "", "llm: unknown purpose \"\""},
           {"admin", "qa", "llm: unknown principal \"admin\""},
       }) {
    auto r = CheckIntent(k.principal, k.purpose);
    EXPECT_EQ(r ? std::string() : r.error().Message(), k.refusal) << k.principal << "/" << k.purpose;
  }
}

TEST(LLMClient, TheMissingClientAnswersNothing) {
  Client none;
  EXPECT_FALSE(none.Ready());
  EXPECT_EQ(none.Model(), "");
  // Naming a model does not bring a missing client to life, as there is still no address or token.
  EXPECT_FALSE(none.WithModel("anthropic/x").Ready());
  auto r = none.CompleteWithUsage(Context::Background(), "s", "u", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "llm: no model configured");
  EXPECT_TRUE(Is(r.error(), ErrNoModel));
  EXPECT_FALSE(none.Complete(Context::Background(), "", "u", 0));
}

TEST(LLMClient, ACompletionAsksOnBehalfAndReturnsUsageAndRail) {
  Facade f;
  // Three blocks cover the three cases: "tool_use" is skipped, "text" is taken, and a block
  // without a type is taken as well. The pieces are joined with nothing between them.
  f.answer(200, R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":" Two "},{"text":"parts"}],)"
                R"("usage":{"input_tokens":12,"output_tokens":34}})",
           "prepaid");
  // The extra slash on the address must vanish, or the recorded path would start with two.
  // WithModel has to keep the principal and purpose given to make.
  Client c = make(f.url() + "/", "quorvel", "indexing").WithModel(" anthropic/claude-haiku-4-5 ");
  auto got = c.CompleteWithUsage(Context::Background(), "be brief", "hello", 500);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, " Two parts");  // untrimmed
  EXPECT_EQ(got->Usage.InputTokens, 12);
  EXPECT_EQ(got->Usage.OutputTokens, 34);
  EXPECT_TRUE(got->Usage.Reported);
  EXPECT_EQ(got->Usage.Rail, "prepaid");
  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/llm/complete");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[0].type, "application/json");
  EXPECT_EQ(seen[0].principal, "quorvel");
  EXPECT_EQ(seen[0].purpose, "indexing");
  // Comparing the marshalled text also fixes the key order, which follows the order in which the
  // client adds the keys.
  EXPECT_EQ(base::Marshal(seen[0].body),
            R"({"model":"anthropic/claude-haiku-4-5","messages":[{"role":"user","content":"hello"}],)"
            R"("system":"be brief","maxTokens":500})");

  // No system text and no limit leave both keys out; no rail header gives
  // an empty rail, and no usage figures are not reported.
  f.answer(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  auto plain = make(f.url()).CompleteWithUsage(Context::Background(), "", "u", 0);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Usage.Rail, "");
  EXPECT_FALSE(plain->Usage.Reported);
  // The newest request is the last one recorded, hence back().
  EXPECT_EQ(base::Marshal(f.seen().back().body),
            R"({"model":"anthropic/claude-sonnet-5","messages":[{"role":"user","content":"u"}]})");
  EXPECT_EQ(f.seen().back().principal, "person");
  EXPECT_EQ(f.seen().back().purpose, "agent_background");
}

TEST(LLMClient, FailuresReadTheAnswersErrorText) {
  Facade f;
  struct Case {
    int status;
    std::string body, want;
  };
  // Rows with status 400 or more go through ErrorText. The two with 200 reach the text parser and
  // fail there, one on a blank text and one on a body that is not JSON.
  for (const auto& k : std::vector<Case>{
           {429, R"({"error":"rate limited"})", "llm: rate limited"},
           {429, R"({"error":"rate","message":"slow down"})", "llm: slow down"},
           {500, R"({"error":{"message":"upstream broke"}})", "llm: upstream broke"},
           {400, R"({"error":{"code":1},"message":"ignored"})", "llm: provider answered 400"},
           {502, "<html>bad gateway</html>", "llm: provider answered 502"},
           {200, R"({"choices":[{"message":{"content":" \n "}}]})", "llm: the model returned nothing"},
           {200, "not json", "llm: the model returned nothing"},
       }) {
    f.answer(k.status, k.body);
    auto got = make(f.url()).Complete(Context::Background(), "s", "u", 0);
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().Message(), k.want) << k.body;
  }
  // Past 4 MiB the answer is cut, so a longer one is no answer at all.
  f.answer(200, R"({"choices":[{"message":{"content":")" + std::string(kMaxAnswer, 'x') + R"("}}]})");
  // The filler alone is 4194304 characters, the whole limit, so the kept part ends inside the
  // string and does not parse.
  auto big = make(f.url()).Complete(Context::Background(), "s", "u", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "llm: the model returned nothing");
  // A transport failure comes back unchanged.
  auto gone = make("http://127.0.0.1:1").Complete(Context::Background(), "s", "u", 0);
  ASSERT_FALSE(gone);
  // Only the address is looked for, so the rest of the transport's wording may change.
  EXPECT_NE(gone.error().Message().find("127.0.0.1:1"), std::string::npos) << gone.error().Message();
}

TEST(LLMClient, TheTimeoutBoundsACall) {
  net::Mux mux;
  (void)mux.Handle("POST /api/llm/complete", [](net::ResponseWriter& w, net::Request& r) {
    (void)r.Context().WaitFor(std::chrono::seconds(20));
    (void)w.Write("{}");
  });
  // Port 0 lets the system pick a free one. It is read before the listener is moved into the
  // thread, since ln must not be used for it afterwards.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = ln->Port();
  net::Server server(mux.AsHandler());
  auto [sctx, stop] = WithCancel(Context::Background());
  // The lambda is mutable because it moves the listener on into Serve. The thread is declared
  // after the server and the mux, so it is joined before either is destroyed.
  std::jthread serve([&server, sctx = sctx, ln = std::move(*ln)]() mutable { (void)server.Serve(sctx, std::move(ln)); });
  Client c = Client::New("http://127.0.0.1:" + std::to_string(port), "t", "", "", "", std::chrono::milliseconds(300),
                         nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto got = c.Complete(Context::Background(), "s", "u", 0);
  EXPECT_FALSE(got);
  // The handler would answer "{}" after 20 seconds, and that fails too for want of text. The
  // elapsed time is what tells the 300 ms timeout from a call that ran its course.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The thread's destructor joins, so Serve has to be told to end before the scope closes.
  stop();
}

TEST(LLMAnswers, TextAndUsageForms) {
  struct Case {
    std::string body, text;
    int64_t in, out;
    bool reported;
  };
  // The first row shows that an empty "content" falls through to "choices". In the third, a lone
  // input_tokens is passed over for the complete prompt and completion pair. Figures given as
  // strings do not count, and "content" holding a string reads as no blocks.
  for (const auto& k : std::vector<Case>{
           {R"({"content":[],"choices":[{"message":{"content":"oa"}}]})", "oa", 0, 0, false},
           {R"({"candidates":[{"content":{"parts":[{"text":"g1"},{"text":"g2"}]}}],)"
            R"("usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":8}})",
            "g1g2", 7, 8, true},
           {R"({"choices":[{"message":{"content":"x"}}],)"
            R"("usage":{"input_tokens":1,"prompt_tokens":2,"completion_tokens":5}})",
            "x", 2, 5, true},
           {R"({"usage":{"input_tokens":"1","output_tokens":2}})", "", 0, 0, false},
           {"not json", "", 0, 0, false},
           {R"({"content":"a string"})", "", 0, 0, false},
       }) {
    EXPECT_EQ(ParseCompletion(k.body), k.text) << k.body;
    const Usage u = ParseUsage(k.body);
    EXPECT_EQ(u.InputTokens, k.in) << k.body;
    EXPECT_EQ(u.OutputTokens, k.out) << k.body;
    EXPECT_EQ(u.Reported, k.reported) << k.body;
  }
}

// The target aborts when a rule is broken, so a bad corpus entry ends the whole test process
// instead of failing one expectation.
TEST(LLMAnswers, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::llm
