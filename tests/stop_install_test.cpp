// `qvl-stop install` end to end: the built qvl-stop with a temporary HOME
// and a stand-in `launchctl` on its search path that writes down every call
// and plays launchd's answers: `print` finds the agent once `bootstrap`
// has loaded it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Resolved once at start-up. It is both the program under test and the reference that installed
// copies are compared with byte for byte.
const std::string kStopper = base::BuiltPath("QVL_BIN_DIR") + "/qvl-stop";

// The script keeps its state in files beside itself, found through $0. `loaded` makes `print`
// succeed, and without it `print` exits 113. `says` makes `bootstrap` print that text to stderr
// and exit 5 before `loaded` is created. Other verbs, such as `enable` and `kickstart`, are only
// recorded and succeed.
constexpr std::string_view kStandIn =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
    "case \"$1\" in\n"
    "  print)\n"
    "    [ -f \"$d/loaded\" ] && { echo \"$2 = { state = running }\"; exit 0; }\n"
    "    echo \"Could not find service \\\"com.quorvel.stop\\\" in domain for user gui: 501\" >&2; exit 113 ;;\n"
    "  bootstrap)\n"
    "    if [ -f \"$d/says\" ]; then cat \"$d/says\" >&2; exit 5; fi\n"
    "    : > \"$d/loaded\" ;;\n"
    "esac\n"
    "exit 0\n";

// Members are initialized in the order declared, so the folders and `uid` must stay above the
// strings built from them. Each test makes its own Rig, so no agent state carries over between
// tests.
struct Rig {
  testutil::TempDir home{"stop-install-e2e-"};
  testutil::TempDir tools{"stop-install-tools-"};
  const std::string uid = std::to_string(::getuid());
  const std::string target = "gui/" + uid + "/com.quorvel.stop";
  const std::string program = home.sub(".qvl/bin/qvl-stop");
  const std::string log = home.sub(".qvl/stop/watch.log");
  const std::string plist = home.sub("Library/LaunchAgents/com.quorvel.stop.plist");

  Rig() {
    // The execute bits matter: a search along PATH passes over a file that cannot be executed.
    EXPECT_TRUE(base::WriteFileAtomic(tools.sub("launchctl"), kStandIn, 0755));
  }
  // qvl-stop (or `exe`) with the stand-in first on PATH, or without it.
  proc::Output Install(const std::string& exe = kStopper, bool with_launchctl = true,
                       std::vector<std::string> more = {}) {
    const std::string path = (with_launchctl ? tools.path() + ":" : std::string()) + "/usr/bin:/bin";
    std::vector<std::string> argv = {exe, "install"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = argv,
                                       .env = std::vector<std::string>{"HOME=" + home.path(), "PATH=" + path},
                                       .timeout = 60s});
    // This fails only when the run itself gives no result. A non-zero exit still arrives as an
    // Output, which the tests of refused installs depend on.
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : proc::Output{};
  }
  // The calls since the last look, and the record emptied.
  std::vector<std::string> Calls() {
    // A missing record reads as empty text, so a run that never called launchctl yields an empty
    // list.
    const std::string text = base::ReadFile(tools.sub("calls")).value_or("");
    (void)base::Remove(tools.sub("calls"));
    std::vector<std::string> lines;
    for (auto& l : base::Split(text, "\n")) {
      // Each call ends in a newline, so the split leaves an empty last piece: "enable X\nprint
      // X\n" must give two calls, not three.
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }
};

// Evidence that a file was left alone, which equal contents could not give: replacing it by rename
// changes the inode, and rewriting it in place changes the time.
struct Seen {
  ino_t inode = 0;
  int64_t mtime = 0;
  mode_t mode = 0;
  bool operator==(const Seen&) const = default;
};
Seen Look(const std::string& path) {
  // lstat does not follow links, so a symlink in place of the file would be seen as itself.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Whole nanoseconds, so two writes within one second still differ: 2 s and 5 ns become
  // 2000000005. The mask drops the file type, turning 0100755 into 0755.
  return Seen{.inode = st.st_ino,
              .mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
              .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

TEST(StopInstall, InstallsOnceAndThenChangesNothing) {
  Rig rig;
  proc::Output first = rig.Install();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  // The order is part of the check. `print` finds nothing loaded yet, and that is what leads to
  // `bootstrap`.
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"enable " + rig.target, "print " + rig.target,
                                                   "bootstrap gui/" + rig.uid + " " + rig.plist}));

  // The copy is the program itself, and the list names it and the log.
  EXPECT_EQ(base::ReadFile(rig.program).value_or("copy"), base::ReadFile(kStopper).value_or("program"));
  EXPECT_EQ(Look(rig.program).mode, 0755u);
  EXPECT_EQ(Look(rig.plist).mode, 0644u);
  EXPECT_EQ(Look(base::Dir(rig.log)).mode, 0700u);
  const std::string plist = base::ReadFile(rig.plist).value_or("");
  // Matching through the closing tag proves that the array has one entry, so the agent starts the
  // program with no arguments.
  EXPECT_NE(plist.find("    <array>\n      <string>" + rig.program + "</string>\n    </array>\n"), std::string::npos)
      << plist;
  EXPECT_NE(plist.find("    <key>StandardErrorPath</key><string>" + rig.log + "</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("    <key>StandardOutPath</key><string>" + rig.log + "</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("    <key>KeepAlive</key><true/>\n"), std::string::npos);

  // The second run, the agent loaded: it looks and touches nothing (and
  // words after `install` do not matter).
  const Seen program = Look(rig.program);
  const Seen list = Look(rig.plist);
  proc::Output second = rig.Install(kStopper, true, {"--again", "now"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out + second.err, "");
  // `enable` is repeated on every run, but `print` now succeeds, so no `bootstrap` or `kickstart`
  // follows.
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"enable " + rig.target, "print " + rig.target}));
  EXPECT_EQ(Look(rig.program), program);
  EXPECT_EQ(Look(rig.plist), list);

  // Run from the installed copy itself: nothing to copy either.
  proc::Output from_copy = rig.Install(rig.program);
  EXPECT_EQ(from_copy.exit_code, 0) << from_copy.err;
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"enable " + rig.target, "print " + rig.target}));
  EXPECT_EQ(Look(rig.program), program);
}

