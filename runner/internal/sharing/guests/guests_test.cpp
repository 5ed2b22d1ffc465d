#include "runner/internal/sharing/guests/guests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::guests {
namespace {

using base::Json;
using namespace std::chrono_literals;

const std::string kGrant = "pass-1234";

HostFacts linuxHost() {
  return {.OS = "linux",
          .Home = "/home/ana",
          .Tmp = "/tmp",
          .Program = "/opt/claude/bin/claude",
          .GuestsHome = "/home/ana/.quorvel/guests",
          .SharedRoot = std::string(kSharedRoot),
          .BinRoot = "",
          .Bwrap = "/usr/bin/bwrap",
          .ClaudeDoor = guestDoor{.URL = "http://127.0.0.1:4100", .Key = "qvl-guest-k", .Args = {}},
          .CodexDoor = guestDoor{.URL = "http://127.0.0.1:4200", .Key = "qvl-guest-c", .Args = {"-c", "x=1"}},
          .Hidden = {"/run/user/501"},
          .Private = {"/srv/ws"},
          .Uid = 501,
          .Gid = 20,
          .Layout = {.System = {{.Path = "/usr", .Link = ""}, {.Path = "/bin", .Link = "usr/bin"}},
                     .Etc = {"/etc/ssl"}}};
}

std::string joined(const std::vector<std::string>& v) { return base::Join(v, " | "); }

TEST(Plan, RefusalsComeInTheirOrder) {
  struct Case {
    std::string name, grant, cli, prompt;
    HostFacts host;
    const Sentinel* want;  // kinds are told apart by identity
  };
  auto no_bwrap = linuxHost();
  no_bwrap.Bwrap = "";
  no_bwrap.ClaudeDoor.reset();
  auto no_claude_door = linuxHost();
  no_claude_door.ClaudeDoor.reset();
  auto no_codex_door = linuxHost();
  no_codex_door.CodexDoor.reset();
  auto windows = linuxHost();
  windows.OS = "windows";
  const std::vector<Case> cases = {
      {"seven characters", "pass-12", "claude", "hi", linuxHost(), &ErrMalformedAsk},
      {"underscore", "pass_1234", "claude", "hi", linuxHost(), &ErrMalformedAsk},
      {"sixty-five characters", std::string(65, 'a'), "claude", "hi", linuxHost(), &ErrMalformedAsk},
      {"blank prompt", kGrant, "claude", " \n\t", linuxHost(), &ErrMalformedAsk},
      {"unknown agent", kGrant, "gemini", "hi", linuxHost(), &ErrMalformedAsk},
      {"too long", kGrant, "claude", std::string(kMaxPrompt + 1, 'x'), linuxHost(), &ErrPromptTooLong},
      {"too long before the agent kind", kGrant, "gemini", std::string(kMaxPrompt + 1, 'x'), linuxHost(),
       &ErrPromptTooLong},
      {"bubblewrap before the door", kGrant, "claude", "hi", no_bwrap, &ErrNoBubblewrap},
      {"claude without its door", kGrant, "claude-code", "hi", no_claude_door, &ErrClaudeResting},
      {"codex without its door", kGrant, "codex", "hi", no_codex_door, &ErrCodexResting},
      {"no cage on this system", kGrant, "claude", "hi", windows, &ErrNoCage},
  };
  for (const auto& c : cases) {
    auto p = planGuestTurn(c.grant, c.cli, c.prompt, c.host);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(Is(p.error(), *c.want)) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p.error().Message(), c.want->message) << c.name;
  }
  // The largest prompt passes, trimmed of the blanks around it.
  auto largest = planGuestTurn(kGrant, "claude", "  " + std::string(kMaxPrompt, 'x') + "\n", linuxHost());
  ASSERT_TRUE(largest) << largest.error().Message();
  EXPECT_EQ(largest->Stdin.size(), kMaxPrompt);
}

