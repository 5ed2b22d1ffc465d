#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"
#include "platform/qvlauth/qvlauth.hpp"

namespace qvl::accountroutes {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kShellKey = "sk-or-shell-0123456789WXYZ";
constexpr std::string_view kEnvKey = "sk-ant-env-0123456789ABCD";

struct Discover : ::testing::Test {
  testutil::TempHome home;
  testutil::ScopedEnv clear[9] = {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""},     {"GEMINI_API_KEY", ""},
                                  {"GOOGLE_API_KEY", ""},    {"XAI_API_KEY", ""},        {"OPENROUTER_API_KEY", ""},
                                  {"DEEPSEEK_API_KEY", ""},  {"CODEX_HOME", home.sub("codex")}, {"SHELL", "/bin/bash"}};
  Services svc;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;

  void SetUp() override {
    forgetShellScan();
    qvlauth::Grant("OPENROUTER_API_KEY", nullptr);
    qvlauth::Grant("OPENAI_API_KEY", nullptr);
    // The login shell's setup exports a key and leaves a mark that it ran.
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(".bash_profile"),
                                      "touch \"$HOME/shell-ran\"\nexport OPENROUTER_API_KEY=" + std::string(kShellKey) +
                                          "\nexport ANTHROPIC_API_KEY=" + std::string(kEnvKey) + "\n"));
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(".profile"), "touch \"$HOME/shell-ran\"\n"));
    ASSERT_TRUE(mux.Handle("GET /companion/discover",
                           [this](net::ResponseWriter& w, net::Request& r) { handleDiscoverGet(svc, w, r); }));
    ASSERT_TRUE(mux.Handle("POST /companion/discover/consent",
                           [this](net::ResponseWriter& w, net::Request& r) { handleDiscoverConsent(svc, w, r); }));
    ASSERT_TRUE(mux.Handle("POST /companion/discover/use",
                           [this](net::ResponseWriter& w, net::Request& r) { handleDiscoverUse(svc, w, r); }));
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  void TearDown() override {
    server.reset();
    forgetShellScan();
    qvlauth::Grant("OPENROUTER_API_KEY", nullptr);
    qvlauth::Grant("OPENAI_API_KEY", nullptr);
  }

  std::pair<int, Json> call(std::string method, std::string path, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server->URL(path);
    req.body = std::move(body);
    req.timeout = 60s;
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    EXPECT_EQ(resp->body.find(kShellKey), std::string::npos) << "a key value reached a reply";
    EXPECT_EQ(resp->body.find(kEnvKey), std::string::npos) << "a key value reached a reply";
    return {resp->status, base::Unmarshal(resp->body).value_or(Json())};
  }
  std::string fileText() { return base::ReadFile(home.sub(".quorvel/discover.json")).value_or(""); }
  bool shellRan() { return base::ReadFile(home.sub("shell-ran")).has_value(); }
  std::string found(const Json& v) {
    std::string out;
    for (const Json& k : v["found"].as_array()) {
      out += k["provider"].as_string() + "|" + k["source"].as_string() + "|" + k["origin"].as_string() + "|" +
             k["maskedTail"].as_string() + (k["used"].as_bool() ? "|used" : "") +
             (k.contains("mayBeWork") ? "|work" : "") + ";";
    }
    return out;
  }
};

TEST_F(Discover, NothingIsLookedForUntilAskedAndTheShellOnlyAfterLook) {
  auto [status, v] = call("GET", "/companion/discover");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(base::Marshal(v["consent"]), R"({"keys":"unasked","shell":"unasked"})");
  EXPECT_EQ(base::Marshal(v["found"]), "[]");
  EXPECT_FALSE(v.contains("envEmpty"));
  EXPECT_FALSE(v["machine"].as_string().empty());

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"not json", 400, "answer must be \"look\" or \"not_now\""},
      {R"({"scope":"keys","answer":"yes"})", 400, "answer must be \"look\" or \"not_now\""},
      {R"({"scope":"all","answer":"look"})", 400, "scope must be \"keys\" or \"shell\""},
      {R"({"scope":["keys"],"answer":"look"})", 400, "answer must be \"look\" or \"not_now\""},
      {R"({"scope":"shell","answer":"look"})", 409, "the first question has not been answered with Look"},
  };
  for (const Case& c : cases) {
    auto [s, e] = call("POST", "/companion/discover/consent", c.body);
    EXPECT_EQ(s, c.status) << c.body;
    EXPECT_EQ(e["message"].as_string(), c.message) << c.body;
  }
  EXPECT_EQ(fileText(), "");
  EXPECT_FALSE(shellRan());
}

