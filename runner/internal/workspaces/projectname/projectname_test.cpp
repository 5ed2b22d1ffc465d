/*
 * Checks the name search from both ends: the cleaning rules on a table of texts, and the order of
 * the sources on a real temporary folder. The folder tests add files from the weakest source to
 * the strongest, so each new file must take over from the one before it.
 */
#include "runner/internal/workspaces/projectname/projectname.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared here so that the stored fuzz inputs can be replayed by an ordinary test run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::projectname {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/manifests", LLVMFuzzerTestOneInput, 6); }

TEST(ProjectName, Clean) {
  // The 15 digit case sits just below the id limit and is kept, while the 16 digit one is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"  My  \t Shop  ", "My Shop"},
      {"123E4567-E89B-12D3-A456-426614174000", ""},
      {"0123456789abcdef", ""},
      {"0123456789ABCDE", "0123456789ABCDE"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},
      // A long run of hexadecimal letters is an id, not a name.
      {std::string(100, 'a'), ""},
      // 80 code points of two bytes each are kept whole.
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

struct Folder : ::testing::Test {
  testutil::TempDir tmp{"pname"};
  // A folder named like an id, so the folder step gives nothing.
  std::string dir = tmp.sub("0123456789abcdef0123");
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir)); }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, rel), text));
  }
};

TEST_F(Folder, SourcesInOrder) {
  EXPECT_EQ(Of("0123456789abcdef", "/Users/me/shop-web", "").source, "folder");
  EXPECT_EQ(Of("0123456789abcdef", "/Users/me/shop-web", "").name, "shop-web");
  EXPECT_EQ(Of(" Given  Name ", dir, "").name, "Given Name");
  // "/" has no last element, so the search moves on to the origin.
  auto origin = Of("", "/", "git@host:acme/shop.git");
  EXPECT_EQ(origin.name, "shop");
  EXPECT_EQ(origin.source, "origin");
  EXPECT_EQ(Of("", dir, "").source, "");
  // "## Sub" must not count as a title, since only a single "#" followed by a blank does.
  write("README.md", "intro\n## Sub\n# Readme Title \n");
  EXPECT_EQ(Of("", dir, "").name, "Readme Title");
  EXPECT_EQ(Of("", dir, "").source, "readme");
  // The `name` above the first section must be ignored in favour of the one under tool.poetry.
  write("pyproject.toml", "name = \"top\"\n[tool.poetry]\nname = 'shop'\n");
  EXPECT_EQ(Of("", dir, "").name, "shop");
  EXPECT_EQ(Of("", dir, "").source, "manifest");
  write("go.mod", "module example.com/me/gomod\n");
  EXPECT_EQ(Of("", dir, "").name, "gomod");
  write("Cargo.toml", "[dependencies]\nname = \"no\"\n[package]\nname = \"crate\"\n");
  EXPECT_EQ(Of("", dir, "").name, "crate");
  // Valid JSON without a name must not stop the search, so Cargo.toml still answers.
  write("package.json", "{}");
  EXPECT_EQ(Of("", dir, "").name, "crate");
  write("package.json", "{\"name\": \"@owner/shop-web\"}");
  EXPECT_EQ(Of("", dir, "").name, "shop-web");
}

TEST_F(Folder, ReadmeTitleOnlyInTheFirstFortyLines) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line\n";
  write("README.md", text + "# Late\n");
  EXPECT_EQ(Of("", dir, "").name, "");
  write("readme.md", "# Second\n");
  EXPECT_EQ(Of("", dir, "").name, "Second");
}

TEST(ProjectNameJSON, SourceLeftOutWhenEmpty) {
  EXPECT_FALSE(ToJSON(Name{}).contains("source"));
  EXPECT_EQ(ToJSON(Name{"a", "folder"})["source"], "folder");
}

}  // namespace
}  // namespace qvl::projectname
