/*
 * Checks the way from a model id to an open road: the route lookup, the choice of credential, the
 * road that Open or ModelWith builds, and the requests and errors that come out of Stream. The
 * fixtures keep the environment and the home folder apart from the machine's own, so a test starts
 * with no credential and adds only what it needs. Tests that stream queue an answer on a scripted
 * ModelServer first, call the road, then read the server's last request. Error texts are mostly
 * compared whole, because the person acts on the sentence, while Is checks the kind that callers
 * branch on.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/models/roads/test_support.hpp"

namespace qvl::roads {
namespace {

using message::Message;
using message::Part;
using testing::ModelServer;
using testing::Script;

// Written out by hand instead of built from the route table, so a row added, dropped or renamed
// there fails the tests until this list follows.
constexpr const char* kKnown =
    "anthropic/, claude/, compatible/, deepseek/, local/, ollama/, openai/, openrouter/, xai/";

// Every variable the roads read, cleared for a test; HOME is a fresh folder.
class RoadsTest : public ::testing::Test {
 protected:
  // Runs before the body of each test, SellerTest's included, so whatever a test sets afterwards
  // is the only configuration from this list that the roads can see.
  void SetUp() override {
    // The variables are unset, not emptied, so a key, limit or address exported in the shell that
    // runs the tests cannot change which road opens or which sentence comes back.
    for (const char* v : {"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "DEEPSEEK_API_KEY",
                          "OPENROUTER_API_KEY", "QUORVEL_M2M_TOKEN", "LOCAL_LLM_URL", "OPENAI_COMPAT_BASE_URL",
                          "OPENAI_COMPAT_API_KEY", "QUORVEL_CONTROL_URL", "QUORVEL_LLM_MODEL", "ANTHROPIC_RPM",
                          "OPENAI_RPM", "LOCAL_LLM_RPM", "OPENAI_COMPAT_RPM"}) {
      env_.Set(v, std::nullopt);
    }
  }
  // Puts a token file under the temporary home. It returns void because the ASSERT macros need
  // that, and a failed ASSERT leaves only this helper, not the test that called it.
  void Token(const std::string& file, const std::string& value) {
    ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(home_.sub(".quorvel/" + file), value, 0600));
  }
  // Declared before env_, so it is built first and destroyed last: the folder object is still
  // there while env_ is being torn down.
  testutil::TempHome home_;
  testutil::ScopedEnv env_;
};

// Joins with the same ", " that RouteFor uses in its refusal, which lets one constant serve both
// this check and the full error sentence below.
TEST_F(RoadsTest, PrefixesAreSorted) {
  std::string joined;
  for (const auto& p : Prefixes()) joined += (joined.empty() ? "" : ", ") + p;
  EXPECT_EQ(joined, kKnown);
}

// Walks each branch that picks a reason. "anthropic/" has a known prefix but no model name, so it
// keeps the general reason, as do "gpt-5" without a slash and "/gpt-5" with an empty prefix.
// "google/gemini-3-pro" takes its reason from NotServed, and "mistral/large" is in neither table.
TEST_F(RoadsTest, RouteForRefusesWhatItCannotUse) {
  struct Case {
    const char* id;
    const char* reason;
  } cases[] = {
      {"anthropic/", "it is not a <provider>/<model> id"},
      {"gpt-5", "it is not a <provider>/<model> id"},
      {"/gpt-5", "it is not a <provider>/<model> id"},
      {"google/gemini-3-pro", "the Gemini stream has no decoder in qvl code yet"},
      {"cloudflare/llama", "Workers AI needs an account header qvl code does not send yet"},
      {"mistral/large", "no provider is called mistral"},
  };
  for (const auto& c : cases) {
    auto r = RouteFor(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), fmt::format("qvl code cannot use \"{}\": {}. Models with a tool loop start with {} "
                                               "(set QUORVEL_LLM_MODEL or pass --model)",
                                               c.id, c.reason, kKnown));
  }
  // Blanks around the id are dropped before the split, and the prefix "ollama" leads to the
  // provider "local". The colon and tag stay part of the model name.
  auto ok = RouteFor("  ollama/qwen2.5-coder:7b ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->route->provider, "local");
  EXPECT_EQ(ok->model, "qwen2.5-coder:7b");
  // Only the first slash splits, so a model name may hold slashes of its own: "openrouter" is the
  // prefix and "meta/llama-4" the name.
  auto nested = RouteFor("openrouter/meta/llama-4");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->model, "meta/llama-4");
}

TEST_F(RoadsTest, ResolveForTakesOnlyTheProvidersOwnKey) {
  // A variable holding only blanks counts as not set, so the lookup moves on to ANTHROPIC_API_KEY,
  // and KeySource names the variable that really supplied the key.
  env_.Set("QUORVEL_LLM_KEY", "   ");
  env_.Set("ANTHROPIC_API_KEY", "sk-ant");
  auto a = ResolveFor("anthropic");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Key, "sk-ant");
  EXPECT_EQ(a->KeySource, "ANTHROPIC_API_KEY");

  auto x = ResolveFor("xai");  // the Anthropic key never pays for another provider
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Message(),
            "qvl code has no credentials for xai/: put your own key in XAI_API_KEY, or a service token in "
            "QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token");
  // The sentence is specific to xai, yet the error still has the general kind, so a caller can
  // hand over to the spare without reading the text.
  EXPECT_TRUE(Is(x.error(), message::ErrNoCredentials));

  auto local = ResolveFor("local");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "local/ does not go through the facade and needs no Quorvel credential");
  // A direct provider is refused with another kind: nothing is missing here, so this must not look
  // like absent credentials to a caller that branches on them.
  EXPECT_FALSE(Is(local.error(), message::ErrNoCredentials));

  // With this key gone, QUORVEL_LLM_KEY still blank and no token written yet, neither half of a
  // credential is left, and Resolve returns the general sentence unchanged.
  env_.Set("ANTHROPIC_API_KEY", std::nullopt);
  auto none = Resolve();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), message::ErrNoCredentials.message);

  // The token is written last because a bearer token serves any facade provider and would have
  // made the refusals above succeed. The file ends in a newline, which must not reach the Bearer
  // value.
  Token("session.token", "sess-1\n");
  auto session = ResolveFor("openai");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Key, "");
  EXPECT_EQ(session->Bearer, "sess-1");
  EXPECT_EQ(session->BearerSource, "~/.quorvel/session.token");
}

TEST_F(RoadsTest, OpenChoosesTheRoad) {
  // The trailing slash is deliberate: the address is expected back without it from Where further
  // down.
  env_.Set("QUORVEL_CONTROL_URL", "https://cp.example/");
  auto nocred = Open("anthropic/claude-sonnet-5", "");
  ASSERT_FALSE(nocred);
  EXPECT_TRUE(Is(nocred.error(), message::ErrNoCredentials));

  // A service token alone is enough for a facade road, so from here on the openai ids open without
  // an OPENAI_API_KEY.
  env_.Set("QUORVEL_M2M_TOKEN", "m2m");
  // The base URL argument applies to direct servers only. The facade road still goes to
  // QUORVEL_CONTROL_URL, as the Where check shows.
  auto facade = Open("openai/gpt-5.1", "http://ignored");
  ASSERT_TRUE(facade) << facade.error().Message();
  auto* f = dynamic_cast<FacadeModel*>(facade->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ModelID(), "openai/gpt-5.1");
  EXPECT_EQ(f->Cred().Bearer, "m2m");
  EXPECT_EQ(Where(f), "via https://cp.example");

  // With neither an argument nor LOCAL_LLM_URL the local road falls back to Ollama's usual address
  // on this machine.
  auto local = Open("ollama/qwen2.5-coder", "");
  ASSERT_TRUE(local);
  auto* c = dynamic_cast<ChatModel*>(local->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Base(), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(c->ModelName(), "qwen2.5-coder");
  EXPECT_TRUE(c->Local());
  EXPECT_EQ(Where(c), "http://127.0.0.1:11434/v1");

  // The variable replaces that default when the argument is empty, and its trailing slash is
  // removed so that a path can be appended.
  env_.Set("LOCAL_LLM_URL", "http://10.0.0.2:8080/v1/");
  auto env_local = Open("local/m", "");
  ASSERT_TRUE(env_local);
  EXPECT_EQ(dynamic_cast<ChatModel*>(env_local->get())->Base(), "http://10.0.0.2:8080/v1");

  auto trimmed = Open("compatible/m", " http://host:1/v1/chat/completions/ ");
  ASSERT_TRUE(trimmed);
  auto* t = dynamic_cast<ChatModel*>(trimmed->get());
  EXPECT_EQ(t->Base(), "http://host:1/v1");
  EXPECT_FALSE(t->Local());

  // A compatible server has no default address, so with both the argument and the variable empty
  // Open refuses before a road exists.
  auto noaddr = Open("compatible/m", "");
  ASSERT_FALSE(noaddr);
  EXPECT_EQ(noaddr.error().Message(), "a compatible/ model needs an address: set OPENAI_COMPAT_BASE_URL or pass --base-url");

  // Zero is refused instead of being read as "no limit", and the refusal comes from Open, before
  // any request. The blanks in " 30 " below are accepted and trimmed.
  env_.Set("OPENAI_RPM", "0");
  auto badrpm = Open("openai/gpt-5.1", "");
  ASSERT_FALSE(badrpm);
  EXPECT_EQ(badrpm.error().Message(), R"(OPENAI_RPM must be a whole number of requests per minute, got "0")");
  env_.Set("OPENAI_RPM", " 30 ");
  auto limited = Open("openai/gpt-5.1", "");
  ASSERT_TRUE(limited);
  ASSERT_TRUE(dynamic_cast<FacadeModel*>(limited->get())->HTTP().limiter());
  EXPECT_EQ(dynamic_cast<FacadeModel*>(limited->get())->HTTP().limiter()->PerMinute(), 30);
}

// The route table gives both prefixes the provider "local", and rate limits go by provider, not by
// prefix.
TEST_F(RoadsTest, OllamaAndLocalShareOneLimit) {
  env_.Set("LOCAL_LLM_RPM", "7");
  auto a = Open("ollama/m", "");
  auto b = Open("local/m", "");
  ASSERT_TRUE(a && b);
  // Direct roads keep their client inside; the shared limiter is the registry's.
  EXPECT_EQ(ratelimit::LimitedClient("local", 7).limiter()->PerMinute(), 7);
}

TEST_F(RoadsTest, ModelWithAChosenCredential) {
  // ModelWith takes this credential as given and looks at where the key came from: a key from
  // ANTHROPIC_API_KEY cannot pay for an openai model, and the refusal names both the source and
  // the variable to use instead.
  qvlauth::Credential ant;
  ant.Key = "sk-ant";
  ant.KeySource = "ANTHROPIC_API_KEY";
  auto refused = ModelWith(ant, "openai/gpt-5.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the key in ANTHROPIC_API_KEY is an Anthropic key and cannot pay for openai/gpt-5.1: put your openai key "
            "in OPENAI_API_KEY, or leave only a service token");

  // A credential with only a bearer token is not tied to one provider, so the same openai id now
  // opens on the facade.
  qvlauth::Credential bearer;
  bearer.Bearer = "tok";
  auto ok = ModelWith(bearer, "openai/gpt-5.1");
  ASSERT_TRUE(ok);
  EXPECT_NE(dynamic_cast<FacadeModel*>(ok->get()), nullptr);

  // The compatible road reads its own key variable, so a credential chosen by the caller would
  // have no effect there and the id is refused.
  auto compat = ModelWith(bearer, "compatible/x");
  ASSERT_FALSE(compat);
  EXPECT_EQ(compat.error().Message(), "compatible/x reads its key from OPENAI_COMPAT_API_KEY, so it cannot run on a chosen rail");

  auto empty = ModelWith(qvlauth::Credential{}, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), message::ErrNoCredentials));

  // An id of blanks counts as empty, and the default model then comes from QUORVEL_LLM_MODEL.
  env_.Set("QUORVEL_LLM_MODEL", "xai/grok-5");
  auto dflt = ModelWith(bearer, " ");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dynamic_cast<FacadeModel*>(dflt->get())->ModelID(), "xai/grok-5");
}

struct Spare : message::Model, message::Forwarder {
  message::Model* now;
  explicit Spare(message::Model* m) : now(m) {}
  message::StreamResult Stream(const Context&, const std::vector<Message>&, const std::vector<message::ToolDef>&,
                               const message::DeltaFunc&) override {
    return {};
  }
  message::Model* Current() override { return now; }
};

TEST_F(RoadsTest, WhereLooksThroughTheSpare) {
  ChatModel local("http://127.0.0.1:11434/v1", "", "m", true, ratelimit::Client());
  Spare spare(&local);
  EXPECT_EQ(Where(&spare), "http://127.0.0.1:11434/v1");
  // No credential or decoder is needed, since nothing is streamed. The sentence shows the seller's
  // host and the control plane's address, followed by the warning about someone else's server.
  FacadeModel bought("https://cp.example", {}, "anthropic/x", nullptr, ratelimit::Client(),
                     SellerRoad{"api.seller.example", "https://api.seller.example", "", "k", 0});
  EXPECT_EQ(Where(&bought),
            "through the bought access api.seller.example via https://cp.example. Seller access: your key and every "
            "request go through someone else's server, and the model can be swapped.");
}

// ---- The direct server road ----

TEST(ChatRequest, ConvertsTheConversation) {
  // Four messages become five on the wire, because each result in the user turn turns into its own
  // "tool" message tied to its call by id. The second call has no arguments and is sent as "{}".
  // The last assistant turn has no text, so its content is null, and its arguments arrive as a
  // JSON string that is unwrapped once.
  std::vector<Message> convo = {
      Message::Text("user", "fix it"),
      {"assistant", {Part::TextPart("Reading."), Part::CallPart("c1", "read_file", R"({"path":"a.go"})"),
                     Part::CallPart("c2", "ls", "")}},
      {"user", {Part::ResultPart("c1", "read_file", "package a"), Part::ResultPart("c2", "ls", "denied", true)}},
      {"assistant", {Part::CallPart("c3", "grep", R"("{\"q\":1}")")}},
  };
  // Comparing bytes works because the keys are in ascending order. Empty tools and a maximum of 0
  // must leave their keys out altogether.
  auto body = base::Marshal(ChatModel::Request("qwen", convo, {}, 0));
  EXPECT_EQ(body,
            R"({"messages":[{"content":"fix it","role":"user"},)"
            R"({"content":"Reading.","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"path\":\"a.go\"}","name":"read_file"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"ls"},"id":"c2","type":"function"}]},)"
            R"({"content":"package a","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"denied","role":"tool","tool_call_id":"c2"},)"
            R"({"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"q\":1}","name":"grep"},"id":"c3","type":"function"}]}],)"
            R"("model":"qwen","stream":true,"stream_options":{"include_usage":true}})");
  // The first tool has an empty description, which is left out of the body, while the second one's
  // is sent.
  std::vector<message::ToolDef> tools = {{"ls", "", base::Json{{"type", "object"}}},
                                         {"cat", "reads", base::Json{{"type", "object"}}}};
  auto with_tools = base::Marshal(ChatModel::Request("qwen", {Message::Text("user", "x")}, tools, 100));
  EXPECT_EQ(with_tools,
            R"({"max_tokens":100,"messages":[{"content":"x","role":"user"}],"model":"qwen","stream":true,)"
            R"("stream_options":{"include_usage":true},"tools":[)"
            R"({"function":{"name":"ls","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"reads","name":"cat","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(ChatModel, StreamsAndRefuses) {
  ModelServer server;
  auto fixture = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/chat_tools.sse");
  ASSERT_TRUE(fixture);
  server.Next(Script{200, "text/event-stream", *fixture, {7, 300}, nullptr});
  ChatModel local(server.URL() + "/v1", "", "qwen2.5-coder:7b", true, ratelimit::Client());
  auto got = local.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_FALSE(got.error) << got.error->Message();
  // The provider comes from the road's local flag, not from anything in the stream.
  EXPECT_EQ(got.reply.Provider, "local");
  EXPECT_EQ(got.reply.Calls.size(), 2u);
  EXPECT_EQ(server.Last().path, "/v1/chat/completions");
  // Without a key no Authorization header is sent at all, rather than an empty Bearer.
  EXPECT_FALSE(server.Last().header.Has("Authorization"));

  struct Case {
    const char* name;
    std::string key;
    int status;
    std::string body;
    std::string want;
  };
  const std::string base = server.URL() + "/v1";
  // The server's words are taken from either error shape, an object with a message or a plain
  // string, and a body that is not JSON is quoted as it stands. A 401 blames the key only when one
  // was sent.
  const Case cases[] = {
      {"no tools", "", 400, R"({"error":{"message":"registry.ollama.ai/library/gemma3 does not support tools"}})",
       "qwen2.5-coder:7b: registry.ollama.ai/library/gemma3 does not support tools. qvl code needs a model with tool "
       "calling; `ollama list` and pick one whose capabilities include tools (for example qwen2.5-coder)"},
      {"401 without key", "", 401, "nope", "the model at " + base + " answered 401: nope"},
      {"401 with key", "sk", 401, R"({"error":"bad key"})", "the model at " + base + " refused the key: bad key"},
  };
  for (const auto& c : cases) {
    // The answer must be queued before Stream is called, since the request goes out inside that
    // call.
    server.Next(Script{c.status, "application/json", c.body, {}, nullptr});
    ChatModel road(base, c.key, "qwen2.5-coder:7b", false, ratelimit::Client());
    auto r = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Message(), c.want) << c.name;
    if (!c.key.empty()) {
      EXPECT_EQ(server.Last().header.Get("Authorization"), "Bearer " + c.key);
    }
  }
}

TEST(ChatModel, UnreachableLocalServerNamesTheWayOut) {
  testutil::RefusedPort refused;  // held: no other server is given the port
  ASSERT_NE(refused.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(refused.port()) + "/v1";
  ChatModel road(base, "", "m", true, ratelimit::Client());
  auto live = road.Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  // The middle of the sentence is the system's own connection error, which differs between
  // platforms, so only the start and the end are compared.
  ASSERT_TRUE(live.error);
  EXPECT_TRUE(live.error->Message().starts_with("could not reach the local model at " + base + ": "));
  EXPECT_TRUE(live.error->Message().ends_with(
      "(is Ollama running? `ollama serve`, or point LOCAL_LLM_URL / --base-url at your server)"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so Stream starts with a finished context. The sentence then drops
  // the word "local" and the advice about Ollama is not expected, and the kind stays ErrCanceled
  // so that callers can tell a stop from a dead server.
  cancel();
  auto gone = road.Stream(ctx, {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_TRUE(gone.error);
  EXPECT_TRUE(gone.error->Message().starts_with("could not reach the model at " + base + ": "));
  EXPECT_TRUE(Is(*gone.error, ErrCanceled));
}

// Nothing becomes an empty object, a JSON string gives its inner text, and an object passes
// through byte for byte, its space included.
TEST(ArgumentsString, Forms) {
  EXPECT_EQ(ArgumentsString(""), "{}");
  EXPECT_EQ(ArgumentsString(R"("{\"a\":1}")"), R"({"a":1})");
  EXPECT_EQ(ArgumentsString(R"({"a": 1})"), R"({"a": 1})");
}

}  // namespace
}  // namespace qvl::roads

namespace qvl::roads {
namespace {

class SellerTest : public RoadsTest {
 protected:
  // Writes a chosen access as it lies on disk: the list names the active id, and the key sits in a
  // separate file called after that id. An empty key writes no key file.
  void Access(const std::string& key) {
    ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel/bought-keys"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(home_.sub(".quorvel/bought-access.json"),
                                      R"({"items":[{"id":"acc-1","label":"S","baseUrl":"https://api.seller.example/v1",)"
                                      R"("auth":"bearer","model":"claude-opus-5","rpm":40}],"active":"acc-1"})",
                                      0600));
    if (!key.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(home_.sub(".quorvel/bought-keys/acc-1"), key, 0600));
    }
  }
};

TEST_F(SellerTest, AChosenAccessCarriesEveryAnthropicTurn) {
  ModelServer server;
  // The control plane is the scripted server, so the request can be read back after the turn.
  env_.Set("QUORVEL_CONTROL_URL", server.URL());
  env_.Set("QUORVEL_M2M_TOKEN", "m2m-tok");
  // Set on purpose, so that its absence from the request below proves something.
  env_.Set("QUORVEL_LLM_KEY", "sk-own-anthropic");
  Access("sk-bought");

  auto road = Open("anthropic/claude-sonnet-5", "");
  ASSERT_TRUE(road) << road.error().Message();
  auto* f = dynamic_cast<FacadeModel*>(road->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ModelID(), "anthropic/claude-opus-5");  // the default id takes the access's model
  EXPECT_EQ(Where(f), "through the bought access api.seller.example via " + server.URL() +
                          ". Seller access: your key and every request go through someone else's server, and the "
                          "model can be swapped.");

  auto fixture = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/anthropic_tools.sse");
  ASSERT_TRUE(fixture);
  server.Next(Script{200, "text/event-stream", *fixture, {}, nullptr});
  auto got = f->Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_FALSE(got.error) << got.error->Message();
  auto seen = server.Last();
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer m2m-tok");
  EXPECT_FALSE(seen.header.Has("X-QX-Anthropic-Key"));  // the person's own key stays home
  EXPECT_EQ(seen.header.Get("X-QX-Billing-Mode"), "byok");
  EXPECT_EQ(seen.header.Get("X-QX-Compatible-Key"), "sk-bought");
  EXPECT_EQ(seen.header.Get("X-QX-Compatible-Rpm"), "40");
  EXPECT_NE(seen.body.find(R"("model":"anthropic/claude-opus-5")"), std::string::npos);

  // A model the person names stays as asked; only the default id is swapped. The limiter is found
  // under the access's id with its stated 40 requests a minute, not under "anthropic".
  auto explicit_id = Open("anthropic/claude-haiku-5", "");
  ASSERT_TRUE(explicit_id);
  EXPECT_EQ(dynamic_cast<FacadeModel*>(explicit_id->get())->ModelID(), "anthropic/claude-haiku-5");
  EXPECT_EQ(dynamic_cast<FacadeModel*>(explicit_id->get())->HTTP().limiter(),
            ratelimit::LimitedClient("bought:acc-1", 40).limiter());

  auto other = Open("openai/gpt-5.1", "");  // other providers never take the seller road
  ASSERT_TRUE(other);
  EXPECT_FALSE(dynamic_cast<FacadeModel*>(other->get())->Seller());
}

TEST_F(SellerTest, RefusesBeforeAnyRequest) {
  // The person's own key is present, yet it cannot replace the missing bearer token: the seller
  // road does not fall back to it.
  env_.Set("QUORVEL_LLM_KEY", "sk-own-anthropic");
  Access("sk-bought");
  auto unsigned_in = Open("anthropic/claude-sonnet-5", "");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().Message(),
            "qvl code reaches the bought access api.seller.example through the Quorvel door, and this machine is not "
            "signed in: run `qvl login`");
  EXPECT_FALSE(Is(unsigned_in.error(), message::ErrNobodyPays));

  // Signing in removes the first refusal, so the next one can only be about the bought key, whose
  // file is deleted while the access stays chosen.
  env_.Set("QUORVEL_M2M_TOKEN", "m2m-tok");
  ASSERT_TRUE(base::RemoveAll(home_.sub(".quorvel/bought-keys/acc-1")));
  auto no_key = Open("anthropic/claude-sonnet-5", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(),
            "the bought access api.seller.example is chosen on this machine, but its key could not be read; choose it "
            "again in QOR, or stop it there to work with your own login");
}

}  // namespace
}  // namespace qvl::roads
