/*
 * Tests List, Load and ToJSON against real files in a temporary folder, and replays the fuzz
 * corpus through the fuzz entry point. The tests write YAML through the Shelf fixture, load it by
 * name, and compare either the resulting fields and JSON text or the error message. Many messages
 * are matched word for word, so rewording an error in Load means changing the expected texts here.
 */
#include "runner/internal/workspaces/shelldef/shelldef.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared by hand because the fuzz entry point has no header included here. Its definition must
// be linked into this test, with C linkage and this signature.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::shelldef {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/shelldef", LLVMFuzzerTestOneInput, 4); }

// The member order matters: `folder` is initialised from `dir`, so `dir` has to be declared first.
// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next.
struct Shelf : ::testing::Test {
  testutil::TempDir dir{"shells"};
  std::string folder = dir.sub("shells");
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(folder)); }
  // A failed ASSERT here leaves `put` alone, not the calling test, which goes on with its next
  // line.
  void put(const std::string& file, std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(folder + "/" + file, text)); }
  // Rewrites the same s.yaml on each call, so cases do not add up. It uses EXPECT because ASSERT
  // needs a function returning void, and gives "" when the load succeeds, which then fails the
  // caller's prefix check too.
  std::string fails(std::string_view yaml) {
    put("s.yaml", yaml);
    auto d = Load(folder, "s");
    EXPECT_FALSE(d) << yaml;
    return d ? "" : d.error().Message();
  }
};

TEST_F(Shelf, ListsYamlFilesOnlyAndAMissingFolderIsEmpty) {
  put("studio.yaml", "");
  put("My_Shell.yaml", "");
  put("notes.yml", "");
  put("b.YAML", "");
  // A folder with a matching suffix, to show that the entry's kind counts as well as its name.
  ASSERT_TRUE(base::MkdirAll(folder + "/dir.yaml"));
  auto names = List(folder);
  ASSERT_TRUE(names);
  // Sorting goes by byte value, so the capital "M" comes before "s".
  EXPECT_EQ(*names, (std::vector<std::string>{"My_Shell", "studio"}));
  auto none = List(dir.sub("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = Load(folder, "My_Shell");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(shell "My_Shell" has an invalid name: lowercase letters, digits and dashes only)");
  EXPECT_EQ(Load(folder, "gone").error().Message(),
            "shell \"gone\" was not found: there is no " + folder + "/gone.yaml");
}

TEST_F(Shelf, LinksOutOfTheShelfAreNotRead) {
  testutil::TempDir outside;
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("secret.yaml"), "name: secret\n"));
  put("real.yaml", "name: Real\n");
  ASSERT_EQ(::symlink(outside.sub("secret.yaml").c_str(), (folder + "/out.yaml").c_str()), 0);
  // The counterpart to the link above: its target lies in the same folder, so it must load, with
  // the name from the target and the id from the link.
  ASSERT_EQ(::symlink((folder + "/real.yaml").c_str(), (folder + "/alias.yaml").c_str()), 0);
  auto out = Load(folder, "out");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("links outside its folder"), std::string::npos);
  auto alias = Load(folder, "alias");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->name, "Real");
  EXPECT_EQ(alias->id, "alias");
}

