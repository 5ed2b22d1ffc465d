// Bought model access, the Claude sign-in report, the retired token routes,
// the one-time erase of old tokens and the capacity snapshots through the
// built runner: with a stand-in keychain program (its path a setting) the
// key goes to it on standard input and is read back; without one it lands
// in a private key file.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/refusals.hpp"
#include "runner/internal/models/bought/fake_security_test.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "bought-token";

using Reply = e2e::JsonReply;

Reply call(const e2e::RunnerProcess& runner, std::string method, std::string path, std::string body = "") {
  return e2e::ReplyOf(e2e::Call(runner, kToken, std::move(method), std::move(path), std::move(body)));
}

TEST(RunnerBought, TheKeychainFormTheReportAndTheEraseOnce) {
  testutil::TempDir home{"bought-e2e"};
  const std::string security = bought::FakeSecurity(home.sub("security"), home.sub("keychain"));
  const std::string product = home.sub(".quorvel");
  ASSERT_TRUE(base::MkdirAll(product, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "claude-subscriptions.json"), R"({"items":[{"label":"work"}]})"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "claude-subscription.work"), "old-token"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "claude-subscription"), "old-token"));
  const e2e::RunnerOptions options = e2e::WithoutMachineAgents(home, kToken, {"QVL_SECURITY_BIN=" + security});
  {
    e2e::RunnerProcess runner(options);
    ASSERT_TRUE(runner.WaitHealthy());
    // The old tokens went at start-up, with their keychain items.
    EXPECT_TRUE(base::Exists(base::Join(product, "claude-subscriptions.erased")));
    EXPECT_FALSE(base::Exists(base::Join(product, "claude-subscription.work")));
    EXPECT_FALSE(base::Exists(base::Join(product, "claude-subscription")));
    const std::string erase_calls = base::ReadFile(home.sub("keychain/calls")).value_or("");
    EXPECT_NE(erase_calls.find("delete-generic-password -s quorvel-claude-subscription/work -a "), std::string::npos)
        << erase_calls;

    // Each refusal answers before anything is stored.
    const std::vector<testutil::Refusal> refusals = {
        {R"({"id":"seller-1","baseUrl":"https://s.example","key":"sk-ant-abcdefgh","format":"openai"})", 400,
         "format_unsupported",
         "this access speaks the OpenAI chat format; Claude Code and qvl code on this machine speak the Anthropic "
         "format only, so the machine keeps its own login"},
        {R"({"id":"seller-1","baseUrl":"http://s.example","key":"sk-ant-abcdefgh"})", 400, "bad_request",
         "the seller address must be https: the key travels in a header"},
        {R"({"id":"seller-1","baseUrl":"https://s.example","key":"short"})", 400, "bad_request",
         "the key does not look like a key: 8 to 2048 letters, digits and -_.~+/=:"},
        {"{", 400, "bad_request", "body must be JSON with id, baseUrl and key"},
    };
    testutil::ExpectRefusals(
        refusals, [&](const std::string& body) { return call(runner, "POST", "/companion/accounts/bought", body); });
    EXPECT_FALSE(base::Exists(base::Join(product, "bought-access.json")));

    Reply chosen = call(runner, "POST", "/companion/accounts/bought",
                        R"({"id":"seller-1","baseUrl":"https://api.seller.example/v1/messages","key":"sk-ant-abcdefgh"})");
    ASSERT_EQ(chosen.status, 200) << base::Marshal(chosen.body);
    EXPECT_EQ(base::Marshal(chosen.body), R"({"status":"active","id":"seller-1","host":"api.seller.example"})");
    // The key went on standard input and was read back; no argument held it.
    const std::string stdin_line = base::ReadFile(home.sub("keychain/stdin")).value_or("");
    EXPECT_TRUE(stdin_line.starts_with("add-generic-password -U -s quorvel-bought-access/seller-1 -a ")) << stdin_line;
    EXPECT_TRUE(stdin_line.ends_with(" -w sk-ant-abcdefgh\n")) << stdin_line;
    const std::string calls = base::ReadFile(home.sub("keychain/calls")).value_or("");
    EXPECT_EQ(calls.find("sk-ant"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-i\nfind-generic-password -s quorvel-bought-access/seller-1 -a "), std::string::npos) << calls;
    const std::string records = base::Join(product, "bought-access.json");
    EXPECT_EQ(base::Stat(records)->mode & 0777, 0600u);
    EXPECT_EQ(base::ReadFile(records)->find("sk-ant"), std::string::npos);
    EXPECT_FALSE(base::Exists(base::Join(product, "bought-keys")));

    // The report shows the access beside the mode; the old routes are gone.
    Reply auth = call(runner, "GET", "/machine/claude-auth");
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(base::Marshal(auth.body), R"({"mode":"none","managed":{"present":false},"bought":"api.seller.example"})");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/machine/claude-auth"},
             {"DELETE", "/machine/claude-auth"},
             {"GET", "/claude/subscriptions"},
             {"POST", "/claude/subscriptions"},
             {"DELETE", "/claude/subscriptions/work"},
             {"POST", "/claude/subscriptions/work/activate"}}) {
      Reply gone = call(runner, method, path, "{whatever");
      EXPECT_EQ(gone.status, 410) << method << " " << path;
      EXPECT_EQ(gone.body["error"], "removed") << method << " " << path;
      EXPECT_EQ(gone.body["message"],
                "Quorvel no longer stores Claude subscription tokens. Add your Claude account in QOR: Brain, Your AI, "
                "+ Claude subscription");
    }

    // Forgetting deletes the record and the keychain item.
    Reply forgot = call(runner, "DELETE", "/companion/accounts/bought/active?forget=seller-1");
    EXPECT_EQ(forgot.status, 200);
    EXPECT_EQ(forgot.body["status"], "released");
    EXPECT_NE(base::ReadFile(home.sub("keychain/calls"))->find("delete-generic-password -s quorvel-bought-access/seller-1"),
              std::string::npos);
    EXPECT_EQ(base::Marshal(call(runner, "GET", "/companion/accounts").body["bought"]), "[]");
  }
  // The erase ran once: a later start leaves what is there alone.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "claude-subscription"), "old-token"));
  e2e::RunnerProcess again(options);
  ASSERT_TRUE(again.WaitHealthy());
  EXPECT_TRUE(base::Exists(base::Join(product, "claude-subscription")));
}

