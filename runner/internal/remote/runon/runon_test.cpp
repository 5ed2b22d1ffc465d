#include "runner/internal/remote/runon/runon.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::runon {
namespace {

std::string parseError(std::vector<std::string> args) {
  auto r = Parse(args);
  return r ? "ok" : r.error().Message();
}

TEST(Parse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--on", "kestrel", "pnpm", "build"}, "unknown argument \"pnpm\"; the command goes after `--`"},
      {{"--on", "kestrel", "--"}, "say what to run after `--`"},
      {{"--on", "kestrel", "--", "  "}, "say what to run after `--`"},
      {{"--on", "k", "--note"}, "--note needs a value"},
      {{"--", "ls"}, "name the machine with --on"},
      {{"--on", "k", "--kind", "deploy", "--", "ls"}, "--kind must be shell, agent or build (got \"deploy\")"},
      {{"--on", "k", "-x", "--", "ls"}, "unknown argument \"-x\"; the command goes after `--`"},
      {{"--on", "k", "--", "ls", "--kind", "nope"}, "ok"},  // words after -- are the command
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.args), c.want);
  auto help = Parse({"--bogus-later", "-h"});
  EXPECT_FALSE(help);  // the unknown word comes first
  auto help2 = Parse({"--on", "k", "-h", "--kind", "zzz"});
  ASSERT_TRUE(help2);
  EXPECT_TRUE(help2->help);
}

TEST(Parse, TheLaterOfKindAndAgentDecides) {
  auto agent = Parse({"--on", "k", "--agent", "codex", "--", "look", "around"});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->kind, "agent");
  EXPECT_EQ(agent->command, "look around");
  EXPECT_EQ(DispatchBody(*agent), R"({"agent":"codex","command":"look around","kind":"agent"})");
  auto shell = Parse({"--on", "k", "--agent", "codex", "--kind", "shell", "--", "ls"});
  ASSERT_TRUE(shell);
  EXPECT_EQ(DispatchBody(*shell), R"({"command":"ls","kind":"shell"})");
  auto again = Parse({"--on", "k", "--kind", "build", "--agent", "claude", "--", "x"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, "agent");
}

TEST(NoteOf, CutsPastOneHundredTwentyBytes) {
  Request r;
  r.command = std::string(200, 'x');
  const std::string note = NoteOf(r);
  EXPECT_EQ(note, "shell: " + std::string(112, 'x') + "…");
  r.command = std::string(113, 'y');  // "shell: " + 113 = 120 bytes
  EXPECT_EQ(NoteOf(r).size(), 120u);
  EXPECT_EQ(NoteOf(r).back(), 'y');
  r.kind = "agent";
  r.agent = "codex";
  r.command = "fix it";
  EXPECT_EQ(NoteOf(r), "codex: fix it");
}

