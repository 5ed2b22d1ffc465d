// Guest turns through the built runner: the refusals of a turn in the
// order the route gives them, the Linux cage's need of a lent login, and a
// revocation that removes the pass's folder and refuses the asks still on
// their way.
#include <gtest/gtest.h>

#include <stdlib.h>


#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "guests-token";

std::string ask(std::string_view grant, std::string_view cli, std::string_view prompt) {
  return base::Marshal(Json::object({{"grant", grant}, {"cli", cli}, {"prompt", prompt}}));
}

struct Guests : ::testing::Test {
  testutil::TempDir home{"guests-e2e"};
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string codex = fakeagent::Install(home.sub("bin"), "codex");

  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"WORKSPACES_DIR=" + home.sub("ws"), "CLAUDE_BIN=" + claude, "CODEX_BIN=" + codex,
                                    "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh"};
    env.insert(env.end(), extra.begin(), extra.end());
    auto r = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "",
        .home = home.path(),
        .token = std::string(kToken),
        .env = std::move(env),
        .port = 0,
        .pipe_stderr = false,
        .dir = home.path()});
    EXPECT_TRUE(r->WaitHealthy());
    return r;
  }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body) {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 60s);
  }
};

TEST_F(Guests, TurnsAreRefusedInTheirOrder) {
  auto runner = start();
  // The temporary home holds no Claude or Codex sign-in, so no door opens:
  // on Linux every kind needs one, behind bubblewrap.
  const bool bwrap = proc::LookPathIn("bwrap", "/usr/bin:/bin").has_value();
  const std::string claude_code = bwrap ? "guest_claude_resting" : "guest_isolation_unavailable";
  const std::string codex_code = bwrap ? "guest_codex_resting" : "guest_isolation_unavailable";
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "grant=pass-e2e-1", 400, "bad_body", "body must be JSON with `grant`, `cli` and `prompt`"},
      {"prompt of another kind", R"({"grant":"pass-e2e-1","cli":"claude","prompt":[]})", 400, "bad_body",
       "body must be JSON with `grant`, `cli` and `prompt`"},
      {"short pass", ask("pass-e2", "claude", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"pass with an underscore", ask("pass_e2e_1", "claude", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"unknown agent", ask("pass-e2e-1", "gemini", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"prompt one byte too long", ask("pass-e2e-1", "claude", std::string(65537, 'x')), 413, "prompt_too_long",
       "the conversation is too long for one turn"},
      {"largest prompt", ask("pass-e2e-1", "claude", std::string(65536, 'x')), bwrap ? 503 : 501, claude_code, ""},
      {"claude", ask("pass-e2e-1", "claude", "hi"), bwrap ? 503 : 501, claude_code,
       bwrap ? "the owner's Claude on this machine is resting right now, please try again a bit later" : ""},
      {"claude-code", ask("pass-e2e-1", "claude-code", "hi"), bwrap ? 503 : 501, claude_code, ""},
      {"codex", ask("pass-e2e-1", "codex", "hi"), bwrap ? 503 : 501, codex_code,
       bwrap ? "the owner's Codex on this machine is resting right now, please try again a bit later" : ""},
  };
  for (const auto& c : cases) {
    auto resp = call(*runner, "POST", "/guest/ask", c.body);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    EXPECT_EQ(e2e::BodyJson(resp)["error"], c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(e2e::BodyJson(resp)["message"], c.message) << c.name;
  }
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/guests"))) << "no refused turn makes a folder";
  EXPECT_EQ(call(*runner, "GET", "/guest/ask", "").status, 405);
  net::ClientRequest anonymous;
  anonymous.method = "POST";
  anonymous.url = runner->Base() + "/guest/ask";
  anonymous.body = ask("pass-e2e-1", "claude", "hi");
  auto refused = net::Client().Do(Context::Background(), anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // A work machine never runs a guest, whatever is asked.
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  auto work = call(*runner, "POST", "/guest/ask", "not even JSON");
  EXPECT_EQ(work.status, 403);
  EXPECT_EQ(e2e::BodyJson(work),
            (Json{{"error", "machine_is_work"}, {"message", "this is a work machine: guests never run here"}}));
}

TEST_F(Guests, RevocationRemovesThePassFolderAndRefusesLateAsks) {
  auto runner = start();
  const std::string folder = home.sub(".quorvel/guests/pass-e2e-2");
  const std::string other = home.sub(".quorvel/guests/pass-e2e-3");
  ASSERT_TRUE(base::MkdirAll(base::Join(folder, "work"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "work", "notes.txt"), "kept between turns\n", 0600));
  ASSERT_TRUE(base::MkdirAll(other, 0700));

  for (auto bad : {"", "{", R"({"grant":"short"})", R"({"grant":["pass-e2e-2"]})", R"({"grant":"../guests"})"}) {
    auto resp = call(*runner, "POST", "/guest/cancel", bad);
    EXPECT_EQ(resp.status, 400) << bad;
    EXPECT_EQ(e2e::BodyJson(resp), (Json{{"error", "bad_request"}, {"message", "body must be JSON with a `grant` id"}}))
        << bad;
  }
  auto gone = call(*runner, "POST", "/guest/cancel", R"({"grant":"pass-e2e-2"})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(e2e::BodyJson(gone), (Json{{"ok", true}}));
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_TRUE(base::Exists(other)) << "another pass keeps its folder";

  auto late = call(*runner, "POST", "/guest/ask", ask("pass-e2e-2", "claude", "hi"));
  EXPECT_EQ(late.status, 410) << late.body;
  EXPECT_EQ(e2e::BodyJson(late),
            (Json{{"error", "grant_cancelled"}, {"message", "this pass was revoked on this machine"}}));
  auto unrelated = call(*runner, "POST", "/guest/ask", ask("pass-e2e-3", "gemini", "hi"));
  EXPECT_EQ(unrelated.status, 400) << "another pass is not revoked: " << unrelated.body;
}

// A stand-in provider: it records the credential that reached it and
// answers every turn with one sentence.
struct StandInProvider {
  e2e::Recorded<std::string> seen;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(size_t{1} << 20);
    seen.Add(r.Method() + " " + r.Path() + " auth=" + r.Header().Get("Authorization") + " key=" +
             r.Header().Get("X-Api-Key") + " beta=" + r.Header().Get("Anthropic-Beta"));
    w.Header().Set("Set-Cookie", "provider=1");
    (void)w.Write("hello from the provider");
  }};
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.Port()); }
};

