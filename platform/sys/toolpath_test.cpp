/*
 * Checks the tool lookups against a machine made of plain data: file paths, PATH folders, an
 * environment and an xcode-select answer. `system()` turns that data into the callbacks a Finder
 * consults, so the macOS rules run on any platform. The callbacks read the data at the time of the
 * call, which lets a test add or remove files and watch the same Finder react. One test uses
 * DefaultSystem with a temporary home and PATH instead, and needs a real git on the machine.
 */
#include "platform/sys/toolpath.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::sys::toolpath {
namespace {

using ::testing::ElementsAre;

// A machine described by the files it has, the PATH lookups that succeed
// and its environment.
struct FakeMachine {
  bool darwin = true;
  std::string home = "/Users/p";
  std::set<std::string> files;
  std::vector<std::string> path_dirs;  // searched in order, for executables in `files`
  std::map<std::string, std::string> env;
  std::string xcode = "";
  int xcode_runs = 0;

  // The callbacks capture `this`, so the machine must stay in place and outlive each Finder built
  // from it. `darwin` is copied instead: a change to it reaches only a System made afterwards.
  System system() {
    System s;
    s.darwin = darwin;
    s.home = [this] { return home; };
    s.is_file = [this](const std::string& p) { return files.count(p) > 0; };
    s.look_path = [this](std::string_view name) -> Result<std::string> {
      // A name with a slash is a path of its own and is not joined to the PATH folders.
      if (name.find('/') != std::string_view::npos) {
        if (files.count(std::string(name))) return std::string(name);
        return Failf("exec: {}: no such file", name);
      }
      for (const auto& d : path_dirs) {
        std::string p = d + "/" + std::string(name);
        if (files.count(p)) return p;
      }
      return Failf("exec: \"{}\": executable file not found in $PATH", name);
    };
    // Matches come out in the set's text order, which puts "v22.1.0" before "v9.11.2" because '2'
    // sorts before '9'. A pattern that Match refuses counts as no match.
    s.glob = [this](const std::string& pattern) {
      std::vector<std::string> out;
      for (const auto& f : files) {
        auto m = base::Match(pattern, f);
        if (m && *m) out.push_back(f);
      }
      return out;
    };
    s.getenv = [this](std::string_view n) {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::string() : it->second;
    };
    s.xcode_select = [this] {
      // Counted so that a test can tell a cached answer from a fresh lookup.
      ++xcode_runs;
      return xcode;
    };
    return s;
  }
};

// Homebrew's git beats the shim in /usr/bin; any other PATH entry is
// taken as it is.
TEST(GitMacTest, PathEntryOrHomebrew) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::vector<std::string> path_dirs;
    std::string want;
  };
  const Case cases[] = {
      {"homebrew beats the shim", {"/usr/bin/git", "/opt/homebrew/bin/git"}, {"/usr/bin"}, "/opt/homebrew/bin/git"},
      {"any other path entry", {"/Users/p/bin/git", "/opt/homebrew/bin/git"}, {"/Users/p/bin"}, "/Users/p/bin/git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.files = c.files;
    m.path_dirs = c.path_dirs;
    // A new Finder for each case, since Git caches the path it found.
    Finder f(m.system());
    EXPECT_EQ(f.Git().value(), c.want);
  }
}

// The shim is found, but neither Homebrew nor a developer folder holds git. Finding the shim is
// what turns the answer from ErrNoGit into ErrNoCommandLineTools.
TEST(GitMacTest, ShimOnlyMeansMissingTools) {
  FakeMachine m;
  m.files = {"/usr/bin/git"};
  m.path_dirs = {"/usr/bin"};
  Finder f(m.system());
  auto r = f.Git();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoCommandLineTools));
  EXPECT_EQ(r.error().Message(), "Xcode Command Line Tools are not installed");
  EXPECT_FALSE(f.CommandLineToolsInstalled());
}

TEST(GitMacTest, NoGitAnywhere) {
  FakeMachine m;
  Finder f(m.system());
  auto r = f.Git();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoGit));
  EXPECT_EQ(r.error().Message(), "git is not installed on this machine");
}

