// The context engine and the map tools through the built qvl, as a person
// runs `qvl context` and as an agent calls `qvl mcp serve`: C++ overloads,
// a name in a file the capped search index left out, bodies of symbol edits
// and the session hook written as asked, the six map tools, and the
// inventory of a working copy nobody indexed.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

void Put(const std::string& root, const std::string& rel, std::string_view text) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text)) << rel;
}

// The first "path:line" an answer names.
std::string FirstPath(const std::string& text) {
  static const std::regex hit(R"((?:^|\n) {2,4}([^ :\n][^:\n]*):(\d+)\n)");
  std::smatch m;
  return std::regex_search(text, m, hit) ? m[1].str() : "";
}

class ContextDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755).has_value());
    (void)e2e::Git(repo_, {"init", "-q"});
  }
  proc::Output Qvl(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
    proc::Command cmd;
    cmd.argv = {e2e::BuiltQvl()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = Env();
    cmd.dir = repo_;
    cmd.stdin_data = std::move(stdin_data);
    cmd.timeout = std::chrono::seconds(120);
    return e2e::RunOrFail(cmd);
  }
  std::vector<std::string> Env() const { return e2e::DoorEnv(home_.path()); }
  std::string Read(const std::string& rel) { return base::ReadFile(base::Join(repo_, rel)).value_or(""); }
  testutil::TempDir home_{"context-door-home"};
  testutil::TempDir dir_{"context-door"};
  std::string repo_ = dir_.path() + "/work";
};

constexpr std::string_view kOverloads =
    "#pragma once\nstruct W {\n  int v = 0;\n  int get() { return v; }\n  int get() const { return v; }\n"
    "  void set(int x) { v = x; }\n};\n";

