#include "runner/internal/cli/machinecmd/machinecmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::machinecmd {
namespace {

const std::string kUsage =
    "usage:\n"
    "  qvl machine profile                 print this machine's privacy profile\n"
    "  qvl machine profile personal|work   set it; work keeps personal data off\n"
    "                                      this machine and guests out of it\n"
    "  qvl machine zone                    print the zone of every folder here\n"
    "  qvl machine zone <zone> <path>      personal, work or client:<name> for one\n"
    "                                      folder; the stricter of machine and folder\n"
    "                                      wins\n"
    "  qvl machine mode strict|linked      what a work zone may send to your cloud:\n"
    "                                      numbers only, or names and notes too\n";

const std::string kStrictNote =
    "strict: only numbers leave this folder; `qvl machine mode linked` also sends names and notes\n";

// A command line and what it must answer, writing nothing.
struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

// Runs the commands as a new user would: a fresh, empty HOME per test.
class MachineCmdTest : public ::testing::Test {
 protected:

  testutil::Ran run(std::vector<std::string> args) {
    std::istringstream in;
    return testutil::Capture([&](std::ostream& out, std::ostream& err) { return machinecmd::Run(args, in, out, err); });
  }
  // Runs every case and checks its answer, and that nothing was written.
  template <size_t N>
  void expectAnswersWritingNothing(const Case (&cases)[N]) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
      testutil::Ran o = run(c.args);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(base::Exists(qhome()));
    }
  }
  std::string qhome() const { return home_ + "/.quorvel"; }
  std::string profileFile() const { return qhome() + "/profile.json"; }
  std::string zonesFile() const { return qhome() + "/zones.json"; }
  void write(const std::string& path, std::string_view content) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, 0600));
  }

  testutil::TempHome temp_home_{"machinecmd-test-"};
  std::string home_ = temp_home_.path();
};

TEST_F(MachineCmdTest, HandlesItsThreeWords) {
  EXPECT_TRUE(Handles("profile"));
  EXPECT_TRUE(Handles("zone"));
  EXPECT_TRUE(Handles("mode"));
  EXPECT_FALSE(Handles("Profile"));
  EXPECT_FALSE(Handles("zones"));
  EXPECT_FALSE(Handles(""));
}

TEST_F(MachineCmdTest, UsageTextColumns) {
  EXPECT_EQ(profile::MachineUsage(), kUsage);
  // Every description starts in column 39.
  std::istringstream lines(kUsage);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    ASSERT_GT(line.size(), 38u);
    EXPECT_EQ(line[37], ' ') << line;
    EXPECT_NE(line[38], ' ') << line;
  }
}

TEST_F(MachineCmdTest, ProfileCommandTable) {
  const Case cases[] = {
      {{"profile"}, 0, "personal\n", ""},
      {{"profile", "help"}, 0, kUsage, ""},
      {{"profile", " --HELP "}, 0, kUsage, ""},
      {{"profile", "-h"}, 0, kUsage, ""},
      {{"profile", "team"}, 2, "", "machine profile: \"team\" is not a profile; use personal or work\n"},
      {{"profile", "wo\"rk\t"}, 2, "", "machine profile: \"wo\\\"rk\\t\" is not a profile; use personal or work\n"},
      {{"profile", ""}, 2, "", "machine profile: \"\" is not a profile; use personal or work\n"},
      {{"profile", "work", "now"}, 2, "", kUsage},
      {{"profiles"}, 2, "", kUsage},
      {{}, 2, "", kUsage},
  };
  expectAnswersWritingNothing(cases);
}

