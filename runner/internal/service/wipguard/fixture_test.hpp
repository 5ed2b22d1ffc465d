// What the guard's tests share: a bare remote and a clone of it whose
// branch is pushed, made with Debian's git directly, and a fake ssh that
// runs its command in a folder that plays the backup machine.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::wipguard::testing {

inline Context bg() { return Context::Background(); }

// Runs git in `dir`; with `must` a failure fails the test. The trimmed
// output.
inline std::string Git(const std::string& dir, std::vector<std::string> args, bool must = true,
                       std::vector<std::string> extra_env = {}) {
  args.insert(args.begin(), "git");
  std::vector<std::string> env = gittest::IdentityEnv();
  for (const auto& e : extra_env) {
    const size_t eq = e.find('=');
    env = proc::SetEnv(std::move(env), e.substr(0, eq), e.substr(eq + 1));
  }
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = args, .dir = dir, .env = env, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (!out) return "";
  if (must) EXPECT_EQ(out->exit_code, 0) << base::Join(args, " ") << ": " << out->err;
  return base::TrimSpace(out->out);
}

inline void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(path, data, 0644));
}

// Sets a file's modification time `seconds` before now.
inline void Age(const std::string& path, int64_t seconds) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(seconds))) << path;
}

// A bare remote and a working copy on main whose first commit is pushed.
struct Clone {
  testutil::TempDir dir{"wipguard-"};
  std::string remote = dir.sub("remote.git");
  std::string work = dir.sub("work");

  Clone() {
    EXPECT_TRUE(base::MkdirAll(remote, 0755));
    Git(remote, {"init", "-q", "--bare", "-b", "main"});
    EXPECT_TRUE(base::MkdirAll(work, 0755));
    Git(work, {"init", "-q", "-b", "main"});
    Git(work, {"remote", "add", "origin", remote});
    Write(work + "/a.txt", "one\n");
    Write(work + "/.env", "TOKEN=old\n");
    Commit("first");
    Git(work, {"push", "-q", "-u", "origin", "main"});
  }
  std::string Commit(const std::string& message, std::vector<std::string> env = {}) const {
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "--allow-empty", "-m", message}, true, std::move(env));
    return Git(work, {"rev-parse", "HEAD"});
  }
  std::string Head() const { return Git(work, {"rev-parse", "HEAD"}); }
  // The remote's commit of `ref`, "" when it has none.
  std::string RemoteRef(const std::string& ref) const {
    return Git(remote, {"rev-parse", "--verify", "--quiet", "refs/heads/" + ref}, false);
  }
  // The copy's state that a snapshot must never change.
  std::string State() const {
    return Git(work, {"rev-parse", "HEAD"}) + "|" + Git(work, {"symbolic-ref", "HEAD"}) + "|" +
           Git(work, {"ls-files", "-s", "--debug"}) + "|" + Git(work, {"status", "--porcelain=v1", "-uall"});
  }
};

// A fake ssh first on the search path: it runs its command with `sh -c`
// in <root>/<host>, or fails like a refused connection for the host
// "unreachable". `calls` counts its runs.
struct FakeSSH {
  testutil::TempDir dir{"wipguard-ssh-"};
  std::string bin = dir.sub("bin");
  std::string root = dir.sub("machines");
  std::string calls = dir.sub("calls");

  FakeSSH() {
    EXPECT_TRUE(base::MkdirAll(bin, 0755));
    EXPECT_TRUE(base::MkdirAll(root + "/backup", 0755));
    const std::string script =
        "#!/bin/sh\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -o|-p|-l|-i|-F) shift 2;; --) shift; break;; -*) shift;; *) break;; "
        "esac; done\n"
        "host=\"$1\"; shift\n"
        "echo \"$host $*\" >> '" + calls + "'\n"
        "if [ \"$host\" = unreachable ]; then echo 'ssh: connect to host unreachable port 22: Connection refused' >&2; "
        "exit 255; fi\n"
        "cd '" + root + "/'\"$host\" || exit 255\n"
        "exec sh -c \"$*\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(bin + "/ssh", script, 0755));
  }
  int Calls() const {
    auto text = base::ReadFile(calls);
    if (!text) return 0;
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
  }
};

}  // namespace qvl::wipguard::testing
