#include "platform/sys/launchd.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::sys::launchd {
namespace {

// A stand-in launchctl: writes its arguments one to a line, then says
// something on both streams and exits with the status in its folder's
// `status` file (0 when there is none).
std::string StandIn(const testutil::TempDir& dir) {
  const std::string path = dir.sub("launchctl");
  EXPECT_TRUE(base::WriteFileAtomic(path,
                                    "#!/bin/sh\n"
                                    "d=$(dirname \"$0\")\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                                    "echo '  to stdout'\n"
                                    "echo 'to stderr  ' >&2\n"
                                    "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n",
                                    0755));
  return path;
}

TEST(Program, PassesArgumentsAsTheyAreAndJoinsItsOutput) {
  testutil::TempDir dir("launchd-");
  Program p(StandIn(dir));
  Ran r = p.Run({"bootstrap", "gui/501", "/Users/a b/Library/LaunchAgents/x.plist", "$HOME;*"});
  EXPECT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.output, "to stdout\nto stderr");
  EXPECT_EQ(base::ReadFile(dir.sub("args")).value_or(""),
            "bootstrap\ngui/501\n/Users/a b/Library/LaunchAgents/x.plist\n$HOME;*\n");
}

TEST(Program, AFailedCallSaysHowItEnded) {
  testutil::TempDir dir("launchd-");
  Program p(StandIn(dir));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("status"), "113\n", 0644));
  Ran r = p.Run({"print", "gui/501/com.quorvel.stop"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "exit status 113");
  EXPECT_EQ(r.output, "to stdout\nto stderr");

  Program gone(dir.sub("nothing-here"));
  Ran none = gone.Run({"print"});
  EXPECT_FALSE(none.status);
  EXPECT_EQ(none.output, "");
}

TEST(Program, ArgumentsWithNULAreRefused) {
  testutil::TempDir dir("launchd-");
  Program p(StandIn(dir));
  Ran r = p.Run({"print", std::string("gui/501\0/x", 10)});
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(base::Exists(dir.sub("args")));
}

TEST(Find, TheLaunchctlOfTheSearchPath) {
  testutil::TempDir dir("launchd-");
  const std::string standin = StandIn(dir);
  testutil::ScopedEnv env("PATH", dir.path() + ":/usr/bin:/bin");
  auto found = Find();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)->Path(), standin);

  env.Set("PATH", dir.sub("empty"));
  auto none = Find();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoLaunchd));
  EXPECT_EQ(none.error().Message(), "exec: \"launchctl\": executable file not found in $PATH");
}

TEST(Targets, TheGraphicalLoginDomain) {
  EXPECT_EQ(GuiDomain(501), "gui/501");
  EXPECT_EQ(ServiceTarget(0, "com.quorvel.stop"), "gui/0/com.quorvel.stop");
}

TEST(Executable, IsTheFileThisProcessRuns) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(base::IsAbs(*exe));
  struct stat mine {}, named {};
  ASSERT_EQ(::stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(::stat(exe->c_str(), &named), 0);
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
}

}  // namespace
}  // namespace qvl::sys::launchd