TEST_F(Discover, FindsEachKeyOnceInItsFirstPlaceMaskedAndSorted) {
  testutil::ScopedEnv env[4] = {{"ANTHROPIC_API_KEY", std::string(kEnvKey)},
                                {"GEMINI_API_KEY", "  gem-same-key-0000QRST "},
                                {"GOOGLE_API_KEY", "gem-same-key-0000QRST"},
                                {"XAI_API_KEY", "xai-short"}};
  ASSERT_TRUE(base::MkdirAll(home.sub("codex"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("codex/auth.json"), R"({"OPENAI_API_KEY":" sk-codex-file-key-LMNO "})"));
  auto [s1, keys] = call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(found(keys),
            "anthropic|env|ANTHROPIC_API_KEY|ABCD|work;gemini|env|GEMINI_API_KEY|QRST;"
            "openai|file|~/.codex/auth.json|LMNO;xai|env|XAI_API_KEY|;");
  EXPECT_FALSE(keys.contains("envEmpty"));
  EXPECT_FALSE(shellRan());
  EXPECT_EQ(fileText(), "{\n  \"keys\": \"look\"\n}\n");

  // With the shell allowed, a key set both here and in the shell shows once,
  // under the variable; the shell's own key comes from "your shell setup".
  auto [s2, shell] = call("POST", "/companion/discover/consent", R"({"scope":"shell","answer":"look"})");
  ASSERT_EQ(s2, 200);
  EXPECT_TRUE(shellRan());
  EXPECT_EQ(found(shell),
            "anthropic|env|ANTHROPIC_API_KEY|ABCD|work;gemini|env|GEMINI_API_KEY|QRST;"
            "openai|file|~/.codex/auth.json|LMNO;openrouter|env|your shell setup|WXYZ;xai|env|XAI_API_KEY|;");

  // The Codex file key is chosen: the grant reads the file anew.
  auto [s3, used] = call("POST", "/companion/discover/use", R"({"provider":"openai","origin":"~/.codex/auth.json"})");
  ASSERT_EQ(s3, 200);
  EXPECT_NE(found(used).find("openai|file|~/.codex/auth.json|LMNO|used;"), std::string::npos);
  auto cred = qvlauth::ResolveWith({"OPENAI_API_KEY"}, "", Error("none"));
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Key, "sk-codex-file-key-LMNO");
  EXPECT_EQ(cred->KeySource, "OPENAI_API_KEY (approved in Quorvel)");
}

