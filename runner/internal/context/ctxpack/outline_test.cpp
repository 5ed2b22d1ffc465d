/*
 * Runs Engine::Outline over a small repository made on disk, with a fake symbol source or none,
 * and checks both the result's fields and the exact text. The repository level is checked without
 * a source, the path level with symbols set by hand in the fake's table. The remaining tests cover
 * the limits: the symbol cap, the file cap of the small size, and the errors for an unknown path
 * and a directory with nothing indexed.
 */
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/fake_source.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"

namespace qvl::ctxpack {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::MakeRepo;
using testing::Put;

// GoogleTest builds a new fixture for each test, so every test gets its own temporary repository,
// and files or symbols added in one do not show up in another.
class OutlineTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeRepo(repo_.path()); }
  testutil::TempHome home_{"outline-home-"};
  testutil::TempDir repo_{"outline-repo-"};
  Context ctx_;
};

TEST_F(OutlineTest, RepositoryLevelListsPackagesAtTheSkeletonTier) {
  Engine eng(nullptr);
  // Four spellings of the root: "./" and "/" are stripped to nothing, and "." is recognised as it
  // stands, so all must give the same listing.
  for (const char* p : {"", ".", "./", "/"}) {
    auto out = eng.Outline(ctx_, repo_.path(), p, "");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Tier, "skeleton");
    EXPECT_TRUE(out->Files.empty());
    ASSERT_EQ(out->Packages.size(), 4u) << out->Text;
  }
  auto out = eng.Outline(ctx_, repo_.path(), "", "");
  ASSERT_TRUE(out);
  // go at the root (go.mod), ts in web (package.json), and the languages without a manifest at the root.
  std::vector<std::string> got;
  for (const auto& p : out->Packages) got.push_back(p.Path + " " + p.Lang + " " + std::to_string(p.Files));
  // Packages are split by language as well as by path, which is why the root appears three times
  // here.
  EXPECT_EQ(got, (std::vector<std::string>{". cpp 1", ". go 3", ". python 2", "web ts 2"}));
  const std::string name = base::Base(repo_.path());
  // The path column is 56 wide: "(root)" takes 6 characters and 50 blanks fill the rest. The
  // language is padded to 6 and the count is right-aligned in 4, which leaves seven blanks between
  // "cpp" and "1".
  EXPECT_TRUE(base::HasPrefix(out->Text, name + ": 4 package(s)\n\n(root)" + std::string(50, ' ') + " cpp       1 file(s)\n"))
      << out->Text;
  EXPECT_TRUE(base::Contains(out->Text, "\nThis is the skeleton tier: no language server was asked anything.\n\n(~"));
  EXPECT_TRUE(base::HasSuffix(out->Text, " tokens of source)\n"));
}

TEST_F(OutlineTest, PathLevelShowsFilesAndSignatures) {
  auto src = std::make_shared<FakeSource>();
  src->table["internal/store/pool.go"] = {{"Get", "", 12, 3, 5, 5, 1, "", false, ""},
                                          {"Gone", "", 12, 40, 0, 41, 0, "", false, ""}};
  Engine eng(src, 20s);
  // The backslash is deliberate: the path must come back with a forward slash.
  auto out = eng.Outline(ctx_, repo_.path(), "internal\\store", "small");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Path, "internal/store");
  EXPECT_EQ(out->Tier, "symbols");
  EXPECT_FALSE(out->Warming);
  ASSERT_EQ(out->Files.size(), 1u);
  ASSERT_EQ(out->Files[0].Symbols.size(), 2u);
  EXPECT_EQ(out->Files[0].Symbols[0].Signature, "func Get() int");
  EXPECT_EQ(out->Files[0].Symbols[1].Signature, "") << "the file shrank below the symbol";
  EXPECT_TRUE(base::HasPrefix(out->Text,
                              "internal/store  (tier: symbols)\n\ninternal/store/pool.go  [go]\n  4    func Get() int\n"
                              "  41   func Gone\n\n(~"))
      << out->Text;
  EXPECT_EQ(out->budget.StandsIn, 16);

  // A bare file name that one file ends with; a file without symbols.
  auto one = eng.Outline(ctx_, repo_.path(), "client.ts", "");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Path, "web/api/client.ts");
  // The fake's table has no entry for this file, so the outline must say that symbols are missing
  // instead of showing a bare heading.
  EXPECT_TRUE(base::Contains(one->Text, "  (no symbols yet: no language server has answered for this file)\n"));

  base::Json j = ToJSON(*out);
  // The budget's members must lead the object, so the check is on the start of the marshalled
  // text, where order shows.
  EXPECT_TRUE(base::HasPrefix(base::Marshal(j), R"({"size":"small","tokens":)")) << base::Marshal(j);
  EXPECT_EQ(j["files"][0]["symbols"][0]["signature"].as_string(), "func Get() int");
}