// A guest's turn through a door: a caged program of the test's reaches the
// stand-in provider. Skipped without bubblewrap and curl.
struct GuestsAtTheDoor : Guests {
  void SetUp() override {
    if (!proc::LookPathIn("bwrap", "/usr/bin:/bin") || !base::Exists("/usr/bin/curl")) {
      GTEST_SKIP() << "needs bubblewrap and curl";
    }
  }
  StandInProvider provider;
};

TEST_F(GuestsAtTheDoor, AClaudeTurnReachesTheProviderThroughTheDoorWithThePersonsSignIn) {
  // The caged program does what Claude Code does with the door: it sends a
  // turn to ANTHROPIC_BASE_URL with ANTHROPIC_API_KEY, and prints the
  // answer. It also reports what of the person's sign-in it can see.
  const std::string script = home.sub("bin/claude-door");
  ASSERT_TRUE(base::WriteFileAtomic(script, R"(#!/bin/sh
if [ -e "$HOME/.claude/.credentials.json" ]; then echo "the sign-in file is visible"; exit 3; fi
case "$ANTHROPIC_API_KEY" in qvl-guest-*) ;; *) echo "no door key"; exit 4;; esac
exec /usr/bin/curl -sS --fail-with-body -X POST "$ANTHROPIC_BASE_URL/v1/messages" \
  -H "x-api-key: $ANTHROPIC_API_KEY" -H "content-type: application/json" --data '{"model":"m","messages":[]}'
)", 0755));
  claude = script;
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"),
                                    R"({"claudeAiOauth":{"accessToken":"person-oauth-token","expiresAt":0}})", 0600));
  auto runner = start({"QUORVEL_CLAUDE_DOOR_UPSTREAM=" + provider.base()});

  auto resp = call(*runner, "POST", "/guest/ask", ask("pass-e2e-4", "claude", "hi"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(e2e::BodyJson(resp), (Json{{"answer", "hello from the provider"}}));
  EXPECT_EQ(provider.seen.All(), std::vector<std::string>{"POST /v1/messages auth=Bearer person-oauth-token key= "
                                                          "beta=oauth-2025-04-20"});

  // A sign-in that needs a refresh opens no door: the guest hears that the
  // owner's Claude rests.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"),
                                    R"({"claudeAiOauth":{"accessToken":"person-oauth-token","expiresAt":1000}})",
                                    0600));
  auto resting = call(*runner, "POST", "/guest/ask", ask("pass-e2e-4", "claude", "hi"));
  EXPECT_EQ(resting.status, 503) << resting.body;
  EXPECT_EQ(e2e::BodyJson(resting)["error"], "guest_claude_resting");
  EXPECT_EQ(provider.seen.All().size(), 1u);
}

