/*
 * Checks how the update command reads its words, explains refusals and finds a version, then runs
 * the whole command against a loopback server. The small text functions are called directly with
 * literal input. The run tests set routes on a Host first, then call Update, which parses the
 * words, points both the control plane and the release address at that server, and captures exit
 * code, output and errors. What the server recorded then shows which calls were made and which
 * were not.
 */
#include "runner/internal/cli/machineupdate/update.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::machineupdate {
namespace {

TEST(Parse, WordsAndTheirRefusals) {
  // --to takes the next word as its value whatever it looks like, so "--all" becomes the version
  // here and "attic" is still read as the machine.
  auto p = parse({"--to", "--all", "attic"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->version, "--all");
  EXPECT_EQ(p->machine, "attic");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The refusals are compared word for word, since a person reads them. A --to in last place has
  // no value to take and gets the unknown flag answer.
  const std::vector<Case> cases = {
      {{}, "name the machine, or --all for every machine that is behind\n  qvl machine update attic-box\n  qvl machine "
           "update --all"},
      {{"attic", "--all"}, "--all means every machine: do not name one as well"},
      {{"--all", "--channel", "../x"},
       "--channel \"../x\" is not a channel name (letters, digits, dot, dash, underscore)"},
      {{"--all", "--to", "1.2.3", "--channel", "beta"},
       "--to names one version and --channel asks which one is published: say one of them"},
      {{"attic", "--to"}, "unknown flag \"--to\""},
      {{"attic", "box"}, "unexpected argument \"box\""},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(Refusal, MessagesAndCures) {
  EXPECT_EQ(refusal(409, R"({"error":"relay_grant_required","message":"allow self-updates in relay-grants.json"})"),
            "allow self-updates in relay-grants.json");
  // With no JSON message to quote, the status itself has to tell the story; a plain body is
  // trimmed and put after it.
  EXPECT_EQ(refusal(502, ""), "HTTP 502 with no explanation");
  EXPECT_EQ(refusal(500, " boom "), "HTTP 500: boom");
  // The 200th byte falls inside a letter: the cut keeps whole ones, so the
  // terminal shows no replacement character.
  std::string russian;
  // One repeat is 38 bytes, so five make 190 and "Стоп " brings it to 199. The next letter takes
  // two bytes and would straddle the limit of 200. The expected text ends in that space, so
  // trimming has to come before the cut.
  for (int i = 0; i < 20; ++i) russian += "Стоп записан на диск ";
  EXPECT_EQ(refusal(500, russian), "HTTP 500: " + russian.substr(0, 199));
  EXPECT_TRUE(cure(404, "x").starts_with("this runner predates the update door")) << cure(404, "x");
  // The match ignores the capitals of this message, and the advice is added after the original
  // text instead of replacing it, unlike the 404 answer.
  EXPECT_EQ(cure(500, "open: Permission Denied"),
            "open: Permission Denied — the service runs as a user that cannot write there. Reinstall it into a path "
            "that user owns, or update that binary as root once");
  EXPECT_EQ(cure(500, "disk full"), "disk full");
}

TEST(InstallerVersion, TheFirstThreePartNumberInQuotes) {
  // "2.4" has only two parts, so the search goes on to the next line. The cases below pin that the
  // name is lower case and that the closing quote follows the third number directly, while text
  // after the quote does no harm.
  EXPECT_EQ(installerVersion("#!/bin/sh\nversion=\"2.4\"\nversion=\"2.4.1\"\n"), "2.4.1");
  EXPECT_EQ(installerVersion("VERSION=\"2.4.1\""), "");
  EXPECT_EQ(installerVersion("version=\"2.4.1-rc\""), "");
  EXPECT_EQ(installerVersion("version=\"10.20.30\" x"), "10.20.30");
}

// The control plane and the artifact host on one loopback server: what
// AnswerRoute names, 404 for anything else.
struct Host : testutil::RecordingServer {
  Host() { Answer(404, ""); }
};

using testutil::Ran;

Ran Update(Host& h, std::vector<std::string> args) {
  // The words must be ones that parse accepts, because *p is read right after this check.
  auto p = parse(args);
  EXPECT_TRUE(p);
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    return runUpdate(*p, h.URL(""), "tok", h.URL("/rel"), out, err);
  });
}

constexpr std::string_view kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Run, EveryMachineThatIsBehind) {
  Host h;
  h.AnswerRoute("GET", "/rel/latest.json", 200,
        R"({"version":"2.0.0","artifacts":{"linux-amd64":{"file":"n","sha256":")" + std::string(kSum) + R"("}}})");
  // Each machine stands for one outcome. "old" has no routes, so its calls get the default 404
  // that marks a runner without the update door.
  h.AnswerRoute("GET", "/api/nodes", 200, R"({"devices":[
      {"id":"a","name":"lab-linux","online":true},{"id":"b","name":"lab-mac","online":true},
      {"id":"c","name":"lab-laptop","online":false,"state":"asleep"},{"id":"d","name":"old","online":true},
      {"id":"e","name":"held","online":true}]})");
  h.AnswerRoute("GET", "/api/nodes/a/proxy/healthz", 200, R"({"build":"1.9.0","pid":1})");
  h.AnswerRoute("POST", "/api/nodes/a/proxy/runner/self-update", 202, R"({"updating":true})");
  h.AnswerRoute("GET", "/api/nodes/b/proxy/healthz", 200, R"({"build":"2.0.0"})");
  // A failed health check leaves the old version unknown, shown as a dash, but the update is still
  // posted: the text expected for "held" comes from the 403 to that POST.
  h.AnswerRoute("GET", "/api/nodes/e/proxy/healthz", 500, "");
  h.AnswerRoute("POST", "/api/nodes/e/proxy/runner/self-update", 403,
        R"({"error":"relay_grant_required","message":"this machine does not let the relay update it"})");
  Ran r = Update(h, {"--all"});
  // A machine that is already current gives 0 in the installer test, so the 1 comes from those
  // that could not be updated.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "Published version: 2.0.0 (node/latest.json)\n"
            "\n"
            "MACHINE     WAS    RESULT\n"
            "lab-linux   1.9.0  → 2.0.0\n"
            "lab-mac     2.0.0  already current\n"
            "lab-laptop  –      asleep\n"
            "old         –      this runner predates the update door (its build is older than 29.09), so it cannot "
            "be told to update. Run the installer once on the machine itself, and every update after that is one "
            "command from here\n"
            "held        –      this machine does not let the relay update it\n"
            "\n"
            "A machine keeps its open shells through this: it replaces its own image, it does not restart.\n");
  for (const auto& asked : h.Requests()) {
    const std::string line = asked.method + " " + asked.target;
    if (line == "POST /api/nodes/a/proxy/runner/self-update") EXPECT_EQ(asked.body, R"({"version":"2.0.0"})");
    EXPECT_EQ(line.find("/api/nodes/c/"), std::string::npos) << "an asleep machine is never called";
  }
}

