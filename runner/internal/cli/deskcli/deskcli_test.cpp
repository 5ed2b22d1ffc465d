/*
 * Runs the desk commands against a loopback server that plays the local runner and records what it
 * receives. Desk calls run with that server's door and a fixed device id, and returns the exit
 * code with both output streams. The tests compare whole messages, look at the recorded requests,
 * or check that there were none. The control test also works on real files under a temporary home,
 * because the switch is a file.
 */
#include "runner/internal/cli/deskcli/deskcli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::deskcli {
namespace {

// The local runner's desk routes on loopback: the list, a new desk, and
// the removal of any desk but "gone", which it does not know.
struct Runner : testutil::RecordingServer {
  // The list starts with no desks and "control":false, which matters to the control test. The last
  // answer serves requests without a route of their own, here the removal of desk-1.
  Runner() {
    List(R"({"supported":true,"max":3,"size":"1280x800","fps":10,"desks":[],"control":false})");
    AnswerRoute("POST", "/screen/control/desks", 200,
                R"({"name":"desk-1","screen":":1","state":"running","size":"1280x800"})");
    AnswerRoute("DELETE", "/screen/control/desks/gone", 404,
                R"({"error":"desk_missing","message":"no desk with this name on this machine"})");
    Answer(200, R"({"removed":"desk-1"})");
  }
  // Calling it again changes what later list requests receive, so one test can go from no desks to
  // two.
  void List(std::string list) { AnswerRoute("GET", "/screen/control/desks", 200, std::move(list)); }
  runnerdoor::Door Door() { return runnerdoor::Door{.Base = URL(""), .Token = "t", .HTTP = std::nullopt}; }
};

using testutil::Ran;

// The device id is copied into the function handed to run. An empty id plays a machine that is not
// paired.
Ran Desk(Runner& r, std::vector<std::string> args, std::string device = "dev-1") {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    return run(args, r.Door(), [device] { return device; }, out, err);
  });
}

TEST(Link, MainHasOnlyTheScreen) {
  // The spaces around the address and its final slash must both go, or the link would hold a space
  // or a double slash.
  testutil::ScopedEnv env("QUORVEL_APP_URL", " https://app.example/ ");
  EXPECT_EQ(Link("dev 1", "main"), "https://app.example/?screen=dev+1");
  EXPECT_EQ(Link("dev-1", "box"), "https://app.example/?desk=box&screen=dev-1");
  EXPECT_EQ(Link("", "box"), "");
}

