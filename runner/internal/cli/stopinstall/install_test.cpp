/*
 * Runs the installation against temporary folders, with launchd replaced by a recorder, then
 * checks the files on disk and the launchctl calls that were made. The Install tests build a Rig,
 * prepare its files or launchd's answers, call Install and compare. Since the recorder succeeds
 * unless told otherwise, an agent counts as loaded by default, and a test of the bootstrap path
 * must first make `print` fail. Tests of a second run clear the recorded calls in between. The
 * list, the escaping, the places and the shown error are tested directly, without a Rig.
 */
#include "runner/internal/cli/stopinstall/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::stopinstall {
namespace {

using sys::launchd::Ran;

constexpr uid_t kUID = 501;
// Spells out the number in kUID, so the two must change together; the "bootstrap gui/501" strings
// below depend on it as well.
const std::string kTarget = "gui/501/com.quorvel.stop";

// launchd played in the process: every call is written down, and a call
// answers as `answers` says for its first word (success when not named).
class Recorder : public sys::launchd::Launchctl {
 public:
  // `args` must not be empty, because its first word picks the answer. The words are joined with
  // single spaces: {"kickstart", "-k", target} is recorded as "kickstart -k
  // gui/501/com.quorvel.stop".
  Ran Run(const std::vector<std::string>& args) override {
    calls.push_back(base::Join(args, " "));
    // An answer is not used up: it is given again for every later call with the same first word,
    // until the test changes the map.
    if (auto it = answers.find(args.front()); it != answers.end()) return it->second;
    return Ran{};
  }
  std::vector<std::string> calls;
  std::map<std::string, Ran> answers;
};

Ran Failed(std::string why, std::string output) {
  return Ran{.output = std::move(output), .status = Fail(Error(std::move(why)))};
}

// The file's identity and mode: a rewrite by rename gives a new inode.
struct Seen {
  // Compared together with the mode, so a file rewritten with identical bytes still shows up as
  // touched.
  ino_t inode = 0;
  mode_t mode = 0;
  bool operator==(const Seen&) const = default;
};
// Uses lstat, so a link is described itself and not the file it names. On failure the zeroed
// values are returned, but the test has already been marked as failed.
Seen Look(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Seen{.inode = st.st_ino, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

// An ASSERT that fails here returns from Put and not from its caller, so the test is marked as
// failed but goes on.
void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0755));
}

// A home folder and a program to install from it.
struct Rig {
  // `home` receives the installation and `elsewhere` is outside it. `program` is built from
  // `elsewhere` and the constructor writes to it, so `elsewhere` has to be declared first.
  testutil::TempDir home{"stop-install-"};
  testutil::TempDir elsewhere{"stop-install-out-"};
  std::string program = elsewhere.sub("build/qvl-stop");
  Recorder launchd;
  Rig() { Put(program, "program, first build"); }
  Result<> Install() {
    return InstallWith(
        Options{.home = home.path(), .executable = program, .uid = kUID, .launchctl = &launchd});
  }
  // Worked out anew on each call, since the root depends on which folders exist in the home at
  // that moment.
  Places At() const { return PlacesFor(home.path()); }
};