TEST_F(Discover, AChosenShellKeyIsGrantedKeptOutOfTheFileAndRegrantedAtStart) {
  auto [s0, a] = call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})");
  ASSERT_EQ(s0, 200);
  auto [s1, v] = call("POST", "/companion/discover/consent", R"({"scope":"shell","answer":"look"})");
  ASSERT_EQ(s1, 200);
  // Only the shell had keys: the runner's environment is empty of them.
  EXPECT_TRUE(v["envEmpty"].as_bool());
  EXPECT_EQ(found(v), "anthropic|env|your shell setup|ABCD|work;openrouter|env|your shell setup|WXYZ;");

  auto [s2, u] = call("POST", "/companion/discover/use", R"({"provider":"openrouter","origin":"your shell setup"})");
  ASSERT_EQ(s2, 200);
  auto cred = qvlauth::ResolveWith({"OPENROUTER_API_KEY"}, "", Error("none"));
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Key, kShellKey);
  const std::string file = fileText();
  EXPECT_EQ(file.find(kShellKey), std::string::npos);
  EXPECT_NE(file.find("\"envName\": \"OPENROUTER_API_KEY\""), std::string::npos) << file;

  // A restart: the grant is gone until the shell is read again.
  qvlauth::Grant("OPENROUTER_API_KEY", nullptr);
  forgetShellScan();
  ASSERT_FALSE(qvlauth::ResolveWith({"OPENROUTER_API_KEY"}, "", Error("none")));
  RestoreDiscoveredKeys(Context::Background());
  auto again = qvlauth::ResolveWith({"OPENROUTER_API_KEY"}, "", Error("none"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Key, kShellKey);

  // Dropping the choice withdraws the grant.
  auto [s3, off] =
      call("POST", "/companion/discover/use", R"({"provider":"openrouter","origin":"your shell setup","off":true})");
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(found(off).find("used"), std::string::npos);
  EXPECT_FALSE(qvlauth::ResolveWith({"OPENROUTER_API_KEY"}, "", Error("none")));
}

TEST_F(Discover, AKeyThatIsGoneIsRefusedAndTheFileStays) {
  ASSERT_EQ(call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})").first, 200);
  const std::string before = fileText();
  auto [s, e] = call("POST", "/companion/discover/use", R"({"provider":"deepseek","origin":"DEEPSEEK_API_KEY"})");
  EXPECT_EQ(s, 409);
  EXPECT_EQ(e["error"].as_string(), "not_found");
  EXPECT_EQ(fileText(), before);
  for (const char* body : {R"({"provider":"deepseek"})", "nope",
                           R"({"provider":"deepseek","origin":"DEEPSEEK_API_KEY","off":"yes"})"}) {
    auto [s2, e2] = call("POST", "/companion/discover/use", body);
    EXPECT_EQ(s2, 400) << body;
    EXPECT_EQ(e2["message"].as_string(), "name one key: provider and origin") << body;
  }
}

TEST_F(Discover, AFileThatDoesNotReadIsKeptAsideBeforeAnAnswerIsWritten) {
  const std::string path = home.sub(".quorvel/discover.json");
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  for (const std::string& broken : {std::string(R"({"keys": "look", "used": [{"provider": "openai")"),
                                    std::string("[1,2]")}) {
    SCOPED_TRACE(broken);
    (void)base::Remove(path + ".broken");
    ASSERT_TRUE(base::WriteFileAtomic(path, broken, 0600));
    // Reading it changes nothing.
    ASSERT_EQ(call("GET", "/companion/discover").first, 200);
    EXPECT_FALSE(base::ReadFile(path + ".broken"));
    ASSERT_EQ(call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"not_now"})").first, 200);
    EXPECT_EQ(fileText(), "{\n  \"keys\": \"not_now\"\n}\n");
    EXPECT_EQ(base::ReadFile(path + ".broken").value_or(""), broken);
  }
  // A file that reads is never taken for a broken one.
  ASSERT_TRUE(base::Remove(path + ".broken"));
  ASSERT_EQ(call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})").first, 200);
  EXPECT_EQ(fileText(), "{\n  \"keys\": \"look\"\n}\n");
  EXPECT_FALSE(base::ReadFile(path + ".broken"));
}

TEST_F(Discover, OnlyAKnownShellIsStarted) {
  ASSERT_EQ(call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})").first, 200);
  for (const char* shell : {"/bin/sh", "/usr/bin/env"}) {
    forgetShellScan();
    testutil::ScopedEnv sh{"SHELL", shell};
    auto [s, v] = call("POST", "/companion/discover/consent", R"({"scope":"shell","answer":"look"})");
    ASSERT_EQ(s, 200);
    EXPECT_EQ(base::Marshal(v["found"]), "[]") << shell;
  }
  EXPECT_FALSE(shellRan());
}

}  // namespace
}  // namespace qvl::accountroutes