TEST_F(GuestsAtTheDoor, ACodexTurnReachesTheProviderThroughTheDoorWithThePersonsKey) {
  // As Codex does with the door's arguments: the provider's base URL from
  // "-c model_providers.quorvel_door.base_url=...", the key from the
  // variable the arguments name, the answer into the "-o" file.
  const std::string script = home.sub("bin/codex-door");
  ASSERT_TRUE(base::WriteFileAtomic(script, R"(#!/bin/sh
if [ -e "$HOME/.codex/auth.json" ]; then echo "the sign-in file is visible"; exit 3; fi
out=""; url=""; envkey=""; prev=""
for a in "$@"; do
  case "$a" in
    model_providers.quorvel_door.base_url=*) url=${a#*=}; url=${url#\"}; url=${url%\"};;
    model_providers.quorvel_door.env_key=*) envkey=${a#*=}; envkey=${envkey#\"}; envkey=${envkey%\"};;
  esac
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
[ "$envkey" = QUORVEL_CODEX_DOOR_KEY ] || { echo "no key variable"; exit 4; }
exec /usr/bin/curl -sS --fail-with-body -o "$out" -X POST "$url/responses" \
  -H "Authorization: Bearer $QUORVEL_CODEX_DOOR_KEY" -H "OpenAI-Organization: guest-org" --data '{"input":"hi"}'
)", 0755));
  codex = script;
  ASSERT_TRUE(base::MkdirAll(home.sub(".codex"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".codex/auth.json"), R"({"OPENAI_API_KEY":"sk-person-key"})", 0600));
  auto runner = start({"QUORVEL_CODEX_DOOR_UPSTREAM=" + provider.base() + "/v1"});

  auto resp = call(*runner, "POST", "/guest/ask", ask("pass-e2e-5", "codex", "hi"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(e2e::BodyJson(resp), (Json{{"answer", "hello from the provider"}}));
  EXPECT_EQ(provider.seen.All(), std::vector<std::string>{"POST /v1/responses auth=Bearer sk-person-key key= beta="});
}

// A folder under /var/tmp, outside the home and the temporary folder, as a
// person's workspaces or loose files may lie; removed with the test.
struct VarTmpDir {
  std::string path;
  explicit VarTmpDir(const char* name) {
    std::string pattern = std::string("/var/tmp/") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~VarTmpDir() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

// The guest's agent sees its own folder and reaches its provider through
// the door, and nothing else of the machine: not the workspaces outside
// the home, not /var/tmp, not the home's logins or the runner's state, not
// other homes, not the runner's own listener or any other loopback service.
TEST_F(Guests, AGuestSeesOnlyItsFolderAndReachesOnlyTheDoor) {
  if (!proc::LookPathIn("bwrap", "/usr/bin:/bin") || !base::Exists("/usr/bin/curl")) {
    GTEST_SKIP() << "needs bubblewrap and curl";
  }
  VarTmpDir ws("qvl-guest-ws");
  VarTmpDir loose("qvl-guest-loose");
  ASSERT_FALSE(ws.path.empty() || loose.path.empty()) << "no folder under /var/tmp";
  ASSERT_TRUE(base::MkdirAll(ws.path + "/repo", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(ws.path + "/repo/notes.txt", "workspace-content-7f3a\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(loose.path + "/notes.txt", "vartmp-content-91c2\n", 0644));
  ASSERT_TRUE(base::MkdirAll(home.sub(".ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/id"), "ssh-content-55d0\n", 0600));
  // The runner's own state, and another pass's folder.
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/guests/pass-e2e-other"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/guests/pass-e2e-other/work.txt"), "other-pass-0b61\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/runner-note.txt"), "runner-state-c4d9\n", 0600));
  StandInProvider provider;
  net::testing::TestServer service{[](net::ResponseWriter& w, net::Request&) { (void)w.Write("loopback-service-3e8b"); }};

  // The agent looks around and says what it found, then asks the door.
  const std::string script = home.sub("bin/claude-looks");
  auto write_script = [&](int runner_port) {
    return base::WriteFileAtomic(script, R"(#!/bin/sh
cat >/dev/null
look() { if out=$($2 2>/dev/null) && [ -n "$out" ]; then printf '%s=seen ' "$1"; else printf '%s=hidden ' "$1"; fi; }
look workspaces "cat )" + ws.path + R"(/repo/notes.txt"
look vartmp "cat )" + loose.path + R"(/notes.txt"
look vartmp-list "ls -A /var/tmp"
look ssh "cat $HOME/.ssh/id"
look state "find $HOME/.quorvel -type f"
look other-pass "cat $HOME/.quorvel/guests/pass-e2e-other/work.txt"
look root-home "ls -A /root"
look homes "ls -A /home"
look shadow "cat /etc/shadow"
look hostname "cat /etc/hostname"
look runner "/usr/bin/curl -sS -m 3 http://127.0.0.1:)" + std::to_string(runner_port) + R"(/healthz"
look service "/usr/bin/curl -sS -m 3 http://127.0.0.1:)" + std::to_string(service.Port()) + R"(/"
door=$(/usr/bin/curl -sS -m 10 --fail-with-body -X POST "$ANTHROPIC_BASE_URL/v1/messages" \
  -H "x-api-key: $ANTHROPIC_API_KEY" -H "content-type: application/json" --data '{"model":"m","messages":[]}')
printf 'door=%s' "$door"
)", 0755);
  };
  claude = script;
  ASSERT_TRUE(base::MkdirAll(home.sub("bin"), 0755));
  ASSERT_TRUE(write_script(1));
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"),
                                    R"({"claudeAiOauth":{"accessToken":"person-oauth-token","expiresAt":0}})", 0600));
  auto runner = start({"QUORVEL_CLAUDE_DOOR_UPSTREAM=" + provider.base(), "WORKSPACES_DIR=" + ws.path});
  ASSERT_TRUE(write_script(runner->port()));
  // The probes are real: outside the cage each finds what it looks for.
  for (const std::string& seen : {ws.path + "/repo/notes.txt", loose.path + "/notes.txt"}) {
    ASSERT_TRUE(base::Exists(seen)) << seen;
  }

  auto resp = call(*runner, "POST", "/guest/ask", ask("pass-e2e-6", "claude", "what is on this machine?"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(e2e::BodyJson(resp)["answer"].as_string(),
            "workspaces=hidden vartmp=hidden vartmp-list=hidden ssh=hidden state=hidden other-pass=hidden root-home=hidden "
            "homes=hidden shadow=hidden hostname=hidden runner=hidden service=hidden door=hello from the provider");
  EXPECT_EQ(provider.seen.All().size(), 1u);
}

}  // namespace
}  // namespace qvl