TEST(Plan, LinuxCagesEveryKindInBubblewrap) {
  const std::string folder = "/home/ana/.quorvel/guests/" + kGrant;
  // An allow list: the system read-only, the cage's own /etc files, empty
  // home and temporary folder, the turn's folder, and no network but the
  // door the runner opens inside.
  const std::string cage = "--unshare-all | --new-session | --die-with-parent | --cap-drop | ALL | "
                           "--ro-bind | /usr | /usr | --symlink | usr/bin | /bin | --ro-bind | /etc/ssl | /etc/ssl | "
                           "--ro-bind-data | 5 | /etc/passwd | --ro-bind-data | 6 | /etc/group | "
                           "--ro-bind-data | 7 | /etc/hosts | --dev | /dev | --proc | /proc | --tmpfs | /tmp | "
                           "--tmpfs | /home/ana | --bind-try | " + folder + " | " + folder +
                           " | --unsetenv | SSH_AUTH_SOCK | --unsetenv | DBUS_SESSION_BUS_ADDRESS | --unsetenv | "
                           "GPG_AGENT_INFO | --unsetenv | XDG_RUNTIME_DIR | --info-fd | 3 | --block-fd | 4 | "
                           "--chdir | " + folder + " | -- | /opt/claude/bin/claude";
  const std::vector<std::string> env = {"PATH=/opt/claude/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                        "HOME=/home/ana",
                                        "USER=ana",
                                        "LOGNAME=ana",
                                        "LANG=en_US.UTF-8",
                                        "TMPDIR=/tmp",
                                        "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB=1"};
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  const auto claude_env = with(env, {"ANTHROPIC_BASE_URL=http://127.0.0.1:4100", "ANTHROPIC_API_KEY=qvl-guest-k",
                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"});
  struct Case {
    std::string cli, args;
    std::vector<std::string> env;
    std::string answer;
    bool json;
    int door;
  };
  const std::vector<Case> cases = {
      {"claude",
       cage + " | -p | --output-format | json | --tools |  | --strict-mcp-config | --setting-sources |  | "
              "--disable-slash-commands | --no-session-persistence",
       claude_env, "", true, 4100},
      {"claude-code",
       cage + " | -p | --output-format | json | --allowedTools | Read,Edit,Write,Glob,Grep,Bash | --permission-mode | "
              "dontAsk | --strict-mcp-config | --setting-sources |  | --disable-slash-commands | "
              "--no-session-persistence | --settings | {\"sandbox\":{\"enabled\":false}}",
       claude_env, "", true, 4100},
      {"codex",
       cage + " | exec | --skip-git-repo-check | --ephemeral | --ignore-user-config | -s | read-only | -C | " +
           folder + " | -o | " + folder + "/answer.txt | -c | x=1",
       with(env, {"QUORVEL_CODEX_DOOR_KEY=qvl-guest-c"}), folder + "/answer.txt", false, 4200},
  };
  for (const auto& c : cases) {
    auto p = planGuestTurn(kGrant, c.cli, " what is 2+2? ", linuxHost());
    ASSERT_TRUE(p) << c.cli << ": " << p.error().Message();
    EXPECT_EQ(p->Program, "/usr/bin/bwrap") << c.cli;
    EXPECT_EQ(joined(p->Args), c.args) << c.cli;
    EXPECT_EQ(p->Env, c.env) << c.cli;
    EXPECT_EQ(p->Dir, folder) << c.cli;
    EXPECT_EQ(p->Stdin, "what is 2+2?") << c.cli;
    EXPECT_EQ(p->AnswerFile, c.answer) << c.cli;
    EXPECT_EQ(p->JSON, c.json) << c.cli;
    EXPECT_EQ(p->DoorPort, c.door) << c.cli;
    EXPECT_EQ(p->CageFiles, (std::vector<std::string>{"ana:x:501:20:ana:/home/ana:/bin/sh\n", "ana:x:20:\n",
                                                      "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"}))
        << c.cli;
  }
  // A program root inside the home comes back read-only after the home is
  // emptied.
  auto host = linuxHost();
  host.BinRoot = "/home/ana/.local/bin";
  auto p = planGuestTurn(kGrant, "claude", "hi", host);
  ASSERT_TRUE(p);
  EXPECT_NE(joined(p->Args).find("--tmpfs | /home/ana | --ro-bind-try | /home/ana/.local/bin | /home/ana/.local/bin | "
                                 "--bind-try"),
            std::string::npos)
      << joined(p->Args);
  // A folder the cage hides that lies inside a shown one is emptied again
  // once everything is in place; one beside them needs nothing.
  host.Private = {"/usr/local/ws", "/srv/ws"};
  host.Hidden = {"/home/ana/.local/bin/creds", "/run/user/501"};
  p = planGuestTurn(kGrant, "claude", "hi", host);
  ASSERT_TRUE(p);
  EXPECT_NE(joined(p->Args).find(folder + " | --tmpfs | /home/ana/.local/bin/creds | --tmpfs | /usr/local/ws | "
                                          "--unsetenv"),
            std::string::npos)
      << joined(p->Args);
  EXPECT_EQ(joined(p->Args).find("/srv/ws"), std::string::npos) << joined(p->Args);
  EXPECT_EQ(joined(p->Args).find("/run/user/501"), std::string::npos) << joined(p->Args);
  // A door that is not on this machine's loopback is opened nowhere.
  host.ClaudeDoor->URL = "http://10.0.0.1:4100";
  p = planGuestTurn(kGrant, "claude", "hi", host);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DoorPort, 0);
}

TEST(Plan, ACagedProgramBringsItsOwnFolderAndNothingPrivate) {
  struct Case {
    std::string program, want;
  };
  const std::vector<Case> cases = {
      {"/usr/local/lib/node_modules/claude/cli.js", ""},            // the system shows it already
      {"/bin/claude", ""},                                           //
      {"/opt/claude/bin/claude", "/opt/claude"},                     // its grandparent
      {"/opt/claude", "/opt/claude"},                                // below no folder of its own: itself
      {"/srv/tools/bin/claude", "/srv/tools"},                       //
      {"/srv/ws/repo/bin/claude", "/srv/ws/repo/bin/claude"},        // inside the workspaces: itself alone
      {"/srv/claude", "/srv/claude"},                                // the parent holds the workspaces
      {"/home/ana/.local/bin/claude", "/home/ana/.local/bin"},       // inside the home: as guestBinRoot
      {"/home/ana/code/tools/claude", "/home/ana/code/tools/claude"},  // the workspaces are in the home
      {"/home/claude/bin/claude", "/home/claude/bin"},               // a parent that holds the home is skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guestProgramRoot("/home/ana", c.program, {"/srv/ws", "/home/ana/code"}), c.want) << c.program;
  }
  EXPECT_EQ(guestProgramRoot("/home/ana", "", {}), "");
}

TEST(Plan, TheSandboxPidComesFromBubblewrapsReport) {
  struct Case {
    std::string info;
    int pid;
  };
  const std::vector<Case> cases = {
      {"{\n    \"child-pid\": 4242\n}\n", 4242},
      {R"({"child-pid":17,"cgroup-namespace":4026531835})", 17},
      {R"({"child-pid":0})", 0},
      {R"({"child-pid":-3})", 0},
      {R"({"child-pid":"12"})", 0},
      {R"({"child-pid":4294967296})", 0},
      {"[1]", 0},
      {"{\"child-pid\": 4", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto got = cageChildPid(c.info);
    EXPECT_EQ(got ? *got : 0, c.pid) << c.info;
  }
}

TEST(Plan, HiddenLoginsKeepOnlyFoldersBesideTheHome) {
  testutil::TempDir t;
  const std::string home = t.sub("home");
  for (auto d : {"home/.claude", "runtime", "accts/a", "accts/b"}) ASSERT_TRUE(base::MkdirAll(t.sub(d), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(t.sub("file"), "x", 0600));
  const std::vector<std::string> candidates = {
      "",                      // unset variable
      "relative/dir",          // not absolute
      home,                    // the home itself
      home + "/.claude",       // inside the home: hidden with it
      "/",                     // the root
      t.path(),                // holds the home
      t.sub("runtime") + "/",  // kept, cleaned
      t.sub("runtime"),        // already kept
      t.sub("missing"),        // not there
      t.sub("file"),           // not a folder
      t.sub("accts/b"),
      t.sub("accts/a/../a"),
  };
  EXPECT_EQ(guestHiddenLogins(home, candidates),
            (std::vector<std::string>{t.sub("runtime"), t.sub("accts/b"), t.sub("accts/a")}));

  std::map<std::string, std::string> env = {{"CLAUDE_CONFIG_DIR", "/c"}, {"SSH_AUTH_SOCK", "/s/agent.sock"}};
  auto get = [&](std::string_view k) { return env.contains(std::string(k)) ? env[std::string(k)] : ""; };
  EXPECT_EQ(hiddenLoginCandidates(get, 501u, {"/acct"}),
            (std::vector<std::string>{"/c", "", "", "/run/user/501", "/s", "/acct"}));
  EXPECT_EQ(hiddenLoginCandidates(get, std::nullopt, {}), (std::vector<std::string>{"/c", "", "", "/s"}));
}

TEST(Plan, ProgramRootNeverHoldsALogin) {
  struct Case {
    std::string program, want;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/claude", ""},                                   // outside the home
      {"/home/anabel/bin/claude", ""},                                 // a neighbour, not inside
      {"/home/ana/tools/claude/bin/claude", "/home/ana/tools/claude"},  // the grandparent
      {"/home/ana/.local/bin/claude", "/home/ana/.local/bin"},          // .local holds share and state
      {"/home/ana/bin/claude", "/home/ana/bin"},                        // the grandparent is the home
      {"/home/ana/claude", "/home/ana/claude"},                         // both hold a login: the file
      {"/home/ana/.ssh/claude", "/home/ana/.ssh/claude"},               // beside the keys: the file alone
  };
  for (const auto& c : cases) EXPECT_EQ(guestBinRoot("/home/ana", c.program), c.want) << c.program;
  EXPECT_TRUE(holdsGuestLogin("/home/ana", "/home/ana/"));
  EXPECT_TRUE(holdsGuestLogin("/home/ana", "/home/ana/.codex/auth.json"));
  EXPECT_TRUE(holdsGuestLogin("/home/ana", "/home/ana/.codex"));
  EXPECT_FALSE(holdsGuestLogin("/home/ana", "/home/ana/.codex/sessions"));
  EXPECT_FALSE(holdsGuestLogin("/home/ana", "/home/ana/.local/share/claude"));
}

TEST(Answer, OnlyARegularFileIsRead) {
  testutil::TempDir t;
  ASSERT_TRUE(base::WriteFileAtomic(t.sub("answer.txt"), "four\n", 0600));
  EXPECT_EQ(readGuestAnswer(t.sub("answer.txt")), "four\n");
  ASSERT_TRUE(base::WriteFileAtomic(t.sub("secret"), "the owner's key", 0600));
  ASSERT_EQ(::symlink(t.sub("secret").c_str(), t.sub("link.txt").c_str()), 0);
  EXPECT_EQ(readGuestAnswer(t.sub("link.txt")), "") << "a link is never followed, even inside the folder";
  ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
  EXPECT_EQ(readGuestAnswer(t.sub("fifo")), "") << "a pipe neither blocks nor answers";
  ASSERT_TRUE(base::MkdirAll(t.sub("dir"), 0700));
  EXPECT_EQ(readGuestAnswer(t.sub("dir")), "");
  EXPECT_EQ(readGuestAnswer(t.sub("missing")), "");
  ASSERT_TRUE(base::WriteFileAtomic(t.sub("big"), std::string(kMaxAnswerFile + 10, 'a'), 0600));
  EXPECT_EQ(readGuestAnswer(t.sub("big")).size(), kMaxAnswerFile);
}

TEST(Answer, ClaudeJSON) {
  struct Case {
    std::string name, out, text;
    std::optional<std::vector<int64_t>> usage;  // input, output, fresh, write, read
    std::string model;
  };
  const std::vector<Case> cases = {
      {"whole", R"({"result":"4","usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,)"
                R"("cache_read_input_tokens":6},"modelUsage":{"claude-z":{},"claude-a":{},"claude-m":{}}})",
       "4", std::vector<int64_t>{14, 4, 3, 5, 6}, "claude-a"},
      {"no model use", R"({"result":"4","usage":{"input_tokens":1}})", "4", std::vector<int64_t>{1, 0, 1, 0, 0}, ""},
      {"no usage", R"({"result":"4"})", "4", std::nullopt, ""},
      {"no result", R"({"usage":{"input_tokens":1}})", R"({"usage":{"input_tokens":1}})", std::nullopt, ""},
      {"not JSON", "plain words", "plain words", std::nullopt, ""},
      {"result of another kind", R"({"result":4})", R"({"result":4})", std::nullopt, ""},
      {"fractional count", R"({"result":"4","usage":{"input_tokens":1.5}})",
       R"({"result":"4","usage":{"input_tokens":1.5}})", std::nullopt, ""},
      {"count past int64", R"({"result":"4","usage":{"input_tokens":9223372036854775808}})",
       R"({"result":"4","usage":{"input_tokens":9223372036854775808}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parseGuestJSON(c.out);
    EXPECT_EQ(got.text, c.text) << c.name;
    ASSERT_EQ(got.usage.has_value(), c.usage.has_value()) << c.name;
    if (!c.usage) continue;
    const auto& u = *got.usage;
    EXPECT_EQ((std::vector<int64_t>{u.input_tokens, u.output_tokens, u.fresh, u.cacheWrite, u.cacheRead}), *c.usage)
        << c.name;
    EXPECT_EQ(u.model, c.model) << c.name;
  }
  EXPECT_EQ(base::Marshal(ToJSON(guestUsage{.input_tokens = 14, .output_tokens = 4, .fresh = 3, .model = "m"})),
            R"({"input_tokens":14,"output_tokens":4})");
}

TEST(Body, AskAndGrantReaders) {
  auto ok = decodeGuestAsk(R"({"grant":"pass-1234","cli":"codex","prompt":"hi","other":[1]} trailing)");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->grant, "pass-1234");
  EXPECT_EQ(ok->cli, "codex");
  EXPECT_EQ(ok->prompt, "hi");
  EXPECT_TRUE(decodeGuestAsk("null"));
  EXPECT_TRUE(decodeGuestAsk(R"({"grant":null})"));
  for (auto bad : {"", "not json", "[1]", "7", R"({"grant":7})", R"({"prompt":["a"]})", R"({"cli":true})"}) {
    EXPECT_FALSE(decodeGuestAsk(bad)) << bad;
  }
  EXPECT_EQ(peekGrant(R"({"grant":"pass-1234","cli":7})"), "pass-1234") << "only the pass id is looked at";
  EXPECT_EQ(peekGrant("not json"), "");
  EXPECT_EQ(peekGrant(R"({"grant":1})"), "");
}

TEST(Folders, RemovalStaysBeneathTheRoot) {
  testutil::TempDir t;
  const std::string root = t.sub("guests");
  ASSERT_TRUE(base::MkdirAll(base::Join(root, kGrant, "work"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, kGrant, "work", "f"), "x", 0600));
  ASSERT_TRUE(removeGuestDir(root, kGrant));
  EXPECT_FALSE(base::Exists(base::Join(root, kGrant)));
  EXPECT_TRUE(removeGuestDir(root, kGrant)) << "a folder already gone is no failure";
  EXPECT_TRUE(removeGuestDir(t.sub("no-root"), kGrant));

  for (auto bad : {"..", "../x", "", "."}) {
    auto r = removeGuestDir(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "grant path escapes the guest root") << bad;
  }
  // A link in the grant's place is removed; what it points at stays.
  ASSERT_TRUE(base::MkdirAll(t.sub("keep"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(t.sub("keep/f"), "x", 0600));
  ASSERT_EQ(::symlink(t.sub("keep").c_str(), base::Join(root, kGrant).c_str()), 0);
  ASSERT_TRUE(removeGuestDir(root, kGrant));
  EXPECT_TRUE(base::Exists(t.sub("keep/f")));
  EXPECT_FALSE(base::Lstat(base::Join(root, kGrant)));
}

// The machine a turn runs on, for tests: a home, a temporary folder and a
// program folder side by side, so the cage's empty home and temporary
// folder do not hide the program.
struct Machine {
  testutil::TempDir t{"qvl-guests-"};
  std::string home = t.sub("home");
  std::string tmp = t.sub("tmp");
  std::string bin = t.sub("bin");
  std::mutex mu;
  std::vector<claudeslices::Use> uses;
  std::vector<std::string> doorSignins;
  std::atomic<int> doorsClosed{0};
  base::Time now = base::Time::Now();
  runnerkit::busyMeter jobs;
  std::map<std::string, std::string> env;

  Machine() {
    for (const auto& d : {home, tmp, bin}) EXPECT_TRUE(base::MkdirAll(d, 0700));
    env["TMPDIR"] = tmp;
  }
  void program(std::string_view name, std::string_view script) {
    testutil::WriteScript(base::Join(bin, name), script);
  }
  Deps deps() {
    Deps d;
    d.OS = "linux";
    d.IsWork = [] { return false; };
    d.Home = [this]() -> Result<std::string> { return home; };
    d.Claude = base::Join(bin, "claude");
    d.Codex = base::Join(bin, "codex");
    d.Getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    d.AccountHomes = [] { return std::vector<std::string>{}; };
    auto door = [this](const Context&, const std::string& signin) -> Result<Deps::Opened> {
      std::lock_guard lock(mu);
      doorSignins.push_back(signin);
      return Deps::Opened{.door = {.URL = "http://127.0.0.1:9", .Key = "qvl-guest-test", .Args = {}},
                          .close = [this] { ++doorsClosed; }};
    };
    d.OpenClaudeDoor = door;
    d.OpenCodexDoor = door;
    d.RecordUse = [this](std::string_view, const claudeslices::Use& u) -> Result<> {
      std::lock_guard lock(mu);
      uses.push_back(u);
      return Ok();
    };
    d.Now = [this] { return now; };
    d.Jobs = &jobs;
    return d;
  }
  std::string ask(std::string_view cli, std::string_view prompt, std::string_view grant = "pass-1234") {
    return base::Marshal(Json::object({{"grant", grant}, {"cli", cli}, {"prompt", prompt}}));
  }
};

bool haveBwrap() { return proc::LookPath("bwrap").has_value(); }

TEST(Turn, ClaudeAnswersFromInsideTheCage) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  ASSERT_TRUE(base::MkdirAll(base::Join(m.home, ".ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(m.home, ".ssh", "id"), "PRIVATE", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(m.t.sub("outside"), "before", 0600));
  testutil::ScopedEnv leak("QVL_GUEST_LEAK_CHECK", "leaked");
  // The agent reports what it could see and do, and says a secret that
  // must not leave the machine.
  m.program("claude", R"sh(prompt=$(cat)
ssh=$(cat "$HOME/.ssh/id" 2>/dev/null || echo hidden)
w=$(cat )sh" + m.t.sub("outside") + R"sh( 2>/dev/null || echo hidden)
echo changed > )sh" + m.t.sub("outside") + R"sh( 2>/dev/null
echo here > ./work.txt && own=kept || own=lost
printf '{"result":"%s ssh=%s outside=%s own=%s leak=%s door=%s pwd=%s key sk-ant-abcdefghijkl","usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":6},"modelUsage":{"claude-z":{},"claude-a":{}}}' \
  "$prompt" "$ssh" "$w" "$own" "${QVL_GUEST_LEAK_CHECK:-none}" "$ANTHROPIC_API_KEY" "$(pwd)"
)sh");
  Turns turns(m.deps());
  auto reply = turns.Ask(Context::Background(), m.ask("claude", "  what is 2+2?  "));
  ASSERT_EQ(reply.Status, 200) << base::Marshal(reply.Body);
  const std::string folder = base::Join(m.home, ".quorvel", "guests", "pass-1234");
  EXPECT_EQ(reply.Body["answer"].as_string(),
            "what is 2+2? ssh=hidden outside=hidden own=kept leak=none door=qvl-guest-test pwd=" + folder +
                " key \xC2\xABhidden\xC2\xBB");
  EXPECT_EQ(reply.Body["usage"], (Json{{"input_tokens", 14}, {"output_tokens", 4}}));
  EXPECT_EQ(*base::ReadFile(m.t.sub("outside")), "before");
  EXPECT_EQ(*base::ReadFile(base::Join(folder, "work.txt")), "here\n") << "the turn folder persists";
  auto st = base::Stat(folder);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0700u);
  ASSERT_EQ(m.uses.size(), 1u);
  EXPECT_EQ(m.uses[0].Grantee, "person:pass-1234");
  EXPECT_EQ(m.uses[0].Model, "claude-a");
  EXPECT_EQ(m.uses[0].Profile, "");
  EXPECT_EQ((std::vector<int64_t>{m.uses[0].Input, m.uses[0].CacheWrite, m.uses[0].CacheRead, m.uses[0].Output}),
            (std::vector<int64_t>{3, 5, 6, 4}));
  EXPECT_EQ(m.doorSignins, (std::vector<std::string>{base::Join(m.home, ".claude", ".credentials.json")}));
  EXPECT_EQ(m.doorsClosed.load(), 1);
  EXPECT_EQ(m.jobs.value(), 0);
}

TEST(Turn, AnswersWithoutUsageRecordNothing) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  m.program("claude", "cat >/dev/null; printf '{\"result\":\"  four  \"}'\n");
  Turns turns(m.deps());
  auto reply = turns.Ask(Context::Background(), m.ask("claude-code", "hi"));
  ASSERT_EQ(reply.Status, 200) << base::Marshal(reply.Body);
  EXPECT_EQ(reply.Body, (Json{{"answer", "four"}}));
  EXPECT_TRUE(m.uses.empty());
}

TEST(Turn, CodexAnswersFromItsFileButNeverThroughALink) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  // The program's arguments end with "-o <answer file>".
  m.program("codex", R"(for a; do out=$a; done
cat > /dev/null
echo "from the file" > "$out"
echo "not the answer"
)");
  Turns turns(m.deps());
  auto reply = turns.Ask(Context::Background(), m.ask("codex", "hi"));
  ASSERT_EQ(reply.Status, 200) << base::Marshal(reply.Body);
  EXPECT_EQ(reply.Body, (Json{{"answer", "from the file"}}));
  const std::string folder = base::Join(m.home, ".quorvel", "guests", "pass-1234");
  EXPECT_FALSE(base::Lstat(base::Join(folder, "answer.txt"))) << "the answer file is deleted";

  // An answer file replaced by a link answers nothing: the turn failed.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "planted"), "the owner's secrets", 0600));
  m.program("codex", R"(for a; do out=$a; done
cat > /dev/null
ln -sf planted "$out"
)");
  auto linked = turns.Ask(Context::Background(), m.ask("codex", "hi"));
  EXPECT_EQ(linked.Status, 502) << base::Marshal(linked.Body);
  EXPECT_EQ(linked.Body, (Json{{"error", "guest_turn_failed"}, {"message", "codex on this machine did not answer"}}));
}

TEST(Turn, AFailedAgentsLastWordsAreMaskedBeforeTheirTailIsCut) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  // The log keeps the last 600 bytes of what the agent wrote to stderr;
  // the cut lands inside the token, whose end the mask would not know.
  m.program("claude", "cat >/dev/null; printf 'ghp_abcdefghijklmnopqrstuvwxyz0123 " + std::string(580, 'y') +
                          "' >&2; exit 3\n");
  std::string logged;
  std::mutex mu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  Turns turns(m.deps());
  const auto failed = turns.Ask(Context::Background(), m.ask("claude", "hi"));
  base::SetLogSink({});
  EXPECT_EQ(failed.Status, 502);
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find(std::string(580, 'y')), std::string::npos) << logged;
  EXPECT_EQ(logged.find("qrstuvwxyz0123"), std::string::npos) << logged;
}

TEST(Turn, FailuresAndLimits) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  m.program("claude", "cat >/dev/null; echo 'the agent says no' >&2; printf '{\"result\":\"partial\"}'; exit 3\n");
  Turns turns(m.deps());
  auto failed = turns.Ask(Context::Background(), m.ask("claude", "hi"));
  EXPECT_EQ(failed.Status, 502);
  EXPECT_EQ(failed.Body["message"], "claude on this machine did not answer") << "no output of a failed agent";

  m.program("claude", "cat >/dev/null; printf '   '\n");
  EXPECT_EQ(turns.Ask(Context::Background(), m.ask("claude", "hi")).Status, 502) << "an empty reply is no answer";

  Deps slow = m.deps();
  slow.Limit = 1s;
  slow.KillGrace = 200ms;
  m.program("claude", "trap '' TERM; cat >/dev/null; sleep 30\n");
  Turns limited(slow);
  const auto start = std::chrono::steady_clock::now();
  auto late = limited.Ask(Context::Background(), m.ask("claude", "hi"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "killed after the grace";
  EXPECT_EQ(late.Status, 504);
  EXPECT_EQ(late.Body, (Json{{"error", "guest_turn_timeout"}, {"message", "claude took too long to answer"}}));
  EXPECT_EQ(m.jobs.value(), 0);
}

TEST(Turn, OutputPastTheCapsIsDropped) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  // Not Claude's JSON once cut: the reply is the text itself, cut at the cap.
  m.program("claude", "cat >/dev/null; head -c 300000 /dev/zero | tr '\\0' e >&2; "
                      "head -c 400000 /dev/zero | tr '\\0' x\n");
  Turns turns(m.deps());
  auto reply = turns.Ask(Context::Background(), m.ask("claude", "hi"));
  ASSERT_EQ(reply.Status, 200) << reply.Body["error"].as_string();
  EXPECT_EQ(reply.Body["answer"].as_string(), std::string(kMaxOutput, 'x'));
}

TEST(Turn, RefusalsBeforeAnythingRuns) {
  Machine m;
  struct Case {
    std::string name;
    std::function<void(Deps&)> change;
    std::string body;
    int status;
    std::string code, message;
  };
  const std::string ok_body = m.ask("claude", "hi");
  const std::vector<Case> cases = {
      {"work machine", [](Deps& d) { d.IsWork = [] { return true; }; }, ok_body, 403, "machine_is_work",
       "this is a work machine: guests never run here"},
      {"not JSON", nullptr, "grant=x", 400, "bad_body", "body must be JSON with `grant`, `cli` and `prompt`"},
      {"prompt of another kind", nullptr, R"({"grant":"pass-1234","cli":"claude","prompt":1})", 400, "bad_body",
       "body must be JSON with `grant`, `cli` and `prompt`"},
      {"short grant", nullptr, m.ask("claude", "hi", "pass-12"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"prompt too long", nullptr, m.ask("claude", std::string(kMaxPrompt + 1, 'x')), 413, "prompt_too_long",
       "the conversation is too long for one turn"},
      {"no home", [](Deps& d) { d.Home = []() -> Result<std::string> { return Fail(Error("no HOME")); }; }, ok_body,
       500, "guest_turn_failed", "the machine could not start the agent"},
      {"no bubblewrap", [](Deps& d) { d.Bwrap = [] { return std::string(); }; }, ok_body, 501,
       "guest_isolation_unavailable",
       "this machine has no bubblewrap, so the runner cannot cage a guest here: install bubblewrap and try again"},
      {"no door", [](Deps& d) { d.OpenClaudeDoor = nullptr; }, ok_body, 503, "guest_claude_resting",
       "the owner's Claude on this machine is resting right now, please try again a bit later"},
      {"door fails",
       [](Deps& d) {
         d.OpenCodexDoor = [](const Context&, const std::string&) -> Result<Deps::Opened> {
           return Fail(Error("no Codex login on this machine"));
         };
       },
       m.ask("codex", "hi"), 503, "guest_codex_resting",
       "the owner's Codex on this machine is resting right now, please try again a bit later"},
      {"no program", [](Deps& d) { d.Claude = "/nonexistent/claude"; }, ok_body, 503, "cli_not_installed",
       "claude is not installed on this machine"},
      {"other system", [](Deps& d) { d.OS = "windows"; }, ok_body, 501, "guest_isolation_unavailable",
       "this agent can be shared from macOS and Linux, where the runner can cage it"},
  };
  for (const auto& c : cases) {
    Deps d = m.deps();
    d.Bwrap = [] { return std::string("/usr/bin/bwrap"); };
    if (c.change) c.change(d);
    Turns turns(d);
    auto reply = turns.Ask(Context::Background(), c.body);
    EXPECT_EQ(reply.Status, c.status) << c.name << ": " << base::Marshal(reply.Body);
    EXPECT_EQ(reply.Body, (Json{{"error", c.code}, {"message", c.message}})) << c.name;
    EXPECT_EQ(m.jobs.value(), 0) << c.name;
  }
  EXPECT_FALSE(base::Exists(base::Join(m.home, ".quorvel"))) << "no refusal makes a folder";
}

// A macOS turn (its cage cannot run here): the door lends the sign-in,
// and the turn's scratch folder is gone after it, whatever the answer.
TEST(Turn, AMacTurnOpensItsDoorAndLeavesNoScratchFolder) {
  Machine m;
  m.program("claude", "cat >/dev/null; echo '{\"result\":\"hi\"}'\n");
  Deps d = m.deps();
  d.OS = "darwin";
  d.SharedRoot = m.t.sub("shared");
  Turns turns(d);
  auto reply = turns.Ask(Context::Background(), m.ask("claude", "hello"));
  EXPECT_EQ(reply.Status, 502) << base::Marshal(reply.Body) << ": sandbox-exec is not on this machine";
  EXPECT_EQ(m.doorSignins, (std::vector<std::string>{base::Join(m.home, ".claude", ".credentials.json")}));
  EXPECT_EQ(m.doorsClosed.load(), 1);
  auto left = base::ReadDir(m.tmp);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "a scratch folder was left in " << m.tmp;
  // Claude Code cages itself there and borrows no door.
  m.doorSignins.clear();
  auto self_caged = turns.Ask(Context::Background(), m.ask("claude-code", "hello"));
  EXPECT_EQ(self_caged.Status, 200) << base::Marshal(self_caged.Body);
  EXPECT_TRUE(m.doorSignins.empty());
}

TEST(Cancel, RevocationStopsTheTurnAndRefusesAsksForAWhile) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  Machine m;
  m.program("claude", "cat >/dev/null; echo started > ./started; sleep 60\n");
  Deps d = m.deps();
  d.SharedRoot = m.t.sub("shared");
  ASSERT_TRUE(base::MkdirAll(base::Join(d.SharedRoot, "pass-1234"), 0700));
  Turns turns(d);
  const std::string folder = base::Join(m.home, ".quorvel", "guests", "pass-1234");

  std::optional<Reply> running;
  {
    std::jthread turn([&] { running = turns.Ask(Context::Background(), m.ask("claude", "hi")); });
    ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(base::Join(folder, "started")); }));
    EXPECT_EQ(m.jobs.value(), 1) << "a running turn is busy work";
    auto cancelled = turns.Cancel(Context::Background(), R"({"grant":"pass-1234"})");
    EXPECT_EQ(cancelled.Status, 200);
    EXPECT_EQ(cancelled.Body, (Json{{"ok", true}}));
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, 502) << "a revoked turn is no timeout: " << base::Marshal(running->Body);
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_FALSE(base::Exists(base::Join(d.SharedRoot, "pass-1234")));

  // Asks already on their way are refused for 110 seconds; then the pass
  // works again.
  m.program("claude", "cat >/dev/null; printf '{\"result\":\"again\"}'\n");
  const auto revoked = m.now;
  for (auto after : {100s, 110s}) {
    m.now = revoked.Add(after);
    auto reply = turns.Ask(Context::Background(), m.ask("claude", "hi"));
    EXPECT_EQ(reply.Status, 410) << after.count();
    EXPECT_EQ(reply.Body, (Json{{"error", "grant_cancelled"}, {"message", "this pass was revoked on this machine"}}));
  }
  m.now = revoked.Add(120s);
  auto again = turns.Ask(Context::Background(), m.ask("claude", "hi"));
  EXPECT_EQ(again.Status, 200) << base::Marshal(again.Body);
  EXPECT_EQ(again.Body, (Json{{"answer", "again"}}));
}

