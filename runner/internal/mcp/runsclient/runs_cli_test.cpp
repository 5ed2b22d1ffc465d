/*
 * Drives the `qvl runs` command line in-process against a loopback runner and checks exit codes,
 * stdout and stderr. A test sets the answers in FakeRunner's public fields, then passes argument
 * words to cli(), which runs RunCLIWith on string streams and returns an Out. The handlers read
 * those fields at request time, so they can be changed between calls, and the request count proves
 * that a refusal happened locally. Expected codes are 2 for usage and spec errors, 1 for failures
 * and 0 for success. Two tests build a Remote by hand, to point it at a dead address or at one
 * with a login.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/mcp/runsclient/runs.hpp"

namespace qvl::runsclient {
namespace {

using base::Json;
using mcplocal::testing::Reply;
using mcplocal::testing::Seen;

// Every run gets a title with <, & and >, so the tests can see that JSON output escapes these
// characters while text output prints them as they are.
Json run(std::string id, std::string status, std::string headline) {
  return Json::object({{"id", std::move(id)},
                       {"title", "t <&>"},
                       {"status", std::move(status)},
                       {"headline", std::move(headline)},
                       {"steps", Json::array()}});
}

// The runner's long-runs routes played on loopback: a fixed listing, a run
// whose status moves on with every read, and a start that echoes the spec.
class FakeRunner {
 public:
  FakeRunner() {
    // The handlers capture `this` and serve the fields as they stand at the moment of the request,
    // so a FakeRunner has to stay where it was built.
    runner_.On("GET /companion/runs", [this](const Seen&) { return reply(200, listing); });
    runner_.On("POST /companion/runs", [](const Seen&) { return reply(201, run("run-new", "running", "step 1 of 1")); });
    runner_.On("GET /companion/runs/moving", [this](const Seen&) {
      // The index advances once per read and stops at the last entry: with five moves, reads one
      // to five answer entries 0 to 4 and a sixth read answers entry 4 again. `moves` needs at
      // least one entry first, because size() - 1 wraps around on an empty vector.
      const size_t i = std::min<size_t>(reads_++, moves.size() - 1);
      return reply(200, run("moving", moves[i].first, moves[i].second));
    });
    runner_.On("GET /companion/runs/done", [](const Seen&) { return reply(200, run("done", "ok", "finished")); });
    runner_.On("GET /companion/runs/loud", [this](const Seen&) { return reply(200, loud); });
  }
  Remote remote() const {
    return Remote(runnerdoor::Door{.Base = runner_.Base(), .Token = "tok", .HTTP = std::nullopt});
  }
  size_t requests() const { return runner_.Requests().size(); }
  // Walks all requests so far, so the body of the latest POST wins. With no POST yet the result is
  // empty.
  std::string posted() const {
    for (const Seen& s : runner_.Requests()) {
      if (s.method == "POST") last_post_ = s.body;
    }
    return last_post_;
  }
  Json listing = Json::object({{"runs", Json::array()}, {"broken", Json::array()}});
  // What the run "loud" answers.
  Json loud;
  // Statuses the moving run answers, one per read; the last one stays.
  std::vector<std::pair<std::string, std::string>> moves;

 private:
  static Reply reply(int status, const Json& j) { return Reply{status, base::Marshal(j)}; }
  mcplocal::testing::FakeRunner runner_;
  // Never reset, so a second follow of "moving" on the same runner would begin at the final
  // status. A test that follows twice needs a second FakeRunner.
  std::atomic<size_t> reads_{0};
  mutable std::string last_post_;
};

struct Out {
  int code;
  std::string out, err;
};

// Runs one command with string streams in place of the terminal. The Remote is made anew per call,
// while the runner and its request history carry over between calls.
Out cli(const FakeRunner& f, const std::vector<std::string>& words, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = RunCLIWith(f.remote(), std::chrono::milliseconds(20), words, in, out, err);
  return {code, out.str(), err.str()};
}

// Bad words must be caught while the arguments are parsed: code 2, nothing on stdout, and no
// request even after all cases have run against the same runner.
TEST(RunsCLI, UsageErrorsAnswerTwoBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--limit"}, "runs: --limit needs a number\n"},
      {{"--limit", "0"}, "runs: --limit wants a positive number, got \"0\"\n"},
      {{"--limit=x"}, "runs: --limit wants a positive number, got \"x\"\n"},
      {{"--limit=-3"}, "runs: --limit wants a positive number, got \"-3\"\n"},
      {{"--bogus"}, "runs: unknown flag --bogus (try --help)\n"},
      {{"status"}, "runs: which run? `qvl runs` lists them\n"},
      {{"status", "a", "b"}, "runs: unexpected argument \"b\" (try --help)\n"},
      {{"start"}, "runs: start needs a spec file, or - for stdin\n"},
      {{"-"}, "runs: unexpected argument \"-\" (try --help)\n"},
      {{"list", "x"}, "runs: unexpected argument \"x\" (try --help)\n"},
      {{"start", "-"}, ""},  // the spec below does not parse: 2 as well
  };
  FakeRunner f;
  for (const auto& c : cases) {
    // Every case gets this input, but it matters only to `start -`: the step key "colour" is
    // unknown, so the spec is refused before it could be posted.
    Out o = cli(f, c.words, R"({"title":"x","steps":[{"id":"a","use":"sleep","colour":"red"}]})");
    EXPECT_EQ(o.code, 2) << c.words.front();
    // An empty expected text means that only the exit code and the silent stdout are checked for
    // that case.
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_TRUE(o.out.empty());
  }
  EXPECT_TRUE(base::HasPrefix(cli(f, {"start", "-"}, R"({"title":"x","extra":1})").err, "runs: run spec: "));
  EXPECT_EQ(f.requests(), 0u);

  // Help wins over what would otherwise be usage errors: `status` has no id here and an unknown
  // flag follows -h, yet the code is 0 and the text goes to stdout.
  Out help = cli(f, {"status", "--json", "-h", "--bogus"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(base::HasPrefix(help.out, "qvl runs: long runs on this machine\n\n  qvl runs  "));
  EXPECT_TRUE(base::HasSuffix(help.out, "approve them there.\nSee docs/LONG_RUNS.md.\n"));
}

TEST(RunsCLI, ListKeepsTheRunnersOrderAndSkipsFinishedRunsWhenActive) {
  FakeRunner f;
  Json runs = Json::array();
  // With --active and a limit of 3, r1, r3 and r4 are skipped as finished, so r0, r2 and r5 are
  // shown and the limit is used up before r6 and r7. Cutting to three runs before filtering would
  // leave only r0 and r2.
  const char* statuses[] = {"running", "ok", "waiting", "failed", "cancelled", "running", "queued", "running"};
  for (int i = 0; i < 8; ++i) runs.push_back(run("r" + std::to_string(i), statuses[i], "h" + std::to_string(i)));
  f.listing = Json::object({{"runs", runs}, {"broken", Json::array({"bad-1"})}});

  Out active = cli(f, {"--active", "--limit", "3"});
  EXPECT_EQ(active.code, 0);
  EXPECT_EQ(active.out, "r0  running   h0\nr2  waiting   h2\nr5  running   h5\n"
                        "1 run file(s) on disk could not be read\n");

  // Without --active finished runs count too, so a limit of 2 keeps r0 and r1, and r1 has the
  // status "ok".
  Out json = cli(f, {"list", "--limit=2", "--format=json"});
  EXPECT_EQ(json.code, 0);
  auto back = base::Unmarshal(json.out);
  ASSERT_TRUE(back) << json.out;
  EXPECT_EQ((*back)["broken"], Json::array({"bad-1"}));
  ASSERT_EQ((*back)["runs"].size(), 2u);
  EXPECT_EQ((*back)["runs"][1]["id"], "r1");
  // Checked on the raw output, because parsing turns the escapes back into plain characters and
  // would hide a missing one.
  EXPECT_NE(json.out.find("\"t \\u003c\\u0026\\u003e\""), std::string::npos) << json.out;
  // Fourteen characters cover the brace, the newline, the two-space indent and the first key,
  // which pins both the indentation and "broken" coming before "runs".
  EXPECT_EQ(json.out.substr(0, 14), "{\n  \"broken\": ");

  f.listing = Json::object({{"runs", Json::array()}, {"broken", Json::array({"x"})}});
  // Unreadable files are reported even when there is nothing to list, so an empty listing does not
  // hide them.
  EXPECT_EQ(cli(f, {}).out, "1 run file(s) on disk could not be read\nno long runs on this machine\n");
}

TEST(RunsCLI, StatusFollowsUntilTheEndAndTextExitsOneForAFailedRun) {
  FakeRunner f;
  // One read per entry: the empty headline prints nothing, the repeated "step 1" prints once,
  // "step 2" prints, and "failed" ends the wait and brings the full description.
  f.moves = {{"running", ""}, {"running", "step 1"}, {"running", "step 1"}, {"running", "step 2"}, {"failed", "x"}};
  Out followed = cli(f, {"status", "moving", "--wait"});
  EXPECT_EQ(followed.code, 1);
  EXPECT_TRUE(base::HasPrefix(followed.out, "step 1\nstep 2\nrun moving: t <&>\nstatus: failed\n")) << followed.out;

  FakeRunner g;
  g.moves = {{"running", "step 1"}, {"failed", "x"}};
  Out json = cli(g, {"status", "--json", "moving", "--wait"});
  // With --json the command succeeds once it has fetched the run, even a failed one; the caller
  // reads the status from the document. Progress lines must stay off stdout, or the output would
  // not parse.
  EXPECT_EQ(json.code, 0);
  auto back = base::Unmarshal(json.out);
  ASSERT_TRUE(back) << json.out;
  EXPECT_EQ((*back)["status"], "failed");

  EXPECT_EQ(cli(f, {"status", "done"}).code, 0);
  // No handler is set for this id, so the fake answers 404 and the message has to carry that
  // number.
  Out missing = cli(f, {"status", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(base::HasPrefix(missing.err, "runs: ")) << missing.err;
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
}

TEST(RunsCLI, StartSendsTheParsedSpecFromAFileOrStandardInput) {
  FakeRunner f;
  testutil::TempDir dir{"runs-cli"};
  const std::string spec = dir.path() + "/spec.json";
  ASSERT_TRUE(base::WriteFileAtomic(spec, R"({"kind":"build","title":"ci","steps":[{"id":"w","use":"sleep"}]})", 0600));
  Out o = cli(f, {"start", spec});
  EXPECT_EQ(o.code, 0) << o.err;
  // The id and headline come from the fake's 201 answer, not from the spec, which shows that the
  // command prints what the runner replied.
  EXPECT_EQ(o.out, "started run-new\nstep 1 of 1\nqvl runs status run-new --wait follows it\n");
  auto sent = base::Unmarshal(f.posted());
  ASSERT_TRUE(sent) << f.posted();
  EXPECT_EQ((*sent)["kind"], "build");
  EXPECT_EQ((*sent)["steps"][0]["use"], "sleep");

  // Flags may stand before the subcommand, and "-" reads the spec from the input stream. A spec
  // with no steps passes the client's own parsing.
  Out piped = cli(f, {"--json", "start", "-"}, R"({"title":"piped","steps":[]})");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ((*base::Unmarshal(piped.out))["id"], "run-new");
  EXPECT_EQ((*base::Unmarshal(f.posted()))["title"], "piped");

  // A spec file that cannot be read is a failure, code 1, unlike a spec that is read but does not
  // parse, code 2.
  Out absent = cli(f, {"start", dir.path() + "/none.json"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_TRUE(base::HasPrefix(absent.err, "runs: ")) << absent.err;
}

TEST(RunsCLI, ARunnerThatIsNotThereFailsWithOne) {
  std::istringstream in;
  std::ostringstream out, err;
  // Nothing is expected to listen on this loopback port, so the connection fails and the command
  // must say so in words. The empty word list asks for the listing.
  const Remote gone(runnerdoor::Door{.Base = "http://127.0.0.1:1", .Token = "", .HTTP = std::nullopt});
  EXPECT_EQ(RunCLIWith(gone, std::chrono::milliseconds(1), {}, in, out, err), 1);
  EXPECT_TRUE(base::HasPrefix(err.str(), "runs: the Quorvel runner is not answering")) << err.str();
}

// A runner behind a proxy that asks for a login: when it answers with
// something other than a run, the message names its address without the
// password.
TEST(RunsCLI, AnAnswerThatIsNotARunNamesTheRunnerWithoutItsPassword) {
  // `[]` is valid JSON with a success status, so the request itself succeeds and only the
  // conversion to a run can fail.
  mcplocal::testing::FakeRunner odd;
  odd.On("GET /companion/runs/r1", [](const Seen&) { return Reply{200, "[]"}; });
  odd.On("POST /companion/runs", [](const Seen&) { return Reply{201, "[]"}; });
  const std::string base = odd.Base();
  // Puts a user name and password between the scheme and the host, so the requests still reach the
  // fake while the address holds something to hide.
  const Remote behind(runnerdoor::Door{.Base = "http://who:pr0xyPassw0rd@" + base.substr(std::string_view("http://").size()),
                                       .Token = "tok",
                                       .HTTP = std::nullopt});
  // The escapes are the UTF-8 bytes of « and ». Only the password is replaced; user name, host and
  // port stay, so the reader can still tell which runner answered.
  const std::string said = "the runner at http://who:\xC2\xABhidden\xC2\xBB@" +
                           base.substr(std::string_view("http://").size()) + " answered something that is not a run";
  auto got = behind.Get(Context::Background(), "r1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), said);
  auto started = behind.Start(Context::Background(), "job", "t", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), said);
}

// An id is one segment of the run's route: "." or ".." would be resolved
// on the way out and ask the runner another route (the listing, or above
// it) whose answer would be shown as that run.
TEST(RunsCLI, ADotIdIsRefusedBeforeAnyRequest) {
  FakeRunner f;
  // The listing holds a run, so a request that slipped through to this route would have something
  // to show.
  f.listing = Json::object({{"runs", Json::array({run("r1", "ok", "h1")})}, {"broken", Json::array()}});
  // The padded id shows that the check works on the trimmed text: " .. " is refused and quoted as
  // "..".
  for (const char* id : {".", "..", " .. "}) {
    Out o = cli(f, {"status", id});
    EXPECT_EQ(o.code, 1) << id;
    EXPECT_EQ(o.out, "") << id;
    EXPECT_EQ(o.err, std::string("runs: ") + base::Quote(base::TrimSpace(id)) +
                         " is not a run id: run_list or `qvl runs` gives the ids\n")
        << id;
  }
  EXPECT_EQ(f.requests(), 0u);
}

// A run's record carries what its commands printed; escape sequences in it
// reach the terminal as visible text, never as commands to the terminal.
TEST(RunsCLI, TextFromTheRunIsMadeVisible) {
  FakeRunner f;
  // This headline is the terminal sequence that sets a window title: ESC ] 0 ; text, ended by BEL.
  // Printed raw, it would rename the window of whoever lists the runs.
  f.loud = run("loud", "failed", "\x1b]0;owned\x07red");
  f.loud["steps"] = Json::array(
      {Json::object({{"id", "b"}, {"use", "shell"}, {"status", "failed"}, {"reason", "exit 1: \x1b[2J\x1b[31mboom\r"}})});
  f.listing = Json::object({{"runs", Json::array({f.loud})}, {"broken", Json::array()}});
  // The same run is printed by both the status view and the listing, since each has to clean the
  // headline.
  for (const Out& o : {cli(f, {"status", "loud"}), cli(f, {})}) {
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find('\x07'), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find('\r'), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\\e]0;owned\\x07red"), std::string::npos) << o.out;
  }
  // The carriage return becomes a visible \r, and the real newline after it still ends the line.
  EXPECT_NE(cli(f, {"status", "loud"}).out.find("exit 1: \\e[2J\\e[31mboom\\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qvl::runsclient