// A file whose symbols stopped at the cap says so: the symbols past it are
// not listed, and the outline must not read as the whole file.
TEST_F(OutlineTest, AFileAtTheSymbolCapSaysItMayHoldMore) {
  auto src = std::make_shared<FakeSource>();
  const std::string note = "may hold more: find or read one by name";
  // Each count on a file of its own: the symbols read stay stored.
  const std::vector<std::pair<std::string, size_t>> cases = {{"internal/store/pool.go", kMaxDocumentSymbols - 1},
                                                             {"build.go", kMaxDocumentSymbols + 100}};
  // One count stays just below the cap and must not bring the note. The other passes it by 100, is
  // cut to the cap and must bring it.
  for (const auto& [path, n] : cases) {
    SCOPED_TRACE(path);
    std::vector<LspSymbol> syms;
    for (size_t i = 0; i < n; ++i)
      syms.push_back({.Name = "F" + std::to_string(i), .Container = "", .Kind = 12, .Line = 0, .Char = 0,
                      .EndLine = 0, .EndChar = 0, .File = "", .External = false, .Detail = ""});
    src->table[path] = syms;
    Engine eng(src, 20s);
    auto out = eng.Outline(ctx_, repo_.path(), path, "large");
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->Files.size(), 1u);
    EXPECT_EQ(out->Files[0].Symbols.size(), std::min(n, kMaxDocumentSymbols));
    EXPECT_EQ(base::Contains(out->Text, note), n > kMaxDocumentSymbols) << out->Text.substr(out->Text.size() - 400);
  }
}

// Two different failures: a path that matches nothing in an indexed repository, and a directory
// where there is nothing to index, which is told apart by its error kind and not by its message.
TEST_F(OutlineTest, Refusals) {
  Engine eng(nullptr);
  auto out = eng.Outline(ctx_, repo_.path(), "nowhere", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "nothing indexed at \"nowhere\": the repository has no file or directory there");
  testutil::TempDir empty("outline-empty-");
  out = eng.Outline(ctx_, empty.path(), "", "");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrNotIndexed));
}

TEST_F(OutlineTest, SmallSizeKeepsTheFirstFortyFiles) {
  // Numbering from 100 gives every name three digits, so text order equals number order and f100.c
  // comes first.
  for (int i = 0; i < 100; ++i) Put(repo_.path(), "many/f" + std::to_string(100 + i) + ".c", "int x;\n");
  Engine eng(nullptr);
  auto out = eng.Outline(ctx_, repo_.path(), "many", "small");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Files.size(), 40u);
  EXPECT_EQ(out->Files[0].Path, "many/f100.c");
  EXPECT_TRUE(out->budget.Truncated);
  EXPECT_EQ(out->budget.Next,
            "only the first 40 files are here: call again with size=medium, or ask for one of them by path");
  // The same directory at the large size must fit whole, which shows that the cut came from the
  // size and not from the path.
  auto large = eng.Outline(ctx_, repo_.path(), "many", "large");
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->budget.Truncated);
}

}  // namespace
}  // namespace qvl::ctxpack
