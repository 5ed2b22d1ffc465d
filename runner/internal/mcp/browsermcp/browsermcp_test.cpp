/*
 * Checks the planning, cache and usage parts of the command without starting npx: plan and
 * withOwnCache get a made-up environment from envOf, and Run is called only with words that return
 * before a process is needed. The cache tests do touch the disk, inside temporary folders.
 */
#include "runner/internal/mcp/browsermcp/browsermcp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::browsermcp {
namespace {

// The map is moved into the lambda, so the lookup stays valid after the caller's temporary map is
// gone.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs plan over a table and compares whole argument lists, so order is checked too: package
// first, our defaults next, the person's words last.
TEST(BrowserMcp, PlansTheServersArgumentsWithThePersonsLast) {
  const std::string pkg(kPackage);
  // The run of 48 letters stands for the secret and is what the loop searches the arguments for.
  const std::string secret = "http://127.0.0.1:9222/" + std::string(48, 'a');
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra, want, want_env;
  };
  // The last row covers two near misses at once: a blank QUORVEL_CDP counts as unset, and
  // --headed-ish is not --headed, so --headless is still added.
  const std::vector<Case> cases = {
      {{}, {}, {"-y", pkg, "--headless", "--output-dir", ".quorvel/browser/mcp"}, {}},
      {{}, {"--headed"}, {"-y", pkg, "--output-dir", ".quorvel/browser/mcp", "--headed"}, {}},
      // The person's own endpoint wins, and ours is not handed over at all.
      {{{"QUORVEL_CDP", " " + secret + " "}},
       {"--cdp-endpoint=http://127.0.0.1:1"},
       {"-y", pkg, "--output-dir", ".quorvel/browser/mcp", "--cdp-endpoint=http://127.0.0.1:1"},
       {}},
      // The endpoint, with its secret, goes by the environment, never the
      // arguments (which every local user can read).
      {{{"QUORVEL_CDP", secret}},
       {},
       {"-y", pkg, "--output-dir", ".quorvel/browser/mcp"},
       {"PLAYWRIGHT_MCP_CDP_ENDPOINT=" + secret}},
      {{{"QUORVEL_PLAYWRIGHT_MCP", " @playwright/mcp@latest "}},
       {"--output-dir", "/tmp/x", "--headless=false"},
       {"-y", "@playwright/mcp@latest", "--output-dir", "/tmp/x", "--headless=false"},
       {}},
      {{{"QUORVEL_CDP", "  "}},
       {"--headed-ish"},
       {"-y", pkg, "--headless", "--output-dir", ".quorvel/browser/mcp", "--headed-ish"},
       {}},
  };
  for (const auto& c : cases) {
    Plan p = plan(envOf(c.env), c.extra);
    EXPECT_EQ(p.program, "npx");
    EXPECT_EQ(p.args, c.want);
    EXPECT_EQ(p.env, c.want_env);
    // Checked for each row, so a new row that lets the endpoint slip into an argument fails even
    // if its expected list was written wrongly.
    for (const auto& a : p.args) EXPECT_EQ(a.find(std::string(48, 'a')), std::string::npos) << a;
  }
}

TEST(BrowserMcp, GivesThePackageRunnerACacheOfItsOwn) {
  testutil::TempDir home;
  // This variable does not hide the namespace in base::Exists below, since name lookup before `::`
  // ignores variables.
  const std::vector<std::string> base = {"PATH=/usr/bin"};
  auto own = withOwnCache(base, envOf({{"HOME", home.path()}}));
  EXPECT_EQ(own, (std::vector<std::string>{"PATH=/usr/bin", "npm_config_cache=" + home.path() + "/.quorvel/cache/npm"}));
  EXPECT_TRUE(base::Exists(home.path() + "/.quorvel/cache/npm"));

  testutil::TempDir other;
  EXPECT_EQ(withOwnCache(base, envOf({{"HOME", other.path()}, {"NPM_CONFIG_CACHE", "/c"}})), base);
  EXPECT_EQ(withOwnCache(base, envOf({{"HOME", other.path()}, {"npm_config_cache", "/c"}})), base);
  // Shows that the two calls above returned before making any folder. It has to come before the
  // step that writes a file at this same path.
  EXPECT_FALSE(base::Exists(other.path() + "/.quorvel"));
  EXPECT_EQ(withOwnCache(base, envOf({{"HOME", "  "}})), base);
  // A home where the folder cannot be made leaves the environment as it is.
  ASSERT_TRUE(base::WriteFileAtomic(other.path() + "/.quorvel", "a file"));
  // `.quorvel` is a regular file now, so no folder can be made under it and MkdirAll fails.
  EXPECT_EQ(withOwnCache(base, envOf({{"HOME", other.path()}})), base);
}

// A relative HOME names a folder under wherever the server was started:
// no cache is made there, and the environment stays as it is.
TEST(BrowserMcp, ARelativeHomeGetsNoCacheInTheWorkingFolder) {
  testutil::TempDir work;
  char was[4096];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // Declared after `work`, so it is destroyed first: the process is back in its old folder before
  // the temporary one goes away. It also runs when an ASSERT leaves the test early.
  base::OnExit back{[&was] { (void)::chdir(was); }};
  const std::vector<std::string> base = {"PATH=/usr/bin"};
  // None of these starts with "/", which is what makes them relative; "~" is expanded by a shell,
  // not by the file system.
  for (const char* home : {"~", "home", "./h", "~/x"}) {
    EXPECT_EQ(withOwnCache(base, envOf({{"HOME", home}})), base) << home;
  }
  // The unchanged environment alone would not prove this: a folder named "~" or "home" could have
  // been made and then not used.
  auto left = base::ReadDir(work.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->front().name;
}

// The rows fix which stream gets the usage and which code goes with it. `--help mcp` shows that
// the first word decides, and the tab in `m\tcp` shows that the unknown word is quoted, so control
// characters reach the terminal escaped.
TEST(BrowserMcp, UsageAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string u(kUsage);
  for (const Case& c : std::vector<Case>{{{}, 1, u, ""},
                                         {{"help"}, 0, u, ""},
                                         {{"-h"}, 0, u, ""},
                                         {{"--help", "mcp"}, 0, u, ""},
                                         {{"serve"}, 1, "", "qvl browser: unknown command \"serve\"\n\n" + u},
                                         {{"m\tcp"}, 1, "", "qvl browser: unknown command \"m\\tcp\"\n\n" + u}}) {
    std::istringstream in;
    std::ostringstream out, err;
    // Qualified because testing::Test has a member named Run, which a plain call inside a test
    // body would find first.
    EXPECT_EQ(browsermcp::Run(c.args, in, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace qvl::browsermcp