TEST_F(Shelf, DefaultsFillAnAlmostEmptyDefinition) {
  // The file's own id differs from its file name on purpose: the expected JSON has "studio", not
  // "other".
  put("studio.yaml", "name: Studio\nid: other\n");
  auto d = Load(folder, "studio");
  ASSERT_TRUE(d) << d.error().Message();
  // Compares the whole text, which pins the order of the keys, the empty lists and the texts
  // written though empty.
  EXPECT_EQ(base::Marshal(ToJSON(*d)),
            R"({"id":"studio","name":"Studio","desc":"","mode":"desk","opens":"","engine":"","for":"","tone":"",)"
            R"("rail":[],"apps":[],"context":{"sources":[]},"lenses":[],"agents":[],"needs":[],"outputs":[]})");
  put("empty.yaml", "");
  auto e = Load(folder, "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "empty");
}

TEST_F(Shelf, AFullDefinitionKeepsItsParts) {
  // Uses the four rail forms once each; that they are accepted shows in the load succeeding. The
  // agent has no `when`, so the JSON below must show the default, and the budget must come out
  // with a number and a boolean, not texts.
  put("full.yaml",
      "mode: live\nengine: https://x.example/ui\nrail: [files, 'door:files', surface:board-2, app:notes.beta]\n"
      "apps: [{id: notes, release: '2'}]\ncontext: {sources: [{kind: doc, query: q}]}\n"
      "agents: [{ref: claude}]\nneeds: [{port: web, budget: {cpu: 2, fast: true}}]\n"
      "outputs: [{kind: report, lenses: [a]}]\n");
  auto d = Load(folder, "full");
  ASSERT_TRUE(d) << d.error().Message();
  const std::string j = base::Marshal(ToJSON(*d));
  EXPECT_NE(j.find(R"("agents":[{"ref":"claude","when":"on_open"}])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("needs":[{"port":"web","budget":{"cpu":2,"fast":true}}])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("apps":[{"id":"notes","release":"2"}])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("outputs":[{"kind":"report","lenses":["a"]}])"), std::string::npos) << j;
}

TEST_F(Shelf, RefusalsNameWhatIsWrongInCheckOrder) {
  const std::string path = folder + "/s.yaml";
  struct Case {
    std::string yaml;
    std::string want;  // the message begins with it
  };
  // The first four cases stop at the colon because the rest of the message comes from the decoder
  // or the parser. The case with both a bad agent and a bad engine expects the agent's message,
  // since agents are checked first.
  const Case cases[] = {
      {"colour: red\n", "shell \"s\" does not parse (" + path + "): "},
      {"apps: [{id: a, owner: b}]\n", "shell \"s\" does not parse (" + path + "): "},
      {"name: a\nname: b\n", "shell \"s\" does not parse (" + path + "): "},
      {"name: [unclosed\n", "shell \"s\" does not parse (" + path + "): "},
      {"mode: Desk\n", "shell \"s\" has mode \"Desk\" (" + path + "): it is desk, background or live"},
      {"agents: [{when: live}]\nengine: ../x\n", "shell \"s\" lists an agent without ref (" + path + ")"},
      {"agents: [{ref: claude, when: later}]\n",
       "shell \"s\" has agent \"claude\" with when \"later\" (" + path + "): it is on_open, background or live"},
      {"needs: [{reason: x}]\n", "shell \"s\" lists a need without port (" + path + ")"},
      {"context: {sources: [{kind: doc, title: t}]}\n",
       "shell \"s\" lists a source without kind and ref or query (" + path + ")"},
      {"engine: ./studio.html\n", "shell \"s\" has engine \"./studio.html\": it is a file next to the shell"},
      {"engine: .hidden.html\n", "shell \"s\" has engine"},
      {"engine: ui/studio.html\n", "shell \"s\" has engine"},
      {"rail: [Files]\n", "shell \"s\" has rail address \"Files\": it is a builtin key"},
      {"rail: ['door:']\n", "shell \"s\" has rail address \"door:\""},
      {"rail: ['tab:files']\n", "shell \"s\" has rail address \"tab:files\""},
      {"rail: ['door:a:b']\n", "shell \"s\" has rail address \"door:a:b\""},
      {"rail: ['  ']\n", "shell \"s\" has an empty rail address: it is a builtin key, door:<key>, surface:<id> or app:<appId> (" + path + ")"},
      {"rail: [" + std::string(129, 'a') + "]\n", "shell \"s\" has rail address"},
      {"apps: [{release: x}]\n", "shell \"s\" lists an app without id (" + path + ")"},
  };
  for (const auto& c : cases) {
    const std::string got = fails(c.yaml);
    EXPECT_TRUE(base::HasPrefix(got, c.want)) << c.yaml << "\n got: " << got;
  }
  // The accepted side of the limit: a rail key of 128 characters loads, where 129 was refused
  // above. It also covers a plain engine file name and a source with ref but no query.
  put("s.yaml", "engine: studio.html\nrail: [" + std::string(128, 'a') + "]\ncontext: {sources: [{kind: d, ref: r}]}\n");
  EXPECT_TRUE(Load(folder, "s"));
}

}  // namespace
}  // namespace qvl::shelldef