TEST(StopInstall, ANewerProgramReplacesTheCopyAndRestartsTheAgent) {
  Rig rig;
  ASSERT_EQ(rig.Install().exit_code, 0);
  (void)rig.Calls();
  // The copy that runs is of an older build.
  ASSERT_TRUE(base::WriteFileAtomic(rig.program, "#!/bin/sh\nexit 0\n", 0755));
  proc::Output r = rig.Install();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // The agent is still loaded from the first install, so the changed program calls for a restart,
  // with -k ending the running instance, rather than another `bootstrap`.
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"enable " + rig.target, "print " + rig.target,
                                                   "kickstart -k " + rig.target}));
  // The two fallbacks differ on purpose: if both reads failed, equal ones would let the check
  // pass.
  EXPECT_EQ(base::ReadFile(rig.program).value_or("copy"), base::ReadFile(kStopper).value_or("program"));
}

TEST(StopInstall, WithoutLaunchctlNothingIsInstalled) {
  Rig rig;
  proc::Output r = rig.Install(kStopper, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qvl-stop install: nothing was installed: launchd is not available on this system: exec: \"launchctl\": "
            "executable file not found in $PATH\n");
  // Not even `.qvl` may appear, so launchctl must be looked for before anything is written. The
  // one-entry fallback makes an unreadable folder fail the check instead of passing as empty.
  EXPECT_TRUE(base::ReadDir(rig.home.path()).value_or(std::vector<base::DirEntry>{{.name = "?"}}).empty());
}

TEST(StopInstall, WithoutAHomeFolderNothingIsInstalled) {
  Rig rig;
  // Run directly because Install always sets HOME. The environment given here replaces the test's
  // own, so the program sees no HOME at all.
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {kStopper, "install"},
                                     .env = std::vector<std::string>{"PATH=" + rig.tools.path() + ":/usr/bin:/bin"},
                                     .timeout = 60s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->err, "qvl-stop install: $HOME is not defined\n");
  EXPECT_TRUE(rig.Calls().empty());
}

TEST(StopInstall, AFailedBootstrapSaysWhatLaunchctlSaidShownSafely) {
  Rig rig;
  // One message carries outer blanks, a raw escape byte and a token, so trimming, escaping and
  // masking are all exercised.
  ASSERT_TRUE(base::WriteFileAtomic(rig.tools.sub("says"),
                                    "  Bootstrap failed: 5: Input/output error\x1b[2J token=sk-secret-value-1234  \n",
                                    0644));
  proc::Output r = rig.Install();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The outer blanks are gone and the escape byte appears as the two characters \e. The match
  // stops at `token=`, leaving the form of the mask open.
  EXPECT_TRUE(r.err.starts_with("qvl-stop install: launchctl bootstrap: exit status 5: Bootstrap failed: 5: "
                                "Input/output error\\e[2J token="))
      << r.err;
  EXPECT_EQ(r.err.find("sk-secret-value"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The copy and the list stay for the next try, which bootstraps again.
  EXPECT_TRUE(base::Exists(rig.program));
  EXPECT_TRUE(base::Exists(rig.plist));
  ASSERT_TRUE(base::Remove(rig.tools.sub("says")));
  (void)rig.Calls();
  EXPECT_EQ(rig.Install().exit_code, 0);
  // The failed `bootstrap` never created `loaded`, so `print` misses again and the full
  // first-install sequence repeats.
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"enable " + rig.target, "print " + rig.target,
                                                   "bootstrap gui/" + rig.uid + " " + rig.plist}));
}

}  // namespace
}  // namespace qvl
