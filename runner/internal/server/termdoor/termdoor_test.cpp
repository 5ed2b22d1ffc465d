/*
 * Checks the door that opens terminal tabs, from the small functions that build an agent's command
 * line and environment up to the HTTP handlers that serve transcripts, pasted pictures, stop state
 * and conversation starts. Each fixture builds a Door over a Registry and a temporary folder or
 * home, and its helper turns one wish or request into an answer that the tests compare. Fake
 * programs, injected clocks and callbacks that read test variables stand in for real agents and
 * machine state. Many tests also fix the order of refusals by sending input that is wrong in two
 * ways and checking which answer wins. Several write a settings file or change the environment
 * after the Door exists, so these must be read anew for each request.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include "platform/net/http.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/server/termdoor/agent_args.hpp"
#include "runner/internal/server/termdoor/door.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

// Declared at global scope with C linkage so that the name matches the definition in the fuzz
// source. It calls abort when a rule is broken, so a bad corpus entry ends the whole test process
// instead of showing up as one failed expectation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::termdoor {
namespace {

using Args = std::vector<std::string>;

// Whether an opening gave a session.
bool opened(const std::variant<std::pair<std::shared_ptr<terminal::Live>, bool>, termFail>& v) { return v.index() == 0; }

// A session id in 8-4-4-4-12 form with both upper and lower case hex digits, so a reader that
// accepts one case alone would fail. It is also the file name of the conversation that
// PastedFixture writes.
constexpr const char* kID = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Compares whole argument lists, so the order of flags counts as well as their presence. The
// default "anthropic/claude-opus-x" loses its provider prefix and shows up as "claude-opus-x" in
// the claude rows that neither resume nor name a model; a resumed claude gets no default.
TEST(AgentArgs, CommandLinesByKind) {
  struct Case {
    std::string kind, resume, model, mode, read;
    Args want;
  };
  const std::string id = kID;
  // Fields run kind, resume, model, mode, read, then the wanted arguments. For codex, approval
  // "never" appears both for "skip" and for "off", and the sandbox mode tells them apart:
  // danger-full-access against read-only. The cursor row with "last", "full" and "0" yields an
  // empty list and no refusal, unlike codex and grok, which refuse reading off.
  const Case cases[] = {
      {"claude", "", "", "", "", {"--model", "claude-opus-x", "--permission-mode", "acceptEdits"}},
      {"claude", "last", "", "", "", {"--continue", "--permission-mode", "acceptEdits"}},
      {"claude", id, "sonnet", "full", "0",
       {"--resume", id, "--model", "sonnet", "--dangerously-skip-permissions", "--disallowedTools",
        "Read,Glob,Grep,LS,WebFetch,WebSearch"}},
      {"claude", "", "", "off", "", {"--model", "claude-opus-x", "--permission-mode", "plan"}},
      {"claude", "", "", "ask", "", {"--model", "claude-opus-x", "--permission-mode", "default"}},
      {"codex", "", "", "skip", "1",
       {"-c", "tui.animations=false", "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"danger-full-access\""}},
      {"codex", "last", "gpt-5", "approve", "",
       {"resume", "--last", "--model", "gpt-5", "-c", "tui.animations=false", "-c", "approval_policy=\"untrusted\"", "-c",
        "sandbox_mode=\"read-only\""}},
      {"codex", id, "", "off", "",
       {"resume", id, "-c", "tui.animations=false", "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"read-only\""}},
      {"grok", "", "", "off", "", {"--permission-mode", "plan", "--tools", "read_file,list_dir,grep"}},
      {"grok", "last", "grok-4", "full", "", {"-c", "-m", "grok-4", "--permission-mode", "bypassPermissions"}},
      {"grok", id, "", "", "", {"-r", id, "--permission-mode", "acceptEdits"}},
      {"cursor", "last", "", "full", "0", {}},
      {"cursor", id, "m", "", "", {"--resume", id, "--model", "m"}},
      {"shell", "", "", "full", "", {"-l"}},
      {"box", "", "", "", "", {}},
  };
  // The assertion guards the dereference below it: a refused row ends the test with its message,
  // while a wrong list is reported and the loop goes on.
  for (const auto& c : cases) {
    auto got = agentAccessArgs(c.kind, c.resume, c.model, c.mode, c.read, "anthropic/claude-opus-x");
    ASSERT_TRUE(got) << c.kind << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.kind << " " << c.resume << " " << c.mode;
  }
  // Without a known default, a claude tab names no model.
  EXPECT_EQ(*agentAccessArgs("claude", "", "", "", "", ""), (Args{"--permission-mode", "acceptEdits"}));
}

// Each row but the last has one fault, so its message shows which check caught it. The last has an
// unknown kind and an unknown mode, and the mode's message wins. "LAST" is refused because the
// word "last" is matched by exact case and anything else must be a session id.
TEST(AgentArgs, RefusalsInTheirOrder) {
  struct Case {
    std::string kind, resume, model, mode, read, message;
  };
  const Case cases[] = {
      {"claude", "LAST", "", "", "", "resume must be a session id"},
      {"claude", "", "-rf", "", "", "model must be a model name or alias"},
      {"claude", "", std::string(65, 'm'), "", "", "model must be a model name or alias"},
      {"claude", "", "a b", "", "", "model must be a model name or alias"},
      {"claude", "", "", "yolo", "", "approvals must be 'full', 'check', 'approve' or 'off' (aliases: 'skip', 'ask')"},
      {"claude", "", "", "", "maybe", "read must be '1' or '0'"},
      {"shell", "", "", "", "0", "only agent sessions have a reading switch"},
      {"shell", "last", "", "", "", "only agent sessions can be resumed"},
      {"shell", "", "gpt", "", "", "only agent sessions have a model"},
      {"codex", "", "", "", "off", "codex cannot run with reading off: turn Reading on, or open a claude tab"},
      {"grok", "", "", "", "false", "grok cannot run with reading off: turn Reading on, or open a claude tab"},
      {"vim", "", "", "", "", "cmd must be 'shell', 'box', 'claude', 'codex', 'grok', or 'cursor'"},
      // The kind is judged after the mode.
      {"vim", "", "", "bad", "", "approvals must be 'full', 'check', 'approve' or 'off' (aliases: 'skip', 'ask')"},
  };
  for (const auto& c : cases) {
    auto got = agentAccessArgs(c.kind, c.resume, c.model, c.mode, c.read, "");
    ASSERT_FALSE(got) << c.kind << " " << c.model;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // The longest accepted model name: 64 characters pass here, and 65 are refused in the table
  // above. The next line shows that slash, colon and square brackets are allowed inside a name,
  // and that "on" is accepted for reading.
  EXPECT_TRUE(agentAccessArgs("claude", "", std::string(64, 'm'), "", "", ""));
  EXPECT_TRUE(agentAccessArgs("claude", "", "openrouter/x:free[1m]", "", "on", ""));
}

TEST(Helpers, DeskLabelInsideWorkspaceAndEnvironments) {
  // The space, the slash and the two-byte "é" are dropped while the colon stays. A label is
  // cleaned rather than refused, and one of 100 characters is cut to its first 64.
  EXPECT_EQ(deskLabel("my desk/é:1"), "mydesk:1");
  EXPECT_EQ(deskLabel(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(insideWorkspace("/w/p", "src"), "/w/p/src");
  EXPECT_EQ(insideWorkspace("/w/p", "/w/p"), "/w/p");
  // The ".." is resolved in the path before the workspace check, so "a/../b" becomes /w/p/b and
  // passes, while "../q" becomes /w/q and is refused.
  EXPECT_EQ(insideWorkspace("/w/p", "a/../b"), "/w/p/b");
  EXPECT_FALSE(insideWorkspace("/w/p", "../q"));
  // "/w/pq" begins with the same characters as "/w/p" but is a sibling folder. The comparison must
  // end at a path separator; a plain prefix test would let this through.
  EXPECT_FALSE(insideWorkspace("/w/p", "/w/pq"));
  EXPECT_FALSE(insideWorkspace("/w/p", "/etc"));
  // A desk made of a single space counts as none, so no QUORVEL_DESK entry appears. The last
  // argument adds QUORVEL_MARKS=1.
  EXPECT_EQ(identEnv("shell", "/w/p", " ", "", true),
            (Args{"QUORVEL=1", "QUORVEL_AGENT=shell", "QUORVEL_WORKSPACE=/w/p", "QUORVEL_MARKS=1"}));
  // Later sources win over earlier ones. The inherited QUORVEL_AGENT=x gives way to the identity's
  // "claude", which in turn gives way to "world" from the last map, leaving a single entry. "NOEQ"
  // has no equals sign and is passed along unchanged, and the port becomes QVL_LANE_PORT=4100.
  auto env = terminalEnv({"A=1", "QUORVEL_AGENT=x", "NOEQ"}, identEnv("claude", "/w", "d", "", false), " ", 4100,
                         {{"ZED", "z"}, {"QUORVEL_AGENT", "world"}});
  EXPECT_EQ(env, (Args{"A=1", "NOEQ", "QUORVEL=1", "QUORVEL_WORKSPACE=/w", "QUORVEL_DESK=d", "QVL_LANE_PORT=4100",
                       "QUORVEL_AGENT=world", "ZED=z"}));
}

TEST(Wish, FromJSONMatchesKeysWithoutCase) {
  // "CMD" and "Marks" reach their fields in spite of their case, and the unknown key is ignored. A
  // known key with a value of the wrong type, an array in place of an object, and cut-off JSON are
  // refused below.
  auto w = wishFromJSON(R"({"CMD":"shell","Marks":true,"first":"hi","unknown":1})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Cmd, "shell");
  EXPECT_TRUE(w->Marks);
  EXPECT_EQ(w->First, "hi");
  EXPECT_FALSE(wishFromJSON(R"({"cmd":5})"));
  EXPECT_FALSE(wishFromJSON("[1]"));
  EXPECT_FALSE(wishFromJSON("{"));
}

// The door holds a raw pointer to the registry. Members are destroyed in reverse order of
// declaration, so the door must stay declared after reg and tmp to go before them.
struct DoorFixture : ::testing::Test {
  testutil::TempDir tmp{"termdoor"};
  terminal::Registry reg{Context::Background()};
  std::unique_ptr<Door> door;
  std::string folder;

  void SetUp() override {
    folder = tmp.path() + "/w1";
    ASSERT_TRUE(base::MkdirAll(folder + "/sub"));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/file.txt", "x"));
    // Claude is /bin/sh here, so a claude tab can start without the real agent. Environ is
    // replaced by a fixed PATH, which keeps what the tabs inherit independent of the shell that
    // runs the tests.
    door = std::make_unique<Door>(DoorOptions{.Registry = &reg,
                                              .WorkspacesRoot = tmp.path(),
                                              .ProductHome = tmp.path() + "/home",
                                              .Agents = {.Claude = "/bin/sh", .Codex = "", .Grok = "", .Cursor = ""},
                                              .DefaultClaudeModel = "",
                                              .IsHandShell = nullptr,
                                              .MarkHand = nullptr,
                                              .Transcripts = nullptr,
                                              .OpenHome = nullptr,
                                              .Spawn = nullptr,
                                              .Environ = [] { return std::vector<std::string>{"PATH=/bin:/usr/bin"}; },
                                              .Log = nullptr});
  }
  // Uses EXPECT since the fatal ASSERT macros need a function that returns void. If the tab opens
  // after all, the failure is recorded and an empty termFail returned, so the caller's comparisons
  // still run and std::get does not throw.
  termFail fails(termWish w) {
    auto got = door->openTerm(folder, "w1", std::move(w));
    EXPECT_TRUE(std::holds_alternative<termFail>(got));
    return std::holds_alternative<termFail>(got) ? std::get<termFail>(got) : termFail{};
  }
  // Opens the tab `w` and returns what its program printed, up to its "END"
  // (or what there is after three seconds).
  std::string printed(termWish w) {
    auto got = door->openTerm(folder, "w1", std::move(w));
    EXPECT_TRUE(opened(got));
    if (!opened(got)) return std::string();
    auto live = std::get<0>(got).first;
    std::string out;
    // Output arrives from the program in its own time, so the backlog is polled. `out` keeps the
    // last backlog read, and after a timeout the caller still gets the partial text to show in its
    // failure message.
    testutil::Eventually([&] {
      out = live->Backlog();
      return out.find("END") != std::string::npos;
    }, std::chrono::seconds(3));
    return out;
  }
};

TEST_F(DoorFixture, RefusalsAnswerWithTheirMessagesAndRegisterNothing) {
  struct Case {
    termWish wish;
    int status;
    std::string msg;
  };
  termWish first_shell{.Cmd = "shell", .First = "hello"};
  // One byte over the limit of 8192; the next test opens a tab with exactly 8192.
  termWish too_long{.Cmd = "claude", .First = std::string(8193, 'x')};
  termWish grantee{.Cmd = "claude", .Grantee = "robot:me"};
  termWish empty_grantee{.Cmd = "claude", .Grantee = "person:"};
  termWish long_grantee{.Cmd = "claude", .Grantee = "person:" + std::string(81, 'a')};
  termWish thread{.Cmd = "claude", .Thread = "nope"};
  termWish cwd{.Cmd = "shell", .Cwd = "../../etc"};
  termWish account{.Cmd = "claude", .Account = "acc-1"};
  // The first seven rows are faults in the wish itself and answer 400. The account is well formed
  // but not present on this machine, hence 503.
  const Case cases[] = {
      {first_shell, 400, "only agent sessions can be handed a first message"},
      {too_long, 400, "the first message is limited to 8192 bytes"},
      {grantee, 400, "grantee must be person:<id> or agent:<name>"},
      {empty_grantee, 400, "grantee must be person:<id> or agent:<name>"},
      {long_grantee, 400, "grantee must be person:<id> or agent:<name>"},
      {thread, 400, "thread must be a session id"},
      {cwd, 400, "cwd must be a directory inside this workspace"},
      {account, 503, "that account is not on this machine for this provider"},
  };
  for (const auto& c : cases) {
    auto f = fails(c.wish);
    EXPECT_EQ(f.status, c.status) << c.msg;
    EXPECT_EQ(f.msg, c.msg);
  }
  // Checked after the whole table, so a tab left behind by any one of the refusals would show
  // here.
  EXPECT_EQ(reg.LiveCount(), 0);
}

TEST_F(DoorFixture, OpensInTheWorkspaceWithTheTabEnvironment) {
  // A first message of exactly 8192 bytes is accepted; the "claude" here
  // is a shell that prints its environment.
  termWish w{.Cmd = "shell", .Cwd = "file.txt", .Desk = "Desk 1!"};
  auto got = door->openTerm(folder, "w1", w);
  ASSERT_TRUE(opened(got));
  auto live = std::get<0>(got).first;
  EXPECT_EQ(live->Cwd, folder);  // a file is no folder: the workspace itself
  // The space and the "!" are dropped from "Desk 1!" and the tab still opens.
  EXPECT_EQ(live->Desk, "Desk1");
  // "\r" is what the Enter key sends to a terminal. A terminal may echo the typed line into the
  // backlog too, but that line does not contain QUORVEL_DESK, so the wait below is met by the
  // output of env and not by the echo.
  ASSERT_TRUE(live->Write("env; exit\r"));
  std::string out;
  testutil::Eventually([&] {
    out = live->Backlog();
    return out.find("QUORVEL_DESK") != std::string::npos;
  });
  EXPECT_NE(out.find("QUORVEL=1"), std::string::npos) << out;
  EXPECT_NE(out.find("QUORVEL_AGENT=shell"), std::string::npos);
  EXPECT_NE(out.find("QUORVEL_WORKSPACE=" + folder), std::string::npos);
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos);
  EXPECT_EQ(out.find("TERMINAL_TOKEN"), std::string::npos);

  termWish seeded{.Cmd = "claude", .First = std::string(8192, 'x')};
  auto ok = door->openTerm(folder, "w1", seeded);
  EXPECT_TRUE(opened(ok));
  termWish sub{.Cmd = "shell", .Cwd = "sub"};
  auto in_sub = door->openTerm(folder, "w1", sub);
  ASSERT_TRUE(opened(in_sub));
  EXPECT_EQ(std::get<0>(in_sub).first->Cwd, folder + "/sub");
}

// A chunked body declares no length ahead: it is read as any other, and
// only an empty one is no body.
TEST_F(DoorFixture, AChunkedBodyIsRead) {
  struct Case {
    std::string body;
    int code;
    std::string cwd;
  };
  // An empty body opens a tab in the workspace folder, while "{" is refused. The empty string is
  // not valid JSON either, so emptiness has to be judged before parsing, and by the bytes read
  // rather than by a declared length.
  const Case cases[] = {
      {R"({"cmd":"shell","cwd":"sub"})", 201, folder + "/sub"},
      {"", 201, folder},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    net::Request r = runnerkit::testing::ChunkedRequest("POST", "/workspaces/w1/terms", c.body);
    // The handler is called directly, with no router to take the id out of the path, so the test
    // sets it.
    r.SetPathValue("id", "w1");
    net::ResponseRecorder w;
    door->handleTermsOpen(w, r);
    ASSERT_EQ(w.Code(), c.code) << c.body << " " << w.Body();
    if (c.code == 201) EXPECT_EQ(base::Unmarshal(w.Body()).value_or(base::Json())["cwd"], c.cwd) << c.body;
  }
}

TEST_F(DoorFixture, ExecFailureIsTerminalFailedAndNothingIsListed) {
  // Replaces the fixture's door but keeps its registry, so the count at the end also covers what
  // this door might have registered. The claude path does not exist, so the program cannot be
  // started.
  door = std::make_unique<Door>(DoorOptions{.Registry = &reg,
                                            .WorkspacesRoot = tmp.path(),
                                            .ProductHome = {},
                                            .Agents = {.Claude = "/no/such/claude", .Codex = {}, .Grok = {}, .Cursor = {}},
                                            .DefaultClaudeModel = {},
                                            .IsHandShell = nullptr,
                                            .MarkHand = nullptr,
                                            .Transcripts = nullptr,
                                            .OpenHome = nullptr,
                                            .Spawn = nullptr,
                                            .Environ = nullptr,
                                            .Log = nullptr});
  auto f = fails(termWish{.Cmd = "claude"});
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.code, "terminal_failed");
  // The message has to name the program that could not be run, so that the reader can tell which
  // path to correct.
  EXPECT_NE(f.msg.find("/no/such/claude"), std::string::npos) << f.msg;
  EXPECT_EQ(reg.LiveCount(), 0);
}

TEST_F(DoorFixture, RelayedFullAccessIsCappedUnlessGranted) {
  // A claude that prints its arguments.
  const std::string fake = tmp.path() + "/claude";
  // Mode 0755 lets the script be executed directly. "END" tells printed() that the line is
  // complete, and the sleep keeps the program running while its output is read.
  ASSERT_TRUE(base::WriteFileAtomic(fake, "#!/bin/sh\necho ARGS \"$@\" END\nsleep 5\n", 0755));
  DoorOptions o = door->options();
  o.Agents.Claude = fake;
  door = std::make_unique<Door>(o);
  // The same wish is opened three times. Relayed with no grant, "full" is lowered to acceptEdits
  // rather than refused; opened locally it is kept; relayed with the grant file in place it is
  // kept too.
  std::string capped = printed(termWish{.Cmd = "claude", .Access = "full", .relayed = true});
  EXPECT_NE(capped.find("--permission-mode acceptEdits"), std::string::npos) << capped;
  std::string local = printed(termWish{.Cmd = "claude", .Access = "full"});
  EXPECT_NE(local.find("--dangerously-skip-permissions"), std::string::npos) << local;
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/home"));
  // The file goes into the door's ProductHome after the door was built. The next opening must
  // already follow it, so a grant read once at construction would fail here.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/home/relay-grants.json", R"({"maxAccess":"full"})"));
  std::string granted = printed(termWish{.Cmd = "claude", .Access = "full", .relayed = true});
  EXPECT_NE(granted.find("--dangerously-skip-permissions"), std::string::npos) << granted;
}

TEST_F(DoorFixture, ClaudeTabsGetTheTapAndAGranteesSliceGate) {
  // A claude that prints its arguments and the grantee it was given.
  const std::string fake = tmp.path() + "/claude";
  ASSERT_TRUE(base::WriteFileAtomic(fake, "#!/bin/sh\necho ARGS \"$@\" GRANTEE=\"$QVL_GRANTEE\" END\nsleep 5\n", 0755));
  std::vector<std::string> logs;
  // The apostrophe makes quoting necessary. Inside single quotes it has to be written as '\'' so
  // the path appears as '/opt/it'\''s/qvl' in the command that a shell will run.
  std::string tap = "/opt/it's/qvl";
  bool gate_answers = true;
  std::vector<std::string> probed;
  DoorOptions o = door->options();
  o.Agents.Claude = fake;
  // The inherited QVL_GRANTEE makes two outcomes distinguishable: a tab that was given its own
  // grantee prints that one, and a tab that was given none prints "agent:inherited".
  o.Environ = [] { return std::vector<std::string>{"PATH=/bin:/usr/bin", "QVL_GRANTEE=agent:inherited"}; };
  o.Log = [&](std::string_view l) { logs.emplace_back(l); };
  o.ClaudeTap = [&] { return tap; };
  // The callbacks capture the test's variables by reference, so changing `gate_answers` or `tap`
  // later alters the answer without building a new door.
  o.SliceGate = [&](const std::string& program) {
    probed.push_back(program);
    return gate_answers;
  };
  door = std::make_unique<Door>(o);
  const std::string status_line = R"("statusLine":{"command":"'/opt/it'\''s/qvl' claude statusline","type":"command"})";
  const std::string hook = R"("command":"'/opt/it'\''s/qvl' claude slice-gate")";

  // The owner's own tab: the status line only, no probe of the gate.
  std::string own = printed(termWish{.Cmd = "claude"});
  // The closing brace directly after the status line shows that the settings hold nothing else, so
  // no hook slipped in.
  EXPECT_NE(own.find("--settings {" + status_line + "}"), std::string::npos) << own;
  EXPECT_NE(own.find("GRANTEE=agent:inherited END"), std::string::npos) << own;
  EXPECT_TRUE(probed.empty());

  // A grantee whose qvl answers the gate: the hook and the grantee.
  std::string shared = printed(termWish{.Cmd = "claude", .Grantee = "agent:night"});
  EXPECT_NE(shared.find(hook), std::string::npos) << shared;
  EXPECT_NE(shared.find(status_line), std::string::npos) << shared;
  EXPECT_NE(shared.find("GRANTEE=agent:night END"), std::string::npos) << shared;
  // One probe so far, made with the plain path of the tap and not its quoted form. The owner's tab
  // added none.
  EXPECT_EQ(probed, std::vector<std::string>{tap});
  EXPECT_TRUE(logs.empty());

  // A grantee whose qvl does not know the gate: the tab opens without it
  // and the log says so.
  gate_answers = false;
  // The gate answered yes for this same path a moment ago. The tab must now open without the hook,
  // so an earlier yes may not be kept for the life of the door.
  std::string ungated = printed(termWish{.Cmd = "claude", .Grantee = "person:friend"});
  EXPECT_EQ(ungated.find("slice-gate"), std::string::npos) << ungated;
  EXPECT_NE(ungated.find(status_line), std::string::npos) << ungated;
  // Without the gate the grantee is not put into the environment either, and the inherited value
  // shows through.
  EXPECT_NE(ungated.find("GRANTEE=agent:inherited END"), std::string::npos) << ungated;
  EXPECT_EQ(logs, std::vector<std::string>{"terms: person:friend opens Claude without its share gate: this qvl does "
                                           "not know claude slice-gate"});

  // No tap anywhere: no --settings at all; other agents never get them.
  tap.clear();
  std::string bare = printed(termWish{.Cmd = "claude"});
  EXPECT_EQ(bare.find("--settings"), std::string::npos) << bare;
  // Shows that the program really ran. With empty output the check above would pass without
  // proving anything.
  EXPECT_NE(bare.find("ARGS"), std::string::npos) << bare;
}

TEST(Pictures, OnlyRealPicturesOfTheWorkspace) {
  testutil::TempDir tmp("pictures");
  // Points "~/" and the secret folders of the home at the temporary tree, so the result does not
  // depend on the real home folder.
  testutil::ScopedEnv home("HOME", tmp.path() + "/home");
  const std::string ws = tmp.path() + "/root/w1";
  const std::string outside = tmp.path() + "/elsewhere";
  ASSERT_TRUE(base::MkdirAll(ws + "/img"));
  ASSERT_TRUE(base::MkdirAll(outside));
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/home"));
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // It counts 8 bytes of PNG signature, 4 of chunk length and 4 of "IHDR", 16 in all.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/img/a.png", png));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/img/fake.png", "not a picture at all"));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/img/LOUD.PNG", png));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/home/mine.png", png));
  ASSERT_TRUE(base::WriteFileAtomic(outside + "/b.png", png));
  ASSERT_EQ(::symlink((outside + "/b.png").c_str(), (ws + "/img/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/out").c_str()), 0);
  // A relative link target is resolved from the link's own folder, so this points to img/a.png and
  // stays inside the workspace.
  ASSERT_EQ(::symlink("a.png", (ws + "/img/near.png").c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here. A
  // reader that opened it in the ordinary way would hang the test.
  ASSERT_EQ(::mkfifo((ws + "/img/pipe.png").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(ws + "/.ssh"));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/.ssh/k.png", png));
  struct Case {
    std::string path;
    int status;
  };
  // Several rows fix the order of checks. a.txt does not exist, yet it answers 400 and not 404, so
  // the extension is judged before the file is looked for. "img/../img/a.png" would end up inside
  // the workspace but is refused for its form. fake.png has a good name and fails on its bytes
  // with 415.
  const Case cases[] = {
      {ws + "/img/a.png", 200},     {outside + "/b.png", 403}, {ws + "/img/link.png", 403},
      {ws + "/img/fake.png", 415},  {ws + "/.ssh/k.png", 403}, {"img/a.png", 400},
      {ws + "/img/../img/a.png", 400}, {ws + "/img/a.txt", 400}, {ws + "/img/none.png", 404},
      // A folder link out of the workspace is refused like the file link;
      // a link that stays inside is followed.
      {ws + "/out/b.png", 403},     {ws + "/img/near.png", 200},
      // A pipe is refused at once rather than waited on.
      {ws + "/img/pipe.png", 404},
      // The extension counts in any case; "~/" is the home folder, outside
      // this workspace.
      {ws + "/img/LOUD.PNG", 200},  {"~/mine.png", 403},
  };
  for (const auto& c : cases) {
    auto got = readWorkspacePicture(ws, c.path);
    const int status = got.index() == 0 ? 200 : std::get<1>(got).status;
    EXPECT_EQ(status, c.status) << c.path;
  }
  auto ok = readWorkspacePicture(ws, ws + "/img/a.png");
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<Picture>(ok).Type, "image/png");
  // The temporary folder may itself be reached through a link, so the expected path is resolved to
  // its physical form before comparing.
  EXPECT_EQ(std::get<Picture>(ok).Path, workspace::physicalDir(ws + "/img/a.png"));
  EXPECT_EQ(sniffImage("GIF89a...."), "image/gif");
  // The length of 14 keeps the four zero bytes of the size field: 4 for "RIFF", 4 zeros, 4 for
  // "WEBP" and 2 more. The two bytes on the next line are too few to be recognised, and the answer
  // is an empty type.
  EXPECT_EQ(sniffImage(std::string("RIFF\0\0\0\0WEBPxx", 14)), "image/webp");
  EXPECT_EQ(sniffImage("\xff\xd8"), "");
  EXPECT_TRUE(secretPlace(tmp.path() + "/home/.quorvel/x.png"));
  // The folder name is matched without regard to case, and outside the home folder as well.
  EXPECT_TRUE(secretPlace("/srv/.AWS/x.png"));
  EXPECT_FALSE(secretPlace(ws + "/img/a.png"));
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/termdoor", LLVMFuzzerTestOneInput, 3); }

TEST(QvlcodeRecords, PagesSkipNonJSONAndLeaveATornLastLine) {
  testutil::TempDir tmp("qvlcode");
  testutil::ScopedEnv home("HOME", tmp.path());
  const std::string dir = tmp.path() + "/.quorvel/qvlcode";
  ASSERT_TRUE(base::MkdirAll(dir));
  // Six lines: an object, plain words, an object with spaces around it, an array, an object, and a
  // last line with no newline. Three records are kept, but `next` is 5, since it counts the
  // skipped lines and leaves out the unfinished one, which can be read once its writer completes
  // it.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/s1.jsonl",
                                    "{\"a\":1}\nnot json\n  {\"b\":2}  \n[1]\n{\"c\":3}\n{\"torn\":"));
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/pipe.jsonl").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(dir + "/folder.jsonl"));
  terminal::Registry reg{Context::Background()};
  Door door(DoorOptions{.Registry = &reg});
  // Sends one request straight to the handler and returns its status and body. The X-Quorvel-Via
  // header is what marks a request as relayed.
  auto get = [&](const std::string& id, const std::string& query, bool relayed = false) {
    net::Request req("GET", "/qvlcode/sessions/" + id + "/records" + query);
    req.SetPathValue("id", id);
    if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    door.handleQvlcodeRecords(w, req);
    return std::make_pair(w.Code(), w.Body());
  };
  auto [code, body] = get("s1", "");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, "{\"records\":[{\"a\":1},{\"b\":2},{\"c\":3}],\"next\":5}\n");
  // `after` counts lines and not records: skipping three lines leaves "[1]", which is not an
  // object, and line five. Had it counted records, the page would be empty.
  EXPECT_EQ(get("s1", "?after=3").second, "{\"records\":[{\"c\":3}],\"next\":5}\n");
  // "%2B3" decodes to "+3", and the sign is accepted. The next line has a number too large for 64
  // bits, which must be refused and not wrap around.
  EXPECT_EQ(get("s1", "?after=%2B3").second, "{\"records\":[{\"c\":3}],\"next\":5}\n");
  EXPECT_EQ(get("s1", "?after=99999999999999999999").first, 400);
  EXPECT_EQ(get("s1", "?after=-1").first, 400);
  EXPECT_EQ(get("s1", "?after=x").first, 400);
  EXPECT_EQ(get("..x", "").first, 400);
  EXPECT_EQ(get(".hidden", "").first, 400);
  EXPECT_EQ(get("missing", "").first, 404);
  EXPECT_EQ(get("link", "").first, 404);  // a link is not followed out of the folder
  EXPECT_EQ(get("pipe", "").first, 404);  // answered at once, not waited on
  EXPECT_EQ(get("folder", "").first, 404);
  // Through the relay only while the runner lets conversations out; the
  // refusal comes before the name is even looked at.
  EXPECT_EQ(get("s1", "", true).first, 200);
  {
    // The variable changes while the door is already running, so the setting has to be read for
    // each request. The scope puts the old value back before the long transcript is read.
    testutil::ScopedEnv off("QUORVEL_THREADS_REMOTE", "off");
    EXPECT_EQ(get("s1", "", true).first, 403);
    EXPECT_NE(get("..x", "", true).second.find("threads_remote_off"), std::string::npos);
    EXPECT_EQ(get("s1", "").first, 200);
  }

  // A long transcript comes in pages of 2,000 records.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "{\"i\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/long.jsonl", many));
  // Each tuple is the starting line, the expected count, the expected `next` and the first
  // record's number, with -1 for a page that has none. Asking again at 5000 gives an empty page
  // with `next` still 5000, so a client can repeat the same request until more lines come.
  for (const auto& [after, count, next, first] :
       {std::tuple{0, 2000, 2000, 0}, std::tuple{2000, 2000, 4000, 2000}, std::tuple{4000, 1000, 5000, 4000},
        std::tuple{5000, 0, 5000, -1}}) {
    auto page = base::Unmarshal(get("long", "?after=" + std::to_string(after)).second);
    ASSERT_TRUE(page);
    ASSERT_EQ((*page)["records"].size(), static_cast<size_t>(count)) << after;
    EXPECT_EQ((*page)["next"].as_int(), next) << after;
    if (first >= 0) {
      EXPECT_EQ((*page)["records"][0]["i"].as_int(), first) << after;
    }
  }
}


// A tab whose Claude Code conversation holds pasted pictures.
struct PastedFixture : ::testing::Test {
  // Declared first because root and ws are built from it in their own initialisers, which run in
  // order of declaration.
  testutil::TempHome home{"pasted"};
  const std::string root = home.sub("root");
  const std::string ws = root + "/w1";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // A codex conversation with this id does exist on disk, so the refusal of the codex tab further
  // down is not caused by a missing file.
  static constexpr const char* kCodexID = "99999999-8888-4777-8666-555555555555";
  std::shared_ptr<terminal::Store> store;
  terminal::Registry reg{Context::Background()};
  std::unique_ptr<Door> door;

  // Puts its arguments into the JSON as they are, without escaping, so they must hold no quotes or
  // backslashes; base64 text meets that. The line ends with a newline so that several can be
  // joined into one conversation.
  static std::string imageLine(std::string_view uuid, int n, const std::string& data) {
    return R"({"type":"user","uuid":")" + std::string(uuid) + R"(","imagePasteIds":[)" + std::to_string(n) +
           R"(],"message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
           data + "\"}}]}}\n";
  }
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ws));
    auto st = terminal::NewStore(home.sub("terminal"));
    // Two things are checked: that the result holds a value, and that the store pointer inside it
    // is not null.
    ASSERT_TRUE(st && *st);
    store = *st;
    // Paste 1 is a real picture, and the companion line names its source by pointing back to "t1".
    // Paste 3 decodes to plain words, and there is no paste 2. These give the served, refused and
    // missing cases of the tests below.
    std::string conv = imageLine("t1", 1, base::Base64Encode(png)) +
                       R"({"turnCompanion":true,"parentUuid":"t1","message":{"content":[)"
                       R"({"type":"text","text":"[Image: source: /pics/my shot.png]"}]}})"
                       "\n" +
                       imageLine("t3", 3, base::Base64Encode("just words"));
    ASSERT_TRUE(base::MkdirAll(home.sub(".claude/projects/-w")));
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(std::string(".claude/projects/-w/") + kID + ".jsonl"), conv));
    ASSERT_TRUE(base::MkdirAll(home.sub(".codex/sessions/2026/01/02")));
    ASSERT_TRUE(base::WriteFileAtomic(
        home.sub(std::string(".codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-") + kCodexID + ".jsonl"), "{}\n"));
    // The conversation id appears in the printed command line alone, since record() leaves Thread
    // empty. The handler must therefore find it in the recorded output.
    record("claude-tab", "claude", std::string("$ claude --resume ") + kID + "\r\n");
    record("codex-tab", "codex", std::string("$ codex resume ") + kCodexID + "\r\n");
    record("plain", "shell", "$ ls\r\n");
    door = std::make_unique<Door>(DoorOptions{.Registry = &reg, .WorkspacesRoot = root, .Transcripts = store});
  }
  // Writes a finished tab into the store. It is not in the live registry, so a request for it is
  // answered from its transcript.
  void record(const std::string& sid, const std::string& cmd, const std::string& log) {
    auto t = store->OpenFile(terminal::TranscriptStart{
        .SID = sid, .Scope = "w1", .Cmd = cmd, .Cwd = "/w", .Thread = "", .Started = base::Time::Now()});
    ASSERT_TRUE(t);
    t->Write(log);
    t->Close(base::Time::Now(), "exit", 0);
  }
  std::unique_ptr<net::ResponseRecorder> get(const std::string& sid, const std::string& query, bool relayed = false) {
    net::Request req("GET", "/workspaces/w1/terms/" + sid + "/image" + query);
    req.SetPathValue("id", "w1");
    req.SetPathValue("sid", sid);
    if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
    auto w = std::make_unique<net::ResponseRecorder>();
    door->handleTermImage(*w, req);
    return w;
  }
};

TEST_F(PastedFixture, ServesThePastedPictureWithItsSource) {
  auto w = get("claude-tab", "?n=1");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->Body(), png);
  EXPECT_EQ(w->Header().Get("Content-Type"), "image/png");
  EXPECT_EQ(w->Header().Get("Cache-Control"), "no-store");
  // The space in "my shot.png" is sent as %20, so the path travels in the header in encoded form.
  EXPECT_EQ(w->Header().Get("X-Quorvel-Image-Source"), "/pics/my%20shot.png");
  // A browser lets a page from another origin read a non-standard response header when it is
  // listed here; without this entry the source would be hidden from the page.
  EXPECT_NE(w->Header().Get("Access-Control-Expose-Headers").find("X-Quorvel-Image-Source"), std::string::npos);
}

TEST_F(PastedFixture, RefusalsInTheirOrder) {
  struct Case {
    std::string sid;
    std::string query;
    int status;
    std::string code;
  };
  // The number is checked first, then the tab, then its conversation, the paste and its bytes.
  // Paste 3 is found and decoded but holds "just words", so it answers 415, while paste 2 is not
  // in the conversation at all and answers 404.
  const Case cases[] = {
      {"claude-tab", "?n=0", 400, "bad_request"},
      {"claude-tab", "?n=1000001", 400, "bad_request"},
      {"claude-tab", "?n=x", 400, "bad_request"},
      {"claude-tab", "?n=2", 404, "not_attached"},
      {"claude-tab", "?n=3", 415, "not_a_picture"},
      {"codex-tab", "?n=1", 404, "no_conversation"},
      {"plain", "?n=1", 404, "no_conversation"},
      {"nope", "?n=1", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto w = get(c.sid, c.query);
    EXPECT_EQ(w->Code(), c.status) << c.sid << c.query << " " << w->Body();
    // The code is searched with its quotation marks, so a longer code that merely contains it does
    // not count as a match.
    EXPECT_NE(w->Body().find("\"" + c.code + "\""), std::string::npos) << w->Body();
  }
}

TEST_F(PastedFixture, RelayedFromAWorkFolderStaysOnTheMachine) {
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/zones.json"),
                                    R"({"mode":"strict","entries":[{"prefix":")" + ws +
                                        R"(","zone":"work","addedAt":"2026-01-01T00:00:00Z"}]})" + "\n",
                                    0600));
  // Conversations are still open to the relay at this point, so this refusal comes from the zone
  // of the workspace. The same request made locally is served.
  EXPECT_EQ(get("claude-tab", "?n=1", true)->Code(), 403);
  EXPECT_EQ(get("claude-tab", "?n=1")->Code(), 200);
  // Now both reasons to refuse apply, and the body has to name the closed relay, which shows that
  // it is checked before the zone. "0" closes it just as "off" does elsewhere.
  testutil::ScopedEnv off("QUORVEL_THREADS_REMOTE", "0");
  auto w = get("claude-tab", "?n=1", true);
  EXPECT_EQ(w->Code(), 403);
  EXPECT_NE(w->Body().find("threads_remote_off"), std::string::npos);
}

TEST_F(PastedFixture, APictureFileOfAWorkFolderStaysOnTheMachine) {
  // The workspace is personal; only the folder that holds the picture is work.
  ASSERT_TRUE(base::MkdirAll(ws + "/shots"));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/shots/s.png", png));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/zones.json"),
                                    R"({"mode":"strict","entries":[{"prefix":")" + ws +
                                        R"(/shots","zone":"work","addedAt":"2026-01-01T00:00:00Z"}]})" + "\n",
                                    0600));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/top.png", png));
  // The path is escaped because it travels as a query value. The "plain" tab has no conversation,
  // which a picture asked for by its path does not need.
  const std::string shot = "?path=" + net::QueryEscape(ws + "/shots/s.png");
  auto relayed = get("plain", shot, true);
  EXPECT_EQ(relayed->Code(), 403);
  EXPECT_NE(relayed->Body().find("zone_sealed"), std::string::npos) << relayed->Body();
  EXPECT_EQ(get("plain", shot)->Code(), 200);
  // top.png lies in the workspace beside the sealed folder and passes through the relay, so the
  // zone is judged by where the picture is and not by the tab or the folder's neighbours.
  EXPECT_EQ(get("plain", "?path=" + net::QueryEscape(ws + "/top.png"), true)->Code(), 200);
  // A path outside the workspace is refused before any zone is asked.
  auto outside = get("plain", "?path=" + net::QueryEscape(home.sub("elsewhere.png")));
  // elsewhere.png was never written, and still the answer is 403 and not 404: the place is judged
  // first, so the answer does not tell whether such a file exists.
  EXPECT_EQ(outside->Code(), 403);
  EXPECT_NE(outside->Body().find("\"forbidden\""), std::string::npos) << outside->Body();
}

TEST_F(PastedFixture, ALiveTabUsesWhatRunsInItNow) {
  auto l = reg.EnsureWith("", "w1", "claude", ws, "", "", "", []() -> Result<std::unique_ptr<terminal::PtySession>> {
    return std::make_unique<terminal::testing::FakeSession>(0);
  });
  ASSERT_TRUE(l);
  EXPECT_EQ(get(l->first->ID, "?n=1")->Code(), 404);  // no conversation yet
  // The live tab starts without a thread. Once this notes one, the next request finds the
  // conversation file that SetUp wrote under the same id.
  l->first->noteThread(kID, "claude");
  EXPECT_EQ(get(l->first->ID, "?n=1")->Code(), 200);
}

TEST_F(PastedFixture, PicturesOverTheLimitAreRefused) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    // The signature's 16 bytes plus 8388592 of filler make exactly 8388608, which is accepted; one
    // byte more answers 413. The limit applies to the decoded picture, since the base64 text of
    // the accepted one is already 11184812 characters long.
    std::string big = png + std::string(8388608 - png.size() + extra, 'x');
    // Each pass has its own conversation and tab, so the second cannot be answered from the first
    // one's file.
    const std::string id = extra == 0 ? "aaaaaaaa-0000-4000-8000-000000000000" : "bbbbbbbb-0000-4000-8000-000000000000";
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/projects/-w/" + id + ".jsonl"),
                                      imageLine("t", 1, base::Base64Encode(big))));
    const std::string sid = "big" + std::to_string(extra);
    record(sid, "claude", "$ claude --resume " + id + "\r\n");
    EXPECT_EQ(get(sid, "?n=1")->Code(), extra == 0 ? 200 : 413) << extra;
  }
}

// The door's callbacks reach `clock` and `pressure` through the fixture, so a test can change
// either after SetUp. The door points at reg and halt and is declared after them, so it is
// destroyed first.
struct WhyFixture : ::testing::Test {
  terminal::Registry reg{Context::Background()};
  stopswitch::HaltState halt;
  base::Time clock = base::Time::FromUnix(1800000000);
  std::function<health::Pressure()> pressure = [] { return health::Judge({.One = 12, .Cores = 8}, {}); };
  std::unique_ptr<Door> door;
  void SetUp() override {
    halt.SetClock([this] { return clock; });
    door = std::make_unique<Door>(DoorOptions{.Registry = &reg, .Halt = &halt, .Pressure = [this] { return pressure(); }});
  }
  std::string why(const std::string& query, bool relayed = false) {
    net::Request req("GET", "/workspaces/any/term/why" + query);
    req.SetPathValue("id", "any");
    req.SetRemoteAddr("127.0.0.1:50000");
    if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    door->handleTermWhy(w, req);
    // The answer is 200 even when a tab would be refused; the refusal is described in the body
    // under "blocked".
    EXPECT_EQ(w.Code(), 200);
    return w.Body();
  }
};

TEST_F(WhyFixture, NotStoppedShowsPressureAndAge) {
  (void)halt.haltView();  // the runner starts serving
  // Time moves by the injected clock, so 75 seconds pass without waiting and the age comes out as
  // an exact number.
  clock = clock.Add(std::chrono::seconds(75));
  // The load of 12 over 8 cores gives 1.5 per core, which is judged tight and given as the reason.
  // The whole body is compared, so the order of the keys and the final newline count too.
  EXPECT_EQ(why(""),
            R"({"stop":false,"pressure":{"loadOne":12,"cores":8,"loadPerCore":1.5,"tight":true,)"
            R"("why":["load 1.5 per core"]},"runnerUpSeconds":75})"
            "\n");
}

TEST_F(WhyFixture, StoppedRefusesAgentsButLetsThePersonsShellThrough) {
  halt.engage("hotkey");
  // A plain shell of the person at the machine goes through.
  std::string hand = why("?cmd=shell");
  EXPECT_EQ(hand.find("\"blocked\""), std::string::npos) << hand;
  EXPECT_NE(hand.find("\"stop\":true,\"handShell\":true"), std::string::npos) << hand;
  // The same through the relay is refused, and cannot be resumed from there.
  std::string relayed = why("?cmd=shell", true);
  EXPECT_NE(relayed.find(R"("blocked":{"code":"stop_on",)"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find(R"("resume":false})"), std::string::npos) << relayed;
  EXPECT_EQ(relayed.find("handShell"), std::string::npos);
  // An agent tab is refused; the person here could resume.
  std::string agent = why("?cmd=claude");
  EXPECT_NE(agent.find(R"("resume":true})"), std::string::npos) << agent;
  // A first message takes away the shell's exemption: the same local request without it went
  // through above.
  EXPECT_NE(why("?cmd=shell&first=hi").find("\"blocked\""), std::string::npos);
}

TEST_F(WhyFixture, ASlowPressureReadingIsNotWaitedFor) {
  // Sleeps for 2.5 seconds, well past the one second the handler allows. The late reading is
  // thrown away and replaced by zeros with "tight" set, so a machine too slow to report counts as
  // under pressure.
  pressure = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return health::Pressure{};
  };
  std::string body = why("");
  EXPECT_NE(body.find(R"("pressure":{"loadOne":0,"cores":0,"loadPerCore":0,"tight":true,)"
                      R"("why":["the machine took over a second to report its load"]})"),
            std::string::npos)
      << body;
}

// The start of a conversation refuses, in its order, a relayed request
// while conversations are closed to the relay and a runner without runs,
// before it looks at the workspace or the body.
TEST(SessionStart, RemoteAndFleetComeFirst) {
  terminal::Registry reg{Context::Background()};
  Door door(DoorOptions{.Registry = &reg});
  const auto start = [&](bool relayed) {
    net::Request req("POST", "/workspaces/..%2f/sessions");
    // Both the workspace id and the body are bad, so either would bring its own refusal if it were
    // looked at. Getting 403 or 503 instead shows which checks come first.
    req.SetPathValue("id", "../");
    req.SetBody("not json");
    if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    door.handleSessionStart(w, req);
    return std::make_pair(w.Code(), w.Body());
  };
  // The leading space and the capital letter test that the value is trimmed and compared without
  // case. Both answers are collected before the first check on them, so the variable is already
  // unset if one of those checks fails.
  ASSERT_EQ(::setenv("QUORVEL_THREADS_REMOTE", " Off", 1), 0);
  auto closed = start(true);
  auto local = start(false);
  ASSERT_EQ(::unsetenv("QUORVEL_THREADS_REMOTE"), 0);
  EXPECT_EQ(closed.first, 403);
  EXPECT_NE(closed.second.find("\"threads_remote_off\""), std::string::npos) << closed.second;
  EXPECT_EQ(local.first, 503);
  EXPECT_EQ(local.second, "{\"error\":\"fleet_disabled\",\"message\":\"dispatcher not configured\"}\n");
  // Unset, the relay is let through to the same refusal.
  EXPECT_EQ(start(true).first, 503);
}

// A headless turn's claim leaves the guard when its run ends, whether or
// not a lock file was written for it; the claim of another conversation
// whose run goes on stays.
TEST(TurnGuard, AClaimLeavesWhenItsRunEnds) {
  testutil::TempDir root("turn-guard-");
  auto disp = workspace::NewDispatcher(workspace::Manager{.Root = root.path()}, nullptr, "", "", 1, {});
  terminal::Registry reg{Context::Background()};
  // The door gets a plain pointer to the dispatcher, so `disp` has to be declared before it and
  // outlive it.
  Door door(DoorOptions{.Registry = &reg, .Dispatcher = disp.get()});
  const std::string going = "0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b", staying = "11111111-2222-3333-4444-555555555555";
  std::map<std::string, std::string> runs;
  for (const auto& sid : {going, staying}) {
    workspace::Run asked;
    asked.Isolation = "inplace";
    asked.Driver = "claude-resume";
    auto run = disp->reg().add(std::move(asked));
    ASSERT_TRUE(run) << run.error().Message();
    disp->reg().setStatus(run->ID, workspace::kRunning, "");
    // A turn is claimed before it is tied to a run: settleTurn links the claim to the run's id,
    // and watchTurn then follows that run so that the claim can go when it ends. The run is set to
    // running first, so it has not ended when the watch begins.
    ASSERT_TRUE(door.claimTurn(sid));
    door.settleTurn(sid, run->ID);
    door.watchTurn(sid, run->ID, false);
    runs[sid] = run->ID;
  }
  ASSERT_EQ(door.turnClaims(), 2u);
  disp->reg().setStatus(runs[going], workspace::kSucceeded, "");
  // The claim is removed in the background after the run's status changes, so the count is polled.
  // It must stop at 1, because the other run is still going.
  EXPECT_TRUE(testutil::Eventually([&] { return door.turnClaims() == 1; }));
  EXPECT_FALSE(door.turnBusy(going));
  EXPECT_TRUE(door.turnBusy(staying));
  // A conversation whose turn is still running cannot be claimed a second time, which keeps two
  // turns from working on it at once.
  EXPECT_FALSE(door.claimTurn(staying));
}

}  // namespace
}  // namespace qvl::termdoor
