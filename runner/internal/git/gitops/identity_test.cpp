/*
 * Checks the order of identity sources, the naming of agent authors and the rules of commitAll by
 * running git in gittest repositories and reading the result back from its log. The identity tests
 * first shut out the configuration of the machine they run on, since it would otherwise decide the
 * outcome. The resolver test also changes state shared with the git runner and has to undo it.
 */
#include "runner/internal/git/gitops/identity.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

const Context kId = Context::Background();

// Points the global configuration at an empty file, skips the system one and unsets the author and
// committer variables, which outrank configuration in git. It is declared ahead of the repository
// so that this holds from the first git call.
struct NoUserConfig {
  testutil::ScopedEnv env;
  NoUserConfig() {
    env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
      env.Set(k, std::nullopt);
    }
  }
};

TEST(Identity, SourcesInOrder) {
  NoUserConfig clean;
  gittest::Repo repo;
  std::optional<ForgeIdentity> account;
  // The account is captured by reference, so each assignment below changes what the next lookup
  // answers.
  AccountLookup lookup = [&](const Context&, std::string_view) { return account; };

  EXPECT_EQ(effectiveIdentity(kId, repo.path(), lookup).Source, "none");

  account = ForgeIdentity{.login = "ann", .gitName = "", .gitEmail = ""};  // no git e-mail: falls through
  EXPECT_EQ(effectiveIdentity(kId, repo.path(), lookup).Source, "none");

  testutil::TempDir cfg;
  ASSERT_TRUE(base::WriteFileAtomic(cfg.sub("gitconfig"), "[user]\n\tname = Machine\n\temail = m@example.com\n"));
  // The account without an e-mail is still in place, so this also shows that such an account does
  // not block the machine's configuration.
  clean.env.Set("GIT_CONFIG_GLOBAL", cfg.sub("gitconfig"));
  GitIdentity machine = effectiveIdentity(kId, repo.path(), lookup);
  EXPECT_EQ(machine.Source, "machine");
  EXPECT_EQ(machine.Email, "m@example.com");

  // The machine's configuration stays set, which proves that the account wins over it. The empty
  // gitName makes the login the name.
  account = ForgeIdentity{.login = "ann", .gitName = "", .gitEmail = "ann@example.com"};
  GitIdentity profile = effectiveIdentity(kId, repo.path(), lookup);
  EXPECT_EQ(profile.Source, "profile");
  EXPECT_EQ(profile.Name, "ann");
  EXPECT_EQ(profile.Account, "ann");
  EXPECT_EQ(base::Marshal(ToJSON(profile)),
            "{\"name\":\"ann\",\"email\":\"ann@example.com\",\"source\":\"profile\",\"account\":\"ann\"}");

  // Only the e-mail is set locally. The name must come back empty although the account and the
  // machine could both supply one.
  repo.Git({"config", "user.email", "local@example.com"});
  GitIdentity local = effectiveIdentity(kId, repo.path(), lookup);
  EXPECT_EQ(local.Source, "repo");
  EXPECT_EQ(local.Name, "");
  EXPECT_FALSE(base::Contains(base::Marshal(ToJSON(local)), "account"));
}

TEST(Identity, ResolverGivesTheAccountsIdentityToCommits) {
  NoUserConfig clean;
  gittest::Repo repo;
  gitrun::setGitIdentityResolver(identityResolverFor([](const Context&, std::string_view) {
    return std::optional<ForgeIdentity>(ForgeIdentity{.login = "ann", .gitName = "Ann Lee", .gitEmail = "ann@x.org"});
  }));
  repo.Write("a.txt", "1\n");
  auto hash = commitAll(kId, repo.path(), "first", {}, false, "", "");
  // Reset before the assertion: ASSERT_TRUE leaves the test on failure, and the resolver would
  // stay installed for later tests.
  gitrun::setGitIdentityResolver(nullptr);
  ASSERT_TRUE(hash) << hash.error().Message();
  // The author was blank, so no --author was passed; author and committer must both come from the
  // resolver.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}), "Ann Lee <ann@x.org>|Ann Lee <ann@x.org>");
}

TEST(AgentAuthor, NamesSlugsAndFamilies) {
  struct Case {
    std::string driver, model, name, email;
  } cases[] = {
      {"claude", "claude-opus-4-1", "Claude (opus)", "claude@"},
      {"codex-cli", "gpt-5", "Codex (gpt)", "codex@"},
      {"google-gemini", "", "Gemini", "gemini@"},
      {"opencode", "", "Opencode", "opencode@"},
      {"My Agent", "x-sonnet-gpt", "My Agent (sonnet)", "my-agent@"},
      {"", "haiku", "Agent (haiku)", "agent@"},
  };
  // The expected e-mails in the table stop at the "@"; the domain is appended here, so the table
  // does not depend on it.
  for (const auto& c : cases) {
    auto [name, email] = agentAuthorOf(c.driver, c.model);
    EXPECT_EQ(name, c.name) << c.driver;
    EXPECT_EQ(email, c.email + std::string(kAgentMailDomain)) << c.driver;
  }
}

TEST(CommitAll, AuthorRulesAndAmend) {
  gittest::Repo repo;
  repo.Git({"config", "user.name", "Test Author"});
  repo.Git({"config", "user.email", "author@example.com"});
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  repo.Write("a.txt", "2\n");
  struct Bad {
    // Each pair breaks a different rule: a leading dash, a missing "@", an angle bracket, a line
    // break.
    std::string name, email;
  } bad[] = {{"-x", "a@b"}, {"Ann", "no-at"}, {"An<n", "a@b"}, {"Ann", "a@b\nx"}};
  for (const auto& b : bad) {
    auto r = commitAll(kId, repo.path(), "m", {}, false, b.name, b.email);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(isInputErr(r.error()));
    EXPECT_EQ(r.error().Message(), "author must be a plain name and email");
  }
  // a.txt holds an uncommitted change, so staging ahead of the author check would make it show up
  // here.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "");  // nothing was staged
  // The e-mail alone would pass, but the blank name voids the whole author and the repository's
  // configured one is used.
  auto blank = commitAll(kId, repo.path(), "blank author", {"a.txt"}, false, " ", "x@y");
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an"}), "Test Author");

  auto agent = agentAuthorOf("claude", "opus");
  repo.Write("b.txt", "new\n");
  auto by_agent = commitAll(kId, repo.path(), "by agent", {}, false, agent.first, agent.second);
  ASSERT_TRUE(by_agent);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae>"}),
            "Claude (opus) <claude@" + std::string(kAgentMailDomain) + ">");

  repo.Write("c.txt", "left alone\n");
  // With neither paths nor staged changes the amend replaces only the message; c.txt stays
  // untracked and the commit still holds just b.txt.
  auto amended = commitAll(kId, repo.path(), "reworded", {}, true, "", "");
  ASSERT_TRUE(amended);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "reworded");
  EXPECT_EQ(repo.Git({"show", "--name-only", "--format=", "HEAD"}), "b.txt");  // nothing new staged
}

}  // namespace
}  // namespace qvl::gitops