// All four git files exist throughout, so only the order of the sources decides: DEVELOPER_DIR,
// then xcode-select, then the standard folder. Each source names a developer folder, and git is
// looked for under its usr/bin.
TEST(GitMacTest, DeveloperFolders) {
  FakeMachine m;
  m.files = {"/usr/bin/git", "/Apps/Xcode.app/Contents/Developer/usr/bin/git",
             "/Library/Developer/CommandLineTools/usr/bin/git", "/custom/dev/usr/bin/git"};
  m.path_dirs = {"/usr/bin"};
  // The line feed stands for the end of a command's output. It must be trimmed, or the joined path
  // would match no file; the blanks around DEVELOPER_DIR below test the same.
  m.xcode = "/Apps/Xcode.app/Contents/Developer\n";
  {
    Finder f(m.system());
    EXPECT_EQ(f.Git().value(), "/Apps/Xcode.app/Contents/Developer/usr/bin/git");
  }
  m.env["DEVELOPER_DIR"] = "  /custom/dev ";
  {
    Finder f(m.system());
    EXPECT_EQ(f.Git().value(), "/custom/dev/usr/bin/git");
    EXPECT_TRUE(f.CommandLineToolsInstalled());
  }
  // A failing xcode-select: the standard folder still counts.
  m.env.clear();
  m.xcode = "";
  Finder f(m.system());
  EXPECT_EQ(f.Git().value(), "/Library/Developer/CommandLineTools/usr/bin/git");
  EXPECT_TRUE(f.CommandLineToolsInstalled());
}

TEST(GitMacTest, CachedPathIsRevalidated) {
  FakeMachine m;
  m.files = {"/opt/homebrew/bin/git", "/usr/local/bin/git"};
  // A folder without git, so xcode-select has an answer that leads nowhere and the git found must
  // come from the install folders.
  m.xcode = "/dev";
  Finder f(m.system());
  EXPECT_EQ(f.Git().value(), "/opt/homebrew/bin/git");
  // Compared with the count after the first call, not with zero, so the test holds whether or not
  // that first lookup asked xcode-select.
  int runs = m.xcode_runs;
  EXPECT_EQ(f.Git().value(), "/opt/homebrew/bin/git");
  EXPECT_EQ(m.xcode_runs, runs);
  // The cached file is gone, so the next call must search again and reach the second folder.
  m.files.erase("/opt/homebrew/bin/git");
  EXPECT_EQ(f.Git().value(), "/usr/local/bin/git");
  m.files.clear();
  EXPECT_FALSE(f.Git());
  // A failure is not final: git installed later is found by the same Finder.
  m.files = {"/opt/homebrew/bin/git"};
  EXPECT_EQ(f.Git().value(), "/opt/homebrew/bin/git");
}

// Off macOS /usr/bin/git is accepted from PATH. Once PATH is empty that file still exists but is
// passed over, as the git in the home's .local/bin is found instead. Each check builds a new
// Finder, so no cached path carries over.
TEST(GitOtherTest, PathThenInstallFolders) {
  FakeMachine m;
  m.darwin = false;
  m.home = "/home/p";
  m.files = {"/usr/bin/git", "/home/p/.local/bin/git"};
  m.path_dirs = {"/usr/bin"};
  EXPECT_EQ(Finder(m.system()).Git().value(), "/usr/bin/git");
  m.path_dirs.clear();
  EXPECT_EQ(Finder(m.system()).Git().value(), "/home/p/.local/bin/git");
  m.files.clear();
  EXPECT_TRUE(Is(Finder(m.system()).Git().error(), ErrNoGit));
  EXPECT_TRUE(Finder(m.system()).CommandLineToolsInstalled());
}

TEST(CandidatesTest, OrderAndPatterns) {
  FakeMachine m;
  m.home = "/h";
  m.files = {"/h/.local/share/fnm/node-versions/v22.1.0/installation/bin/node",
             "/h/.local/share/fnm/node-versions/v9.11.2/installation/bin/node",
             "/h/.nvm/versions/node/v20.0.0/bin/node", "/h/Library/pnpm/node"};
  Finder f(m.system());
  // The two fnm versions come in the reverse of the order `glob` gives them, so this checks the
  // Finder's own sorting: as text, "v9.11.2" is greater than "v22.1.0".
  EXPECT_THAT(f.Candidates("node"),
              ElementsAre("/h/.local/bin/node", "/h/.grok/bin/node", "/h/.claude/local/node", "/h/.bun/bin/node",
                          "/h/.cargo/bin/node", "/opt/homebrew/bin/node", "/usr/local/bin/node",
                          "/h/.local/share/mise/shims/node", "/usr/local/go/bin/node", "/h/sdk/go/bin/node",
                          "/h/.local/share/fnm/aliases/default/bin/node",
                          "/h/.local/share/fnm/node-versions/v9.11.2/installation/bin/node",
                          "/h/.local/share/fnm/node-versions/v22.1.0/installation/bin/node",
                          "/h/.nvm/versions/node/v20.0.0/bin/node", "/h/Library/pnpm/node"));
  // Eleven of the fifteen candidates are fixed paths, listed whether or not they exist; the other
  // four vanish with their files. Find must therefore test a candidate before it returns one.
  m.files.clear();
  EXPECT_EQ(f.Candidates("node").size(), 11u);
  EXPECT_EQ(f.Find({"node"}), "");
}

