// The built `qvl contracts` and `qvl confirm` run the contracts tool on the
// machine's node with their words and pass its exit code on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Puts a small script in the place of the contracts tool through QVL_CONTRACTS_CLI, so that one
// run shows both the words qvl passes on and the exit code it hands back.
TEST(ContractsCli, TheToolGetsTheWordsAndItsExitCodeComesBack) {
  if (!proc::LookPath("node")) GTEST_SKIP() << "no node on this machine";
  testutil::TempDir dir("qvl-contracts-e2e-");
  // Node puts its own path and the script's before the words, so a length over 3 means two words
  // or more: confirm x makes 4 and exits 7.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("tool.mjs"),
                                    "console.log(JSON.stringify(process.argv.slice(2)));\n"
                                    "process.exit(process.argv.length > 3 ? 7 : 0);\n"));
  auto qvl = [&](std::vector<std::string> words, const std::string& override_path) {
    return e2e::RunOrFail(e2e::QvlCommand(dir.path(), "", std::move(words), {"QVL_CONTRACTS_CLI=" + override_path}));
  };
  auto r = qvl({"confirm", "x"}, dir.sub("tool.mjs"));
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "[\"confirm\",\"x\"]\n");
  // The tool prints an empty list because the verb contracts is dropped on the way, while confirm
  // above is passed on as the first word.
  r = qvl({"contracts"}, dir.sub("tool.mjs"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  r = qvl({"contracts", "list"}, dir.sub("missing.mjs"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qvl contracts: QVL_CONTRACTS_CLI points at " + dir.sub("missing.mjs") + ", which is not there\n");
}

}  // namespace
}  // namespace qvl