TEST_F(ContextDoor, EveryOverloadHasItsOwnIdAndAnEditReachesOnlyThatOne) {
  if (!base::Exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed: run scripts/setup.sh";
  Put(repo_, "w.hpp", kOverloads);
  // The first question waits for the language server to write the symbols;
  // the next one answers from them.
  ASSERT_EQ(Qvl({"context", "find", "get", "--wait"}).exit_code, 0);
  auto found = Qvl({"context", "find", "get", "--format", "json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto doc = base::Unmarshal(found.out);
  ASSERT_TRUE(doc) << found.out;
  std::vector<std::string> ids;
  for (const auto& h : (*doc)["hits"].as_array()) ids.push_back(h["id"].as_string());
  ASSERT_EQ(ids, (std::vector<std::string>{"sym:w.hpp#W.get()", "sym:w.hpp#W.get() const"})) << found.out;
  EXPECT_TRUE((*doc)["ambiguous"].as_bool());

  // The id the name would have alone names both, and reads neither.
  auto plain = Qvl({"context", "read", "sym:w.hpp#W.get"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(base::HasPrefix(plain.out, "2 symbols answer to \"sym:w.hpp#W.get\", and nothing was chosen for you:"))
      << plain.out;
  EXPECT_TRUE(base::Contains(plain.out, "id: sym:w.hpp#W.get() const\n")) << plain.out;

  std::optional<e2e::Door> door;
  door.emplace(repo_, Env());
  auto [refused, refused_error] =
      door->Call("context_edit", R"({"symbol":"sym:w.hpp#W.get","body":"  int get() const { return -1; }"})");
  EXPECT_TRUE(refused_error);
  EXPECT_EQ(refused,
            "\"sym:w.hpp#W.get\" answers to 2 symbols here, and an edit must never guess which one you meant:\n"
            "  sym:w.hpp#W.get()  w.hpp:4\n  sym:w.hpp#W.get() const  w.hpp:5\nCall again with the full id.");
  EXPECT_EQ(Read("w.hpp"), kOverloads);

  auto [edited, edit_error] =
      door->Call("context_edit", R"({"symbol":"sym:w.hpp#W.get() const","body":"  int get() const { return v + 1; }"})");
  ASSERT_FALSE(edit_error) << edited;
  EXPECT_TRUE(base::HasPrefix(edited, "replaced the body of method W.get in w.hpp: lines 5-5")) << edited;
  EXPECT_EQ(Read("w.hpp"),
            "#pragma once\nstruct W {\n  int v = 0;\n  int get() { return v; }\n  int get() const { return v + 1; }\n"
            "  void set(int x) { v = x; }\n};\n");
  if (base::Exists("/usr/bin/g++")) {
    auto cc = proc::Run(Context::Background(),
                        proc::Command{.argv = {"/usr/bin/g++", "-fsyntax-only", "-x", "c++", base::Join(repo_, "w.hpp")},
                                      .env = e2e::BaseEnv(home_.path()),
                                      .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->exit_code, 0) << cc->err;
  }

  // The body of an insert reaches the file as it was sent, its blank line
  // included; the file changed, and its ids are the same when read again.
  // The edited file's symbols are read again before a new door opens.
  door.reset();
  ASSERT_EQ(Qvl({"context", "find", "W", "--wait"}).exit_code, 0);
  door.emplace(repo_, Env());
  auto [inserted, insert_error] =
      door->Call("context_insert", R"({"symbol":"sym:w.hpp#W","where":"after","body":"\nstruct Delta {};\n"})");
  ASSERT_FALSE(insert_error) << inserted;
  EXPECT_TRUE(base::HasPrefix(inserted, "inserted 2 line(s) after class W in w.hpp")) << inserted;
  EXPECT_TRUE(base::HasSuffix(Read("w.hpp"), "};\n\nstruct Delta {};\n")) << Read("w.hpp");
  ASSERT_EQ(Qvl({"context", "find", "get", "--wait"}).exit_code, 0);
  auto again = Qvl({"context", "find", "get", "--format", "json"});
  auto doc2 = base::Unmarshal(again.out);
  ASSERT_TRUE(doc2) << again.out;
  std::vector<std::string> ids2;
  for (const auto& h : (*doc2)["hits"].as_array()) ids2.push_back(h["id"].as_string());
  EXPECT_EQ(ids2, ids) << again.out;
}

TEST_F(ContextDoor, ANameInAFileTheCappedSearchIndexLeftOutIsFoundFirst) {
  // Past the search index's 10000 documents: the newest files are kept,
  // and the file holding the name is the oldest of all.
  for (int d = 0; d < 101; ++d) {
    std::string folder = "pkg" + std::to_string(d);
    for (int i = 0; i < 100; ++i)
      Put(repo_, folder + "/f" + std::to_string(i) + ".ts", "// retry and wait between tries\nexport const v = 1\n");
  }
  Put(repo_, "old/lonely.ts", "// nothing to see\nexport function lonelyTarget() {}\n");
  ASSERT_TRUE(testutil::SetFileTime(base::Join(repo_, "old/lonely.ts"), base::Time::FromUnix(946684800)));
  // A first question for a word no file holds builds both indexes and
  // waits for them: the search index keeps the newest files, and leaves
  // the one that holds the name out.
  auto first = Qvl({"context", "find", "qvlNoFileHoldsIt", "--wait"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string kept = Read(".quorvel/recall/manifest.json");
  ASSERT_TRUE(base::Contains(kept, "\"code:pkg100/f99.ts\"")) << "the search index was not written";
  ASSERT_FALSE(base::Contains(kept, "lonely.ts")) << "the file is not past the search index's caps";

  auto found = Qvl({"context", "find", "lonelyTarget", "--no-wait", "--format", "json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto doc = base::Unmarshal(found.out);
  ASSERT_TRUE(doc) << found.out;
  const std::string text = (*doc)["text"].as_string();
  EXPECT_EQ(FirstPath(text), "old/lonely.ts") << text;
  EXPECT_TRUE(base::Contains(text, "\n  old/lonely.ts:2\n    why: the name \"lonelyTarget\" stands here (read directly)\n"
                                   "    export function lonelyTarget() {}\n"))
      << text;
  EXPECT_TRUE(base::Contains((*doc)["degraded"].as_string(), "looked for \"lonelyTarget\" in the 10101 indexed file(s)"))
      << found.out;

  e2e::Door door(repo_, Env());
  auto [answer, is_error] = door.Call("context_find", R"({"name":"lonelyTarget"})");
  EXPECT_FALSE(is_error) << answer;
  EXPECT_EQ(FirstPath(answer), "old/lonely.ts") << answer;
  // A name no file holds says so, and no ranking stands in for it.
  auto [none, none_error] = door.Call("context_find", R"({"name":"noFileHoldsThisName"})");
  EXPECT_FALSE(none_error) << none;
  EXPECT_TRUE(base::Contains(none, "looked for \"noFileHoldsThisName\" in the 10101 indexed file(s) directly")) << none;
  EXPECT_TRUE(base::Contains(none, ": 0 hold it")) << none;
}

TEST_F(ContextDoor, TheSessionHookIsWrittenWithKeysSortedAndMarkupEscaped) {
  Put(repo_, ".claude/settings.json",
      "{\"zeta\": 1, \"hooks\": {\"Stop\": [{\"matcher\": \"a<b>&c\"}]}, \"alpha\": [1.50, 2]}\n");
  auto out = Qvl({"context", "install", "--hook"}, "y\n");
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_EQ(Read(".claude/settings.json"),
            "{\n  \"alpha\": [\n    1.5,\n    2\n  ],\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"qvl context pack --format json\",\n            \"type\": \"command\"\n"
            "          }\n        ]\n      }\n    ],\n    \"Stop\": [\n      {\n        \"matcher\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "      }\n    ]\n  },\n  \"zeta\": 1\n}\n");
  auto again = Qvl({"context", "install", "--hook"}, "y\n");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(base::HasSuffix(again.out, ".claude/settings.json already runs it. Nothing to do.\n")) << again.out;
}

TEST_F(ContextDoor, TheMapToolsReadBuildNameAndDrawTheMap) {
  Put(repo_, "go.mod", "module example.com/shop\n");
  Put(repo_, "server/main.go", "package main\n\nimport \"example.com/shop/server/catalog\"\n");
  for (const char* f : {"items", "prices", "stock"})
    Put(repo_, std::string("server/catalog/") + f + ".go", "package catalog\n");
  for (const char* f : {"invoice", "refund", "checkout"})
    Put(repo_, std::string("web/src/billing/") + f + ".ts", "import { s } from '../auth/session'\n");
  for (const char* f : {"login", "logout", "session"})
    Put(repo_, std::string("web/src/auth/") + f + ".ts", "export const s = 1\n");
  (void)e2e::Git(repo_, {"add", "-A"});
  (void)e2e::Git(repo_, {"commit", "-qm", "start"});

  e2e::Door door(repo_, Env());
  const std::set<std::string> names = door.ToolNames();
  for (const char* want : {"map_read", "map_describe", "map_declare", "map_drift", "map_apply", "map_index"})
    EXPECT_TRUE(names.count(want)) << want;

  auto [none, none_error] = door.Call("map_read", "{}");
  EXPECT_FALSE(none_error);
  EXPECT_TRUE(base::HasPrefix(none, "This working copy has no map yet (.quorvel/features.yaml is absent).")) << none;
  auto [drift, drift_error] = door.Call("map_drift", "{}");
  EXPECT_FALSE(drift_error) << drift;
  EXPECT_TRUE(base::Contains(drift, " parts differ from what the repository says about itself:")) << drift;
  EXPECT_FALSE(base::Exists(base::Join(repo_, ".quorvel/features.yaml")));

  auto [applied, apply_error] = door.Call("map_apply", "{}");
  ASSERT_FALSE(apply_error) << applied;
  EXPECT_TRUE(base::HasPrefix(applied, "Written: ")) << applied;
  EXPECT_TRUE(base::Exists(base::Join(repo_, ".quorvel/features.yaml")));
  auto [whole, whole_error] = door.Call("map_read", "{}");
  EXPECT_FALSE(whole_error);
  EXPECT_TRUE(base::HasPrefix(whole, "Map of this working copy: ")) << whole;
  EXPECT_EQ(door.Call("map_drift", "{}").first, "The map matches the code: nothing arrived, nothing left.");

  auto [declared, declare_error] = door.Call(
      "map_declare", R"({"id":"catalog","name":"Catalog","members":["server/catalog/items.go","server/catalog/prices.go"]})");
  ASSERT_FALSE(declare_error) << declared;
  EXPECT_TRUE(base::HasPrefix(declared, "declared catalog «Catalog» with 2 files.")) << declared;
  auto [part, part_error] = door.Call("map_read", R"({"feature":"catalog"})");
  EXPECT_FALSE(part_error);
  EXPECT_TRUE(base::HasPrefix(part, "catalog «Catalog» — declared, 2 files\n")) << part;
  auto [refused, refused_error] = door.Call("map_describe", R"({"id":"catalog","name":"Wares"})");
  EXPECT_TRUE(refused_error);
  EXPECT_TRUE(base::Contains(refused, "was declared by a person")) << refused;

  // Naming needs the runner, which does not answer here.
  auto [index, index_error] = door.Call("map_index", R"({"check":true})");
  EXPECT_TRUE(index_error);
  EXPECT_TRUE(base::HasPrefix(index, "the Quorvel runner at http://127.0.0.1:")) << index;
}

TEST_F(ContextDoor, TheInventoryCountsTheRepositorysOwnFiles) {
  Put(repo_, "main.go", "package main\n\nfunc main() {}\n");
  Put(repo_, "lib/lib.go", "package lib\n");
  (void)e2e::Git(repo_, {"add", "-A"});
  (void)e2e::Git(repo_, {"commit", "-qm", "two files"});
  auto json = Qvl({"project-map", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["files"].as_int(), 2) << json.out;
  EXPECT_EQ((*doc)["lines"].as_int(), 4) << json.out;
  auto text = Qvl({"project-map"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(base::Contains(text.out, "\n2 files · 4 lines · ")) << text.out;
}

}  // namespace
}  // namespace qvl
