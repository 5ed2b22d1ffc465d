/*
 * Checks Load, List and ToJSON against real files in temporary folders, and replays the fuzz
 * corpus through Parse. The tests write definitions with put, read them back through the public
 * functions and compare whole error messages, so changing a message's wording in agentdef.cpp
 * breaks them. Links and a FIFO are made with plain system calls to show what Load will and will
 * not open.
 */
#include "runner/internal/flows/agentdef/agentdef.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared outside the namespace and with C linkage, to match the fuzz target's definition that
// the last test calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::agentdef {
namespace {

// A failed ASSERT only leaves this helper; the calling test goes on.
void put(const testutil::TempDir& dir, const std::string& name, const std::string& text) {
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(name), text));
}

TEST(Load, FillsDefaultsAndTakesTheStemAsName) {
  testutil::TempDir dir;
  // The name inside the file differs from the stem on purpose: Parse overwrites it with the name
  // asked for.
  put(dir, "reviewer.yaml", "name: someone-else\nprompt: |\n  Review the diff.\ntools: [read, grep]\nreadOnly: true\n");
  auto d = Load(dir.path(), "reviewer");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Name, "reviewer");
  // The block scalar's final newline survives, since Parse trims the prompt only to see whether it
  // is blank.
  EXPECT_EQ(d->Prompt, "Review the diff.\n");
  EXPECT_EQ(d->Tools, (std::vector<std::string>{"read", "grep"}));
  EXPECT_TRUE(d->ReadOnly);
  EXPECT_EQ(d->Isolation, "worktree");
  EXPECT_EQ(d->Rail, "auto");
  // Defaults filled in by Parse are written out, while the empty model and description are left
  // out.
  EXPECT_EQ(base::Marshal(ToJSON(*d)),
            R"({"name":"reviewer","prompt":"Review the diff.\n","tools":["read","grep"],"readOnly":true,)"
            R"("isolation":"worktree","rail":"auto"})");
}

TEST(Load, RefusesBrokenDefinitionsWithTheirPath) {
  testutil::TempDir dir;
  struct Case {
    std::string text;
    std::string want;  // the message, with {p} for the file's path
  };
  const std::vector<Case> cases = {
      {"", R"(agent "a" has no prompt ({p}): that is a typo, not an agent)"},
      {"prompt: \"  \"\n", R"(agent "a" has no prompt ({p}): that is a typo, not an agent)"},
      {"Prompt: hi\n", R"(agent "a" does not parse ({p}): json: unknown field "Prompt")"},
      {"promt: hi\n", R"(agent "a" does not parse ({p}): json: unknown field "promt")"},
      // A value of the wrong type is said in the definition's terms.
      {"prompt: hi\ntools: read\n",
       R"(agent "a" does not parse ({p}): json: cannot unmarshal string into Def.tools of type list of string)"},
      {"prompt: [1]\n",
       R"(agent "a" does not parse ({p}): json: cannot unmarshal array into Def.prompt of type string)"},
      {"prompt: hi\nmodel: 1e999999\n",
       R"(agent "a" does not parse ({p}): yaml: line 2, column 8: number 1e999999 is out of range)"},
      {"prompt: hi\nrail: SDK\n", R"(agent "a" has rail "SDK" ({p}): it is auto, subscription, byok or sdk)"},
      {"prompt: hi\nisolation: copy\n", R"(agent "a" has isolation "copy" ({p}): it is worktree or inplace)"},
      {"prompt: hi\nisolation: inplace\nreadOnly: true\n",
       R"(agent "a" asks for isolation inplace and readOnly at once ({p}): a read-only run always gets its own )"
       R"(worktree, so drop one of the two (drop readOnly if it should edit this working copy, or set isolation: )"
       R"(worktree if it should only look))"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, which works because Load reads it anew.
    put(dir, "a.yaml", c.text);
    auto d = Load(dir.path(), "a");
    ASSERT_FALSE(d) << c.text;
    std::string want = c.want;
    // Replaces the first {p} only, so each expected message must hold it exactly once; without it,
    // replace would throw.
    want.replace(want.find("{p}"), 3, dir.sub("a.yaml"));
    EXPECT_EQ(d.error().Message(), want);
  }
  // Isolation inplace is fine by itself; only its pairing with readOnly was refused above.
  put(dir, "b.yaml", "prompt: hi\nisolation: inplace\n");
  EXPECT_TRUE(Load(dir.path(), "b"));
}

TEST(Load, RefusesNamesOutsideTheFolderBeforeReading) {
  testutil::TempDir dir;
  put(dir, "x.yaml", "prompt: hi\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", "the agent name is empty"},
      {"../x", R"(the agent name "../x" is not a single file name)"},
      {"a/x", R"(the agent name "a/x" is not a single file name)"},
      {"..", R"(the agent name ".." is not a single file name)"},
  };
  for (const auto& [name, want] : cases) {
    // The folder `in` is never created. Getting the name message rather than a not-found one shows
    // that the name is checked before any read.
    auto d = Load(dir.sub("in"), name);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Message(), want);
  }
  auto missing = Load(dir.path(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "agent \"ghost\" was not found: there is no " + dir.sub("ghost.yaml"));
}

