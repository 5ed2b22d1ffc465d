// Real git repositories for the git packages' tests: a repository in a
// private temporary folder, built with Debian's git directly (not through
// the code under test), with a fixed author and no user configuration.
//
//   qvl::gittest::Repo repo;                    // git init -b main
//   repo.Write("a.txt", "one\n");
//   repo.Commit("first");                       // git add -A && git commit
//   std::string head = repo.Git({"rev-parse", "HEAD"});
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::gittest {

// The environment of a test's own git runs: no global or system
// configuration, a fixed author and committer, no prompt for a password.
inline std::vector<std::string> IdentityEnv() {
  std::vector<std::string> env = proc::ChildEnv();
  for (auto [k, v] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_CONFIG_GLOBAL", "/dev/null"},
           {"GIT_AUTHOR_NAME", "Test Author"},
           {"GIT_AUTHOR_EMAIL", "author@example.com"},
           {"GIT_COMMITTER_NAME", "Test Author"},
           {"GIT_COMMITTER_EMAIL", "author@example.com"},
           {"GIT_TERMINAL_PROMPT", "0"}}) {
    env = proc::SetEnv(std::move(env), k, v);
  }
  return env;
}

// The environment of the helper's own git runs: IdentityEnv with fixed
// dates and the C locale.
inline std::vector<std::string> Env() {
  std::vector<std::string> env = IdentityEnv();
  for (auto [k, v] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z"},
           {"GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z"},
           {"LC_ALL", "C"}}) {
    env = proc::SetEnv(std::move(env), k, v);
  }
  return env;
}

// Runs git in `dir`; a failure fails the test. Returns the trimmed output.
// `env` entries ("NAME=value") replace the helper's own.
inline std::string RunGit(const std::string& dir, const std::vector<std::string>& args, bool must_succeed = true,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = Env();
  for (const auto& [k, v] : env) cmd.env = proc::SetEnv(std::move(*cmd.env), k, v);
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  if (!out) return "";
  if (must_succeed) {
    EXPECT_EQ(out->exit_code, 0) << "git " << base::Join(args, " ") << ": " << out->err << out->out;
  }
  return base::TrimSpace(out->out);
}

// A repository in its own temporary folder (removed afterwards).
class Repo {
 public:
  // A new repository on branch main; `bare` makes a bare one.
  explicit Repo(bool bare = false) : dir_("gittest-") {
    path_ = dir_.sub("repo");
    EXPECT_TRUE(base::MkdirAll(path_, 0755).has_value());
    std::vector<std::string> args = {"init", "-q", "-b", "main"};
    if (bare) args.push_back("--bare");
    RunGit(path_, args);
  }
  // The repository's folder.
  [[nodiscard]] const std::string& path() const { return path_; }
  // A path inside the temporary folder beside the repository.
  [[nodiscard]] std::string Beside(std::string_view name) const { return dir_.sub(name); }
  // Runs git in the repository.
  std::string Git(const std::vector<std::string>& args, bool must_succeed = true) const {
    return RunGit(path_, args, must_succeed);
  }
  // Gives the repository an identity of its own, for commits that the code
  // under test makes with the process's environment.
  void Identify() const {
    Git({"config", "user.name", "Test Author"});
    Git({"config", "user.email", "author@example.com"});
  }
  // Has commits made with -S signed by an ssh key made for the repository.
  void SignWithANewKey() const {
    const std::string key = Beside("signing-key");
    proc::Command keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key};
    auto made = proc::Run(Context::Background(), keygen);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
    Git({"config", "gpg.format", "ssh"});
    Git({"config", "user.signingkey", key});
  }
  // Hands the repository's files to another user (nobody), so that git run
  // by this process refuses it as "dubious ownership". False when this
  // process may not give files away (it is not root): the caller skips.
  [[nodiscard]] bool GiveToAnotherUser() const {
    proc::Command chown;
    chown.argv = {"chown", "-R", "65534:65534", path_};
    auto done = proc::Run(Context::Background(), chown);
    return done && done->exit_code == 0;
  }
  // Writes a file (folders made as needed), unsynced as fixtures are.
  void Write(std::string_view rel, std::string_view data) const {
    EXPECT_TRUE(testutil::WriteFixture(base::Join(path_, rel), data)) << rel;
  }
  // Stages everything and commits; returns the new commit.
  std::string Commit(std::string_view message) const {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return Git({"rev-parse", "HEAD"});
  }
  // As Commit, authored and committed at `unix` (seconds).
  std::string CommitAt(std::string_view message, int64_t unix) const {
    Git({"add", "-A"});
    const std::string date = "@" + std::to_string(unix) + " +0000";
    RunGit(path_, {"commit", "-q", "--allow-empty", "-m", std::string(message)}, true,
           {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    return Git({"rev-parse", "HEAD"});
  }
  // Two branches that each changed `rel` since the commit checked out (on
  // main): "side" writes "side\n" and commits "side", then main, checked
  // out again, writes "main\n" and commits "main". Returns main's commit;
  // merging or rebasing one onto the other conflicts in `rel`.
  std::string Diverge(std::string_view rel) const {
    return Diverge([&](std::string_view branch) { Write(rel, std::string(branch) + "\n"); });
  }
  // As Diverge(rel), with `change` making each branch's change in the
  // working tree: called with "side" on side, then with "main" on main,
  // each time before the commit named after the branch.
  std::string Diverge(const std::function<void(std::string_view branch)>& change) const {
    Git({"checkout", "-q", "-b", "side"});
    change("side");
    Commit("side");
    Git({"checkout", "-q", "main"});
    change("main");
    return Commit("main");
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
};

}  // namespace qvl::gittest
