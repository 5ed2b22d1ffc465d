// The model-written names of `qvl scan --group`, through the built qvl and
// a stand-in `claude` on the search path: the prompt tells each package's
// language, file count, what it depends on and its doors, the agent is run
// quietly with the first rung of the argument ladder (and again with the
// next when it does not know a flag), and the answer is read as the JSON
// array it was asked for.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Join;

// ASSERT_TRUE returns only from the function it stands in, so a failed write marks the test as
// failed while the caller goes on to its next line.
void put(const std::string& root, const std::string& rel, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(testutil::WriteFixture(Join(root, rel), text, mode)) << rel;
}

// Each test builds its own fixture with four fresh directories, so the argument log and the prompt
// saved by one test can't be seen by another.
class ModelNames : public ::testing::Test {
 protected:
  // The tree gives the grouping something to tell apart: a Go root that imports store, a store
  // that calls net/http, and a web directory. The manifest in web isn't counted as source: the
  // prompt is expected to say 2 files, which are app.ts and view.ts.
  void SetUp() override {
    const std::string& r = repo_.path();
    put(r, "go.mod", "module example.com/m\n\ngo 1.19\n");
    put(r, "main.go", "package main\n\nimport \"example.com/m/store\"\n\nfunc main() { store.Get() }\n");
    put(r, "store/store.go", "package store\n\nimport \"net/http\"\n\nfunc Get() int { http.Get(\"x\"); return 1 }\n");
    put(r, "web/package.json", R"({"name":"web","scripts":{"dev":"vite"}})");
    put(r, "web/app.ts", "const r = fetch('/x')\n");
    put(r, "web/view.ts", "export const v = 1\n");
  }
  proc::Output scan(const std::string& agent_script) {
    // The arguments are logged before agent_script runs, so a start that ends in an error is
    // recorded too. One start adds one line to claude.args beside the script, each argument in its
    // own brackets: -p --model x becomes [-p][--model][x], and an empty argument shows as [].
    put(bin_.path(), "claude",
        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.args\"; echo >> \"$0.args\"\n" +
            agent_script,
        0755);
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "scan", ".", "--group", "--depth", "file", "--format", "json"};
    cmd.env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=" + bin_.path() + ":/usr/bin:/bin",
                                       "TMPDIR=" + tmp_.path(), "QUORVEL_LLM_KEY=", "ANTHROPIC_API_KEY="};
    cmd.dir = repo_.path();
    cmd.timeout = std::chrono::seconds(120);
    return e2e::RunOrFail(cmd);
  }
  // Gives one entry for each start of the agent, in order. A log that was never written gives an
  // empty list, and trimming drops the last newline, which would otherwise add an empty entry.
  std::vector<std::string> runs() {
    auto text = base::ReadFile(bin_.sub("claude.args"));
    return text ? base::Split(base::TrimSpace(*text), "\n") : std::vector<std::string>{};
  }
  testutil::TempDir home_{"names-home-"};
  testutil::TempDir repo_{"names-repo-"};
  testutil::TempDir tmp_{"names-tmp-"};
  testutil::TempDir bin_{"names-bin-"};
};

TEST_F(ModelNames, TheGroupingPromptAndAnswer) {
  // The prompt arrives on standard input and is kept for the checks below. The answer tests the
  // reader's tolerance: a line of prose before the array, a padded package name, and packages that
  // the repository doesn't have.
  auto out = scan("cat > \"$0.prompt\"\n"
                  "echo 'Sure:'\n"
                  "echo '[{\"name\":\"\",\"does\":\"keeps values\",\"packages\":[\" web \",\"ghost\"]},"
                  "{\"name\":\"Invented\",\"does\":\"x\",\"packages\":[\"nowhere\"]}]'\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The model is the registry's balanced one, without its provider.
  EXPECT_EQ(runs(), std::vector<std::string>{"[-p][--output-format][text][--tools][][--setting-sources][]"
                                             "[--strict-mcp-config][--disable-slash-commands][--effort][low]"
                                             "[--model][claude-sonnet-5]"});
  auto prompt = base::ReadFile(bin_.sub("claude.prompt"));
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->find("- Answer with a JSON array and nothing else. No prose, no markdown fence.\n"),
            std::string::npos)
      << *prompt;
  EXPECT_NE(prompt->find("- web (ts, 2 files)"), std::string::npos) << *prompt;
  EXPECT_NE(prompt->find("- . (go, "), std::string::npos) << *prompt;
  auto doc = base::Unmarshal(out.out);
  ASSERT_TRUE(doc) << out.out;
  const base::Json& groups = (*doc)["groups"];
  // Two groups were answered and one is left, since the second names only a package that doesn't
  // exist.
  ASSERT_EQ(groups.size(), 1u) << out.out;
  EXPECT_EQ(groups[0]["name"], base::Json(""));
  EXPECT_EQ(groups[0]["does"], base::Json("keeps values"));
  // " web " was trimmed to match the real package, and "ghost" was dropped without losing the
  // group.
  EXPECT_EQ(base::Marshal(groups[0]["packages"]), R"(["web"])");
}

TEST_F(ModelNames, AnAgentWithoutTheQuietFlagsIsAskedAgainAndAnObjectIsRefused) {
  // The first start carries --tools and fails with an unknown option. The second passes the case,
  // drains the prompt and answers valid JSON whose top level is an object instead of an array.
  auto out = scan("case \"$*\" in *--tools*) echo \"error: unknown option '--tools'\" >&2; exit 1;; esac\n"
                  "cat >/dev/null\necho '{\"groups\":[{\"name\":\"Old\",\"packages\":[\"store\"]}]}'\n");
  // Exactly two entries also show that the refused object doesn't lead to a third start.
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "[-p][--output-format][text][--tools][][--setting-sources][][--strict-mcp-config]"
                        "[--disable-slash-commands][--effort][low][--model][claude-sonnet-5]",
                        "[-p][--output-format][text][--permission-mode][plan][--model][claude-sonnet-5]"}));
  EXPECT_NE(out.out.find("grouping failed: the model did not answer with the JSON it was asked for ("), std::string::npos)
      << out.out;
}

}  // namespace
}  // namespace qvl