TEST(FindTest, PathBeatsInstallFoldersForEveryName) {
  FakeMachine m;
  m.home = "/h";
  m.files = {"/h/.claude/local/claude", "/usr/bin/claude-code"};
  m.path_dirs = {"/usr/bin"};
  Finder f(m.system());
  // "claude" comes first in the list but exists only in an install folder. A search that finished
  // one name before starting the next would return it here.
  EXPECT_EQ(f.Find({"claude", "claude-code"}), "/usr/bin/claude-code");
  EXPECT_EQ(f.Find({"claude"}), "/h/.claude/local/claude");
  EXPECT_EQ(f.Find({"nothing"}), "");
}

// The real machine: a tool on PATH, and one only in an install folder of
// a temporary home.
TEST(FindTest, RealLinuxLookups) {
  testutil::TempDir tmp("toolpath-test-");
  std::string bin = tmp.path() + "/bin";
  std::string home = tmp.path() + "/home";
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::MkdirAll(home + "/.cargo/bin", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/qvl-fake-tool", "#!/bin/sh\n", 0755));
  // No executable bit needed in the install folders.
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.cargo/bin/qvl-cargo-tool", "x", 0644));
  ASSERT_TRUE(base::MkdirAll(home + "/.local/bin/qvl-dir-tool", 0755));

  testutil::ScopedEnv env;
  // The old PATH is kept behind the new folder because the git checks below need it.
  env.Set("PATH", bin + ":" + proc::Getenv("PATH"));
  env.Set("HOME", home);
  Finder f(DefaultSystem());
  EXPECT_EQ(f.Find({"qvl-cargo-tool", "qvl-fake-tool"}), bin + "/qvl-fake-tool");
  EXPECT_EQ(f.Find({"qvl-cargo-tool"}), home + "/.cargo/bin/qvl-cargo-tool");
  EXPECT_EQ(f.Find({"qvl-dir-tool"}), "");  // a folder is not a tool
  auto git = f.Git();
  ASSERT_TRUE(git) << git.error().Message();
  // Without the macOS rules, Git gives just what a PATH lookup gives.
  EXPECT_EQ(*git, proc::LookPath("git").value());
  EXPECT_TRUE(f.CommandLineToolsInstalled());
}

// The first sample is in capitals to show that letter case is ignored. An ordinary git error, or
// no output, must give no reason.
TEST(GitFailureReasonTest, RecognisesMissingDeveloperTools) {
  auto r = GitFailureReason(
      "XCRUN: ERROR: INVALID ACTIVE DEVELOPER PATH (/Library/Developer/CommandLineTools), missing xcrun");
  ASSERT_TRUE(r);
  EXPECT_TRUE(Is(*r, ErrNoCommandLineTools));
  EXPECT_TRUE(GitFailureReason("No developer tools were found, requesting install."));
  EXPECT_TRUE(GitFailureReason("xcode-select: note: no developer tools"));
  EXPECT_FALSE(GitFailureReason("fatal: not a git repository (or any of the parent directories): .git"));
  EXPECT_FALSE(GitFailureReason(""));
}

TEST(WithDirsOfTest, AppendsNewFoldersOnce) {
  // The relative tool adds nothing, and /usr/bin is already there.
  EXPECT_EQ(WithDirsOf("/usr/bin:/bin", {"/opt/homebrew/bin/codex", "relative/tool", "/usr/bin/env"}),
            "/usr/bin:/bin:/opt/homebrew/bin");
  // An empty PATH gets no leading colon, since an empty entry would mean the current folder.
  EXPECT_EQ(WithDirsOf("", {"/opt/x/tool"}), "/opt/x");
  // Folders are compared in cleaned form but kept as written: "/usr/bin/" already covers /usr/bin
  // and "/a//b" covers /a/b. The two tools in /new add it once.
  EXPECT_EQ(WithDirsOf("/usr/bin/:/a//b", {"/usr/bin/git", "/a/b/c", "", "/new/t", "/new/u"}), "/usr/bin/:/a//b:/new");
}

}  // namespace
}  // namespace qvl::sys::toolpath