TEST_F(MachineCmdTest, ProfileWorkThenPersonal) {
  testutil::Ran o = run({"profile", "WORK"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "work: journal, memory and recall stay closed to your other devices, guests never run here\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(*base::ReadFile(profileFile()), "{\"privacy\":\"work\"}\n");
  EXPECT_EQ(base::Stat(profileFile())->mode, 0600u);
  EXPECT_EQ(base::Stat(qhome())->mode, 0700u);
  EXPECT_EQ(run({"profile"}).out, "work\n");

  o = run({"profile", " Personal\n"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "personal: this machine behaves as before\n");
  EXPECT_EQ(*base::ReadFile(profileFile()), "{\"privacy\":\"personal\"}\n");
}

TEST_F(MachineCmdTest, ProfileOfADamagedFileIsWork) {
  write(profileFile(), "{\"privacy\":\"Work\"}");
  EXPECT_EQ(run({"profile"}).out, "work\n");
  write(profileFile(), "garbage");
  EXPECT_EQ(run({"profile"}).out, "work\n");
}

TEST_F(MachineCmdTest, ProfileSaveFailureExitsOne) {
  // A file where the product home folder belongs.
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvel", "not a folder", 0600));
  testutil::Ran o = run({"profile", "work"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("machine profile: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(*base::ReadFile(home_ + "/.quorvel"), "not a folder");
}

TEST_F(MachineCmdTest, ZoneListingOfAFreshHome) {
  testutil::Ran o = run({"zone"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "machine: personal\nmode: strict\nno folder has its own zone yet\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(base::Exists(qhome()));
}

TEST_F(MachineCmdTest, ZoneListingPadsZonesByCharacters) {
  write(zonesFile(), R"({"mode":"linked","entries":[)"
                     R"({"prefix":"/z","zone":"work","addedAt":"2026-01-02T03:04:05Z"},)"
                     R"({"prefix":"/b","zone":"client:łódź","addedAt":"2026-01-02T03:04:05Z"},)"
                     R"({"prefix":"/a","zone":"client:a-very-long-name","addedAt":"2026-01-02T03:04:05Z"}]})"
                     "\n");
  write(profileFile(), "{\"privacy\":\"work\"}\n");
  testutil::Ran o = run({"zone"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "machine: work\n"
            "mode: linked\n"
            "client:a-very-long-name /a\n"
            "client:łódź  /b\n"
            "work         /z\n");
}

TEST_F(MachineCmdTest, ZoneListingOfAnUnusableFile) {
  write(zonesFile(), "{broken");
  testutil::Ran o = run({"zone"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "machine: personal\nmode: strict\nthe zones file is unreadable, so every folder here counts as work\n");
}

TEST_F(MachineCmdTest, ZoneSetPrintsAndStores) {
  std::string dir = home_ + "/src/acme";
  testutil::Ran o = run({"zone", " WORK ", " " + dir + "/ "});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, dir + " is work\n" + kStrictNote);
  EXPECT_EQ(o.err, "");
  auto data = base::ReadFile(zonesFile());
  ASSERT_TRUE(data);
  EXPECT_EQ(
      data->rfind("{\"mode\":\"strict\",\"entries\":[{\"prefix\":\"" + dir + "\",\"zone\":\"work\",\"addedAt\":\"", 0),
      0u)
      << *data;
  EXPECT_EQ(base::Stat(zonesFile())->mode, 0600u);

  // A client zone typed in capitals is stored in lower case; personal adds
  // no note.
  o = run({"zone", "Client:ACME", dir});
  EXPECT_EQ(o.out, dir + " is client:acme\n" + kStrictNote);
  o = run({"zone", "personal", home_ + "/own"});
  EXPECT_EQ(o.out, home_ + "/own is personal\n");

  // In linked mode the strict note is not printed.
  ASSERT_EQ(run({"mode", "linked"}).code, 0);
  o = run({"zone", "work", home_ + "/w"});
  EXPECT_EQ(o.out, home_ + "/w is work\n");

  o = run({"zone"});
  EXPECT_EQ(o.out, "machine: personal\nmode: linked\npersonal     " + home_ + "/own\nclient:acme  " + dir +
                       "\nwork         " + home_ + "/w\n");
}

TEST_F(MachineCmdTest, ZoneRelativePathIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  ASSERT_EQ(chdir(home_.c_str()), 0);
  testutil::Ran o = run({"zone", "work", "sub/dir"});
  ASSERT_EQ(chdir(here.c_str()), 0);
  auto real = base::EvalSymlinks(home_);
  ASSERT_TRUE(real);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, *real + "/sub/dir is work\n" + kStrictNote);
}

TEST_F(MachineCmdTest, ZoneWrongUse) {
  const Case cases[] = {
      {{"zone", "help"}, 0, kUsage, ""},
      {{"zone", "--help"}, 0, kUsage, ""},
      {{"zone", "HELP"}, 2, "", kUsage},
      {{"zone", "work"}, 2, "", kUsage},
      {{"zone", "work", "/a", "/b"}, 2, "", kUsage},
      {{"zone", "Team", "/a"}, 2, "", "machine zone: \"Team\" is not a zone; use personal, work or client:<name>\n"},
      {{"zone", "client:", "/a"},
       2,
       "",
       "machine zone: \"client:\" is not a zone; use personal, work or client:<name>\n"},
      {{"mode", "help"}, 0, kUsage, ""},
      {{"mode", " Help "}, 0, kUsage, ""},
      {{"mode", "loose"}, 2, "", "machine mode: mode must be \"strict\" or \"linked\"\n"},
      {{"mode", "strict", "now"}, 2, "", kUsage},
      {{"mode"}, 0, "strict\n", ""},
  };
  expectAnswersWritingNothing(cases);
}

TEST_F(MachineCmdTest, ModeSetAndPrint) {
  testutil::Ran o = run({"mode", "LINKED"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "linked: names of projects, tasks and your notes reach your cloud; code and recordings never do\n");
  EXPECT_EQ(*base::ReadFile(zonesFile()), "{\"mode\":\"linked\",\"entries\":null}\n");
  EXPECT_EQ(run({"mode"}).out, "linked\n");
  o = run({"mode", " strict"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "strict: only numbers and whether the machine is alive leave a work zone\n");
  EXPECT_EQ(run({"mode"}).out, "strict\n");
}

TEST_F(MachineCmdTest, ChangesRefuseAnUnusableZonesFile) {
  const std::string damaged =
      R"({"mode":"strict","entries":[{"prefix":"/employer","zone":"work"},{"prefix":"x","zone":"work"}]})";
  write(zonesFile(), damaged);

  testutil::Ran o = run({"zone", "personal", "/mine"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("machine zone: " + zonesFile() + " is unusable", 0), 0u) << o.err;

  o = run({"mode", "linked"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("machine mode: " + zonesFile() + " is unusable", 0), 0u) << o.err;

  EXPECT_EQ(*base::ReadFile(zonesFile()), damaged);
}

TEST_F(MachineCmdTest, ZoneSaveFailureExitsOne) {
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvel", "not a folder", 0600));
  testutil::Ran o = run({"zone", "work", "/a"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("machine zone: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace qvl::machinecmd