TEST(Load, ReadsOnlyInsideTheFolder) {
  // A working copy is outside input: its agents folder may hold links, and
  // one that leads out of the folder must not turn a file elsewhere on the
  // machine into a prompt sent to an agent.
  testutil::TempDir outside;
  put(outside, "notes.yaml", "prompt: the person's private notes\n");
  testutil::TempDir dir;
  const std::string agents = dir.sub("agents");
  ASSERT_TRUE(base::MkdirAll(agents, 0755));
  put(dir, "agents/fixer.yaml", "prompt: Fix it.\n");
  ASSERT_EQ(::symlink(outside.sub("notes.yaml").c_str(), (agents + "/leak.yaml").c_str()), 0);
  // The target is relative, so it resolves within the agents folder.
  ASSERT_EQ(::symlink("fixer.yaml", (agents + "/alias.yaml").c_str()), 0);
  auto leak = Load(agents, "leak");
  ASSERT_FALSE(leak) << leak->Prompt;
  // The refusal must not quote the text of the file outside.
  EXPECT_EQ(leak.error().Message().find("private"), std::string::npos);
  EXPECT_TRUE(leak.error().Message().starts_with("agent \"leak\" cannot be read: ")) << leak.error().Message();
  auto alias = Load(agents, "alias");
  ASSERT_TRUE(alias) << "a link that stays inside is followed: " << alias.error().Message();
  // A plain scalar carries no trailing newline, unlike the block scalar in the first test.
  EXPECT_EQ(alias->Prompt, "Fix it.");
  EXPECT_EQ(alias->Name, "alias");
  // A FIFO named like a definition is not waited on.
  ASSERT_EQ(::mkfifo((agents + "/pipe.yaml").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a regression here would
  // show as a hang.
  EXPECT_FALSE(Load(agents, "pipe"));
}

TEST(List, NamesYamlFilesOnlyInByteOrder) {
  testutil::TempDir dir;
  auto none = List(dir.sub("absent"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The text is broken YAML in every file, yet List names them because it never opens them. Only
  // the last extension counts, so d.yaml.bak is skipped.
  for (const char* name : {"b.yaml", "B.yaml", "a.yaml", "c.yml", "d.yaml.bak", "broken.yaml"}) put(dir, name, "x: [");
  ASSERT_TRUE(base::MkdirAll(dir.sub("sub.yaml")));
  auto names = List(dir.path());
  ASSERT_TRUE(names);
  // Byte order puts "B" (0x42) before "a" (0x61), and "b" before the longer "broken". The
  // directory sub.yaml is left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b", "broken"}));
}

TEST(AgentdefFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/agentdef", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::agentdef
