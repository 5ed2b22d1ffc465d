/*
 * Checks the setup and lights commands from their argument words to what they print and return.
 * Parsing, refusal texts and the settings table are compared with literal text, so a change of
 * wording or column padding has to be made here too. The network path runs against a loopback
 * server that records the request lines and the last body, which shows what was sent as well as
 * what was printed. A server lives for one test and its answers are replaced between runs, so the
 * steps inside such a test depend on their order.
 */
#include "runner/internal/cli/machinesetupcli/machinesetupcli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

// libFuzzer's entry point has C linkage, so the declaration must repeat it to name the same
// symbol. The last test hands this function to the corpus replay, which runs it under gtest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::machinesetupcli {
namespace {

TEST(ParseSetup, FlagsAndTheirValues) {
  // The profile is trimmed and lower-cased, on and off are read in either case, and the name keeps
  // its capitals. A repeated flag keeps its last value: --ci ON followed by --ci off ends as
  // false.
  auto p = parseSetup({"attic", "--profile", " Work ", "--ci", "ON", "--name", "Attic Box", "--ci", "off"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->machine, "attic");
  EXPECT_EQ(base::Marshal(p->changes.ToJSON()), R"({"ci":false,"name":"Attic Box","profile":"work"})");
  auto none = parseSetup({"attic"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changes.empty());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A refusal quotes the value after lower-casing, which is why Team comes back as "team". The
  // last row has a valid flag and value but no machine, and that alone is refused.
  const std::vector<Case> cases = {
      {{"attic", "--profile", "Team"}, "--profile takes personal or work, not \"team\""},
      {{"attic", "--ci", "yes"}, "--ci takes on or off, not \"yes\""},
      {{"attic", "--service"}, "--service needs a value"},
      {{"attic", "--force"}, "unknown flag \"--force\""},
      {{"attic", "box"}, "unexpected argument \"box\""},
      {{"--builds", "on"},
       "name the machine\n  qvl machine setup attic-box --stay-awake on\n  qvl machine setup attic-box            "
       "(just read what it is set to)"},
  };
  for (const Case& c : cases) {
    auto got = parseSetup(c.args);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// Two-byte letters, far past any cut.
std::string longRussian() {
  // One phrase is 38 bytes (17 letters of two bytes and 4 spaces), so twenty make 760, well over
  // the 200 bytes that cure keeps.
  std::string s;
  for (int i = 0; i < 20; ++i) s += "Стоп записан на диск ";
  return s;
}

TEST(Cure, RefusalsInPlainWords) {
  struct Case {
    int status;
    std::string body, want;
  };
  // A 404 gets the update advice whatever its body says. For a 403 the error code decides first:
  // not_your_machine hides the message "m", while a code without its own text, such as
  // work_machine, lets the message through. In the last row 99 x's leave room for 101 bytes, but
  // byte 101 of the phrase text is the first half of a letter, so only 100 are kept.
  const std::vector<Case> cases = {
      {404, R"({"error":"x","message":"y"})",
       "this machine runs a build older than the setup door; update it first: qvl machine update (and run the "
       "installer once on the machine itself if that fails too)"},
      {403, R"({"error":"proxy_path_not_allowed"})",
       "the cloud this terminal talks to is older than the setup door; it needs a deploy"},
      {403, R"({"error":"not_your_machine","message":"m"})",
       "this machine belongs to whoever paired it: only they can set it up"},
      {403, R"({"error":"work_machine","message":"a work machine stays work over the relay"})",
       "a work machine stays work over the relay"},
      {502, "  upstream broke  ", "HTTP 502: upstream broke"},
      {500, " ", "HTTP 500 with no explanation"},
      {500, std::string(300, 'x'), "HTTP 500: " + std::string(200, 'x')},
      // The 200th byte falls inside a letter: the cut keeps whole ones.
      {500, std::string(99, 'x') + longRussian(), "HTTP 500: " + std::string(99, 'x') + longRussian().substr(0, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(cure(c.status, c.body), c.want) << c.body;
}

TEST(Print, TheSettingsTable) {
  // The lights are on and known here but not supported, and the table must put support first and
  // say n/a. The builds setting has no entry under "supported" and is still printed as off.
  auto state = base::Unmarshal(R"({"name":"attic","profile":"personal","stayAwake":true,"builds":false,
    "ci":{"on":true,"installed":true,"how":"systemd"},"lights":{"on":true,"known":true,"how":"hue"},
    "service":{"on":true,"how":"launchd"},"os":"linux",
    "supported":{"stayAwake":true,"ci":true,"lights":false,"service":true},
    "notes":{"stayAwake":"held by systemd-inhibit"}})");
  ASSERT_TRUE(state);
  // The heading takes the name passed in, attic-box, while the name row takes the one in the
  // state, attic. Cells are padded to the widest of their column plus two spaces, so a row with an
  // empty last cell ends in spaces.
  EXPECT_EQ(print("attic-box", *state),
            "attic-box (linux)\n"
            "\n"
            "SETTING     VALUE         WHAT THE MACHINE SAYS\n"
            "name        attic         \n"
            "profile     personal      \n"
            "stay awake  on            held by systemd-inhibit\n"
            "builds      off           \n"
            "ci          on            installed as a systemd service\n"
            "lights      n/a           \n"
            "service     on (launchd)  \n");
  // Lights that are supported but not known must not be printed as on, even though the state says
  // so. The fields left out of this state must not make print fail.
  auto unknown = base::Unmarshal(R"({"lights":{"on":true,"known":false},"supported":{"lights":true}})");
  ASSERT_TRUE(unknown);
  EXPECT_NE(print("m", *unknown).find("\nlights      not set from here  \n"), std::string::npos) << print("m", *unknown);
}

// The control plane on loopback with one machine's setup route behind it:
// the machine list at /api/nodes, what Answer sets on every other path.
struct Plane : testutil::RecordingServer {
  // Starts with one online machine, d-1, called attic. Calling Devices again replaces the list for
  // the requests that follow.
  Plane() { Devices(R"({"devices":[{"id":"d-1","name":"attic","online":true}]})"); }
  void Devices(std::string list) { AnswerPath("/api/nodes", 200, std::move(list)); }
};

using testutil::Ran;

// Goes in below the token lookup with a fixed token, so no credential of the person running the
// tests is needed.
Ran AskSetup(Plane& p, const std::string& machine, const Changes& c) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    return runSetup(p.URL(""), "tok", machine, c, out, err);
  });
}

TEST(RunSetup, ReadsWithoutChangesAndPatchesWithThem) {
  Plane p;
  p.Answer(200, R"({"name":"attic","os":"darwin","problems":[]})");
  // Part of the name is enough to find the machine, and an empty change set makes the request a
  // plain read.
  Ran r = AskSetup(p, "att", {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("attic (darwin)\n\nSETTING")) << r.out;
  Changes c;
  c.lights = false;
  c.stayAwake = true;
  // The machine answers 200 yet reports problems: the table still goes to out, each problem gets
  // its own line on err, and the exit code is 1.
  p.Answer(200, R"({"name":"attic","os":"darwin","problems":["lights: no bridge found","stay awake: pmset refused"]})");
  r = AskSetup(p, "attic", c);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("attic (darwin)\n")) << r.out;
  EXPECT_EQ(r.err, "machine setup: lights: no bridge found\nmachine setup: stay awake: pmset refused\n");
  // Both runs ask for the machine list first, since the setup path needs the id d-1 and not the
  // typed name.
  EXPECT_EQ(p.Lines(), (std::vector<std::string>{"GET /api/nodes", "GET /api/nodes/d-1/proxy/setup", "GET /api/nodes",
                                                 "PATCH /api/nodes/d-1/proxy/setup"}));
  // A setting changed to false is sent, and one never set is absent; mixing up the two would
  // switch off settings nobody named.
  EXPECT_EQ(p.Last().body, R"({"lights":false,"stayAwake":true})");
}

TEST(RunSetup, UnreachableAndRefused) {
  Plane p;
  // The status outweighs the link: a revoked machine is refused even while it is listed as online.
  p.Devices(R"({"devices":[{"id":"d-1","name":"attic","status":"revoked","online":true}]})");
  Ran r = AskSetup(p, "attic", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "machine setup: attic is revoked\n");
  p.Devices(R"({"devices":[{"id":"d-1","name":"attic","online":true}]})");
  // This answer covers the setup route only. The list keeps its own, so the 404 is read as the
  // machine's refusal.
  p.Answer(404, "");
  r = AskSetup(p, "attic", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("machine setup: attic: this machine runs a build older than the setup door")) << r.err;
  r = AskSetup(p, "desk", {});
  EXPECT_EQ(r.err, "machine setup: no machine called \"desk\"; yours are: attic\n");
  p.Devices(R"({"devices":[{"id":"d-1","name":"attic","online":true},{"id":"d-2","name":"attic-2","online":true}]})");
  r = AskSetup(p, "att", {});
  EXPECT_EQ(r.err, "machine setup: \"att\" matches attic, attic-2: say which one\n");
  p.Devices(R"({"devices":[]})");
  r = AskSetup(p, "desk", {});
  EXPECT_EQ(r.err, "machine setup: no machine called \"desk\"; yours are: none\n");
}

TEST(RunLights, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The usage line for no words at all carries no command prefix, while the other refusals do.
  const std::vector<Case> cases = {
      {{}, "usage: qvl machine lights <machine> on|off|status\n"},
      {{"attic", "flash"}, "machine lights: say on, off or status, not \"flash\"\n"},
      {{"attic", "on", "now"}, "machine lights: unexpected argument \"now\"\n"},
  };
  // Usage errors return 2, apart from the 1 of a failed request, and leave out empty so that a
  // script reading it gets nothing.
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunLights(c.args, out, err), 2);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Answers, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/machine_answers", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::machinesetupcli
