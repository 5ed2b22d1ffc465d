/*
 * Checks what FacadeModel sends, how it reads a streamed answer and how it words a failure. Most
 * tests queue a Script on a ModelServer, call Stream, then look at the result or at the last
 * request the server saw. Answers that decode come from recorded fixtures. Where only wording or
 * headers matter, DoorErrorFor and SellerRoad are called directly, without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/models/roads/test_support.hpp"
#include "runner/internal/models/stream/test_support.hpp"

namespace qvl::roads {
namespace {

using message::Message;
using message::ToolDef;
using stream::testing::Fixture;
using testing::ModelServer;
using testing::Script;

// A credential with a service token and no provider key, enough for the tests that do not look at
// key headers.
qvlauth::Credential Bearer(std::string token) {
  qvlauth::Credential c;
  c.Bearer = std::move(token);
  c.BearerSource = "QUORVEL_M2M_TOKEN";
  return c;
}

// The expected body in SendsTheRequestTheFacadeExpects spells out these two messages, so a change
// here must be made there too.
const std::vector<Message> kConvo = {Message::Text("system", "be brief"), Message::Text("user", "read main.go")};

// A model id, the recorded stream to play for it, and what the reply must then hold. `provider` is
// what Stream fills in from the route, and `calls` is the number of tool calls.
struct Dialect {
  const char* id;
  const char* file;
  const char* provider;
  const char* text;
  size_t calls;
};
// The Anthropic text has characters of more than one byte, so some cuts below fall inside a
// character. The DeepSeek text ends in a newline, which shows that the text is not trimmed.
const Dialect kDialects[] = {
    {"anthropic/claude-sonnet-5", "anthropic_tools.sse", "anthropic", "I'll read both files — ünïcode ok.", 2},
    {"openai/gpt-5.1", "responses_tools.sse", "openai", "Looking at the tests.", 1},
    {"deepseek/deepseek-chat", "chat_tools.sse", "deepseek", "Two calls coming.\n", 2},
};

// Takes the decoder from the route of the id, as ModelWith does, so these tests also cover that
// choice.
FacadeModel Road(const ModelServer& server, std::string_view id) {
  auto routed = RouteFor(id);
  EXPECT_TRUE(routed);
  return FacadeModel(server.URL(), Bearer("tok-1"), std::string(id), routed->route->decode, ratelimit::Client());
}

// The network may split a stream anywhere, and the result must not depend on where. Each recording
// is played whole, then in single bytes, then once for every possible cut into two pieces.
TEST(Facade, RecordedStreamsWholeAndSplitAtEveryByte) {
  ModelServer server;
  for (const auto& d : kDialects) {
    std::string body = Fixture(d.file);
    FacadeModel road = Road(server, d.id);
    // Plays the body split at the given byte offsets and compares the reply with the table. `how`
    // only labels a failure. An ASSERT in here leaves the lambda, not the test.
    auto check = [&](const std::vector<size_t>& cuts, const std::string& how) {
      server.Next(Script{200, "text/event-stream", body, cuts, nullptr});
      std::string streamed;
      auto got = road.Stream(Context::Background(), kConvo, {}, [&](const message::Delta& delta) {
        streamed += delta.Text;
        return Ok();
      });
      ASSERT_FALSE(got.error) << d.id << " " << how << ": " << got.error->Message();
      EXPECT_EQ(got.reply.Text, d.text) << d.id << " " << how;
      // The deltas joined together must equal the final text, so a piece lost or sent twice on the
      // way shows up here.
      EXPECT_EQ(streamed, d.text) << d.id << " " << how;
      EXPECT_EQ(got.reply.Calls.size(), d.calls) << d.id << " " << how;
      EXPECT_EQ(got.reply.Stop, "tool_call") << d.id << " " << how;
      EXPECT_EQ(got.reply.Provider, d.provider) << d.id << " " << how;
    };
    check({}, "whole");
    std::vector<size_t> every;
    // Offsets 0 and body.size() would only cut off an empty piece. A body of 4 bytes gets the cuts
    // 1, 2 and 3, which make four pieces.
    for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
    check(every, "byte by byte");
    // Stops after the first failure; otherwise one fault in a decoder would be reported again for
    // nearly every byte of the recording.
    for (size_t cut = 1; cut < body.size() && !::testing::Test::HasFailure(); ++cut) check({cut}, "cut at " + std::to_string(cut));
  }
}

// Uses a credential with both a key and a token, and expects each in its own header.
TEST(Facade, SendsTheRequestTheFacadeExpects) {
  ModelServer server;
  server.Next(Script{200, "text/event-stream", Fixture("responses_tools.sse"), {}, nullptr});
  qvlauth::Credential cred;
  cred.Key = "sk-own";
  cred.KeyHeader = "X-QX-OpenAI-Key";
  cred.KeySource = "OPENAI_API_KEY";
  cred.Bearer = "tok-1";
  // The extra slash is on purpose: the path checked below has a single one only because the
  // constructor strips it.
  FacadeModel road(server.URL() + "/", cred, "openai/gpt-5.1", stream::DecodeResponses, ratelimit::Client());
  // No description and null parameters, the barest tool there can be. The expected body drops the
  // description and sends the parameters as {}.
  std::vector<ToolDef> tools = {{"ls", "", base::Json()}};
  // The delta callback may be null when the caller only wants the finished reply.
  auto got = road.Stream(Context::Background(), kConvo, tools, nullptr);
  ASSERT_FALSE(got.error) << got.error->Message();
  auto seen = server.Last();
  EXPECT_EQ(seen.path, "/api/llm/stream");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.header.Get("X-QX-OpenAI-Key"), "sk-own");
  // This header belongs to a seller's road, and this model has no seller.
  EXPECT_FALSE(seen.header.Has("X-QX-Billing-Mode"));
  // Compared as one string, so a moved key fails as well as a wrong value. No limit was set yet,
  // and `maxTokens` is absent.
  EXPECT_EQ(seen.body,
            R"({"model":"openai/gpt-5.1","messages":[{"role":"system","content":[{"type":"text","text":"be brief"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"read main.go"}]}],)"
            R"("tools":[{"name":"ls","parameters":{}}],"cache":"auto"})");

  // From here on only the request counts, so the answers are thrown away. An empty tool list and a
  // limit of 0 must leave no trace in the body.
  road.SetMaxTokens(0);
  (void)road.Stream(Context::Background(), kConvo, {}, nullptr);
  EXPECT_EQ(server.Last().body.find("\"tools\""), std::string::npos);
  EXPECT_EQ(server.Last().body.find("maxTokens"), std::string::npos);
  road.SetMaxTokens(512);
  (void)road.Stream(Context::Background(), kConvo, {}, nullptr);
  // The closing brace is part of the searched text, which pins the limit right before `cache` at
  // the end of the object.
  EXPECT_NE(server.Last().body.find(R"("maxTokens":512,"cache":"auto"})"), std::string::npos);
}

// With a null decoder the Anthropic recording must still give its two calls, the same number as in
// the table above.
TEST(Facade, NoDecoderReadsAnthropic) {
  ModelServer server;
  server.Next(Script{200, "text/event-stream", Fixture("anthropic_tools.sse"), {}, nullptr});
  FacadeModel road(server.URL(), Bearer("t"), "anthropic/x", nullptr, ratelimit::Client());
  auto got = road.Stream(Context::Background(), kConvo, {}, nullptr);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.reply.Calls.size(), 2u);
}

// Shows that text is passed on as it arrives. The server's hook waits for the first delta before
// the rest is sent, so a client that held everything back until the end would leave the wait
// unmet.
TEST(Facade, FirstTokenArrivesBeforeTheStreamEnds) {
  ModelServer server;
  std::string body = Fixture("anthropic_tools.sse");
  size_t first_text_end = body.find("both files");  // after the first text event
  ASSERT_NE(first_text_end, std::string::npos);
  net::testing::Latch first_delta;
  // Atomic because the hook has to wait while Stream is busy on the test's own thread.
  std::atomic<bool> seen_before_rest{false};
  server.Next(Script{200, "text/event-stream", body, {first_text_end}, [&] { seen_before_rest = first_delta.Wait(); }});
  FacadeModel road = Road(server, "anthropic/claude-sonnet-5");
  auto got = road.Stream(Context::Background(), kConvo, {}, [&](const message::Delta& d) {
    // Deltas without text do not count; only visible text may release the server.
    if (!d.Text.empty()) first_delta.Set();
    return Ok();
  });
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(seen_before_rest);
}

// The connection ends just before "in.go", when the text is complete but the tool calls are not.
TEST(Facade, StreamCutMidEventIsAnErrorNotAnAnswer) {
  std::string body = Fixture("anthropic_tools.sse");
  testing::CutServer server(body.substr(0, body.find("in.go")));
  FacadeModel road(server.URL(), Bearer("t"), "anthropic/claude-sonnet-5", stream::DecodeAnthropic, ratelimit::Client());
  auto got = road.Stream(Context::Background(), kConvo, {}, nullptr);
  ASSERT_TRUE(got.error);
  // The prefix differs from "could not reach the model", since a 200 had already arrived when the
  // stream broke.
  EXPECT_TRUE(got.error->Message().starts_with("reading the model stream: ")) << got.error->Message();
  // With no stop reason and no calls, a caller cannot run a tool on half its arguments.
  EXPECT_EQ(got.reply.Stop, "");
  EXPECT_TRUE(got.reply.Calls.empty());
  EXPECT_EQ(got.reply.Text, "I'll read both files — ünïcode ok.");  // what came is kept
}

// Nothing answers on this port, so the status stays 0 and Stream words the transport error itself.
TEST(Facade, UnreachableServer) {
  testutil::RefusedPort refused;  // held: no other server is given the port
  ASSERT_NE(refused.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(refused.port());
  FacadeModel road(url, Bearer("t"), "anthropic/x", nullptr, ratelimit::Client());
  auto got = road.Stream(Context::Background(), kConvo, {}, nullptr);
  ASSERT_TRUE(got.error);
  // Only the start is compared, because the rest is the network layer's own wording.
  EXPECT_TRUE(got.error->Message().starts_with("could not reach the model: Post \"" + url + "/api/llm/stream\": "))
      << got.error->Message();
}

// Sends each refusal through the server and Stream, so that reading the body is covered along with
// the wording.
TEST(Facade, RefusalsInWholeSentences) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  std::string plain(1000, 'x');
  // The empty 429 has no detail, hence the two spaces after "spent:". The 403 with
  // `limit_exceeded` shows the code deciding over the status. The last row is 1000 bytes of plain
  // text, of which 400 and the "…" remain.
  const Case cases[] = {
      {"nobody pays", 402, R"({"error":"llm_unconfigured","message":"no key"})",
       "nobody pays for openai behind the Quorvel door: the platform has no key for it and you have not added yours. "
       "Put your own key in OPENAI_API_KEY (or add it in the AI Console), or think on this machine with --model "
       "local/<model>. `qvl lanes` shows which roads are open"},
      {"429 empty", 429, "", "the daily request limit is spent:  (your own provider key does not use this budget)"},
      {"limit code", 403, R"({"error":"limit_exceeded","message":"100 a day"})",
       "the daily request limit is spent: 100 a day (your own provider key does not use this budget)"},
      {"not allowed", 403, R"({"error":"model_not_allowed"})",
       "openai/gpt-5.1 does not run on Quorvel's key: put your own provider key in the environment, or pick a lighter "
       "model with /model"},
      {"401", 401, R"({"error":"unauthorized","message":"token expired"})",
       "the facade refused the credentials: token expired (a service token belongs in QUORVEL_M2M_TOKEN or "
       "~/.quorvel/m2m.token)"},
      {"500", 500, R"({"message":"upstream broke"})", "the model door answered 500: upstream broke"},
      {"plain text cut", 502, plain, "the model door answered 502: " + std::string(400, 'x') + "…"},
  };
  ModelServer server;
  FacadeModel road = Road(server, "openai/gpt-5.1");
  for (const auto& c : cases) {
    server.Next(Script{c.status, "application/json", c.body, {}, nullptr});
    auto got = road.Stream(Context::Background(), kConvo, {}, nullptr);
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->Message(), c.want) << c.name;
    // Callers can recognise this one error by its kind instead of its text, and no other row may
    // match it.
    EXPECT_EQ(Is(*got.error, message::ErrNobodyPays), c.status == 402) << c.name;
    EXPECT_TRUE(got.reply.Text.empty());
  }
}

// The "é" takes bytes 400 and 401, so a cut at 400 would halve it. The cut moves back to 399 and
// the whole character is dropped.
TEST(Facade, RefusalDetailNeverSplitsACharacter) {
  std::string body = std::string(399, 'a') + "é and more";
  auto err = DoorErrorFor(500, body, "anthropic/x", std::nullopt);
  EXPECT_EQ(err.Message(), "the model door answered 500: " + std::string(399, 'a') + "…");
}

// With a seller set, its refusals come before the facade's sentences, except where Refusal returns
// nothing.
TEST(Facade, SellerSpeaksFirst) {
  SellerRoad seller{"api.seller.example", "https://api.seller.example/v1", "bearer", "sk-bought", 40};
  struct Case {
    int status;
    const char* body;
    std::string want;
  };
  // Two rows fall through to the facade's wording: the 401 whose code is `unauthorized`, which
  // concerns the person's own token, and the 402, for which Refusal has no case.
  const Case cases[] = {
      {403, R"({"error":"bought_unavailable","message":"the access ran out"})", "the access ran out"},
      {429, "", "the seller api.seller.example asks to wait (429; its limit is 40 a minute and qvl code keeps under "
                "it, so other clients of the same key count too). No other model was used instead"},
      {401, R"({"error":"bad_key"})",
       "the seller api.seller.example refused the key (401). Check the access in QOR; no other model was used instead"},
      {401, R"({"error":"unauthorized","message":"expired"})",
       "the facade refused the credentials: expired (a service token belongs in QUORVEL_M2M_TOKEN or "
       "~/.quorvel/m2m.token)"},
      {503, "", "the seller api.seller.example is not answering (503). No other model was used instead"},
      {402, R"({"error":"llm_unconfigured"})", NoSourceFor("anthropic/x").Message()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoorErrorFor(c.status, c.body, "anthropic/x", seller).Message(), c.want) << c.status << c.body;
  }
  // The same seller without a known limit: the 429 sentence must say so instead of naming 0 a
  // minute.
  SellerRoad quiet = seller;
  quiet.rpm = 0;
  EXPECT_EQ(DoorErrorFor(429, "", "anthropic/x", quiet).Message(),
            "the seller api.seller.example asks to wait (429; it did not say its limit). No other model was used instead");

  net::Header h;
  seller.Apply(h);
  EXPECT_EQ(h.Get("X-QX-Billing-Mode"), "byok");
  EXPECT_EQ(h.Get("X-QX-Compatible-Key"), "sk-bought");
  EXPECT_EQ(h.Get("X-QX-Compatible-Base-Url"), "https://api.seller.example/v1");
  EXPECT_EQ(h.Get("X-QX-Compatible-Format"), "anthropic");
  EXPECT_EQ(h.Get("X-QX-Compatible-Auth"), "bearer");
  EXPECT_EQ(h.Get("X-QX-Compatible-Rpm"), "40");
  net::Header q;
  // Any value but "bearer" would do here; the header is expected to be missing, not to carry the
  // other value.
  quiet.auth = "header";
  quiet.Apply(q);
  EXPECT_FALSE(q.Has("X-QX-Compatible-Auth"));
  EXPECT_FALSE(q.Has("X-QX-Compatible-Rpm"));
}

}  // namespace
}  // namespace qvl::roads