TEST(NoteOf, ATokenRunningPastTheCutShowsNoneOfItsHead) {
  Request r;
  r.command = std::string(100, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123";
  const std::string note = NoteOf(r);
  EXPECT_EQ(note.find("ghp_"), std::string::npos) << note;
  EXPECT_TRUE(note.starts_with("shell: " + std::string(100, 'x') + " ")) << note;
}

TEST(PrintQueue, KeepsUnfinishedWorkAndTellsTheLost) {
  std::ostringstream none;
  PrintQueue(none, {{.id = "a", .status = "done"}, {.id = "b", .status = "cancelled"}}, "kestrel");
  EXPECT_EQ(none.str(), "Nothing is waiting for kestrel.\n");

  std::ostringstream out;
  PrintQueue(out,
             {{.id = "k1", .kind = "", .note = "", .path = "/workspaces/w/dispatch", .status = "queued"},
              {.id = "k2", .kind = "build", .note = "build: make", .status = "done"},
              {.id = "k3", .kind = "agent", .note = "claude: look", .status = "lost", .error = "went quiet"}},
             "kestrel");
  EXPECT_EQ(out.str(),
            "WORK  KIND   STATE   WHAT\n"
            "k1    shell  queued  /workspaces/w/dispatch\n"
            "k3    agent  lost    claude: look\n"
            "\nk3 was lost: went quiet\n"
            "`qvl machine queue kestrel --retry k3 --to <another machine>` moves it.\n");
}

// Why work was lost is a run's failure text from the hub: shown with its
// control bytes visible and its secrets hidden, as the table's cells are.
TEST(PrintQueue, TheLostWorksWordsAreShownNotActedOn) {
  std::ostringstream out;
  PrintQueue(out,
             {{.id = "k\x1b[2J9", .kind = "shell", .note = "make", .status = "lost",
               .error = "curl -H 'Authorization: Bearer tok-0123456789abcdef' failed\x1b]0;owned\x07"}},
             "kestrel");
  EXPECT_EQ(out.str(),
            "WORK     KIND   STATE  WHAT\n"
            "k\\e[2J9  shell  lost   make\n"
            "\nk\\e[2J9 was lost: curl -H 'Authorization: Bearer \u00abhidden\u00bb' failed\\e]0;owned\\x07\n"
            "`qvl machine queue kestrel --retry k\\e[2J9 --to <another machine>` moves it.\n");
}

// The hub on loopback, reached through Run as the command is: the machine's
// name and the work's id come back with escape sequences in them.
TEST(Run, TheHubsNamesAreShownNotActedOn) {
  net::testing::TestServer server{[](net::ResponseWriter& w, net::Request& r) {
    auto answer = [&](int status, std::string_view text) {
      w.WriteHeader(status);
      (void)w.Write(text);
    };
    if (r.Path() == "/api/nodes") {
      return answer(200, R"({"devices":[{"id":"d1","name":"stu\u001b[2Jdio","online":true,"status":"approved"}]})");
    }
    if (r.Path() == "/api/nodes/d1/proxy/workspaces") return answer(200, R"([{"id":"web"}])");
    if (r.Path() == "/api/nodes/d1/tasks") {
      return answer(200, R"({"delivered":true,"task":{"id":"k\u001b]0;x\u0007"}})");
    }
    answer(404, "");
  }};
  ::setenv("QUORVEL_CONTROL_URL", server.URL("").c_str(), 1);
  ::setenv("QUORVEL_M2M_TOKEN", "t", 1);
  std::ostringstream out, err;
  EXPECT_EQ(runon::Run({"--on", "d1", "--", "make"}, out, err), 0) << err.str();
  ::unsetenv("QUORVEL_CONTROL_URL");
  ::unsetenv("QUORVEL_M2M_TOKEN");
  EXPECT_EQ(out.str(),
            "stu\\e[2Jdio is running it now (web, work k\\e]0;x\\x07)\n"
            "`qvl machine queue stu\\e[2Jdio` says where it got to.\n");
}

// A refusal of the hub may repeat the work it was handed, and the command
// carries what the person typed: the line on the terminal hides its secrets
// and shows its control bytes, whichever way the hub words it.
TEST(Run, TheHubsRefusalHidesTheSecretsItRepeats) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":"bad_task","message":"cannot queue curl -H 'Authorization: Bearer tok-0123456789abcdef' x\u001b[2J"})",
       "run: cannot queue curl -H 'Authorization: Bearer \u00abhidden\u00bb' x\\e[2J\n"},
      {R"({"error":"no room for ghp_abcdefghijklmnopqrstuvwxyz0123"})", "run: no room for \u00abhidden\u00bb\n"},
  };
  for (const Case& c : cases) {
    net::testing::TestServer server{[&](net::ResponseWriter& w, net::Request& r) {
      auto answer = [&](int status, std::string_view text) {
        w.WriteHeader(status);
        (void)w.Write(text);
      };
      if (r.Path() == "/api/nodes") {
        return answer(200, R"({"devices":[{"id":"d1","name":"studio","online":true,"status":"approved"}]})");
      }
      if (r.Path() == "/api/nodes/d1/proxy/workspaces") return answer(200, R"([{"id":"web"}])");
      if (r.Path() == "/api/nodes/d1/tasks") return answer(400, c.body);
      answer(404, "");
    }};
    ::setenv("QUORVEL_CONTROL_URL", server.URL("").c_str(), 1);
    ::setenv("QUORVEL_M2M_TOKEN", "t", 1);
    std::ostringstream out, err;
    EXPECT_EQ(runon::Run({"--on", "d1", "--", "curl", "-H", "'Authorization: Bearer tok-0123456789abcdef'", "x"},
                         out, err),
              1);
    ::unsetenv("QUORVEL_CONTROL_URL");
    ::unsetenv("QUORVEL_M2M_TOKEN");
    EXPECT_EQ(err.str(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/runon", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::runon
