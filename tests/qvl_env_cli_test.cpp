// The built `qvl env` against a repository's environment manifest on this
// machine: a role the machine meets, and one whose only gap needs a person,
// which apply leaves alone and says so.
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

// Runs the env verbs in a folder two levels below a small repository, with the home folder kept
// apart from it. The manifest written before each test has two roles: review asks for git, and
// charts asks for helm. The first test reads the roles and checks the one that is met. The second
// follows the unmet one through a dry run, a real apply and a mistyped role name.
class EnvCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_.sub(".quorvel"), 0700));
    ASSERT_TRUE(base::MkdirAll(repo_.sub("src/deep"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/env.yaml"),
                                      "roles:\n"
                                      "    review:\n        summary: reads and comments\n        tools:\n"
                                      "            git: \">=1\"\n        jobs: [probe]\n"
                                      "    charts:\n        tools:\n            helm: any\n        jobs: [build]\n"));
  }
  // Starts in src/deep and not at the root, so each call also proves that the manifest is found by
  // looking upwards.
  proc::Output Qvl(std::vector<std::string> words) {
    words.insert(words.begin(), "env");
    return e2e::RunOrFail(e2e::QvlCommand(home_.path(), repo_.sub("src/deep"), std::move(words), {}, 120s));
  }
  testutil::TempDir repo_{"qvl-env-repo-"};
  testutil::TempDir home_{"qvl-env-home-"};
};

TEST_F(EnvCli, RolesAndAReadyCheckFoundFromAFolderBelow) {
  auto r = Qvl({"roles"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The listing puts charts before review although the manifest writes them the other way round,
  // and a role without a summary keeps its padded name column.
  EXPECT_EQ(r.out,
            "charts           \n                 jobs: build; tools: helm\n"
            "review           reads and comments\n                 jobs: probe; tools: git\n");
  r = Qvl({"check", "review"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("review on "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): ready, 1 of 1 in place\n  ok       git              "), std::string::npos) << r.out;
}

TEST_F(EnvCli, ApplyLeavesWhatNeedsAPersonAndInstallsNothing) {
  // The dry run exits with 0 even though helm is missing, while the real apply below exits with 1
  // because the gap is still there afterwards.
  auto r = Qvl({"apply", "--role", "charts", "--json", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"via\": \"manual\""), std::string::npos) << r.out;
  r = Qvl({"apply", "--role", "charts"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("): 1 of 1 missing\n  missing  helm             want any"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nleft for a person: helm: "), std::string::npos) << r.out;
  // The path of the receipts is printed even when nothing was written to it, so the next check
  // looks for the file itself.
  EXPECT_TRUE(r.out.ends_with("\nreceipts: " + home_.sub(".qvl/env-receipts.jsonl") + "\n")) << r.out;
  EXPECT_FALSE(base::Exists(home_.sub(".qvl/env-receipts.jsonl"))) << "a manual step writes no receipt";
  r = Qvl({"check", "--role", "desk"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "qvl env: no role \"desk\" in .quorvel/env.yaml (roles: charts, review)\n");
}

}  // namespace
}  // namespace qvl