// The program path holds all three escaped characters and the log path holds quotes, which must
// come out unchanged. The log path is expected twice, for standard error and standard output.
TEST(LaunchdPlist, TheAgentsListByteForByte) {
  EXPECT_EQ(LaunchdPlist("/Users/a&b/<x>/qvl-stop", "/Users/\"q\"/watch.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "    <key>Label</key><string>com.quorvel.stop</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "      <string>/Users/a&amp;b/&lt;x&gt;/qvl-stop</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key><true/>\n"
            "    <key>KeepAlive</key><true/>\n"
            "    <key>ThrottleInterval</key><integer>2</integer>\n"
            "    <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
            "    <key>ProcessType</key><string>Interactive</string>\n"
            "    <key>StandardErrorPath</key><string>/Users/\"q\"/watch.log</string>\n"
            "    <key>StandardOutPath</key><string>/Users/\"q\"/watch.log</string>\n"
            "  </dict>\n"
            "</plist>\n");
}

// "&amp;" becoming "&amp;amp;" shows that the input is taken as plain text: an ampersand is
// escaped even where it already begins an entity. Bytes outside ASCII pass through as they are.
TEST(XMLText, EscapesTheThreeMarkupCharactersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"a&b", "a&amp;b"},
      {"<&>", "&lt;&amp;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"\"it's\"", "\"it's\""},
      {"Домашняя папка", "Домашняя папка"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(XMLText(in), want) << in;
}

TEST(PlacesFor, TheLegacyRootWhenOnlyItExists) {
  testutil::TempDir home("stop-install-");
  // With neither root folder present, `.qvl` is chosen; creating `.qx` below switches the answer
  // for the same home.
  EXPECT_EQ(PlacesFor(home.path()).program, home.sub(".qvl/bin/qvl-stop"));
  ASSERT_TRUE(base::MkdirAll(home.sub(".qx"), 0700));
  const Places at = PlacesFor(home.path());
  EXPECT_EQ(at.program, home.sub(".qx/bin/qvl-stop"));
  EXPECT_EQ(at.log, home.sub(".qx/stop/watch.log"));
  EXPECT_EQ(at.plist, home.sub("Library/LaunchAgents/com.quorvel.stop.plist"));
}

TEST(Install, FirstInstallCopiesWritesAndBootstraps) {
  Rig rig;
  // Makes the agent look not loaded, which leads InstallDarwin to `bootstrap`.
  rig.launchd.answers["print"] = Failed("exit status 113", "Could not find service");
  ASSERT_TRUE(rig.Install());
  const Places at = rig.At();
  EXPECT_EQ(base::ReadFile(at.program).value_or(""), "program, first build");
  EXPECT_EQ(Look(at.program).mode, 0755u);
  EXPECT_EQ(base::ReadFile(at.plist).value_or(""), LaunchdPlist(at.program, at.log));
  EXPECT_EQ(Look(at.plist).mode, 0644u);
  EXPECT_EQ(Look(base::Dir(at.log)).mode, 0700u);
  EXPECT_FALSE(base::Exists(at.log));  // launchd makes the log itself
  // The program and the list are both new here, yet no `kickstart` follows: a bootstrap ends the
  // installation.
  EXPECT_EQ(rig.launchd.calls, (std::vector<std::string>{"enable " + kTarget, "print " + kTarget,
                                                         "bootstrap gui/501 " + at.plist}));
  // Nothing but the two files and the log's folder.
  EXPECT_EQ(base::ReadDir(base::Dir(at.program)).value_or(std::vector<base::DirEntry>{}).size(), 1u);
  EXPECT_EQ(base::ReadDir(base::Dir(at.plist)).value_or(std::vector<base::DirEntry>{}).size(), 1u);
}

TEST(Install, TheRunThatFollowsTouchesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Install());  // loaded: print succeeds from now on
  const Places at = rig.At();
  const Seen program = Look(at.program);
  const Seen plist = Look(at.plist);
  // Drops the first run's calls, which include a `kickstart` because the program was new and
  // `print` succeeded.
  rig.launchd.calls.clear();
  ASSERT_TRUE(rig.Install());
  EXPECT_EQ(rig.launchd.calls, (std::vector<std::string>{"enable " + kTarget, "print " + kTarget}));
  EXPECT_EQ(Look(at.program), program);
  EXPECT_EQ(Look(at.plist), plist);
}

