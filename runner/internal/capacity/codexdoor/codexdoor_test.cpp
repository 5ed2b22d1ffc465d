#include "runner/internal/capacity/codexdoor/codexdoor.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/guestdoor/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::codexdoor {
namespace {

using base::Json;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);
const Options kOpts{.APIBase = "http://api.test/v1", .ChatGPTBase = "http://chat.test/backend-api/codex"};

// A token whose middle part carries `claims` as written.
std::string token(std::string_view claims) { return "head." + base::Base64RawURLEncode(claims) + ".sig"; }

std::string idToken(std::string_view account) {
  return token(base::Marshal(Json{{std::string(kAuthClaim), Json{{"chatgpt_account_id", std::string(account)}}}}));
}

TEST(CodexLogin, Reading) {
  const std::string ok_access = token(R"({"exp":1800000120})");
  struct Case {
    std::string name, text;
    std::string base, auth, account;  // base empty: an error
    std::string err;
  };
  const std::string nologin(ErrNoLogin.message);
  const std::vector<Case> cases = {
      {"key without a mode", R"({"OPENAI_API_KEY":"  sk-a \n"})", kOpts.APIBase, "Bearer sk-a", "", ""},
      {"API_KEY in capitals", R"({"auth_mode":"API_KEY","OPENAI_API_KEY":"sk-b"})", kOpts.APIBase, "Bearer sk-b",
       "", ""},
      {"apikey mode with an empty key and tokens",
       R"({"auth_mode":"apikey","OPENAI_API_KEY":" ","tokens":{"access_token":"x"}})", "", "", "", nologin},
      {"tokens without a mode",
       R"({"OPENAI_API_KEY":null,"tokens":{"access_token":")" + ok_access + R"(","account_id":"acct-9"}})",
       kOpts.ChatGPTBase, "Bearer " + ok_access, "acct-9", ""},
      {"account from the id token",
       R"({"auth_mode":"chatgpt","tokens":{"access_token":"plain","id_token":")" + idToken("acct-1") + R"("}})",
       kOpts.ChatGPTBase, "Bearer plain", "acct-1", ""},
      {"a claim that is not a string",
       R"({"tokens":{"access_token":"plain","id_token":")" +
           token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":7}})") + R"("}})",
       kOpts.ChatGPTBase, "Bearer plain", "", ""},
      {"expiring within the minute",
       R"({"tokens":{"access_token":")" + token(R"({"exp":1800000030})") + R"("}})", "", "", "",
       std::string(ErrNeedsRefresh.message)},
      {"exp with a fraction, long ended", R"({"tokens":{"access_token":")" + token(R"({"exp":1.5})") + R"("}})", "",
       "", "", std::string(ErrNeedsRefresh.message)},
      {"exp zero", R"({"tokens":{"access_token":")" + token(R"({"exp":0})") + R"("}})", kOpts.ChatGPTBase,
       "Bearer " + token(R"({"exp":0})"), "", ""},
      {"exp a string", R"({"tokens":{"access_token":")" + token(R"({"exp":"1"})") + R"("}})", kOpts.ChatGPTBase,
       "Bearer " + token(R"({"exp":"1"})"), "", ""},
      {"exp missing", R"({"tokens":{"access_token":")" + token("{}") + R"("}})", kOpts.ChatGPTBase,
       "Bearer " + token("{}"), "", ""},
      {"no tokens", R"({"auth_mode":"chatgpt"})", "", "", "", nologin},
      {"empty access token", R"({"tokens":{"access_token":""}})", "", "", "", nologin},
      {"tokens of the wrong type", R"({"tokens":[]})", "", "", "", nologin},
      {"key of the wrong type", R"({"OPENAI_API_KEY":5})", "", "", "", nologin},
      {"not JSON", "{", "", "", "", nologin},
  };
  for (const auto& c : cases) {
    auto got = parseLogin(c.text, kNow, kOpts);
    if (c.base.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Base, c.base) << c.name;
    EXPECT_EQ(got->Header.Get("Authorization"), c.auth) << c.name;
    EXPECT_EQ(got->Header.Get("ChatGPT-Account-ID"), c.account) << c.name;
    EXPECT_EQ(got->Header.Values("ChatGPT-Account-ID").size(), c.account.empty() ? 0u : 1u) << c.name;
  }
  EXPECT_EQ(ReadLogin("/nonexistent/auth.json", kNow).error().Message(), nologin);
}

TEST(CodexLogin, TokenClaims) {
  EXPECT_FALSE(jwtClaims("a.b"));
  EXPECT_FALSE(jwtClaims("a.b.c.d"));
  EXPECT_FALSE(jwtClaims("a.!!!.c"));
  EXPECT_FALSE(jwtClaims(token("[1]")));
  EXPECT_TRUE(jwtClaims("a." + base::Base64RawURLEncode(R"({"x":1})") + "==.c")) << "trailing padding is allowed";
  EXPECT_EQ(jwtExpiry(token(R"({"exp":1700000000.9})")), 1700000000);
  EXPECT_EQ(jwtExpiry(token(R"({"exp":-3})")), std::nullopt);
}