TEST(Run, TheInstallerNamesTheVersionWhenLatestIsMissing) {
  Host h;
  // /rel/latest.json has no route and answers 404, which sends the lookup on to the installer
  // script.
  h.AnswerRoute("GET", "/install/node", 200, "#!/bin/sh\nversion=\"2.4.1\"\n");
  h.AnswerRoute("GET", "/api/nodes", 200, R"({"devices":[{"id":"a","name":"lab","online":true}]})");
  h.AnswerRoute("GET", "/api/nodes/a/proxy/healthz", 200, R"({"build":"2.4.1"})");
  Ran r = Update(h, {"lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Published version: 2.4.1 (installer)\n\nMACHINE  WAS    RESULT\nlab      2.4.1  "
                                "already current\n"))
      << r.out;
}

TEST(Run, AChannelWithNothingPublishedAsksNoInstaller) {
  Host h;
  Ran r = Update(h, {"lab", "--channel", "beta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("machine update: channel \"beta\" has nothing published: release: ")) << r.err;
  // The single request proves that a named channel falls back neither to the installer nor to the
  // machine list.
  EXPECT_EQ(h.Lines(), std::vector<std::string>{"GET /rel/beta.json"});
}

TEST(Run, AskedForVersionFetchesNothingAndASingleAsleepMachineFails) {
  Host h;
  h.AnswerRoute("GET", "/api/nodes", 200, R"({"devices":[{"id":"a","name":"lab","online":false,"state":"asleep"}]})");
  Ran r = Update(h, {"lab", "--to", "1.2.3"});
  EXPECT_EQ(r.code, 1);
  // The version line is printed before the machine is looked up, so it stands in the output
  // although the run fails and no table follows.
  EXPECT_EQ(r.out, "Published version: 1.2.3 (asked for)\n\n");
  EXPECT_EQ(r.err, "machine update: lab asleep\n");
  EXPECT_EQ(h.Lines(), std::vector<std::string>{"GET /api/nodes"});
}

}  // namespace
}  // namespace qvl::machineupdate
