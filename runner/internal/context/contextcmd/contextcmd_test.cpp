#include "runner/internal/context/contextcmd/contextcmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::contextcmd {
namespace {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran Call(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(ContextCommand, UsageAndWrongUse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"outline", "--format", "yaml"}, 2, "context: --format must be text or json, not \"yaml\"\n"},
      {{"find", "--limit=many"}, 2, "context: --limit takes a number, not \"many\"\n"},
      {{"outline", "--bogus"}, 2, "context: unknown flag \"--bogus\" (try --help)\n"},
      {{"outline", "--size"}, 2, "context: unknown flag \"--size\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    Ran r = Call(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  Ran none = Call({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(base::HasPrefix(none.out, "qvl context: ask about a symbol instead of reading the files around it\n\n"
                                        "  qvl context find <name>              where a name lives"));
  EXPECT_EQ(Call({"help"}).code, 0);
  EXPECT_EQ(Call({"outline", "-h"}).code, 0);
  EXPECT_TRUE(base::HasSuffix(Usage(), "we never install one.\n"));
}

TEST(ContextCommand, RepoRootIsTheNearestFolderWithGit) {
  testutil::TempDir dir("ctxcmd-");
  ASSERT_TRUE(base::MkdirAll(base::Join(dir.path(), "repo", ".git")));
  ASSERT_TRUE(base::MkdirAll(base::Join(dir.path(), "repo", "a", "b")));
  EXPECT_EQ(RepoRoot(base::Join(dir.path(), "repo", "a", "b")), base::Join(dir.path(), "repo"));
  EXPECT_EQ(RepoRoot(dir.path()), "");
}

}  // namespace
}  // namespace qvl::contextcmd