// Each case starts from a finished installation, changes one or more things and installs again.
// `then` holds what must follow `enable` and `print`.
TEST(Install, WhatChangedDecidesTheRestart) {
  struct Case {
    std::string name;
    bool new_program = false;
    bool edited_plist = false;
    bool loaded = true;
    std::vector<std::string> then;
  };
  const std::string kick = "kickstart -k " + kTarget;
  const std::vector<Case> cases = {
      {.name = "a newer program restarts the running agent", .new_program = true, .then = {kick}},
      {.name = "a changed list restarts it too", .edited_plist = true, .then = {kick}},
      {.name = "both restart it once", .new_program = true, .edited_plist = true, .then = {kick}},
      {.name = "an agent not loaded is bootstrapped though nothing changed", .loaded = false, .then = {"bootstrap"}},
      {.name = "an agent not loaded is bootstrapped, not kicked", .new_program = true, .loaded = false,
       .then = {"bootstrap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Brings the program and the list up to date, so that the case's own edits are the only
    // differences the second run can find.
    ASSERT_TRUE(rig.Install());
    const Places at = rig.At();
    if (c.new_program) Put(rig.program, "program, second build");
    if (c.edited_plist) {
      ASSERT_TRUE(base::WriteFileAtomic(at.plist, "<plist/>\n", 0644));
    }
    // Set after the first run, so only the second one sees an agent that is not loaded.
    if (!c.loaded) rig.launchd.answers["print"] = Failed("exit status 113", "");
    rig.launchd.calls.clear();
    ASSERT_TRUE(rig.Install());
    std::vector<std::string> want = {"enable " + kTarget, "print " + kTarget};
    // "bootstrap" in the table is shorthand: the full call names the list's path, which differs
    // with each Rig's temporary home.
    for (const auto& step : c.then) want.push_back(step == "bootstrap" ? "bootstrap gui/501 " + at.plist : step);
    EXPECT_EQ(rig.launchd.calls, want);
    // The two fallbacks differ on purpose, so a pair of unreadable files does not compare as
    // equal.
    EXPECT_EQ(base::ReadFile(at.program).value_or(""), base::ReadFile(rig.program).value_or("?"));
    EXPECT_EQ(base::ReadFile(at.plist).value_or(""), LaunchdPlist(at.program, at.log));
  }
}

// Source and destination are the same file here. The bytes match, so CopyIfDifferent returns false
// before it writes, and the inode stays the same.
TEST(Install, FromTheInstalledCopyItselfCopiesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Install());
  const Places at = rig.At();
  const Seen program = Look(at.program);
  rig.program = at.program;
  rig.launchd.calls.clear();
  ASSERT_TRUE(rig.Install());
  EXPECT_EQ(Look(at.program), program);
  EXPECT_EQ(rig.launchd.calls, (std::vector<std::string>{"enable " + kTarget, "print " + kTarget}));
}

TEST(Install, AFailingEnableIsNoFailure) {
  Rig rig;
  rig.launchd.answers["enable"] = Failed("exit status 1", "Not privileged to enable service.");
  ASSERT_TRUE(rig.Install());
  EXPECT_EQ(rig.launchd.calls.size(), 3u);  // enable, print, kickstart -k of the new program
  EXPECT_EQ(rig.launchd.calls.back(), "kickstart -k " + kTarget);
}

// The expected messages follow LaunchctlFailed: the step, then the status error, then the output,
// joined by ": ".
TEST(Install, LaunchctlFailuresEndWithWhatItSaid) {
  {
    Rig rig;
    rig.launchd.answers["print"] = Failed("exit status 113", "");
    rig.launchd.answers["bootstrap"] = Failed("exit status 5", "Bootstrap failed: 5: Input/output error");
    auto r = rig.Install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
    // What was copied and written stays for the next try.
    EXPECT_TRUE(base::Exists(rig.At().program));
    EXPECT_TRUE(base::Exists(rig.At().plist));
  }
  {
    Rig rig;
    // `print` keeps its default success and the program is new, so this run reaches `kickstart`
    // and not `bootstrap`.
    rig.launchd.answers["kickstart"] = Failed("signal: killed", "Could not kickstart service");
    auto r = rig.Install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "launchctl kickstart: signal: killed: Could not kickstart service");
  }
}