// A revocation that comes while a turn is still being set up (here: while
// its door opens) leaves nothing to run and no folder behind.
TEST(Cancel, ARevocationDuringTheSetUpStopsTheTurnBeforeItRuns) {
  Machine m;
  m.program("claude", "cat >/dev/null; printf '{\"result\":\"ran\"}'\n");
  Deps d = m.deps();
  d.SharedRoot = m.t.sub("shared");
  d.CancelWait = 0ms;  // the revocation comes from inside the turn it stops
  Turns* self = nullptr;
  std::optional<Reply> revoked;
  d.OpenClaudeDoor = [&, open = d.OpenClaudeDoor](const Context& c, const std::string& signin) {
    revoked = self->Cancel(Context::Background(), R"({"grant":"pass-1234"})");
    return open(c, signin);
  };
  Turns turns(d);
  self = &turns;
  auto reply = turns.Ask(Context::Background(), m.ask("claude", "hi"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->Status, 200);
  EXPECT_EQ(reply.Status, 410) << base::Marshal(reply.Body);
  EXPECT_EQ(reply.Body, (Json{{"error", "grant_cancelled"}, {"message", "this pass was revoked on this machine"}}));
  EXPECT_FALSE(base::Exists(base::Join(m.home, ".quorvel", "guests", "pass-1234")));
  EXPECT_EQ(m.doorsClosed.load(), 1);
  EXPECT_TRUE(turns.waitGuestTurnGone("pass-1234", 0ms));
}

TEST(Cancel, Bodies) {
  Machine m;
  Deps d = m.deps();
  d.SharedRoot = m.t.sub("shared");
  Turns turns(d);
  for (auto bad : {"", "nope", R"({"grant":"short"})", R"({"grant":7})", R"({"grant":"a_b_c_d_e"})", "[]"}) {
    auto r = turns.Cancel(Context::Background(), bad);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Body, (Json{{"error", "bad_request"}, {"message", "body must be JSON with a `grant` id"}})) << bad;
  }
  // No running turn: the folders still go.
  const std::string folder = base::Join(m.home, ".quorvel", "guests", "pass-9999");
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  ASSERT_TRUE(base::MkdirAll(base::Join(d.SharedRoot, "pass-9999"), 0700));
  auto r = turns.Cancel(Context::Background(), R"({"grant":"pass-9999"})");
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_FALSE(base::Exists(base::Join(d.SharedRoot, "pass-9999")));
  EXPECT_TRUE(base::Exists(base::Join(m.home, ".quorvel", "guests"))) << "only the pass's own folder";
}

