// `qvl-runner import <folder>` as a person runs it: the built runner maps a
// small Go module through the language server, descends into it and counts
// its blocks; a wrong call says how it is meant.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Runs the import command as a child process and judges it by exit code, standard output and
// standard error. runImport passes on only HOME and PATH, so the home directory is the test's own
// while tools on the PATH can still be found, and it stops waiting after 200 seconds. The first
// test reads the counts from the summary that follows the first blank line. The others cover wrong
// calls and lost output, the latter through a shell because it needs redirections.
proc::Output runImport(const std::string& home, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {e2e::BuiltRunner(), "import"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"HOME=" + home, "PATH=" + proc::Getenv("PATH")};
  cmd.timeout = std::chrono::seconds(200);
  return e2e::RunOrFail(cmd);
}

TEST(ImportCommand, MapsAGoModuleAndDescendsIntoIt) {
  testutil::TempDir dir("import-cmd");
  const std::string repo = dir.sub("imp");
  ASSERT_TRUE(base::MkdirAll(repo + "/pkg", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/go.mod", "module example.com/imp\n\ngo 1.21\n"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/main.go",
                                    "package main\n\nimport \"example.com/imp/pkg\"\n\nfunc main() { pkg.Hello() }\n"));
  ASSERT_TRUE(base::WriteFileAtomic(
      repo + "/pkg/pkg.go", "package pkg\n\nimport \"os\"\n\nfunc Hello() { _ = os.WriteFile(\"x\", nil, 0o644) }\n"));
  // The extra argument must not make the call fail; the first one names the folder.
  auto r = runImport(dir.path(), {repo, "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The map ends at the first blank line and the summary follows it; adding 2 to the position
  // skips both newlines.
  const size_t summary = r.out.find("\n\n");
  ASSERT_NE(summary, std::string::npos) << r.out;
  int total = 0, mapped = 0, unmapped = 0, descended = 0;
  // sscanf returns how many numbers it filled in. A line such as "5 nodes: 4 mapped, 1 unmapped
  // (descended into 1)" gives 4, and a changed wording gives fewer.
  ASSERT_EQ(std::sscanf(r.out.c_str() + summary + 2, "%d nodes: %d mapped, %d unmapped (descended into %d)", &total,
                        &mapped, &unmapped, &descended),
            4)
      << r.out;
  // Each node is either mapped or unmapped, so the two counts have to add up to the total.
  EXPECT_EQ(total, mapped + unmapped);
  EXPECT_GE(total, 1);
  EXPECT_GE(descended, 1) << "the Go package was not expanded:\n" << r.out;
  EXPECT_NE(r.out.find("pkg:go:."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" of them are kernel blocks\n"), std::string::npos) << r.out;
  // Function symbols are expected only where gopls is on the PATH; the checks above have to hold
  // without it too.
  if (proc::LookPath("gopls").has_value()) {
    EXPECT_NE(r.out.find("sym        sym:pkg/pkg.go#Hello"), std::string::npos) << r.out;
  }
}

TEST(ImportCommand, WrongCallsSayWhy) {
  testutil::TempDir dir("import-cmd-bad");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("file.txt"), "x"));
  // A missing argument is a usage error with exit code 2, whereas a path that is no directory
  // gives 1. Both messages go to standard error.
  auto none = runImport(dir.path(), {});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "usage: qvl-runner import <path>\n");
  auto file = runImport(dir.path(), {dir.sub("file.txt")});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err, "not a directory: " + dir.sub("file.txt") + "\n");
}

// A map that never reached its reader (standard output full or closed) is a
// failure that says so, not a success with nothing printed.
TEST(ImportCommand, AMapThatCannotBeWrittenFails) {
  testutil::TempDir dir("import-cmd-lost");
  const std::string repo = dir.sub("imp");
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/notes.txt", "x\n"));
  // On Linux, writes to /dev/full fail with "no space left", while >&- starts the command with
  // standard output closed.
  for (const std::string redirect : {">/dev/full", ">&-"}) {
    proc::Command cmd;
    // After sh -c and the script, the next arguments become $0 and $1. The two paths therefore
    // reach the shell quoted and are not parsed as script text; only the redirection is pasted in.
    cmd.argv = {"/bin/sh", "-c", "\"$0\" import \"$1\" " + redirect, e2e::BuiltRunner(), repo};
    cmd.env = std::vector<std::string>{"HOME=" + dir.path(), "PATH=" + proc::Getenv("PATH")};
    cmd.timeout = std::chrono::seconds(200);
    auto r = e2e::RunOrFail(cmd);
    EXPECT_EQ(r.exit_code, 1) << redirect << ": " << r.err;
    EXPECT_EQ(r.err, "qvl-runner import: standard output could not be written\n") << redirect;
  }
}

}  // namespace
}  // namespace qvl