// The source is read before any folder is made, so the home must still be completely empty
// afterwards.
TEST(Install, AMissingProgramChangesNothing) {
  Rig rig;
  rig.program = rig.elsewhere.sub("gone/qvl-stop");
  auto r = rig.Install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().Message();
  // The fallback holds one entry, so a home that cannot be read fails this check and does not pass
  // as empty.
  EXPECT_TRUE(base::ReadDir(rig.home.path()).value_or(std::vector<base::DirEntry>{{.name = "?"}}).empty());
  EXPECT_TRUE(rig.launchd.calls.empty());
}

TEST(Install, AFailedCopyLeavesNoTemporary) {
  Rig rig;
  const Places at = rig.At();
  // A folder where the copy goes: the rename cannot replace it.
  ASSERT_TRUE(base::MkdirAll(base::Join(at.program, "held"), 0755));
  auto r = rig.Install();
  ASSERT_FALSE(r);
  // Both layers are pinned: "write <path>" from WriteBeneath and the rename step beneath it. The
  // system's own reason comes after the prefix and is left open.
  EXPECT_TRUE(r.error().Message().starts_with("write " + at.program + ": rename qvl-stop: "))
      << r.error().Message();
  auto left = base::ReadDir(base::Dir(at.program));
  ASSERT_TRUE(left);
  // The one entry left is the blocking folder itself; a leftover temporary would make it two.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, "qvl-stop");
  EXPECT_TRUE(rig.launchd.calls.empty());
  // The copy comes before the list, so its failure ends the run with no list written.
  EXPECT_FALSE(base::Exists(at.plist));
}

TEST(Install, NeverWritesThroughALinkOut) {
  {
    // The program's folder leads out of the home folder: refused, and the
    // folder outside stays empty.
    Rig rig;
    const std::string outside = rig.elsewhere.sub("bin");
    ASSERT_TRUE(base::MkdirAll(outside, 0755));
    // `.qvl` has to be a real folder inside the home, so that `bin` is the component that leads
    // out.
    ASSERT_TRUE(base::MkdirAll(rig.home.sub(".qvl"), 0700));
    ASSERT_EQ(::symlink(outside.c_str(), rig.home.sub(".qvl/bin").c_str()), 0);
    auto r = rig.Install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), base::ErrOutsideRoot)) << r.error().Message();
    EXPECT_TRUE(base::ReadDir(outside).value_or(std::vector<base::DirEntry>{{.name = "?"}}).empty());
    EXPECT_TRUE(rig.launchd.calls.empty());
  }
  {
    // A list that is a link to a file outside: the link is replaced by the
    // agent's own list, and the file it named keeps its bytes.
    Rig rig;
    const std::string theirs = rig.elsewhere.sub("their.plist");
    Put(theirs, "someone else's list");
    ASSERT_TRUE(base::MkdirAll(rig.home.sub("Library/LaunchAgents"), 0755));
    ASSERT_EQ(::symlink(theirs.c_str(), rig.At().plist.c_str()), 0);
    ASSERT_TRUE(rig.Install());
    EXPECT_EQ(base::ReadFile(theirs).value_or(""), "someone else's list");
    // Lstat does not follow links, so a regular file here proves that the link itself was
    // replaced.
    auto plist = base::Lstat(rig.At().plist);
    ASSERT_TRUE(plist);
    EXPECT_TRUE(plist->is_regular);
    EXPECT_EQ(base::ReadFile(rig.At().plist).value_or(""), LaunchdPlist(rig.At().program, rig.At().log));
  }
}

// One message carries both an escape sequence and a token. The escape byte must come out as the
// visible text "\e", with the "[2J" after it kept, while the token's value must be gone.
TEST(Shown, MasksSecretsAndShowsControls) {
  const Error err("launchctl bootstrap: exit status 5: \x1b[2Jtoken=abcdefgh1234 failed");
  const std::string shown = Shown(err);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_NE(shown.find("\\e[2J"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("abcdefgh1234"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qvl::stopinstall
