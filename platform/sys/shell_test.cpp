#include "platform/sys/shell.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace qvl::sys::shell {
namespace {

TEST(DefaultShell, FollowsShellThenZshThenSh) {
  const char* old = std::getenv("SHELL");
  const std::string saved = old ? old : "";
  setenv("SHELL", "/opt/fish", 1);
  EXPECT_EQ(defaultShell(), "/opt/fish");
  setenv("SHELL", "", 1);
  struct stat st {};
  const std::string want = ::lstat("/bin/zsh", &st) == 0 ? "/bin/zsh" : "/bin/sh";
  EXPECT_EQ(defaultShell(), want);
  unsetenv("SHELL");
  EXPECT_EQ(defaultShell(), want);
  if (old) setenv("SHELL", saved.c_str(), 1);
}

}  // namespace
}  // namespace qvl::sys::shell