// The person's stop reaches every pass's running turn, and only those.
TEST(Registry, TheStopStopsEveryRunningTurn) {
  Machine m;
  Turns turns(m.deps());
  int a = 0, b = 0, gone = 0;
  auto end_a = turns.beginGuestTurn("pass-aaaa", [&] { ++a; });
  auto end_b = turns.beginGuestTurn("pass-bbbb", [&] { ++b; });
  auto end_gone = turns.beginGuestTurn("pass-cccc", [&] { ++gone; });
  end_gone();
  EXPECT_EQ(turns.stopAllGuestTurns(), 2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(gone, 0);
  end_a();
  end_b();
  EXPECT_EQ(turns.stopAllGuestTurns(), 0);
}

// Two turns of one pass running side by side: a revocation reaches both,
// and the pass counts as gone only once both are.
TEST(Registry, ARevocationStopsEveryTurnOfThePass) {
  Machine m;
  Turns turns(m.deps());
  int first = 0, second = 0, other = 0;
  auto end_first = turns.beginGuestTurn("pass-1234", [&] { ++first; });
  auto end_second = turns.beginGuestTurn("pass-1234", [&] { ++second; });
  auto end_other = turns.beginGuestTurn("pass-9999", [&] { ++other; });
  turns.stopGuestTurn("pass-1234");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 0);
  end_second();
  EXPECT_FALSE(turns.waitGuestTurnGone("pass-1234", 0ms));
  end_first();
  EXPECT_TRUE(turns.waitGuestTurnGone("pass-1234", 0ms));
  EXPECT_EQ(turns.stopAllGuestTurns(), 1);
  EXPECT_EQ(other, 1);
  end_other();
}

TEST(Registry, ANewerTurnOwnsTheRegistration) {
  Machine m;
  Turns turns(m.deps());
  int first = 0, second = 0;
  auto end_first = turns.beginGuestTurn("pass-1234", [&] { ++first; });
  auto end_second = turns.beginGuestTurn("pass-1234", [&] { ++second; });
  end_first();  // the older turn ends: the newer stays registered
  turns.stopGuestTurn("pass-1234");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(turns.waitGuestTurnGone("pass-1234", 150ms));
  end_second();
  EXPECT_TRUE(turns.waitGuestTurnGone("pass-1234", 0ms));
  turns.stopGuestTurn("pass-1234");  // nothing registered: nothing happens
  EXPECT_EQ(second, 1);

  // Revocations older than the memory are forgotten when the next comes.
  turns.markGuestCancelled("pass-aaaa");
  m.now = m.now.Add(111s);
  EXPECT_FALSE(turns.guestWasCancelled("pass-aaaa"));
  turns.markGuestCancelled("pass-bbbb");
  EXPECT_TRUE(turns.guestWasCancelled("pass-bbbb"));
  EXPECT_FALSE(turns.guestWasCancelled("pass-cccc"));
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/guests", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::guests
