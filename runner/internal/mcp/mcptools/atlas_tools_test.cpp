/*
 * Calls the atlas tools directly, without a server, on a repository holding one commit. The steps
 * share that repository and run in order: a note is written, read back and removed, and then paths
 * that must be refused are tried on both tools.
 */
#include "runner/internal/mcp/mcptools/atlas_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::testing::Call;

TEST(AtlasTools, ReadNoteAndTheirRefusals) {
  gittest::Repo repo;
  repo.Write("internal/atlas/a.go", "a\n");
  repo.Commit("QVL-1 first");
  auto tools = AtlasTools(repo.path());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "atlas_read");
  EXPECT_EQ(tools[1].Name, "atlas_note");
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(tools[1].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");

  auto overview = Call(tools[0], "{}");
  EXPECT_FALSE(overview.IsError);
  EXPECT_TRUE(base::HasSuffix(overview.Text, "Pass a path to read one part: who is in it, what moves with it and why "
                                             "it is the way it is.\n"))
      << overview.Text;

  // The note is set through a file but lands on the part containing it, so reading the folder,
  // spelled with "./" and a trailing slash, must show it.
  auto noted = Call(tools[1], R"({"path":"internal/atlas/a.go","text":"ask seat-b first"})");
  EXPECT_FALSE(noted.IsError) << noted.Text;
  EXPECT_EQ(noted.Text, "Noted on internal/atlas. atlas_read shows it to whoever opens this part next, on this machine.");
  auto read = Call(tools[0], R"({"path":"./internal/atlas/"})");
  EXPECT_FALSE(read.IsError) << read.Text;
  EXPECT_TRUE(base::HasPrefix(read.Text, "internal/atlas, 1 file(s)\n")) << read.Text;
  EXPECT_TRUE(base::HasSuffix(read.Text, "note left on this part: ask seat-b first\n")) << read.Text;
  EXPECT_EQ(Call(tools[1], R"({"path":"internal/atlas","text":"  "})").Text, "The note on internal/atlas is removed.");

  // Paths are held to the working copy by the door's guard.
  testutil::TempDir outside("atlas-outside");
  // The link's name lies inside the working copy while its target does not, so a check on the text
  // of the path alone would let "out" through.
  ASSERT_EQ(::symlink(outside.path().c_str(), (repo.path() + "/out").c_str()), 0);
  for (const std::string& args : {std::string(R"({"path":"../x"})"), std::string(R"({"path":"out"})"),
                                  std::string(R"({"path":".git/config"})"), std::string(R"({"path":"/etc/passwd"})")}) {
    EXPECT_TRUE(Call(tools[0], args).IsError) << args;
    // Drops the closing brace and appends a text field, so {"path":"out"} becomes
    // {"path":"out","text":"x"} and the same path is tried on the note tool.
    EXPECT_TRUE(Call(tools[1], args.substr(0, args.size() - 1) + R"(,"text":"x"})").IsError) << args;
  }
  EXPECT_EQ(Call(tools[0], R"({"path":"gone.go"})").Text, "gone.go is not in this working copy");
  // A path of one blank counts as no path, which atlas_note refuses, whereas atlas_read without a
  // path gives the overview.
  EXPECT_EQ(Call(tools[1], R"({"path":" "})").Text, "name the file or folder the note is about");
}

}  // namespace
}  // namespace qvl::mcptools
