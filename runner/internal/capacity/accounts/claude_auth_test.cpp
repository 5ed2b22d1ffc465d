#include "runner/internal/capacity/accounts/claude_auth.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::accounts {
namespace {

TEST(ClaudeAuth, ReportsTheWayClaudeCodeWouldSignIn) {
  testutil::TempHome home;
  testutil::ScopedEnv env("QVL_SECURITY_BIN", home.sub("no-security"));
  const Context ctx = Context::Background();
  EXPECT_EQ(base::Marshal(ToJSON(probeClaudeAuth(ctx, {}))), R"({"mode":"none","managed":{"present":false}})");
  EXPECT_EQ(probeClaudeAuth(ctx, {"ANTHROPIC_API_KEY=  "}).Mode, "none");
  EXPECT_EQ(probeClaudeAuth(ctx, {"ANTHROPIC_AUTH_TOKEN=tok"}).Mode, "api-key");
  // Claude Code's own login file counts as its keychain login.
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"), "{}", 0600));
  EXPECT_EQ(probeClaudeAuth(ctx, {}).Mode, "keychain-login");
  EXPECT_EQ(probeClaudeAuth(ctx, {"ANTHROPIC_API_KEY=sk"}).Mode, "api-key");
  // An active stored account with a home comes first; the bought access
  // shows beside it and never changes the mode.
  auto acct = addProfileAccount("claude", "Work");
  ASSERT_TRUE(acct) << acct.error().Message();
  ASSERT_TRUE(activateAccount(acct->ID));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"b1","label":"B","baseUrl":"https://b.example:8443",)"
                                    R"("auth":"bearer"}],"active":"b1"})",
                                    0600));
  EXPECT_EQ(base::Marshal(ToJSON(probeClaudeAuth(ctx, {"ANTHROPIC_API_KEY=sk"}))),
            R"({"mode":"account","account":"Work","managed":{"present":false},"bought":"b.example:8443"})");
  EXPECT_EQ(claudeProfileAccount()->ID, acct->ID);
}

TEST(ClaudeAuth, ReadsTheManagedPolicy) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {R"({"forceLoginMethod":"claudeai","forceLoginOrgUUID":"o-1","other":1})",
       R"({"present":true,"forceLoginMethod":"claudeai","forceLoginOrgUUID":"o-1"})"},
      {"not json", R"({"present":true})"},
      {R"({"forceLoginMethod":7,"forceLoginOrgUUID":"o-1"})", R"({"present":true})"},
      {"[]", R"({"present":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(ToJSON(parseManagedPolicy(c.text))), c.json) << c.text;
  // This system keeps no policy file; a path set for it is read, and one
  // that cannot be read (missing, a folder) is no policy.
  EXPECT_EQ(managedPolicyPath(), "");
  EXPECT_FALSE(readManagedPolicy().present);
  testutil::TempDir dir("policy-");
  const std::string file = dir.sub("managed-settings.json");
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"forceLoginMethod":"console"})", 0644));
  setManagedPolicyPath(file);
  EXPECT_EQ(base::Marshal(ToJSON(readManagedPolicy())), R"({"present":true,"forceLoginMethod":"console"})");
  setManagedPolicyPath(dir.path());
  EXPECT_FALSE(readManagedPolicy().present);
  setManagedPolicyPath(dir.sub("missing.json"));
  EXPECT_FALSE(readManagedPolicy().present);
  setManagedPolicyPath("");
}

// A keychain program that logs its calls and fails deletes of "broken".
std::string fakeSecurity(const testutil::TempHome& home) {
  const std::string path = home.sub("security");
  EXPECT_TRUE(base::WriteFileAtomic(path,
                                    "#!/bin/sh\n"
                                    "echo \"$*\" >> '" + home.sub("calls") + "'\n"
                                    "case \"$3\" in\n"
                                    "  */broken) echo 'keychain locked' >&2; exit 1 ;;\n"
                                    // what it says of a missing item is in the system's language
                                    "  */gone) echo 'Das Objekt wurde nicht gefunden.' >&2; exit 44 ;;\n"
                                    "esac\n",
                                    0755));
  return path;
}

