/*
 * Checks saving, loading and parsing of surveys against real temporary directories. The fixture
 * gives each test a new repository holding a.go and lib, and a HOME of its own. The tests save or
 * hand-write map.json, change what is on disk and load again, so a result shows both the parsing
 * and the filtering by path.
 */
#include "runner/internal/codemap/importer/survey.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::importer {
namespace {

Node SavedNode(std::string id, std::string path, bool expanded = false) {
  Node n;
  n.ID = std::move(id);
  // Takes the text before the first colon, "pkg" for "pkg:go:lib". It reads n.ID because `id` has
  // already been moved from.
  n.Level = n.ID.substr(0, n.ID.find(':'));
  n.Path = std::move(path);
  n.Expanded = expanded;
  return n;
}

class Saved : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("a.go"), "package a\n"));
    ASSERT_TRUE(base::MkdirAll(repo_.sub("lib")));
  }
  // Must stay above env_: members are built in order, and env_ takes its value from home_.
  // Teardown runs in reverse, so the variable is let go before the directory.
  testutil::TempDir home_{"survey-home-"};
  testutil::ScopedEnv env_{"HOME", home_.path()};
  testutil::TempDir repo_{"survey-"};
  Context ctx_ = Context::Background();
};

TEST_F(Saved, WrittenSortedAndReadBackWhileOnDisk) {
  // Handed over out of order on purpose. Sorted by id they come out as file:a.go, pkg:go:.,
  // pkg:go:lib, since '.' is below 'l' in byte order.
  saveSurvey(ctx_, repo_.path(), {SavedNode("pkg:go:lib", "lib"), SavedNode("file:a.go", "a.go"), SavedNode("pkg:go:.", ".", true)},
             {{"pkg:go:.", "pkg:go:lib", "uses"}, {"pkg:go:.", "file:a.go", "contains"}}, 0);
  auto text = base::ReadFile(repo_.sub(".quorvel/map.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"root\": ")) << *text;
  EXPECT_EQ(text->find("truncated"), std::string::npos);
  auto stored = ParseStoredSurvey(*text);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->nodes.size(), 3u);
  EXPECT_EQ(stored->nodes[0].ID, "file:a.go");
  EXPECT_EQ(stored->nodes[2].ID, "pkg:go:lib");
  // Both edges start at pkg:go:., so the kind decides, and "contains" comes before "uses".
  EXPECT_EQ(stored->edges[0].Kind, "contains");  // by from, then kind
  // The file a.go goes: its node and the edge to it go, the rest stays.
  ASSERT_TRUE(base::Remove(repo_.sub("a.go")));
  auto back = loadSurvey(repo_.path());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->nodes.size(), 2u);
  EXPECT_TRUE(back->nodes[0].Expanded);
  ASSERT_EQ(back->edges.size(), 1u);
  EXPECT_EQ(back->edges[0].To, "pkg:go:lib");
  // Every node's folder gone (the root's "." always stays, so save none).
  saveSurvey(ctx_, repo_.path(), {SavedNode("pkg:go:gone", "gone"), SavedNode("file:x.go", "x.go")}, {}, 7);
  // The 7 proves that the second save replaced the first, so the empty load below comes from the
  // missing paths and not from a stale file.
  EXPECT_NE(base::ReadFile(repo_.sub(".quorvel/map.json"))->find("\"truncated\": 7"), std::string::npos);
  EXPECT_FALSE(loadSurvey(repo_.path()));
}

TEST_F(Saved, WhatIsNotASurveyIsNone) {
  EXPECT_FALSE(loadSurvey(repo_.path()));  // no file
  ASSERT_TRUE(base::MkdirAll(repo_.sub(".quorvel")));
  // The texts fail at different steps, among them a list instead of an object, a node without an
  // id, a line given as text and edges given as an object. The nodes use the path ".", which
  // always passes the disk check, so a missing path cannot be the cause.
  for (const char* text : {"", "[]", "{\"nodes\":[]}", "{\"nodes\":[{\"path\":\".\"}]}",
                           "{\"nodes\":[{\"id\":\"pkg::.\",\"path\":\".\",\"line\":\"1\"}]}",
                           "{\"nodes\":[{\"id\":\"pkg::.\",\"path\":\".\"}],\"edges\":{}}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/map.json"), text));
    EXPECT_FALSE(loadSurvey(repo_.path())) << text;
  }
  // Numbers past an int saturate instead of wrapping.
  auto big = ParseStoredSurvey(R"({"nodes":[{"id":"pkg::.","line":8e80,"char":-8e80}],"truncated":-3})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->nodes[0].Line, INT32_MAX);
  EXPECT_EQ(big->nodes[0].Char, INT32_MIN);
  EXPECT_EQ(big->truncated, 0);
}

// A saved survey that cannot be read says which member is wrong.
TEST(ParseStoredSurvey, NamesTheMemberOfTheWrongKind) {
  // Each text has a single wrong member, so the message can come from one place. Absent nodes are
  // no error to the parser; only loadSurvey turns them down.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"root":1})", "root is not text"},          {R"({"version":"1"})", "version is not a number"},
      {R"({"nodes":{}})", "nodes is not a list"},     {R"({"edges":"x"})", "edges is not a list"},
      {R"({"nodes":[1]})", "a node is not an object"}, {R"({"edges":[[]]})", "an edge is not an object"},
      {R"({"nodes":[{"id":"a","nonDet":1}]})", "nonDet is not true or false"},
      {R"({"nodes":[{"id":"a","doors":[1]}]})", "doors holds something other than text"},
      {R"({"nodes":[{"id":"a"}],"edges":[{"from":"a","to":2}]})", "to is not text"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseStoredSurvey(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST_F(Saved, NeverWrittenThroughALinkOutOfTheRepository) {
  testutil::TempDir outside("survey-out-");
  ASSERT_EQ(::symlink(outside.path().c_str(), repo_.sub(".quorvel").c_str()), 0);
  saveSurvey(ctx_, repo_.path(), {SavedNode("pkg:go:.", ".")}, {}, 0);
  EXPECT_FALSE(base::Exists(outside.sub("map.json")));
  // A valid survey whose node would pass the disk check, so loading would succeed if the link were
  // followed.
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("map.json"), R"({"nodes":[{"id":"pkg::.","path":"."}]})"));
  EXPECT_FALSE(loadSurvey(repo_.path()));
}

}  // namespace
}  // namespace qvl::importer