TEST(CodexArgs, TenArgumentsPointAtTheDoor) {
  const auto args = CLIArgs("http://127.0.0.1:4000");
  ASSERT_EQ(args.size(), 10u);
  for (size_t i = 0; i < args.size(); i += 2) EXPECT_EQ(args[i], "-c") << i;
  EXPECT_EQ(args[1], "model_provider=quorvel_door");
  EXPECT_EQ(args[3], "model_providers.quorvel_door.name=\"Quorvel\"");
  EXPECT_EQ(args[5], "model_providers.quorvel_door.base_url=\"http://127.0.0.1:4000/v1\"");
  EXPECT_EQ(args[7], "model_providers.quorvel_door.env_key=\"QUORVEL_CODEX_DOOR_KEY\"");
  EXPECT_EQ(args[9], "model_providers.quorvel_door.wire_api=\"responses\"");
  EXPECT_EQ(CLIArgs("http://h/\"x")[5], "model_providers.quorvel_door.base_url=\"http://h/\\\"x/v1\"");
}

// A stand-in provider serving both the API base and the ChatGPT base.
void answerResponse(net::ResponseWriter& w) {
  w.Header().Set("Set-Cookie", "__cf_bm=provider");
  (void)w.Write(R"({"id":"resp_1"})");
}

struct CodexDoor : ::testing::Test {
  testutil::TempDir dir{"codexdoor-"};
  std::string path = dir.sub("auth.json");
  guestdoor::doortest::RecordingProvider provider{answerResponse};
  Options opts{.APIBase = provider.origin() + "/v1", .ChatGPTBase = provider.origin() + "/backend-api/codex"};

  net::ClientResponse send(const guestdoor::Door& door, const std::string& route, const std::string& key) {
    return guestdoor::doortest::Post(door, route,
                                     {{"Authorization", "Bearer " + key},
                                      {"ChatGPT-Account-ID", "guest-account"},
                                      {"OpenAI-Organization", "guest-org"},
                                      {"OpenAI-Project", "guest-project"},
                                      {"Cookie", "guest=1"}},
                                     R"({"model":"m","input":"hi"})");
  }
};

TEST_F(CodexDoor, AnAPIKeyAndAChatGPTSignInGoToTheirOwnBases) {
  struct Case {
    std::string name, file, route, path, auth, account;
  };
  const std::vector<Case> cases = {
      {"API key", R"({"OPENAI_API_KEY":"sk-person"})", "/v1/responses", "/v1/responses", "Bearer sk-person", ""},
      {"API key, compact", R"({"OPENAI_API_KEY":"sk-person"})", "/v1/responses/compact", "/v1/responses/compact",
       "Bearer sk-person", ""},
      {"ChatGPT", R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-person","account_id":"acct-7"}})",
       "/v1/responses", "/backend-api/codex/responses", "Bearer at-person", "acct-7"},
      {"ChatGPT without an account", R"({"tokens":{"access_token":"at-person"}})", "/v1/responses",
       "/backend-api/codex/responses", "Bearer at-person", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.file, 0600));
    auto door = Open(Context::Background(), path, opts);
    ASSERT_TRUE(door) << c.name << ": " << door.error().Message();
    auto resp = send(**door, c.route, (*door)->Key());
    EXPECT_EQ(resp.status, 200) << c.name << ": " << resp.body;
    EXPECT_EQ(resp.header.Get("Set-Cookie"), "") << c.name;
    std::lock_guard lock(provider.mu);
    EXPECT_EQ(provider.path, c.path) << c.name;
    EXPECT_EQ(provider.seen.Values("Authorization"), std::vector<std::string>{c.auth}) << c.name;
    EXPECT_EQ(provider.seen.Get("ChatGPT-Account-ID"), c.account) << c.name;
    EXPECT_EQ(provider.seen.Get("OpenAI-Organization"), "") << c.name;
    EXPECT_EQ(provider.seen.Get("OpenAI-Project"), "") << c.name;
    EXPECT_EQ(provider.seen.Get("Cookie"), "") << c.name;
  }
}

TEST_F(CodexDoor, ErrorsSpeakTheOpenAIDialect) {
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"OPENAI_API_KEY":"sk-person"})", 0600));
  auto door = Open(Context::Background(), path, opts);
  ASSERT_TRUE(door);
  auto refused = send(**door, "/v1/responses", "qvl-guest-not-this");
  EXPECT_EQ(refused.status, 401);
  auto body = base::Unmarshal(refused.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"error", Json{{"code", nullptr},
                                        {"message", "this door is not yours"},
                                        {"type", "authentication_error"}}}}));
  EXPECT_EQ(send(**door, "/v1/chat/completions", (*door)->Key()).status, 404);

  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"auth_mode":"apikey"})", 0600));
  auto resting = send(**door, "/v1/responses", (*door)->Key());
  EXPECT_EQ(resting.status, 503);
  EXPECT_EQ(base::Unmarshal(resting.body).value_or(Json())["error"]["message"], std::string(kResting));
  EXPECT_EQ(Open(Context::Background(), path, opts).error().Message(), "no Codex login on this machine");
}

TEST(CodexDoorFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::codexdoor