TEST(EraseClaudeTokenLabels, ErasesTheOldTokensOnce) {
  testutil::TempHome home;
  testutil::ScopedEnv env("QVL_SECURITY_BIN", fakeSecurity(home));
  const std::string dir = home.sub(".quorvel");
  EXPECT_EQ(EraseClaudeTokenLabels(), 0);  // nothing there
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/claude-subscriptions.erased")));
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscriptions.json"),
                                    R"({"items":[{"label":"work"},{"label":"../x"},{"label":"a b"},{"label":"gone"}]})"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription.work"), "tok"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription.home"), "tok"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription.keychain"), ""));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "keep-me"), "x"));
  // default (the keychain mark), gone, home, work.
  EXPECT_EQ(EraseClaudeTokenLabels(), 4);
  for (const char* f : {"claude-subscriptions.json", "claude-subscription.work", "claude-subscription.home",
                        "claude-subscription.keychain"}) {
    EXPECT_FALSE(base::Exists(base::Join(dir, f))) << f;
  }
  EXPECT_TRUE(base::Exists(base::Join(dir, "keep-me")));
  const std::string calls = *base::ReadFile(home.sub("calls"));
  EXPECT_NE(calls.find("delete-generic-password -s quorvel-claude-subscription -a "), std::string::npos) << calls;
  EXPECT_NE(calls.find("delete-generic-password -s quorvel-claude-subscription/work -a "), std::string::npos);
  EXPECT_EQ(calls.find("../x"), std::string::npos);
  const std::string marker = base::Join(dir, "claude-subscriptions.erased");
  ASSERT_TRUE(base::Exists(marker));
  EXPECT_EQ(base::Stat(marker)->mode & 0777, 0600u);
  EXPECT_TRUE(base::ReadFile(marker)->ends_with("Z\n"));
  // The marker makes every later start skip the erase.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription"), "tok"));
  EXPECT_EQ(EraseClaudeTokenLabels(), 0);
  EXPECT_TRUE(base::Exists(base::Join(dir, "claude-subscription")));
}

TEST(EraseClaudeTokenLabels, AnIncompleteEraseTriesAgainNextTime) {
  testutil::TempHome home;
  testutil::ScopedEnv env("QVL_SECURITY_BIN", fakeSecurity(home));
  const std::string dir = home.sub(".quorvel");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription.broken"), "tok"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "claude-subscription"), "tok"));
  EXPECT_EQ(EraseClaudeTokenLabels(), 2);
  EXPECT_FALSE(base::Exists(base::Join(dir, "claude-subscriptions.erased")));
  EXPECT_FALSE(base::Exists(base::Join(dir, "claude-subscription")));
  // The token whose keychain item could not be deleted is tried again.
  EXPECT_TRUE(base::Exists(base::Join(dir, "claude-subscription.broken")));
  EXPECT_EQ(EraseClaudeTokenLabels(), 1);
  EXPECT_FALSE(base::Exists(base::Join(dir, "claude-subscriptions.erased")));
}

TEST(ClaudeEnvForAccount, ATabsAccountWinsOverBoughtAccess) {
  testutil::TempHome home;
  testutil::ScopedEnv env("QVL_SECURITY_BIN", home.sub("no-security"));
  auto claude = addProfileAccount("claude", "Tab");
  auto codex = addProfileAccount("codex", "Tab");
  ASSERT_TRUE(claude && codex);
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"b1","label":"B","baseUrl":"https://b.example",)"
                                    R"("auth":"bearer"}],"active":"b1"})",
                                    0600));
  const EnvList in{"PATH=/bin", "CLAUDE_CONFIG_DIR=/old", "anthropic_api_key=x"};
  auto tab = claudeEnvForAccount(Context::Background(), "claude", claude->ID, in);
  ASSERT_TRUE(tab) << tab.error().Message();
  EXPECT_EQ(*tab, (EnvList{"PATH=/bin", "CLAUDE_CONFIG_DIR=" + claude->Home}));
  auto wrong = claudeEnvForAccount(Context::Background(), "claude", codex->ID, in);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "that account is not on this machine for this provider");
  // Without an account the bought access applies, and its key is missing.
  EXPECT_FALSE(claudeEnvForAccount(Context::Background(), "claude", "", in));
  EXPECT_EQ(*claudeEnvForAccount(Context::Background(), "grok", "", in), in);
}

}  // namespace
}  // namespace qvl::accounts
