#include "runner/internal/capacity/claudedoor/claudedoor.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/guestdoor/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claudedoor {
namespace {

using base::Json;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);

std::string signin(std::string_view token, int64_t expires_at) {
  return base::Marshal(Json::object(
      {{"claudeAiOauth", Json::object({{"accessToken", std::string(token)}, {"expiresAt", expires_at}})},
       {"other", "kept out"}}));
}

TEST(ClaudeLogin, Reading) {
  struct Case {
    std::string name, text;
    std::string token;  // empty: an error
    std::string err;
  };
  const int64_t ms = kNow.UnixMilli();
  const std::vector<Case> cases = {
      {"used two minutes before its end", signin("tok", ms + 120'000), "tok", ""},
      {"30 s before its end", signin("tok", ms + 30'000), "", std::string(ErrNeedsRefresh.message)},
      {"already ended", signin("tok", ms - 1), "", std::string(ErrNeedsRefresh.message)},
      {"no known end", signin("tok", 0), "tok", ""},
      {"a negative end", signin("tok", -5), "tok", ""},
      {"no expiresAt", R"({"claudeAiOauth":{"accessToken":"tok"}})", "tok", ""},
      {"an end past any integer", R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":18446744073709551615}})",
       "tok", ""},
      {"empty token", signin("", 0), "", std::string(ErrNoLogin.message)},
      {"no oauth", R"({"other":{}})", "", std::string(ErrNoLogin.message)},
      {"oauth not an object", R"({"claudeAiOauth":"tok"})", "", std::string(ErrNoLogin.message)},
      {"token not a string", R"({"claudeAiOauth":{"accessToken":7}})", "", std::string(ErrNoLogin.message)},
      {"not JSON", "claudeAiOauth", "", std::string(ErrNoLogin.message)},
      {"empty", "", "", std::string(ErrNoLogin.message)},
  };
  for (const auto& c : cases) {
    auto got = parseLogin(c.text, kNow);
    if (c.token.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.token) << c.name;
    }
  }
  EXPECT_EQ(ReadLogin("/nonexistent/.credentials.json", kNow).error().Message(), ErrNoLogin.message);
}

TEST(ClaudeLogin, AFileThatIsTooLargeIsNoLogin) {
  testutil::TempDir dir("claudedoor-");
  const std::string path = dir.sub(".credentials.json");
  std::string text = signin("tok", 0);
  text.insert(1, R"("pad":")" + std::string(guestdoor::kMaxLoginFile, 'x') + R"(",)");
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  auto got = ReadLogin(path, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ErrNoLogin.message);
}

TEST(ClaudeRewrite, TheOAuthFlagIsAddedOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, "oauth-2025-04-20"},
           {"empty", {""}, "oauth-2025-04-20"},
           {"one other flag", {"tools-2024"}, "tools-2024,oauth-2025-04-20"},
           {"already named", {"a-1,oauth-2025-04-20,b-2"}, "a-1,oauth-2025-04-20,b-2"},
           {"only the first value counts", {"a-1", "oauth-2025-04-20"}, "a-1,oauth-2025-04-20"},
       }) {
    net::Request in("POST", "/v1/messages");
    for (const auto& v : c.in) in.Header().Add("Anthropic-Beta", v);
    net::Header out = in.Header();
    rewrite(in, out);
    EXPECT_EQ(out.Values("Anthropic-Beta").front(), c.out) << c.name;
    if (c.name != "already named") {
      EXPECT_EQ(out.Values("Anthropic-Beta").size(), 1u) << c.name;
    }
  }
}

// A stand-in Anthropic API recording what reached it.
void answerMessage(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(R"({"type":"message","content":[{"type":"text","text":"hello"}]})");
}

struct ClaudeDoor : ::testing::Test {
  testutil::TempDir dir{"claudedoor-"};
  std::string path = dir.sub(".credentials.json");
  guestdoor::doortest::RecordingProvider provider{answerMessage};
  Options opts{.Base = provider.origin()};

  net::ClientResponse send(const guestdoor::Door& door, const std::string& route, const std::string& key) {
    return guestdoor::doortest::Post(door, route, {{"X-Api-Key", key}, {"Anthropic-Beta", "tools-2024"}},
                                     R"({"model":"m","messages":[]})");
  }
};

TEST_F(ClaudeDoor, ATurnGoesOutWithThePersonsToken) {
  ASSERT_TRUE(base::WriteFileAtomic(path, signin("person-oauth", 0), 0600));
  auto door = Open(Context::Background(), path, opts);
  ASSERT_TRUE(door) << door.error().Message();
  for (std::string route : {"/v1/messages", "/v1/messages/count_tokens"}) {
    auto resp = send(**door, route, (*door)->Key());
    EXPECT_EQ(resp.status, 200) << route << ": " << resp.body;
    std::lock_guard lock(provider.mu);
    EXPECT_EQ(provider.path, route);
    EXPECT_EQ(provider.seen.Get("Authorization"), "Bearer person-oauth");
    EXPECT_EQ(provider.seen.Get("X-Api-Key"), "");
    EXPECT_EQ(provider.seen.Get("Anthropic-Beta"), "tools-2024,oauth-2025-04-20");
  }
}

TEST_F(ClaudeDoor, ErrorsSpeakTheAnthropicDialect) {
  ASSERT_TRUE(base::WriteFileAtomic(path, signin("person-oauth", kNow.UnixMilli() + 3'600'000'000), 0600));
  auto door = Open(Context::Background(), path, opts);
  ASSERT_TRUE(door);
  auto refused = send(**door, "/v1/messages", "qvl-guest-wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  auto body = base::Unmarshal(refused.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"type", "error"},
                         {"error", Json{{"type", "authentication_error"}, {"message", "this door is not yours"}}}}));
  EXPECT_TRUE(refused.body.ends_with("}\n"));

  // A sign-in that lapses while the door is open rests the door.
  ASSERT_TRUE(base::WriteFileAtomic(path, signin("person-oauth", 1), 0600));
  auto resting = send(**door, "/v1/messages", (*door)->Key());
  EXPECT_EQ(resting.status, 503);
  EXPECT_EQ(base::Unmarshal(resting.body).value_or(Json())["error"]["message"], std::string(kResting));
}

TEST_F(ClaudeDoor, NothingToLendOpensNoDoor) {
  ASSERT_FALSE(Open(Context::Background(), path, opts)) << "no file";
  ASSERT_TRUE(base::WriteFileAtomic(path, signin("person-oauth", 1000), 0600));
  auto expired = Open(Context::Background(), path, opts);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "the Claude login on this machine needs a refresh");
}

TEST(ClaudeDoorFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::claudedoor