TEST(RunnerBought, WithoutAKeychainTheKeyIsAPrivateFileAndCapacityListsAccounts) {
  testutil::TempDir home{"bought-e2e-file"};
  const std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  e2e::RunnerProcess runner(
      e2e::WithoutMachineAgents(home, kToken, {"QVL_SECURITY_BIN=" + home.sub("no-security"), "CLAUDE_BIN=" + claude}));
  ASSERT_TRUE(runner.WaitHealthy());
  Reply chosen = call(runner, "POST", "/companion/accounts/bought",
                      R"({"id":"seller-2","baseUrl":"http://127.0.0.1:9/","key":"sk-ant-abcdefgh","auth":"bearer"})");
  ASSERT_EQ(chosen.status, 200) << base::Marshal(chosen.body);
  const std::string key = home.sub(".quorvel/bought-keys/seller-2");
  EXPECT_EQ(base::ReadFile(key).value_or(""), "sk-ant-abcdefgh\n");
  EXPECT_EQ(base::Stat(key)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(home.sub(".quorvel/bought-keys"))->mode & 0777, 0700u);
  EXPECT_EQ(call(runner, "GET", "/machine/claude-auth").body["bought"], "127.0.0.1:9");
  EXPECT_EQ(call(runner, "DELETE", "/companion/accounts/bought/active").body["status"], "released");

  // Capacity: the four programs, then one per account with a home.
  ASSERT_EQ(call(runner, "POST", "/companion/accounts", R"({"provider":"claude","label":"Work","mode":"new"})").status,
            202);
  Reply snaps = call(runner, "GET", "/companion/capacity");
  ASSERT_EQ(snaps.status, 200);
  std::vector<std::string> ids;
  for (const auto& s : snaps.body.as_array()) ids.push_back(s["connectionId"].as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-cli", "codex-cli", "google-cli", "grok-cli", "claude-cli:claude-work"}));
  EXPECT_EQ(snaps.body[1]["health"], "unavailable");
}

}  // namespace
}  // namespace qvl
