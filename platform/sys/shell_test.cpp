/*
 * Walks defaultShell through SHELL set, empty and unset; the expected fallback comes from the same
 * lstat test, so machines with and without zsh both pass.
 */
#include "platform/sys/shell.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"

namespace qvl::sys::shell {
namespace {

TEST(DefaultShell, FollowsShellThenZshThenSh) {
  testutil::ScopedEnv env("SHELL", "/opt/fish");
  EXPECT_EQ(defaultShell(), "/opt/fish");
  env.Set("SHELL", "");
  struct stat st {};
  const std::string want = ::lstat("/bin/zsh", &st) == 0 ? "/bin/zsh" : "/bin/sh";
  EXPECT_EQ(defaultShell(), want);
  env.Unset("SHELL");
  EXPECT_EQ(defaultShell(), want);
}

}  // namespace
}  // namespace qvl::sys::shell