TEST(Desk, ListsCreatesAndRemoves) {
  Runner r;
  Ran got = Desk(r, {});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "no desks yet; qvl desk new starts one (up to 3 sandboxes here, 1280x800 at 10 frames)\n");
  // One desk has the zero time and the other has no time, so the SINCE column is blank for both.
  r.List(R"({"supported":true,"desks":[{"name":"desk-1","state":"running","size":"1280x800",
               "createdAt":"0001-01-01T00:00:00Z"},{"name":"box","state":"stopped","size":"800x600"}]})");
  got = Desk(r, {"ls"});
  EXPECT_EQ(got.out, "NAME    STATE    SIZE      SINCE\ndesk-1  running  1280x800  \nbox     stopped  800x600   \n");

  got = Desk(r, {"new", "--image=", "--size", "1280x800"});
  EXPECT_EQ(got.code, 0) << got.err;
  // The seconds in the middle differ from run to run, so only the start and the end are compared.
  // The end uses the default address and so needs QUORVEL_APP_URL to be empty.
  EXPECT_TRUE(got.out.starts_with("desk desk-1 is up in ")) << got.out;
  EXPECT_TRUE(got.out.ends_with(" s (1280x800)\nopen it: https://app.quorvel.com/?desk=desk-1&screen=dev-1\n"))
      << got.out;
  EXPECT_EQ(r.Last().body, R"({"name":"","size":"1280x800"})") << "an empty --image= sends no image";
  // A flag without its value is reported like a flag nobody knows.
  EXPECT_EQ(Desk(r, {"new", "--size"}).err, "qvl desk new: unknown flag --size\n");
  EXPECT_EQ(Desk(r, {"new", "Bad"}).code, 2);
  EXPECT_EQ(Desk(r, {"new", "a", "b"}).err, "qvl desk new: one name only, got \"b\" too\n");

  got = Desk(r, {"rm", "desk-1"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "desk desk-1 removed: container, its files and its screen are gone\n");
  // The route answers 404 with a JSON message, and that message is shown in place of the status
  // text.
  got = Desk(r, {"rm", "gone"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "qvl desk rm: no desk with this name on this machine\n");
  EXPECT_EQ(Desk(r, {"rm"}).err, "qvl desk rm: name the desk, for example qvl desk rm desk-1\n");
}

TEST(Desk, OpenAndUnknownWords) {
  Runner r;
  EXPECT_EQ(Desk(r, {"open"}).out, "https://app.quorvel.com/?screen=dev-1\n");
  // With no device id there is no link to print, so open fails with code 1; the words themselves
  // were right.
  Ran unpaired = Desk(r, {"open", "box"}, "");
  EXPECT_EQ(unpaired.code, 1);
  EXPECT_EQ(unpaired.err,
            "qvl desk open: this machine is not paired with Quorvel yet, so its desks have no link (qvl login)\n");
  Ran bad = Desk(r, {"paint"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("qvl desk: unknown \"paint\"\n\nqvl desk: virtual desks")) << bad.err;
  EXPECT_TRUE(r.Requests().empty()) << "open asks no runner";
}

TEST(Desk, HelpKeepsEachSynopsisApartFromItsText) {
  Runner r;
  // The texts start at column 34. The synopsis of "new" is too long for that, so it stands on its
  // own line with its text below.
  const std::string usage =
      "qvl desk: virtual desks on this machine (a container with a screen you open in\n"
      "  Quorvel)\n\n"
      "  qvl desk ls                     desks of this machine\n"
      "  qvl desk new [name] [--image IMG] [--size WxH]\n"
      "                                  start a sandbox desk (name defaults to desk-N)\n"
      "  qvl desk rm <name>              remove a desk and everything in it\n"
      "  qvl desk open [name]            the link that opens the desk's screen in\n"
      "                                  Quorvel\n"
      "  qvl desk control on|off|status  let your devices control this machine's desks\n"
      "                                  and screen (each control session is still\n"
      "                                  approved in Quorvel and logged)\n\n"
      "The desk named main is the screen of a machine that has none (a server).\n";
  // Help is tried as the first word and after a command. "rm --help" must not be taken for a desk
  // name, nor "new --help" for an unknown flag.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"rm", "--help"}, {"ls", "-h"}, {"new", "--help"}}) {
    Ran h = Desk(r, args);
    EXPECT_EQ(h.code, 0) << args[0];
    EXPECT_EQ(h.out, usage) << args[0];
    EXPECT_EQ(h.err, "");
  }
  EXPECT_TRUE(r.Requests().empty()) << "help asks no runner";
}

TEST(Desk, ASilentRunnerIsNamed) {
  // Nothing is expected to listen on this port, so the request gets no answer. The null device
  // source is fine because ls does not use it.
  runnerdoor::Door dead{.Base = "http://127.0.0.1:1", .Token = "", .HTTP = std::nullopt};
  std::ostringstream out, err;
  EXPECT_EQ(run({"ls"}, dead, nullptr, out, err), 1);
  EXPECT_EQ(err.str(),
            "qvl desk: the Quorvel runner of this machine is not running, and desks live in it. Start it (qvl machine "
            "status) and try again.\n");
}

TEST(Control, TheFlagFileAndWhatTheRunnerSees) {
  // The temporary home keeps the test away from the real flag file; with no flag in it yet, the
  // first status is off.
  testutil::TempHome home("qvl-desk-home-");
  Runner r;
  EXPECT_EQ(Desk(r, {"control"}).out, "control is off (qvl desk control on allows it)\n");
  // The runner still answers "control":false, as it would when it looks in another user's home.
  // The flag is written even so, which the checks below rely on.
  Ran on = Desk(r, {"control", "on"});
  EXPECT_EQ(on.code, 1) << "the runner answered control false";
  EXPECT_TRUE(on.err.ends_with("sudo -u quorvel -H qvl desk control on\n")) << on.err;
  auto st = base::Stat(home.sub(".quorvel/screen-input"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(Desk(r, {"control", "status"}).out, "control is on (qvl desk control off revokes it)\n");
  // The lease file is new, so its 12-hour cap lies ahead and the "until" of a second ago decides.
  const int64_t past = base::Time::Now().UnixMilli() - 1000;
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-once"),
                                    R"({"until":)" + std::to_string(past) + R"(,"input":true})"));
  EXPECT_FALSE(InputEnabled(base::Time::Now())) << "a lease that ran out switches input off";
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-once"), "not json"));
  EXPECT_FALSE(InputEnabled(base::Time::Now())) << "a damaged lease fails closed";
  // This "until" is long past too, but without "input" the lease does not touch input and the flag
  // still holds.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-once"), R"({"until":1,"screen":true})"));
  EXPECT_TRUE(InputEnabled(base::Time::Now())) << "a lease over the screen alone leaves input";
  // Here the runner's false matches what was asked, so the same answer that failed on lets off
  // succeed.
  Ran off = Desk(r, {"control", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/screen-input")));
  EXPECT_EQ(Desk(r, {"control", "maybe"}).err, "qvl desk control: say on, off or status, not \"maybe\"\n");
}

}  // namespace
}  // namespace qvl::deskcli
