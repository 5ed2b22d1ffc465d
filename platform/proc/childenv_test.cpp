/*
 * Checks which entries of a child's environment are removed before it starts, using hand-written
 * lists, so the environment of the test run plays no part. Strip removes a fixed set of names,
 * while WithoutCredentials also removes what looks like a credential by its name. ElementsAre
 * compares content, order and length together, so an entry that is lost, left over or moved fails
 * the test.
 */
#include "platform/proc/childenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qvl::proc::childenv {
namespace {

using ::testing::ElementsAre;

// The whole name before '=' has to match: TERMINAL_TOKEN goes while TERMINAL_TOKEN_EXTRA stays. An
// entry without '=' has no name to match and passes through.
TEST(StripTest, DropsExactNamesOnly) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin",
      "TERMINAL_TOKEN=abc",
      "CLAUDECODE=1",
      "CLAUDE_CODE_SESSION_ID=s1",
      "CLAUDE_CODE_THEME=dark",  // begins like a marker but is not one
      "QUORVEL_M2M_TOKEN=m2m",
      "LINEAR_API_KEY=lin",
      "CLAUDE_PLUGIN_DATA=/x",
      "NOEQUALS",
      "TERMINAL_TOKEN_EXTRA=keep",
      "HOME=/home/u",
  };
  const std::vector<std::string> before = env;
  EXPECT_THAT(Strip(env), ElementsAre("PATH=/usr/bin", "CLAUDE_CODE_THEME=dark", "NOEQUALS",
                                      "TERMINAL_TOKEN_EXTRA=keep", "HOME=/home/u"));
  EXPECT_EQ(env, before);
}

TEST(StripTest, EveryMarkerGoes) {
  std::vector<std::string> env;
  // Written out by hand rather than read from RunnerSecrets, so a name that drops out of the
  // stripped set fails here.
  for (const char* n : {"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_ENTRYPOINT",
                        "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_MESSAGING_TOKEN",
                        "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_PID", "CLAUDE_PROJECT_DIR", "CLAUDE_PLUGIN_ROOT",
                        "CLAUDE_PLUGIN_DATA", "TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN", "LINEAR_API_KEY",
                        "ORCHESTRATOR_TOKEN", "FORGEJO_API_TOKEN", "JIRA_API_KEY", "QUORVEL_REDIS_URL",
                        "FIRECRAWL_API_KEY", "RECALL_CLOUD_TOKEN", "RECALL_EMBED_TOKEN", "ZERRIN_HOST_PG_PASSWORD",
                        "QVL_HANDOVER_STATE"}) {
    // The value is left empty, as in "CLAUDECODE=", to show that the name alone decides.
    env.push_back(std::string(n) + "=");
  }
  // One entry must survive, or a Strip that returned an empty list would pass.
  env.push_back("KEEP=1");
  EXPECT_THAT(Strip(env), ElementsAre("KEEP=1"));
}

// The table is the runner's own: every name in it goes, and the provider
// keys that an agent program the person runs reads under its own name stay
// for the callers that pass them on.
TEST(StripTest, TheRunnersOwnSecretsGoAndAnAgentsProviderKeysStay) {
  std::vector<std::string> env;
  // Read from the table itself, so a name added there is covered without a change here.
  for (std::string_view n : RunnerSecrets()) {
    env.push_back(std::string(n) + "=v");
    EXPECT_TRUE(IsNamedCredential(n)) << n;
  }
  for (const char* kept : {"ANTHROPIC_API_KEY=a", "OPENAI_API_KEY=o", "GH_TOKEN=g", "FIRECRAWL_URL=http://x"}) {
    env.emplace_back(kept);
  }
  EXPECT_THAT(Strip(env), ElementsAre("ANTHROPIC_API_KEY=a", "OPENAI_API_KEY=o", "GH_TOKEN=g", "FIRECRAWL_URL=http://x"));
}

// A shape needs something before its suffix: GITHUB_TOKEN counts, TOKEN and _TOKEN do not. The
// suffix must also end the name and include its underscore, which rules out TOKENS_USED and
// MONKEY.
TEST(CredentialsTest, NamesAndShapes) {
  struct Case {
    const char* name;
    bool credential;
  };
  const Case cases[] = {
      // named, whatever their shape
      {"QUORVEL_REDIS_URL", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"ANTHROPIC_CUSTOM_HEADERS", true},
      {"ZERRIN_DATABASE_URL", true},
      {"QUORVEL_LLM_KEY", true},
      {"API_KEY", true},
      // the shapes, in any case
      {"GITHUB_TOKEN", true},
      {"FORGEJO_API_TOKEN", true},
      {"JIRA_API_KEY", true},
      {"MY_PASSWORD", true},
      {"my_password", true},
      {"STRIPE_SECRET", true},
      {"Some_Api_Key", true},
      // not credentials: addresses, switches, look-alikes
      {"PATH", false},
      {"HOME", false},
      {"LOCAL_LLM_URL", false},
      {"QUORVEL_CONTROL_URL", false},
      {"TOKEN", false},
      {"_TOKEN", false},
      {"TOKENS_USED", false},
      {"SSH_AUTH_SOCK", false},
      {"MONKEY", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCredential(c.name), c.credential) << c.name;
}

TEST(CredentialsTest, WithoutCredentialsKeepsOrderAndTheRest) {
  const std::vector<std::string> env = {"PATH=/usr/bin", "GH_TOKEN=g",        "CLAUDECODE=1", "NOEQUALS",
                                        "db_password=p", "HOME=/home/u",      "TERMINAL_TOKEN=t",
                                        "SSH_AUTH_SOCK=/s", "OPENAI_API_KEY=o"};
  // Five of the nine entries go: CLAUDECODE and TERMINAL_TOKEN, which Strip removes too, and
  // GH_TOKEN, db_password and OPENAI_API_KEY, which only this call removes.
  EXPECT_THAT(WithoutCredentials(env), ElementsAre("PATH=/usr/bin", "NOEQUALS", "HOME=/home/u", "SSH_AUTH_SOCK=/s"));
  // Strip alone leaves the person's own tokens to children that need them.
  EXPECT_THAT(Strip(env), ElementsAre("PATH=/usr/bin", "GH_TOKEN=g", "NOEQUALS", "db_password=p", "HOME=/home/u",
                                      "SSH_AUTH_SOCK=/s", "OPENAI_API_KEY=o"));
}

}  // namespace
}  // namespace qvl::proc::childenv
